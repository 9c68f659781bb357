// SPDX-License-Identifier: ISC
// The blocks of a pcapng file.
#include "pcapng.h"

#include <algorithm>

#include "byte_order.h"

namespace ctl::pcapng {

namespace {

constexpr std::uint32_t SECTION_HEADER = 0x0a0d0d0a;
constexpr std::uint32_t INTERFACE_DESCRIPTION = 0x00000001;
constexpr std::uint32_t ENHANCED_PACKET = 0x00000006;
constexpr std::uint32_t BYTE_ORDER_MAGIC = 0x1a2b3c4d;
constexpr std::uint16_t OPT_END = 0;
constexpr std::uint16_t SHB_USERAPPL = 4;
constexpr std::uint16_t IF_NAME = 2;
constexpr std::uint16_t IF_TSRESOL = 9;
constexpr std::uint8_t MICROSECONDS = 6;  // 10^-6 s

void pad(Block& b) {
    while (b.size() % 4 != 0) b.push_back(0);
}

void append_bytes(Block& b, std::span<const std::uint8_t> bytes) {
    const std::size_t at = b.size();
    b.resize(at + bytes.size());
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    pad(b);
}

void option(Block& b, std::uint16_t code, std::span<const std::uint8_t> value) {
    append_host(b, code);
    append_host(b, static_cast<std::uint16_t>(value.size()));
    append_bytes(b, value);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    // Option values are at most 65535 bytes.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), std::min<std::size_t>(text.size(), 0xfff0)};
}

// The type and a length to be filled in, then the body by `fill`, then the
// length again, as every block has it.
template <typename Fill>
Block block(std::uint32_t type, Fill fill) {
    Block b;
    append_host(b, type);
    append_host(b, std::uint32_t{0});
    fill(b);
    const auto length = static_cast<std::uint32_t>(b.size() + 4);
    put_host32(b.data() + 4, length);
    append_host(b, length);
    return b;
}

}  // namespace

Block section_header(std::string_view application) {
    return block(SECTION_HEADER, [&](Block& b) {
        append_host(b, BYTE_ORDER_MAGIC);
        append_host(b, std::uint16_t{1});  // version 1.0
        append_host(b, std::uint16_t{0});
        append_host(b, ~std::uint64_t{0});  // section length not given
        option(b, SHB_USERAPPL, bytes_of(application));
        option(b, OPT_END, {});
    });
}

Block interface_description(std::uint16_t link_type, std::uint32_t snap_length, std::string_view if_name) {
    return block(INTERFACE_DESCRIPTION, [&](Block& b) {
        append_host(b, link_type);
        append_host(b, std::uint16_t{0});
        append_host(b, snap_length);
        option(b, IF_NAME, bytes_of(if_name));
        option(b, IF_TSRESOL, std::span<const std::uint8_t>(&MICROSECONDS, 1));
        option(b, OPT_END, {});
    });
}

Block enhanced_packet(std::uint64_t microseconds, std::span<const std::uint8_t> data, std::uint32_t original_length) {
    return block(ENHANCED_PACKET, [&](Block& b) {
        append_host(b, std::uint32_t{0});  // interface 0
        append_host(b, static_cast<std::uint32_t>(microseconds >> 32));
        append_host(b, static_cast<std::uint32_t>(microseconds));
        append_host(b, static_cast<std::uint32_t>(data.size()));
        append_host(b, original_length);
        append_bytes(b, data);
    });
}

}  // namespace ctl::pcapng
