// SPDX-License-Identifier: ISC
// The debug manager's logic below its worker, for the tests that drive it.
#pragma once

#include "wirepost.h"

// Makes `fd` the connected debug client, or none when negative.
void dbgmgr_set_client(int fd);
int dbgmgr_client_state();
// Receives and forwards one message of the connected client.
void serve_debug_client();
// Sends a received client message, at `p`'s data with the room that
// receive_client_message leaves around it, to the chip its byte 2 names as a
// DebugRequestFrame. The buffer is given up either way: a chip whose link is
// down loses the message without a trace.
int forward_debug_request(pktbuf* p);
