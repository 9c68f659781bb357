// SPDX-License-Identifier: ISC
// The link manager's logic below its worker and timer, for the tests that
// drive it by calls and ticks.
#pragma once

#include <cstdint>

#include "linkmgr.h"
#include "wirepost.h"

struct HeartbeatInterval {
    std::uint32_t sec;
    std::uint32_t nsec;
};

// The configuration part of linkmgr_init: chip ids, missed_limit, interval;
// the chips' history begins.
void linkmgr_configure(std::uint32_t interval_ms, std::uint32_t missed_limit);
HeartbeatInterval linkmgr_interval();
std::uint32_t linkmgr_missed_limit();

// One received heartbeat frame, data at the Ethernet header; frees it.
void handle_heartbeat(pktbuf* p);
// A tick's work after the timer was read and re-armed.
void heartbeat_tick();

// The wiring part of linkmgr_init.
void linkmgr_set_wiring(const LinkWiring& wiring);
// route_chip_frame with other routes.
void route_chip_frame_to(pktbuf* p, const ChipRoutes& routes);

// Every link down with no address, counters and history cleared, sequence
// 0, the default interval and missed_limit (tests).
void linkmgr_reset();
