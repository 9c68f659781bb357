// Link manager: supervision of the chip links and the crossing between the
// chip links and the other managers.
#pragma once

#include <cstdint>

#include "wirepost.h"

// interval_ms 0 keeps the 2-second tick, missed_limit 0 the limit of 2;
// a null event_path means "/var/tmp/dsl_event".
void linkmgr_init(std::uint32_t interval_ms, std::uint32_t missed_limit, const char* event_path);
void linkmgr_enqueue(pktbuf* p);

// Takes over a received frame whose type is neither heartbeat nor firmware,
// data at the Ethernet header, and delivers it to its manager or frees it.
void route_chip_frame(pktbuf* p);
