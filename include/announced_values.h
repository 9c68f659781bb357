// SPDX-License-Identifier: ISC
// The values the daemon announces to its event listener, one "%d\n" datagram
// each, and the translation of a chip's reported DSL line state into the
// value announced for it. The daemon announces them; the tools name them;
// the Wireshark dissector (tools/wireshark/phyrelay.lua) keeps a copy of the
// translation that the unit tests hold against this one.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

// A chip's link came up or went down.
inline constexpr int ANNOUNCED_LINK_UP = 21;
inline constexpr int ANNOUNCED_LINK_DOWN = 20;

// The line states that have a meaning of their own; the daemon passes the
// others on as they are translated.
inline constexpr int ANNOUNCED_IDLE = 0;
inline constexpr int ANNOUNCED_TRAINING = 1;
inline constexpr int ANNOUNCED_SHOWTIME = 3;

constexpr bool is_link_value(int value) { return value == ANNOUNCED_LINK_UP || value == ANNOUNCED_LINK_DOWN; }

// The value announced for each reported line state 0-101, NOT_ANNOUNCED for
// a state that is ignored, as is every report outside the table.
inline constexpr int NOT_ANNOUNCED = -1;
inline constexpr std::array<int, 102> LINE_STATE_TRANSLATION = [] {
    std::array<int, 102> t{};
    t.fill(NOT_ANNOUNCED);
    t[0] = t[9] = t[10] = ANNOUNCED_IDLE;
    t[1] = ANNOUNCED_TRAINING;
    t[2] = 2;
    t[4] = 4;
    t[5] = 5;
    t[6] = 6;
    t[7] = t[8] = ANNOUNCED_SHOWTIME;
    t[11] = 30;
    t[100] = 100;
    t[101] = 101;
    return t;
}();

// The value announced for the reported line state `state`; nothing when the
// report is ignored.
constexpr std::optional<int> translate_line_state(int state) {
    if (state < 0 || static_cast<std::size_t>(state) >= LINE_STATE_TRANSLATION.size()) return std::nullopt;
    const int value = LINE_STATE_TRANSLATION[static_cast<std::size_t>(state)];
    if (value == NOT_ANNOUNCED) return std::nullopt;
    return value;
}

// Whether the daemon ever announces `value`: a link change, or the
// translation of some line state.
constexpr bool is_announced(int value) {
    if (is_link_value(value)) return true;
    for (const int v : LINE_STATE_TRANSLATION)
        if (v != NOT_ANNOUNCED && v == value) return true;
    return false;
}
