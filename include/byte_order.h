// SPDX-License-Identifier: ISC
// Whole numbers in byte buffers: big-endian, as on the chip link and in TLV
// records, and host order, as in the records that never leave the host
// (the status records, a client's request code). Every reader and writer of
// such a number goes through here; the caller has checked the bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

// ---- big-endian ----

constexpr std::uint16_t get_be16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}
constexpr std::uint32_t get_be32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}
constexpr void put_be16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 8);
    at[1] = static_cast<std::uint8_t>(v);
}
constexpr void put_be32(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}

// The same at offset `at` of `bytes`.
constexpr std::uint16_t get_be16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return get_be16(bytes.data() + at);
}
constexpr std::uint32_t get_be32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return get_be32(bytes.data() + at);
}
constexpr void put_be16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t v) {
    put_be16(bytes.data() + at, v);
}
constexpr void put_be32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t v) {
    put_be32(bytes.data() + at, v);
}

// Appended behind `out`.
inline void append_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// ---- host order ----

inline std::uint32_t get_host32(const std::uint8_t* at) {
    std::uint32_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return v;
}
inline void put_host32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, sizeof v); }

inline std::uint32_t get_host32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return get_host32(bytes.data() + at);
}
inline void put_host32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t v) {
    put_host32(bytes.data() + at, v);
}

// Appended behind `out`: a std::uint16_t, std::uint32_t or std::uint64_t.
template <typename Word>
inline void append_host(std::vector<std::uint8_t>& out, Word v) {
    // Sized, then copied into: g++ 12 at -O3 takes an insert for a write
    // out of bounds.
    const std::size_t at = out.size();
    out.resize(at + sizeof v);
    std::memcpy(out.data() + at, &v, sizeof v);
}
