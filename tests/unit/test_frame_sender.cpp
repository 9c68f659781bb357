// SPDX-License-Identifier: ISC
// The frame sender: the Ethernet header in front, the transmit count, and
// the buffer freed or kept as asked.
#include "frame_sender.h"
#include "test_support.h"

namespace {

using test::Bytes;

constexpr MacAddr CHIP_MAC{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

class SendFrame : public test::CoreFixture {};

TEST_F(SendFrame, PrependsEthernetHeaderAndFreesWhenAsked) {
    pktbuf* p = buffer_with({0x01, 0x83, 0, 0, 0, 0}, ETH_HEADER_LEN);
    EXPECT_EQ(send_frame(CHIP_MAC, p, 1), 20);
    ASSERT_EQ(test::sent_frames().size(), 1u);
    const Bytes expected{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x00, 0x00, 0x00,
                         0x00, 0x01, 0x88, 0x99, 0x01, 0x83, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(test::sent_frames()[0], expected);
    EXPECT_EQ(link_status->tx_frames.load(), 1u);
}

TEST_F(SendFrame, KeptBufferHoldsTheWholeFrame) {
    ether_type = 0x10600;  // only the low 16 bits reach the wire
    pktbuf* p = buffer_with({0x0a, 0x00, 0, 0, 0, 0, 0xde, 0xad}, ETH_HEADER_LEN);
    send_frame(CHIP_MAC, p, 0);
    const auto bytes = pktbuf_bytes(p);
    ASSERT_EQ(bytes.size(), 22u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), test::sent_frames().at(0));
    EXPECT_EQ(bytes[12], 0x06);
    EXPECT_EQ(bytes[13], 0x00);
    pktbuf_free(p);
}

TEST_F(SendFrame, FailedSendStillCountsAndFrees) {
    set_frame_tx([](std::span<const std::uint8_t>) { return -1; });
    pktbuf* p = buffer_with({0x04, 0, 0, 0, 0, 0}, ETH_HEADER_LEN);
    EXPECT_EQ(send_frame(CHIP_MAC, p, 1), -1);
    EXPECT_EQ(link_status->tx_frames.load(), 1u);
}

}  // namespace
