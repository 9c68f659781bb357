// SPDX-License-Identifier: ISC
// Bytes as hexadecimal text, for the tools' command lines and printouts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame.h"

namespace tools {

// Parses hexadecimal bytes, blanks and colons between them allowed.
std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& text);
std::string format_hex(std::span<const std::uint8_t> bytes);

// A MAC address as the tools print it: two lower-case digits a byte, colons
// between ("01:10:ec:00:00:02"). The daemon prints its own, unpadded form
// (mac_text.h); the two are not interchangeable.
std::string format_padded_mac(std::span<const std::uint8_t, MAC_LEN> mac);

}  // namespace tools
