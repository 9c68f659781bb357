// SPDX-License-Identifier: ISC
// Debug manager: the debug shell socket, whose messages go to the chips; the
// chips' debug output it receives goes to capture.
#pragma once

#include "wirepost.h"

void dbgmgr_init();
void dbgmgr_enqueue(pktbuf* p);
