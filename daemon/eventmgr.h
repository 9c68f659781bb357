// SPDX-License-Identifier: ISC
// Event manager: DSL line state reports of the chips.
#pragma once

#include "wirepost.h"

// Line states are announced through the announcer, which must be started.
void eventmgr_init();
void eventmgr_enqueue(pktbuf* p);

// Translates a chip's reported line state, suppresses repeats, prints and
// announces it. Returns 0.
int notify_dsl_state(int chip, int port, int state);
