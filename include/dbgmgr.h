// Debug manager: the debug shell socket and the capture of DSP debug output.
#pragma once

#include <atomic>

#include "wirepost.h"

void dbgmgr_init();
void dbgmgr_enqueue(pktbuf* p);

// 1 while debug capture is on.
extern std::atomic<int> debug_capture;

// Creates or empties the three capture log files; returns 0.
int reset_debug_logs();

// Switches capture over and returns the new state, 1 on or 0 off. Turning
// it on empties the logs and restarts the kernel log dump.
int capture_toggle();

// Capture hooks, called at link-up, for every heartbeat reply of an up chip,
// and for every translated line state report (0, 1 or 3).
void capture_on_link_up();
void capture_on_heartbeat_reply();
void capture_on_line_state(int state);
