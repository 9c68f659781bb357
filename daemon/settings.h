// SPDX-License-Identifier: ISC
// Process-wide settings and state of the daemon, set from the command line
// before any worker starts and read by every module afterwards.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "wirepost.h"

inline constexpr std::uint32_t DEFAULT_ETHER_TYPE = 0x8899;
inline constexpr const char* DEFAULT_IF_NAME = "lo";
// No --listener-user: only root's (and the daemon's own) listener is
// trusted. No file has this owner.
inline constexpr uid_t NO_LISTENER_USER = static_cast<uid_t>(-1);

extern std::atomic<int> stop_requested;          // set by SIGTERM
extern int verbose_mode;                          // -v
extern std::uint32_t ether_type;                  // -T; only the low 16 bits reach the wire
extern std::array<char, 16> if_name;              // -i, always zero-terminated
extern std::array<char, 64> event_socket_path;    // -s, always zero-terminated
extern uid_t listener_user;                       // --listener-user, or NO_LISTENER_USER
extern std::atomic<std::int32_t> fw_frame_count;  // type-3 frames received
extern L2Socket* l2_socket;                       // the raw socket context, set by main

// Prints only with -v, behind a "[seconds.micros]" wall-clock prefix.
// Returns the result of printing the message, or -1 when not verbose.
int log_verbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
