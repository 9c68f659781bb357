// SPDX-License-Identifier: ISC
// The daemon-wide status record: its layout as the local clients read it.
#include "link_status.h"
#include "test_support.h"

namespace {

using test::Bytes;

constexpr const MacAddr& CHIP_MAC = test::CHIP_MAC[0];

TEST(LinkStatusRecord, LayoutIsTheWireFormat) {
    LinkStatus s{};
    std::array<std::uint8_t, LinkStatus::SIZE> bytes{};
    s.copy_to(bytes);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, LinkStatus::SIZE>{}));

    s.link_up.store(1);
    s.set_peer_mac(CHIP_MAC);
    const std::pair<LinkStatus::Word LinkStatus::*, std::size_t> counters[] = {
        {&LinkStatus::tx_frames, 4},       {&LinkStatus::rx_frames, 8},
        {&LinkStatus::hb_sent, 24},        {&LinkStatus::hb_received, 28},
        {&LinkStatus::chip_tx_frames, 32}, {&LinkStatus::api_answers, 36},
        {&LinkStatus::dropped_frames, 40},
    };
    std::uint8_t n = 1;
    for (const auto& [field, offset] : counters) {
        for (std::uint8_t i = 0; i < n; ++i) LinkStatus::bump(s.*field);
        ++n;
    }
    s.copy_to(bytes);

    // Words in host order; the address in wire order.
    std::array<std::uint8_t, LinkStatus::SIZE> expected{};
    const auto put_word = [&expected](std::size_t offset, std::uint32_t value) {
        const Bytes word = test::host_word(value);
        std::copy(word.begin(), word.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    put_word(0, 1);
    std::copy(CHIP_MAC.begin(), CHIP_MAC.end(), expected.begin() + 12);
    n = 1;
    for (const auto& [field, offset] : counters) put_word(offset, n++);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(s.peer_mac(), CHIP_MAC);

    s.clear();
    s.copy_to(bytes);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, LinkStatus::SIZE>{}));
}

}  // namespace
