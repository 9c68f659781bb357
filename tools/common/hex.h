// SPDX-License-Identifier: ISC
// Bytes as hexadecimal text, for the tools' command lines and printouts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tools {

// Parses hexadecimal bytes, blanks and colons between them allowed.
std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& text);
std::string format_hex(std::span<const std::uint8_t> bytes);

}  // namespace tools
