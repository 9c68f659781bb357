// SPDX-License-Identifier: ISC
// Event manager: the chips' DSL line state reports, translated, announced
// without repeats, and acknowledged to chip 0.
#pragma once

#include "wirepost.h"

// Line states are announced through the announcer, which must be started.
void eventmgr_init();
void eventmgr_enqueue(pktbuf* p);

// Translates a chip's reported line state, notes it in the chip's history
// and for capture, suppresses repeats, prints and announces it. Returns 0.
int notify_dsl_state(int chip, int port, int state);
