// SPDX-License-Identifier: ISC
// The debug manager's logic below its worker, for the tests that drive it.
#pragma once

#include "wirepost.h"

// Makes `fd` the connected debug client, or none when negative.
void dbgmgr_set_client(int fd);
int dbgmgr_client_state();
// Receives and forwards one message of the connected client.
void serve_debug_client();
