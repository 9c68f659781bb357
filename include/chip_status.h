// SPDX-License-Identifier: ISC
// The answer data of local API code 16: the daemon's settings that a client
// needs (capture state, EtherType, interface) and, for each of the four
// chips, its link, missed beats, learned address and its own frame counters,
// then (version 2) each chip's line and link history.
// Words are 32-bit in host byte order, like the status record of code 0: the
// record never leaves the host.
//
//   0   version (2)              16  interface name, 16 bytes, zero-ended
//   4   chips (4)                32  chip 0's entry, then chips 1-3, 32 bytes each:
//   8   capture (1 on, 0 off)          0 link (1 up, 0 down)   4 missed beats
//  12   EtherType                       8 learned address, 6 bytes, 2 zero
//                                      16 frames received     20 routed
//                                      24 dropped             28 zero
//  160  chip 0's history, then chips 1-3, 32 bytes each:
//        0 line state last reported, translated (LINE_STATE_NONE before any)
//        4 seconds since that state began (since start-up while none)
//        8 line-state changes     12 link-ups     16 link-downs
//       20 seconds since the link last changed (since start-up while never)
//       24 zero                   28 zero
//
// Version 1 ends at byte 160. A later version only adds fields behind the
// earlier ones, so a reader takes what it knows from any version it is not
// older than the first.
//
// Counted per chip are the frames checked for their chip: its heartbeats,
// line states, API answers and debug output, and firmware requests refused
// for their source. Received is all of them; routed, those handed on to a
// manager; dropped, those refused (not from the learned address, link down,
// a type nobody takes, a source that may not be a chip's). A heartbeat that
// is accepted counts as received only. The line state is the chip's
// last report that translates to a value, announced or not (announcements
// leave out repeats whichever chip made them); a change is a report of
// another state than the chip's last. The counters run from start-up and are
// never cleared, unlike code 0's record.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "byte_order.h"
#include "frame.h"
#include "line_state.h"

inline constexpr std::uint32_t CHIP_STATUS_VERSION = 2;
inline constexpr std::size_t CHIP_STATUS_CHIPS = 4;
inline constexpr std::size_t CHIP_STATUS_HEADER_LEN = 32;
inline constexpr std::size_t CHIP_STATUS_ENTRY_LEN = 32;
inline constexpr std::size_t CHIP_STATUS_IFNAME_LEN = 16;
inline constexpr std::size_t CHIP_STATUS_V1_LEN = CHIP_STATUS_HEADER_LEN + CHIP_STATUS_CHIPS * CHIP_STATUS_ENTRY_LEN;
inline constexpr std::size_t CHIP_HISTORY_ENTRY_LEN = 32;
inline constexpr std::size_t CHIP_STATUS_LEN = CHIP_STATUS_V1_LEN + CHIP_STATUS_CHIPS * CHIP_HISTORY_ENTRY_LEN;

struct ChipHistory {
    std::uint32_t line_state = LINE_STATE_NONE;
    std::uint32_t line_state_seconds = 0;
    std::uint32_t line_state_changes = 0;
    std::uint32_t link_ups = 0;
    std::uint32_t link_downs = 0;
    std::uint32_t link_seconds = 0;

    bool operator==(const ChipHistory&) const = default;
};

// One chip's entry, from its LinkInfo in the daemon's link table.
struct ChipEntry {
    std::uint32_t link_up = 0;
    std::uint32_t missed = 0;
    MacAddr peer_mac{};
    std::uint32_t checked_frames = 0;  // "frames received" of the layout
    std::uint32_t routed_frames = 0;
    std::uint32_t refused_frames = 0;  // "dropped" of the layout
    ChipHistory history;

    bool operator==(const ChipEntry&) const = default;
};

// The record whole: the per-chip status, as against code 0's LinkStatus,
// one record for the whole daemon.
struct PerChipStatus {
    std::uint32_t version = CHIP_STATUS_VERSION;  // as read; a version-1 record has no history
    std::uint32_t capture = 0;
    std::uint32_t ether_type = 0;
    std::string if_name;  // at most 15 characters
    std::array<ChipEntry, CHIP_STATUS_CHIPS> chips{};
};

// The interface name into an encoded record, cut to 15 characters.
inline void put_chip_status_if_name(std::span<std::uint8_t, CHIP_STATUS_LEN> out, std::string_view name) {
    std::memcpy(out.data() + 16, name.data(), std::min(name.size(), CHIP_STATUS_IFNAME_LEN - 1));
}

inline void encode_chip_status(const PerChipStatus& s, std::span<std::uint8_t, CHIP_STATUS_LEN> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    put_host32(out, 0, CHIP_STATUS_VERSION);
    put_host32(out, 4, CHIP_STATUS_CHIPS);
    put_host32(out, 8, s.capture);
    put_host32(out, 12, s.ether_type);
    put_chip_status_if_name(out, s.if_name);
    for (std::size_t i = 0; i < CHIP_STATUS_CHIPS; ++i) {
        const ChipEntry& c = s.chips[i];
        const std::size_t at = CHIP_STATUS_HEADER_LEN + i * CHIP_STATUS_ENTRY_LEN;
        put_host32(out, at, c.link_up);
        put_host32(out, at + 4, c.missed);
        std::memcpy(out.data() + at + 8, c.peer_mac.data(), MAC_LEN);
        put_host32(out, at + 16, c.checked_frames);
        put_host32(out, at + 20, c.routed_frames);
        put_host32(out, at + 24, c.refused_frames);
        const ChipHistory& h = c.history;
        const std::size_t hat = CHIP_STATUS_V1_LEN + i * CHIP_HISTORY_ENTRY_LEN;
        put_host32(out, hat, h.line_state);
        put_host32(out, hat + 4, h.line_state_seconds);
        put_host32(out, hat + 8, h.line_state_changes);
        put_host32(out, hat + 12, h.link_ups);
        put_host32(out, hat + 16, h.link_downs);
        put_host32(out, hat + 20, h.link_seconds);
    }
}

// The record in `data`, of version 1 or later, with its history from
// version 2 on; nothing when it is not a record of four chips (too short
// for its version, version 0).
inline std::optional<PerChipStatus> decode_chip_status(std::span<const std::uint8_t> data) {
    if (data.size() < CHIP_STATUS_V1_LEN) return std::nullopt;
    const std::uint32_t version = get_host32(data, 0);
    if (version == 0 || get_host32(data, 4) != CHIP_STATUS_CHIPS) return std::nullopt;
    const bool history = version >= 2;
    if (history && data.size() < CHIP_STATUS_LEN) return std::nullopt;
    PerChipStatus s;
    s.version = version;
    s.capture = get_host32(data, 8);
    s.ether_type = get_host32(data, 12);
    const auto* name = reinterpret_cast<const char*>(data.data() + 16);
    s.if_name.assign(name, strnlen(name, CHIP_STATUS_IFNAME_LEN));
    for (std::size_t i = 0; i < CHIP_STATUS_CHIPS; ++i) {
        ChipEntry& c = s.chips[i];
        const std::size_t at = CHIP_STATUS_HEADER_LEN + i * CHIP_STATUS_ENTRY_LEN;
        c.link_up = get_host32(data, at);
        c.missed = get_host32(data, at + 4);
        std::memcpy(c.peer_mac.data(), data.data() + at + 8, MAC_LEN);
        c.checked_frames = get_host32(data, at + 16);
        c.routed_frames = get_host32(data, at + 20);
        c.refused_frames = get_host32(data, at + 24);
        if (!history) continue;
        ChipHistory& h = c.history;
        const std::size_t hat = CHIP_STATUS_V1_LEN + i * CHIP_HISTORY_ENTRY_LEN;
        h.line_state = get_host32(data, hat);
        h.line_state_seconds = get_host32(data, hat + 4);
        h.line_state_changes = get_host32(data, hat + 8);
        h.link_ups = get_host32(data, hat + 12);
        h.link_downs = get_host32(data, hat + 16);
        h.link_seconds = get_host32(data, hat + 20);
    }
    return s;
}
