// SPDX-License-Identifier: ISC
// The local clients' side of the daemon, in one place for the daemon, the
// tools and the tests: where its sockets and its instance lock are, and the
// messages on the API and debug-shell sockets.
//
// An API request: byte 0 direction (not examined), byte 1 kind, byte 2 chip,
// byte 3 (not examined), bytes 4-7 code in host byte order, then a payload.
// A debug-shell message names its chip in byte 2 too. A message forwarded to
// a chip gets an 8-byte trailer behind it: the empty TLV record of tag 0.
// A local answer: the 8 header bytes (direction 2, the request's bytes 1-3,
// the result code), then a TLV message of a tag-2 record with the data and
// the empty tag-0 record; each record is a 4-byte big-endian tag, a 4-byte
// big-endian length and the value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "byte_order.h"

// The API and debug-shell sockets; the lock beside the API socket is held by
// the host's one daemon. Line states are announced to the event socket, here
// unless the command line names another.
inline constexpr const char* API_SOCKET_PATH = "/tmp/wirpost_d";
inline constexpr const char* DEBUG_SOCKET_PATH = "/tmp/phyrelay_debug_s";
inline constexpr const char* INSTANCE_LOCK_PATH = "/tmp/wirpost_d.lock";
inline constexpr const char* DEFAULT_EVENT_SOCKET_PATH = "/var/tmp/dsl_event";

inline constexpr std::size_t API_HEADER_LEN = 8;
inline constexpr std::size_t CLIENT_CHIP_OFFSET = 2;   // API requests and debug-shell messages
inline constexpr std::size_t MIN_DEBUG_MESSAGE = 3;    // up to the chip byte
inline constexpr std::size_t FW_PATH_OFFSET = 12;      // a firmware request's path
inline constexpr std::size_t FW_PATH_ROOM = 64;        // the path and its ending zero
inline constexpr std::size_t CLIENT_TRAILER_LEN = 8;   // behind a message forwarded to a chip
inline constexpr std::size_t TLV_RECORD_HEADER_LEN = 8;

inline constexpr std::uint8_t REQUEST_DIRECTION = 1;  // what the tools send; not examined
inline constexpr std::uint8_t ANSWER_DIRECTION = 2;

// Byte 1 of an API request; every other value is forwarded to the chip.
inline constexpr std::uint8_t KIND_LOCAL = 0;
inline constexpr std::uint8_t KIND_FIRMWARE = 3;

// Codes of local requests; every other code comes back unchanged.
inline constexpr std::uint32_t CODE_STATUS = 0;
inline constexpr std::uint32_t CODE_ACCEPT = 1;
inline constexpr std::uint32_t CODE_CAPTURE = 3;
inline constexpr std::uint32_t CODE_CHIP_STATUS = 16;

inline constexpr std::uint32_t TAG_END = 0;
inline constexpr std::uint32_t TAG_DATA = 2;

// The 8 header bytes of a request or a local answer.
struct ApiHeader {
    std::uint8_t direction = REQUEST_DIRECTION;
    std::uint8_t kind = KIND_LOCAL;
    std::uint8_t chip = 0;
    std::uint8_t byte3 = 0;
    std::uint32_t code = 0;  // host byte order

    static std::optional<ApiHeader> read(std::span<const std::uint8_t> message) {
        if (message.size() < API_HEADER_LEN) return std::nullopt;
        return ApiHeader{message[0], message[1], message[2], message[3], get_host32(message, 4)};
    }
    void write(std::span<std::uint8_t, API_HEADER_LEN> out) const {
        out[0] = direction;
        out[1] = kind;
        out[2] = chip;
        out[3] = byte3;
        put_host32(out, 4, code);
    }
};

// ---- for the tools and the tests ----

using ClientBytes = std::vector<std::uint8_t>;

// A request: the header, then `payload`.
inline ClientBytes api_request(const ApiHeader& header, std::span<const std::uint8_t> payload = {}) {
    // Sized once and copied into: g++ 12 at -O3 takes an insert behind the
    // header for a write out of bounds.
    ClientBytes r(API_HEADER_LEN + payload.size());
    header.write(std::span<std::uint8_t, API_HEADER_LEN>(r.data(), API_HEADER_LEN));
    std::copy(payload.begin(), payload.end(), r.begin() + API_HEADER_LEN);
    return r;
}

// A firmware request for `chip` of the image at `path`, zero-terminated.
inline ClientBytes firmware_request(std::uint8_t chip, std::string_view path) {
    ClientBytes r(FW_PATH_OFFSET + path.size() + 1, 0);
    const ApiHeader header{REQUEST_DIRECTION, KIND_FIRMWARE, chip, 0, 0};
    header.write(std::span<std::uint8_t, API_HEADER_LEN>(r.data(), API_HEADER_LEN));
    std::copy(path.begin(), path.end(), r.begin() + FW_PATH_OFFSET);
    return r;
}

// One TLV record.
inline void append_tlv(ClientBytes& out, std::uint32_t tag, std::span<const std::uint8_t> value) {
    append_be32(out, tag);
    append_be32(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// The local answer to a request with `header`, carrying `code` and `data`.
inline ClientBytes local_answer(ApiHeader header, std::uint32_t code, std::span<const std::uint8_t> data) {
    header.direction = ANSWER_DIRECTION;
    header.code = code;
    ClientBytes a = api_request(header);
    append_tlv(a, TAG_DATA, data);
    append_tlv(a, TAG_END, {});
    return a;
}

// The data of a local answer's tag-2 record; nothing when it is malformed.
inline std::optional<std::span<const std::uint8_t>> answer_data(std::span<const std::uint8_t> answer) {
    constexpr std::size_t at = API_HEADER_LEN + TLV_RECORD_HEADER_LEN;
    if (answer.size() < at) return std::nullopt;
    const std::uint32_t tag = get_be32(answer, API_HEADER_LEN);
    const std::uint32_t length = get_be32(answer, API_HEADER_LEN + 4);
    if (tag != TAG_DATA || length > answer.size() - at) return std::nullopt;
    return answer.subspan(at, length);
}
