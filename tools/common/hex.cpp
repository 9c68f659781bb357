// SPDX-License-Identifier: ISC
// Bytes as hexadecimal text, and the tools' zero-padded MAC address text.
#include "hex.h"

#include <cstdio>

#include "mac_text.h"

namespace tools {

namespace {
using Bytes = std::vector<std::uint8_t>;

}  // namespace

std::optional<Bytes> parse_hex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || c == ':' || c == '\t') {
            if (high >= 0) return std::nullopt;  // a lone digit
            continue;
        }
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

std::string format_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    char two[3];
    for (const std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

std::string format_padded_mac(std::span<const std::uint8_t, MAC_LEN> mac) {
    std::string out;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i != 0) out += ':';
        out += format_hex(mac.subspan(i, 1));
    }
    return out;
}

}  // namespace tools
