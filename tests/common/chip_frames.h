// SPDX-License-Identifier: ISC
// Frames as the chips send them, built from the frame layout's own pieces:
// the ChipHeader and what follows it, and the Ethernet header in front.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "frame.h"
#include "macs.h"
#include "options.h"

namespace common {

// A chip's message as the routing hands it on (data at the ChipHeader): the
// header, then `payload`; exactly `size` bytes when given, zero-padded or cut.
inline std::vector<std::uint8_t> chip_message(const ChipHeader& header, std::span<const std::uint8_t> payload = {},
                                              std::optional<std::size_t> size = std::nullopt) {
    std::vector<std::uint8_t> m(CHIP_HEADER_LEN);
    header.write(std::span<std::uint8_t, CHIP_HEADER_LEN>(m.data(), CHIP_HEADER_LEN));
    m.insert(m.end(), payload.begin(), payload.end());
    if (size) m.resize(*size, 0);
    return m;
}

// Writes a chip's frame at `at`, which has room for `room` bytes: the
// Ethernet header to this host from `src`, then as much of `message` (the
// ChipHeader on) as fits. Returns the bytes written.
inline std::size_t write_chip_frame(std::uint8_t* at, std::size_t room, const MacAddr& src,
                                    std::span<const std::uint8_t> message,
                                    std::uint16_t type = DEFAULT_ETHER_TYPE) {
    write_eth_header(at, OWN_MAC, src, type);
    const std::size_t n = std::min(message.size(), room - ETH_HEADER_LEN);
    std::copy_n(message.begin(), n, at + ETH_HEADER_LEN);
    return ETH_HEADER_LEN + n;
}

// The same frame as bytes, whole.
inline std::vector<std::uint8_t> chip_frame(const MacAddr& src, std::span<const std::uint8_t> message,
                                            std::uint16_t type = DEFAULT_ETHER_TYPE) {
    std::vector<std::uint8_t> f(ETH_HEADER_LEN + message.size());
    write_chip_frame(f.data(), f.size(), src, message, type);
    return f;
}

}  // namespace common
