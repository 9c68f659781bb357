// SPDX-License-Identifier: ISC
// Which source addresses may be taken for a chip's.
#include "chip_sources.h"

#include <algorithm>
#include <array>

namespace {

std::array<MacAddr, MAX_CHIP_MACS> allowed{};
std::size_t allowed_count = 0;

}  // namespace

bool unicast_source(const MacAddr& mac) {
    // Bit 0 of the first byte marks a group: frames to it reach every host.
    if (mac[0] & 0x01) return false;
    return std::any_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b != 0; });
}

bool allow_chip_mac(const MacAddr& mac) {
    if (allowed_count == allowed.size() || !unicast_source(mac)) return false;
    allowed[allowed_count++] = mac;
    return true;
}

void clear_chip_macs() { allowed_count = 0; }

std::size_t chip_mac_count() { return allowed_count; }

bool chip_source_allowed(const MacAddr& mac) {
    if (!unicast_source(mac)) return false;
    if (allowed_count == 0) return true;
    return std::find(allowed.begin(), allowed.begin() + static_cast<std::ptrdiff_t>(allowed_count), mac) !=
           allowed.begin() + static_cast<std::ptrdiff_t>(allowed_count);
}

bool chip_may_request(std::span<const std::uint8_t> frame) {
    if (!is_firmware_request(frame)) return true;
    MacAddr source{};
    std::copy_n(frame.begin() + FRAME_SRC_OFFSET, MAC_LEN, source.begin());
    return chip_source_allowed(source);
}
