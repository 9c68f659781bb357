// SPDX-License-Identifier: ISC
// The blocks of a pcapng file, as Wireshark and libpcap read it: a Section
// Header naming the program that wrote it, one Interface Description, then
// an Enhanced Packet Block per frame with microsecond timestamps. Words are
// in this machine's byte order; the Section Header tells readers which.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ctl::pcapng {

using Block = std::vector<std::uint8_t>;

// The section's first block; `application` goes into shb_userappl.
Block section_header(std::string_view application);
// Interface 0 of the section: its link-layer type (LINKTYPE_*, as libpcap's
// pcap_datalink gives it), the longest frame kept and its name (if_name);
// timestamps in microseconds (if_tsresol 6).
Block interface_description(std::uint16_t link_type, std::uint32_t snap_length, std::string_view if_name);
// A frame of interface 0 at `microseconds` since the epoch: `data` as kept,
// `original_length` as it was on the wire.
Block enhanced_packet(std::uint64_t microseconds, std::span<const std::uint8_t> data, std::uint32_t original_length);

}  // namespace ctl::pcapng
