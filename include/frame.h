// SPDX-License-Identifier: ISC
// Chip link frames: the Ethernet header, the 6-byte ChipHeader that follows
// it in every frame, and the message types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "byte_order.h"
#include "pktbuf.h"

inline constexpr std::size_t MAC_LEN = 6;
inline constexpr std::size_t ETH_HEADER_LEN = 14;
inline constexpr std::size_t CHIP_HEADER_LEN = 6;
// Ethernet header and ChipHeader: the shortest frame worth dispatching.
inline constexpr std::size_t FRAME_HEADERS_LEN = ETH_HEADER_LEN + CHIP_HEADER_LEN;
// Offset of the ChipHeader's first byte in a frame.
inline constexpr std::size_t FRAME_TYPE_OFFSET = ETH_HEADER_LEN;
inline constexpr std::size_t FRAME_SRC_OFFSET = MAC_LEN;

using MacAddr = std::array<std::uint8_t, MAC_LEN>;

enum class MsgType : std::uint8_t {
    MSG_HEARTBEAT = 1,
    MSG_DSL_EVENT = 2,
    MSG_FIRMWARE = 3,
    MSG_API_REQUEST = 4,
    MSG_API_ANSWER = 5,
    MSG_DEBUG_REQUEST = 10,
    MSG_DEBUG_OUTPUT = 11,
};

// Bits 0-3 of ChipHeader byte 0: the message type as it arrived (any of 0-15).
constexpr std::uint8_t type_nibble(std::uint8_t byte0) { return byte0 & 0x0f; }
// Bits 4-5 of ChipHeader byte 0: the chip id, 0-3.
constexpr unsigned chip_bits(std::uint8_t byte0) { return (byte0 >> 4) & 0x03u; }

struct ChipHeader {
    std::uint8_t type_chip = 0;              // type in bits 0-3, chip id in bits 4-5
    std::uint8_t info = 0;                   // meaning per type
    std::array<std::uint8_t, 4> rest{};      // bytes 2-5, meaning per type

    // A header as the host builds it: the type alone in byte 0, bytes 2-5 zero.
    static constexpr ChipHeader host(MsgType t, std::uint8_t info_byte = 0) {
        return ChipHeader{static_cast<std::uint8_t>(t), info_byte, {}};
    }
    // A header as chip `chip` builds it: its id beside the type (any of 0-15).
    static constexpr ChipHeader from_chip(std::uint8_t type, unsigned chip, std::uint8_t info_byte = 0) {
        return ChipHeader{static_cast<std::uint8_t>((type & 0x0fu) | chip << 4), info_byte, {}};
    }
    static constexpr ChipHeader from_chip(MsgType t, unsigned chip, std::uint8_t info_byte = 0) {
        return from_chip(static_cast<std::uint8_t>(t), chip, info_byte);
    }
    // Fragment `index` of an API answer whose last fragment is `last`.
    static constexpr ChipHeader answer(unsigned chip, std::uint8_t answer_id, std::uint16_t index,
                                       std::uint16_t last) {
        ChipHeader h = from_chip(MsgType::MSG_API_ANSWER, chip, answer_id);
        put_be16(h.rest.data(), index);
        put_be16(h.rest.data() + 2, last);
        return h;
    }
    // Reads the first six bytes; nothing when fewer are there.
    static std::optional<ChipHeader> read(std::span<const std::uint8_t> bytes) {
        if (bytes.size() < CHIP_HEADER_LEN) return std::nullopt;
        return ChipHeader{bytes[0], bytes[1], {bytes[2], bytes[3], bytes[4], bytes[5]}};
    }
    void write(std::span<std::uint8_t, CHIP_HEADER_LEN> out) const {
        out[0] = type_chip;
        out[1] = info;
        for (std::size_t i = 0; i < rest.size(); ++i) out[2 + i] = rest[i];
    }

    constexpr std::uint8_t type() const { return type_nibble(type_chip); }
    constexpr unsigned chip() const { return chip_bits(type_chip); }
    // Bytes 2-3 and 4-5, big-endian (API answers).
    constexpr std::uint16_t frag_index() const {
        return get_be16(rest.data());
    }
    constexpr std::uint16_t frag_last() const {
        return get_be16(rest.data() + 2);
    }
};

// Writes the Ethernet header: destination, source, then the EtherType.
constexpr void write_eth_header(std::span<std::uint8_t, ETH_HEADER_LEN> out, std::span<const std::uint8_t, MAC_LEN> dest,
                                std::span<const std::uint8_t, MAC_LEN> src, std::uint16_t type) {
    for (std::size_t i = 0; i < MAC_LEN; ++i) {
        out[i] = dest[i];
        out[MAC_LEN + i] = src[i];
    }
    put_be16(out.data() + 2 * MAC_LEN, type);
}
// The same into the first ETH_HEADER_LEN bytes at `out`.
constexpr void write_eth_header(std::uint8_t* out, std::span<const std::uint8_t, MAC_LEN> dest,
                                std::span<const std::uint8_t, MAC_LEN> src, std::uint16_t type) {
    write_eth_header(std::span<std::uint8_t, ETH_HEADER_LEN>(out, ETH_HEADER_LEN), dest, src, type);
}

// A frame, Ethernet header first, that the host sends as its heartbeat:
// type 1 with bit 7 of byte 15 set.
constexpr bool is_host_heartbeat(std::span<const std::uint8_t> frame) {
    return frame.size() > 15 &&
           type_nibble(frame[FRAME_TYPE_OFFSET]) == static_cast<std::uint8_t>(MsgType::MSG_HEARTBEAT) &&
           (frame[15] & 0x80);
}

// A received type-3 frame, Ethernet header first, that acknowledges a
// window: bit 7 of byte 15 clear and status byte 24 zero.
inline bool is_firmware_ack(std::span<const std::uint8_t> frame) {
    return frame.size() > 24 && !(frame[15] & 0x80) && frame[24] == 0;
}
// A chip asking for its image: bit 7 of byte 15 set, bits 0-2 clear.
inline bool is_firmware_request(std::span<const std::uint8_t> frame) {
    return frame.size() > 15 && (frame[15] & 0x80) && (frame[15] & 0x07) == 0;
}
