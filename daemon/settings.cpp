// SPDX-License-Identifier: ISC
// Process-wide settings and state, and log_verbose.
#include "settings.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>

#include "link_status.h"

std::atomic<int> stop_requested{0};
int verbose_mode = 0;
std::uint32_t ether_type = DEFAULT_ETHER_TYPE;
std::array<char, 16> if_name{};
std::array<char, 64> event_socket_path{};
uid_t listener_user = NO_LISTENER_USER;
std::atomic<std::int32_t> fw_frame_count{0};
L2Socket* l2_socket = nullptr;
LinkStatus* link_status = nullptr;

static_assert(decltype(stop_requested)::is_always_lock_free);
static_assert(decltype(fw_frame_count)::is_always_lock_free);

int log_verbose(const char* format, ...) {
    if (!verbose_mode) return -1;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::printf("[%8u.%-6u]", static_cast<unsigned>(tv.tv_sec), static_cast<unsigned>(tv.tv_usec));
    va_list args;
    va_start(args, format);
    const int n = std::vprintf(format, args);
    va_end(args);
    return n;
}
