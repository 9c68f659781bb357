// SPDX-License-Identifier: ISC
// A MAC address as text, the same on every C library: lower-case hexadecimal
// without leading zeros, colon-separated ("2:a:b0:0:c1:0"), as the daemon has
// always printed it. The C libraries' ether_ntoa do not agree on this (one
// pads and capitalises), so the daemon writes its own.
#pragma once

#include <cstddef>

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
