// SPDX-License-Identifier: ISC
// The receive loop: the only reader of the raw socket, which hands each
// frame on by its message type.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "drop_count.h"
#include "wirepost.h"

// Set on SIGTERM, SIGINT and SIGHUP; the receive loop ends when it sees it.
extern std::atomic<int> stop_requested;
// Type-3 frames received but for acknowledgements, since the firmware
// transfer last reset it.
extern std::atomic<std::int32_t> fw_frame_count;

// Where the receive loop hands received frames, by message type.
struct RxSinks {
    void (*heartbeat)(pktbuf*);
    void (*firmware)(pktbuf*);
    void (*other)(pktbuf*);
};

// Handles one receive result `n` for the frame in `p` (received at its tail):
// hands it on by type and counts it, or returns it to the pool.
void deliver_frame(pktbuf* p, ssize_t n, const RxSinks& sinks);

// The watchdog feeding rule: a trigger is due when more than 20 s have passed
// since the last one, in 32-bit milliseconds that may wrap.
bool watchdog_due(std::int32_t now_ms, std::int32_t last_trigger_ms);

// One receive call for up to `want` frames (at most 32), each handed on as
// deliver_frame does; a frame larger than a buffer is dropped and counted.
// Waits for a free buffer when the pool has none.
struct RxBatch {
    unsigned taken;  // frames received, dropped ones included
    bool full;       // every buffer was filled: more may be waiting
    bool stopped;    // a stop request came while waiting for a buffer
};
RxBatch receive_batch(int fd, unsigned want, const RxSinks& sinks, bool selected = true);

// Frames larger than a buffer dropped since start-up.
std::uint32_t oversized_frames();
// Reports what the receive loop and the inboxes dropped, one line a second
// at most for each.
void report_drops(DropCount::Time now);

// Runs the receive loop on `fd` until a stop is requested, feeding the watchdog when
// watchdog_handle > 0.
void receive_loop(int fd, int watchdog_handle, const RxSinks& sinks);
