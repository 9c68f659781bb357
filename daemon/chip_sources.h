// SPDX-License-Identifier: ISC
// Which source addresses may be taken for a chip's: never a group or the
// all-zero address, and, when the operator named the chips' addresses,
// only those. Set from the command line before any worker starts.
#pragma once

#include <cstddef>
#include <span>

#include "frame.h"

inline constexpr std::size_t MAX_CHIP_MACS = 8;

// Adds an address to the allow-list; false when it is full or the address
// could never be a chip's.
bool allow_chip_mac(const MacAddr& mac);
// Empties the allow-list: every unicast, non-zero source may be a chip's.
void clear_chip_macs();
std::size_t chip_mac_count();

// A unicast, non-zero address.
bool unicast_source(const MacAddr& mac);
// Whether a frame from `mac` may speak for a chip: its address learned, its
// firmware request served.
bool chip_source_allowed(const MacAddr& mac);

// False for a firmware request (Ethernet header first) whose source may not
// be a chip's: the image would go to that address. True for every other frame.
bool chip_may_request(std::span<const std::uint8_t> frame);
