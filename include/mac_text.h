// SPDX-License-Identifier: ISC
// A MAC address as text, read and written the same on every C library: lower-case hexadecimal
// without leading zeros, colon-separated ("2:a:b0:0:c1:0"), as the daemon has
// always printed it. The C libraries' ether_ntoa do not agree on this (one
// pads and capitalises), so the daemon writes its own.
#pragma once

#include <cstddef>
#include <string_view>

#include "frame.h"

// "ff:ff:ff:ff:ff:ff" and its terminating NUL.
inline constexpr std::size_t MAC_TEXT_SIZE = 3 * MAC_LEN;

// Writes the text of `mac` into `out`, NUL-terminated, and returns `out`.
constexpr const char* format_mac(const MacAddr& mac, char (&out)[MAC_TEXT_SIZE]) {
    constexpr char digits[] = "0123456789abcdef";
    std::size_t at = 0;
    for (std::size_t i = 0; i < MAC_LEN; ++i) {
        if (i != 0) out[at++] = ':';
        if (mac[i] >= 0x10) out[at++] = digits[mac[i] >> 4];
        out[at++] = digits[mac[i] & 0x0f];
    }
    out[at] = '\0';
    return out;
}

// The value of one hexadecimal digit, either case; -1 for anything else.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "02:00:00:00:00:10" or "2:0:0:0:0:10": six hexadecimal bytes of one or two
// digits, with colons, into `out`; false (and `out` untouched) for anything
// else.
constexpr bool parse_mac(std::string_view text, MacAddr& out) {
    MacAddr mac{};
    std::size_t at = 0;
    const auto digit = [&] { return at < text.size() ? hex_digit(text[at]) : -1; };
    for (std::size_t i = 0; i < MAC_LEN; ++i) {
        if (i != 0 && (at >= text.size() || text[at++] != ':')) return false;
        int value = digit();
        if (value < 0) return false;
        ++at;
        if (const int low = digit(); low >= 0) {
            value = value << 4 | low;
            ++at;
        }
        mac[i] = static_cast<std::uint8_t>(value);
    }
    if (at != text.size()) return false;
    out = mac;
    return true;
}
