// SPDX-License-Identifier: ISC
// The event manager's logic below its worker, for the tests that drive it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "wirepost.h"

// The state number at the start of a payload, read as "%d" reads it
// (white space, a sign, digits), never past the payload; -1 without a
// number. Numbers beyond 32 bits saturate.
int parse_state_number(std::span<const std::uint8_t> payload);

// One event frame, data at the ChipHeader: announce, acknowledge, free.
void handle_event_frame(pktbuf* p);

void eventmgr_reset();  // last_state back to 0
