// SPDX-License-Identifier: ISC
// The firmware transfer's logic below its worker, for the tests and the
// benchmark that drive it by calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "frame.h"
#include "wirepost.h"

inline constexpr std::size_t FW_CHUNK = 1400;
inline constexpr unsigned FW_WINDOW = 32;

// The admission count of type-3 frames: how many wait in the inbox, and
// whether one more may. The worker drains it only between calls, so while a
// transfer runs only a few are admitted: a chip could otherwise take the
// whole pool during a long download.
class FirmwareAdmission {
public:
    static constexpr unsigned LIMIT = 8;
    // Whether one more frame may wait; counts it when so.
    bool admit();
    // The worker took a frame off the inbox.
    void taken();
    void set_running(bool running) { running_.store(running, std::memory_order_relaxed); }
    unsigned waiting() const { return waiting_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> running_{false};
    std::atomic<unsigned> waiting_{0};
};

// The spacing of data frames, 500 microseconds; tests that do not look at
// the pacing take it down to nothing.
void set_pace_interval(std::chrono::nanoseconds interval);

// What the worker learned from the frames of one wake-up.
struct FirmwareWakeup {
    unsigned requests = 0;
    bool acknowledged = false;
    MacAddr last_requester{};
};

// Sorts one received type-3 frame (data at its Ethernet header) into
// `wakeup`; frees it.
void classify_firmware_frame(pktbuf* p, FirmwareWakeup& wakeup);
// What a wake-up does after the drain: the state it sets, then a call.
void firmware_wakeup(const FirmwareWakeup& wakeup);

struct FirmwareState {
    int fw_target;
    std::uint32_t fw_seq;
    std::int32_t pos_curr;
    std::int32_t pos_next;
    bool fw_resume;
    MacAddr fw_dest_mac;
};
FirmwareState firmware_state();
// Idle, default destination, and the image path given (default: the
// daemon's).
void l2xfmgr_reset(const char* path = nullptr);
