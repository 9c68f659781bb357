// SPDX-License-Identifier: ISC
// The names of the values the daemon announces to its event listener
// (announced_values.h): their meaning for people and their word for
// programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ctl {

// "link up", "link down", "idle", "training", "showtime"; nothing for a
// line state without a name.
std::optional<std::string> announcement_meaning(int value);

// The same for programs, one lower-case word or words joined by hyphens:
// "link-up", "link-down", "idle", "training", "showtime"; "line-state" for
// the other values the daemon announces and "unknown" for any other.
std::string_view announcement_word(int value);

// A chip's line state in the per-chip record by the same names: "none"
// before any, else as announcement_word.
std::string_view line_state_word(std::uint32_t state);

// The value of an announcement ("%d\n"); nothing for anything else.
std::optional<int> parse_announcement(std::string_view datagram);

}  // namespace ctl
