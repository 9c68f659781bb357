// SPDX-License-Identifier: ISC
// The byte-order readers and writers, and the frame vocabulary built on them:
// the Ethernet header, the chip-header constructors, the host's heartbeat.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "frame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t be32_of(std::array<std::uint8_t, 4> b) { return get_be32(b.data()); }
static_assert(be32_of({0x12, 0x34, 0x56, 0x78}) == 0x12345678u);
static_assert(get_be16(std::array<std::uint8_t, 2>{0xab, 0xcd}.data()) == 0xabcd);

TEST(ByteOrder, BigEndianWritersPutTheHighByteFirst) {
    std::array<std::uint8_t, 6> b{};
    put_be32(b.data(), 0x01020304u);
    put_be16(b, 4, 0xa0b0);
    EXPECT_EQ(b, (std::array<std::uint8_t, 6>{0x01, 0x02, 0x03, 0x04, 0xa0, 0xb0}));
    EXPECT_EQ(get_be32(b, 0), 0x01020304u);
    EXPECT_EQ(get_be16(b, 4), 0xa0b0);
}

TEST(ByteOrder, AppendersGrowTheBuffer) {
    Bytes out{0xff};
    append_be32(out, 0xdeadbeefu);
    append_be16(out, 0x0102);
    EXPECT_EQ(out, (Bytes{0xff, 0xde, 0xad, 0xbe, 0xef, 0x01, 0x02}));
}

TEST(ByteOrder, HostOrderIsThisHostsMemory) {
    const std::uint32_t v = 0x11223344u;
    Bytes b(6, 0);
    put_host32(b, 2, v);
    std::uint32_t back = 0;
    std::memcpy(&back, b.data() + 2, sizeof back);
    EXPECT_EQ(back, v);
    EXPECT_EQ(get_host32(b, 2), v);
    EXPECT_EQ(get_host32(b.data() + 2), v);
}

TEST(FrameVocabulary, EthernetHeaderIsDestinationSourceAndType) {
    constexpr MacAddr dest{1, 2, 3, 4, 5, 6};
    constexpr MacAddr src{0xa, 0xb, 0xc, 0xd, 0xe, 0xf};
    std::array<std::uint8_t, ETH_HEADER_LEN> eth{};
    write_eth_header(eth, dest, src, 0x8899);
    EXPECT_EQ(eth, (std::array<std::uint8_t, ETH_HEADER_LEN>{1, 2, 3, 4, 5, 6, 0xa, 0xb, 0xc, 0xd, 0xe, 0xf, 0x88, 0x99}));
}

TEST(FrameVocabulary, ChipHeadersCarryTheChipBesideTheType) {
    const ChipHeader beat = ChipHeader::from_chip(MsgType::MSG_HEARTBEAT, 2, 0x05);
    EXPECT_EQ(beat.type_chip, 0x21);
    EXPECT_EQ(beat.info, 0x05);
    EXPECT_EQ(beat.type(), 1);
    EXPECT_EQ(beat.chip(), 2u);
    EXPECT_EQ(ChipHeader::from_chip(0x1b, 1).type_chip, 0x1b) << "the type is cut to its nibble";

    const ChipHeader answer = ChipHeader::answer(3, 0x44, 0x0102, 0x0304);
    std::array<std::uint8_t, CHIP_HEADER_LEN> bytes{};
    answer.write(bytes);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, CHIP_HEADER_LEN>{0x35, 0x44, 0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(answer.frag_index(), 0x0102);
    EXPECT_EQ(answer.frag_last(), 0x0304);
}

TEST(FrameVocabulary, HostHeartbeatIsTypeOneWithBitSevenOfByteFifteen) {
    Bytes f(16, 0);
    f[14] = 0x01;
    EXPECT_FALSE(is_host_heartbeat(f)) << "a chip's heartbeat";
    f[15] = 0x80;
    EXPECT_TRUE(is_host_heartbeat(f));
    f[14] = 0x21;
    EXPECT_TRUE(is_host_heartbeat(f)) << "the chip bits are not looked at";
    f[14] = 0x02;
    EXPECT_FALSE(is_host_heartbeat(f));
    EXPECT_FALSE(is_host_heartbeat(Bytes(f.begin(), f.begin() + 15))) << "too short";
}

}  // namespace
