// SPDX-License-Identifier: ISC
// The answer data of local API code 16: the daemon's settings that a client
// needs (capture state, EtherType, interface) and, for each of the four
// chips, its link, missed beats, learned address and its own frame counters,
// then (version 2) each chip's line and link history and (version 3) its
// firmware downloads.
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
//  288  (version 3) the firmware inventory: chip 0's entry, then chips 1-3,
//       then the unknown-address entry (address-mode downloads to an address
//       that is no chip's learned address), 128 bytes each, of the last
//       download each had and the counts since start-up:
//        0 outcome (FirmwareOutcome)      4 mode (0 chip, 1 address)
//        8 destination address, 6 bytes, 2 zero
//       16 image size (0 when refused before it was sized)
//       20 CRC-32 of the image bytes sent   24 bytes that CRC covers
//       28 seconds since it started       32 its duration in milliseconds
//       36 completed   40 abandoned   44 refused   48 link lost
//       52, 56, 60 zero
//       64 image path, 64 bytes, zero-ended
//
// Version 1 ends at byte 160, version 2 at 288. A later version only adds
// fields behind the earlier ones, so a reader takes what it knows from any
// version it is not older than the first.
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

inline constexpr std::uint32_t CHIP_STATUS_VERSION = 3;
inline constexpr std::size_t CHIP_STATUS_CHIPS = 4;
inline constexpr std::size_t CHIP_STATUS_HEADER_LEN = 32;
inline constexpr std::size_t CHIP_STATUS_ENTRY_LEN = 32;
inline constexpr std::size_t CHIP_STATUS_IFNAME_LEN = 16;
inline constexpr std::size_t CHIP_STATUS_V1_LEN = CHIP_STATUS_HEADER_LEN + CHIP_STATUS_CHIPS * CHIP_STATUS_ENTRY_LEN;
inline constexpr std::size_t CHIP_HISTORY_ENTRY_LEN = 32;
inline constexpr std::size_t CHIP_STATUS_V2_LEN = CHIP_STATUS_V1_LEN + CHIP_STATUS_CHIPS * CHIP_HISTORY_ENTRY_LEN;
// The firmware entries: one per chip, then the unknown-address entry.
inline constexpr std::size_t FIRMWARE_ENTRIES = CHIP_STATUS_CHIPS + 1;
inline constexpr std::size_t FIRMWARE_UNKNOWN_ADDRESS = CHIP_STATUS_CHIPS;
inline constexpr std::size_t FIRMWARE_ENTRY_LEN = 128;
inline constexpr std::size_t FIRMWARE_PATH_OFFSET = 64;
inline constexpr std::size_t FIRMWARE_PATH_LEN = 64;  // the daemon's image path, zero-ended
inline constexpr std::size_t CHIP_STATUS_LEN = CHIP_STATUS_V2_LEN + FIRMWARE_ENTRIES * FIRMWARE_ENTRY_LEN;

struct ChipHistory {
    std::uint32_t line_state = LINE_STATE_NONE;
    std::uint32_t line_state_seconds = 0;
    std::uint32_t line_state_changes = 0;
    std::uint32_t link_ups = 0;
    std::uint32_t link_downs = 0;
    std::uint32_t link_seconds = 0;

    bool operator==(const ChipHistory&) const = default;
};

// How a firmware download ended, or that it runs.
enum class FirmwareOutcome : std::uint32_t {
    NONE = 0,       // none yet
    RUNNING = 1,    // its header frame went out and it has not ended
    COMPLETED = 2,  // its image's last byte went out
    ABANDONED = 3,  // put back to the start for a new request
    REFUSED = 4,    // its image could not be used
    LINK_LOST = 5,  // in chip mode, a frame refused for the chip's link down
};
enum class FirmwareMode : std::uint32_t { CHIP = 0, ADDRESS = 1 };

// The names the tools give the outcomes and modes; "unknown" for a value
// this reader does not know.
inline constexpr std::array<std::string_view, 6> FIRMWARE_OUTCOME_NAMES{"none",      "running", "completed",
                                                                        "abandoned", "refused", "link_lost"};
inline constexpr std::string_view firmware_outcome_name(std::uint32_t outcome) {
    return outcome < FIRMWARE_OUTCOME_NAMES.size() ? FIRMWARE_OUTCOME_NAMES[outcome] : "unknown";
}
inline constexpr std::string_view firmware_mode_name(std::uint32_t mode) {
    return mode == 0 ? "chip" : mode == 1 ? "address" : "unknown";
}

// One entry of the firmware inventory: the last download and the counts.
struct FirmwareEntry {
    std::uint32_t outcome = 0;  // FirmwareOutcome
    std::uint32_t mode = 0;     // FirmwareMode
    MacAddr address{};
    std::uint32_t size = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t crc_bytes = 0;
    std::uint32_t started_seconds = 0;
    std::uint32_t duration_ms = 0;
    std::uint32_t completed = 0;
    std::uint32_t abandoned = 0;
    std::uint32_t refused = 0;
    std::uint32_t link_lost = 0;
    std::array<char, FIRMWARE_PATH_LEN> image{};  // zero-ended

    std::string_view image_path() const { return {image.data(), strnlen(image.data(), image.size())}; }
    bool operator==(const FirmwareEntry&) const = default;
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
    // From version 3: chips 0-3, then FIRMWARE_UNKNOWN_ADDRESS.
    std::array<FirmwareEntry, FIRMWARE_ENTRIES> firmware{};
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
    for (std::size_t i = 0; i < FIRMWARE_ENTRIES; ++i) {
        const FirmwareEntry& f = s.firmware[i];
        const std::size_t at = CHIP_STATUS_V2_LEN + i * FIRMWARE_ENTRY_LEN;
        // Words 2 and 3 are the address's room.
        const std::uint32_t words[] = {f.outcome,  f.mode,      0,         0,          f.size,
                                       f.crc32,    f.crc_bytes, f.started_seconds,     f.duration_ms,
                                       f.completed, f.abandoned, f.refused, f.link_lost};
        for (std::size_t w = 0; w < std::size(words); ++w) put_host32(out, at + 4 * w, words[w]);
        std::memcpy(out.data() + at + 8, f.address.data(), MAC_LEN);
        std::memcpy(out.data() + at + FIRMWARE_PATH_OFFSET, f.image.data(),
                    strnlen(f.image.data(), FIRMWARE_PATH_LEN - 1));
    }
}

// The record in `data`, of version 1 or later, with its history from
// version 2 on and its firmware inventory from version 3 on; nothing when it
// is not a record of four chips (too short for its version, version 0).
inline std::optional<PerChipStatus> decode_chip_status(std::span<const std::uint8_t> data) {
    if (data.size() < CHIP_STATUS_V1_LEN) return std::nullopt;
    const std::uint32_t version = get_host32(data, 0);
    if (version == 0 || get_host32(data, 4) != CHIP_STATUS_CHIPS) return std::nullopt;
    const bool history = version >= 2;
    const bool firmware = version >= 3;
    if (history && data.size() < CHIP_STATUS_V2_LEN) return std::nullopt;
    if (firmware && data.size() < CHIP_STATUS_LEN) return std::nullopt;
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
    for (std::size_t i = 0; firmware && i < FIRMWARE_ENTRIES; ++i) {
        FirmwareEntry& f = s.firmware[i];
        const std::size_t at = CHIP_STATUS_V2_LEN + i * FIRMWARE_ENTRY_LEN;
        std::uint32_t* const words[] = {&f.outcome,   &f.mode,      nullptr,    nullptr,   &f.size,
                                        &f.crc32,     &f.crc_bytes, &f.started_seconds,   &f.duration_ms,
                                        &f.completed, &f.abandoned, &f.refused, &f.link_lost};
        for (std::size_t w = 0; w < std::size(words); ++w)
            if (words[w]) *words[w] = get_host32(data, at + 4 * w);
        std::memcpy(f.address.data(), data.data() + at + 8, MAC_LEN);
        // Cut to what the daemon keeps, so that it always ends.
        std::memcpy(f.image.data(), data.data() + at + FIRMWARE_PATH_OFFSET, FIRMWARE_PATH_LEN - 1);
    }
    return s;
}
