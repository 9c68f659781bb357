// The debug manager's logic below its worker, for the tests that drive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "../include/wirepost.h"

extern std::atomic<int> capture_phase;
extern std::atomic<std::uint32_t> showtime_beats;
extern std::atomic<std::uint8_t> dbg99_state;
extern std::atomic<std::uint8_t> dbg100_state;
extern std::atomic<std::uint32_t> handshake_log_offset;
extern std::atomic<std::uint32_t> showtime_log_offset;
extern std::atomic<std::uint32_t> info_log_offset;

// Makes `fd` the connected debug client, or none when negative.
void dbgmgr_set_client(int fd);
int dbgmgr_client_state();
// Receives and forwards one message of the connected client.
void serve_debug_client();
void forward_debug_request(pktbuf* pkt, std::size_t n);

// One type-11 frame, data at its ChipHeader; frees it.
void write_debug_log(pktbuf* pkt);

// Puts the capture logs below `root` instead of the system's root (tests).
void set_capture_root(const std::string& root);
// Capture off, phase, counts, dump states and offsets back to 0.
void capture_reset();
