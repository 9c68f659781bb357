// The firmware transfer's logic below its worker, for the tests and the
// benchmark that drive it by calls.
#pragma once

#include <cstdint>

#include "../include/frame.h"
#include "../include/wirepost.h"

inline constexpr std::size_t FW_CHUNK = 1400;
inline constexpr unsigned FW_WINDOW = 32;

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
