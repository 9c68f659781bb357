// SPDX-License-Identifier: ISC
// CRC-32 as zlib, gzip and `crc32` compute it: polynomial 0xEDB88320
// (reflected), initial value and final xor 0xFFFFFFFF. The daemon reports the
// CRC of each firmware image it sends, chipsim that of each image it receives,
// so an operator can compare either with the file's.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace crc32_detail {

inline constexpr std::array<std::uint32_t, 256> TABLE = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < t.size(); ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
        t[n] = c;
    }
    return t;
}();

}  // namespace crc32_detail

// The CRC of the bytes so far, `crc` (0 for none), carried on over `bytes`:
// crc32_update(crc32_update(0, a), b) is the CRC of a followed by b.
constexpr std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    std::uint32_t c = ~crc;
    for (const std::uint8_t b : bytes) c = crc32_detail::TABLE[(c ^ b) & 0xffu] ^ (c >> 8);
    return ~c;
}

constexpr std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32_update(0, bytes); }

// Eight lower-case hex digits, as `crc32` prints it.
inline std::string crc32_text(std::uint32_t crc) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
    return text;
}
