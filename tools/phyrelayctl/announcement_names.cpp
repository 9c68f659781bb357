// SPDX-License-Identifier: ISC
// The announcements' values: their meaning for people, their name for
// programs, and the datagram that carries one.
#include "announcement_names.h"

#include "announced_values.h"
#include "chip_status.h"

namespace ctl {

std::optional<std::string> announcement_meaning(int value) {
    switch (value) {
    case ANNOUNCED_LINK_UP: return "link up";
    case ANNOUNCED_LINK_DOWN: return "link down";
    case ANNOUNCED_IDLE: return "idle";
    case ANNOUNCED_TRAINING: return "training";
    case ANNOUNCED_SHOWTIME: return "showtime";
    default: return std::nullopt;
    }
}

std::string_view announcement_word(int value) {
    switch (value) {
    case ANNOUNCED_LINK_UP: return "link-up";
    case ANNOUNCED_LINK_DOWN: return "link-down";
    case ANNOUNCED_IDLE: return "idle";
    case ANNOUNCED_TRAINING: return "training";
    case ANNOUNCED_SHOWTIME: return "showtime";
    // Line states the daemon passes on without a meaning of their own.
    default: return is_announced(value) ? "line-state" : "unknown";
    }
}

std::string_view line_state_word(std::uint32_t state) {
    if (state == LINE_STATE_NONE) return "none";
    // The daemon translates no report of 1000 or more into a state.
    return state >= 1000 ? "unknown" : announcement_word(static_cast<int>(state));
}

std::optional<int> parse_announcement(std::string_view datagram) {
    if (!datagram.empty() && datagram.back() == '\n') datagram.remove_suffix(1);
    if (datagram.empty() || datagram.size() > 9) return std::nullopt;
    int value = 0;
    for (const char c : datagram) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace ctl
