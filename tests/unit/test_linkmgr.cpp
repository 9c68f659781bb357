// SPDX-License-Identifier: ISC
// Heartbeat supervision, link changes, frame routing and sending to a chip.
#include "chip_sources.h"
#include "link_fixture.h"

namespace {

using test::Bytes;

constexpr MacAddr CHIP0{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr MacAddr CHIP1{0x02, 0x00, 0x00, 0x00, 0x01, 0x0a};
constexpr MacAddr STRANGER{0x02, 0xde, 0xad, 0xbe, 0xef, 0x00};

class LinkManager : public test::LinkFixture {
protected:
    std::array<std::uint8_t, LinkStatus::SIZE> status_bytes() const {
        std::array<std::uint8_t, LinkStatus::SIZE> bytes{};
        link_status->copy_to(bytes);
        return bytes;
    }
    static std::uint32_t missed(int chip) { return link_info_by_chip(chip)->missed.load(); }
};

TEST(LinkManagerSettings, IntervalAndLimit) {
    linkmgr_reset();
    linkmgr_configure(1500, 0);
    EXPECT_EQ(linkmgr_interval().sec, 1u);
    EXPECT_EQ(linkmgr_interval().nsec, 500000000u);
    EXPECT_EQ(linkmgr_missed_limit(), 2u);
    linkmgr_reset();
    linkmgr_configure(0, 5);
    EXPECT_EQ(linkmgr_interval().sec, 2u);
    EXPECT_EQ(linkmgr_interval().nsec, 0u);
    EXPECT_EQ(linkmgr_missed_limit(), 5u);
    for (int chip = 0; chip < CHIP_COUNT; ++chip) EXPECT_EQ(link_info_by_chip(chip)->chipid, chip);
    linkmgr_reset();
}

TEST_F(LinkManager, FirstHeartbeatBringsTheLinkUp) {
    testing::internal::CaptureStdout();
    heartbeat(0, CHIP0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "remotephy link-up, partner is 0:11:22:33:44:55\n"
              "[linkmgr 146]Phy link change, newState=21\n");
    EXPECT_EQ(test::commands(), std::vector<std::string>{"echo 00 11 22 33 44 55 > /proc/veltrix/remote_atm_phy"});
    EXPECT_EQ(listener.take(), std::vector<std::string>{"21\n"});
    EXPECT_EQ(chip_link_up(0), 1);
    EXPECT_EQ(link_info_by_chip(0)->peer_mac(), CHIP0);
    EXPECT_EQ(link_status->link_up.load(), 1u);
    EXPECT_EQ(link_status->peer_mac(), CHIP0);

    heartbeat(0, CHIP0);  // a reply of an up chip changes nothing else
    EXPECT_EQ(test::commands().size(), 1u);
    EXPECT_TRUE(listener.take().empty());
}

// The partner's address prints alike whichever C library the daemon runs on.
TEST_F(LinkManager, LinkUpNamesThePartnerInShortLowerCaseHex) {
    const struct {
        MacAddr mac;
        const char* line;
    } cases[] = {
        {CHIP1, "remotephy link-up, partner is 2:0:0:0:1:a\n"},
        {STRANGER, "remotephy link-up, partner is 2:de:ad:be:ef:0\n"},
        {{0x0a, 0xbc, 0x0d, 0xef, 0x00, 0xff}, "remotephy link-up, partner is a:bc:d:ef:0:ff\n"},
    };
    for (const auto& c : cases) {
        linkmgr_reset();
        linkmgr_configure(0, 0);
        testing::internal::CaptureStdout();
        heartbeat(2, c.mac);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.line);
        listener.take();
    }
    linkmgr_reset();
}

TEST_F(LinkManager, SilentChipGoesDownWhenMissedPassesTheLimit) {
    for (const std::uint32_t limit : {0u, 5u}) {  // 0 keeps the limit of 2
        linkmgr_reset();
        linkmgr_configure(0, limit);
        const std::uint32_t ticks_to_down = (limit ? limit : 2) + 1;
        heartbeat(1, CHIP1);
        LinkStatus::bump(link_status->hb_received);  // as the receive loop counts it
        listener.take();
        test::commands().clear();
        testing::internal::CaptureStdout();
        for (std::uint32_t tick = 1; tick < ticks_to_down; ++tick) {
            heartbeat_tick();
            EXPECT_EQ(chip_link_up(1), 1) << "tick " << tick;
            EXPECT_EQ(missed(1), tick);
        }
        heartbeat_tick();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(chip_link_up(1), 0) << "limit " << limit;
        EXPECT_EQ(out, "remotephy link-down\n[linkmgr 146]Phy link change, newState=20\n");
        EXPECT_EQ(listener.take(), std::vector<std::string>{"20\n"});
        EXPECT_EQ(test::commands(), (std::vector<std::string>{"/bin/echo down > /proc/veltrix/atm_carrier",
                                                              "/bin/echo down > /proc/veltrix/ptm_carrier"}));
        EXPECT_EQ(status_bytes(), (std::array<std::uint8_t, LinkStatus::SIZE>{}));
        EXPECT_EQ(link_info_by_chip(1)->peer_mac(), CHIP1) << "the address survives a link-down";
    }
}

TEST_F(LinkManager, RepliesAndRoutedFramesKeepALinkUpOtherFramesDoNot) {
    heartbeat(0, CHIP0);
    const test::Bytes event{'3', 0};
    const ChipRoutes discard{pktbuf_free, pktbuf_free, pktbuf_free};
    for (int round = 0; round < 10; ++round) {
        heartbeat_tick();
        heartbeat_tick();
        if (round % 2) {
            heartbeat(0, CHIP0);
        } else {
            route_chip_frame_to(chip_frame(0, 2, CHIP0, 0, event), discard);
        }
        EXPECT_EQ(missed(0), 0u);
    }
    for (int tick = 0; tick < 3; ++tick) {
        route_chip_frame_to(chip_frame(0, 7, CHIP0), discard);
        heartbeat(0, STRANGER);
        heartbeat(0, CHIP0, 0x80);
        heartbeat_tick();
    }
    EXPECT_EQ(chip_link_up(0), 0) << "type-7 frames, strangers and host heartbeats are no sign of life";
}

TEST_F(LinkManager, OnlyALinkDownLetsAnotherAddressTakeTheChip) {
    heartbeat(2, CHIP0, 0x83);  // a host heartbeat seen again: nothing, even while down
    EXPECT_EQ(chip_link_up(2), 0);
    heartbeat(2, CHIP1);
    heartbeat(2, STRANGER);
    EXPECT_EQ(link_info_by_chip(2)->peer_mac(), CHIP1);
    for (int tick = 0; tick < 3; ++tick) heartbeat_tick();
    EXPECT_EQ(chip_link_up(2), 0);
    heartbeat(2, STRANGER);
    EXPECT_EQ(chip_link_up(2), 1);
    EXPECT_EQ(link_info_by_chip(2)->peer_mac(), STRANGER);
    EXPECT_EQ(listener.take(), (std::vector<std::string>{"21\n", "20\n", "21\n"}));
}

TEST_F(LinkManager, HeartbeatsCarryARunningSequenceAndCallForHelpWhenUnanswered) {
    for (int tick = 1; tick <= 9; ++tick) heartbeat_tick();
    ASSERT_EQ(test::sent_frames().size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        const Bytes expected{0x01, 0x10, 0xec, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00,
                             0x00, 0x01, 0x88, 0x99, 0x01, static_cast<std::uint8_t>(0x80 | (i % 8)),
                             0x00, 0x00, 0x00, 0x00};
        EXPECT_EQ(test::sent_frames()[i], expected) << "heartbeat " << i;
    }
    EXPECT_EQ(link_status->hb_sent.load(), 9u);
    EXPECT_EQ(test::commands(), std::vector<std::string>(7, "hbrg regwrite SCR 0x3677 1"))
        << "from the third tick on";

    // A chip answers and its reply is counted: no more calls.
    heartbeat(0, CHIP0);
    LinkStatus::bump(link_status->hb_received);
    test::commands().clear();
    heartbeat_tick();
    heartbeat_tick();
    EXPECT_TRUE(test::commands().empty());
    // Its link goes down, the record is cleared, and the count starts again.
    heartbeat_tick();
    test::commands().erase(test::commands().begin(), test::commands().begin() + 2);  // carrier commands
    heartbeat_tick();
    heartbeat_tick();
    EXPECT_TRUE(test::commands().empty());
    heartbeat_tick();
    EXPECT_EQ(test::commands(), std::vector<std::string>{"hbrg regwrite SCR 0x3677 1"});
}

TEST_F(LinkManager, AnyChipGoingDownClearsTheWholeStatus) {
    heartbeat(0, CHIP0);
    heartbeat(1, CHIP1);
    EXPECT_EQ(link_status->peer_mac(), CHIP1) << "the chip that came up last";
    heartbeat_tick();
    heartbeat_tick();
    heartbeat(0, CHIP0);
    heartbeat_tick();
    EXPECT_EQ(chip_link_up(0), 1);
    EXPECT_EQ(chip_link_up(1), 0);
    EXPECT_EQ(status_bytes(), (std::array<std::uint8_t, LinkStatus::SIZE>{}));
}

// ---- routing ----

// What the routes were handed: 'e' events, 'a' answers, 'd' debug output.
std::vector<test::Handed>& routed = test::handed();
using test::keep;
const ChipRoutes RECORDING{keep<'e'>, keep<'a'>, keep<'d'>};

TEST_F(LinkManager, RoutesFramesOfUpChipsFromTheirAddressByType) {
    routed.clear();
    heartbeat(1, CHIP1);
    const struct {
        unsigned chip;
        std::uint8_t type;
        MacAddr src;
        char route;  // 0: dropped
        bool counted_dropped;
    } cases[] = {
        {1, 2, CHIP1, 'e', false}, {1, 5, CHIP1, 'a', false},    {1, 11, CHIP1, 'd', false},
        {1, 7, CHIP1, 0, true},    {1, 0, CHIP1, 0, true},       {1, 15, CHIP1, 0, true},
        {1, 2, STRANGER, 0, false}, {0, 2, CHIP1, 0, false},     {3, 5, CHIP0, 0, false},
    };
    for (const auto& c : cases) {
        routed.clear();
        link_info_by_chip(1)->missed.store(2);
        const std::uint32_t dropped = link_status->dropped_frames.load();
        const LinkInfo& info = *link_info_by_chip(static_cast<int>(c.chip));
        const std::uint32_t chip_rx = info.checked_frames.load();
        const std::uint32_t chip_routed = info.routed_frames.load();
        const std::uint32_t chip_dropped = info.refused_frames.load();
        route_chip_frame_to(chip_frame(c.chip, c.type, c.src, 0x42), RECORDING);
        SCOPED_TRACE(testing::Message() << "chip " << c.chip << " type " << int(c.type));
        // The chip's own counters: every frame naming it, routed or dropped.
        EXPECT_EQ(info.checked_frames.load(), chip_rx + 1);
        EXPECT_EQ(info.routed_frames.load(), chip_routed + (c.route ? 1 : 0));
        EXPECT_EQ(info.refused_frames.load(), chip_dropped + (c.route ? 0 : 1));
        if (c.route) {
            ASSERT_EQ(routed.size(), 1u);
            EXPECT_EQ(routed[0].to, c.route);
            EXPECT_EQ(routed[0].bytes.size(), 46u) << "data at the ChipHeader";
            EXPECT_EQ(routed[0].bytes[1], 0x42);
            EXPECT_EQ(missed(1), 0u);
        } else {
            EXPECT_TRUE(routed.empty());
            EXPECT_EQ(missed(1), 2u);
        }
        EXPECT_EQ(link_status->dropped_frames.load(), dropped + (c.counted_dropped ? 1 : 0));
    }
}

TEST_F(LinkManager, AnswersCountOnlyWhileTheStatusShowsALink) {
    routed.clear();
    heartbeat(0, CHIP0);
    route_chip_frame_to(chip_frame(0, 5, CHIP0), RECORDING);
    EXPECT_EQ(link_status->api_answers.load(), 1u);
    link_status->clear();  // as after another chip's link-down
    route_chip_frame_to(chip_frame(0, 5, CHIP0), RECORDING);
    EXPECT_EQ(routed.size(), 2u);
    EXPECT_EQ(link_status->api_answers.load(), 0u);
}

TEST_F(LinkManager, SendToChipAddressesTheLearnedMacOrRefuses) {
    heartbeat(3, CHIP1);
    const Bytes request{0x04, 0, 0, 0, 0, 0, 0xaa};
    EXPECT_EQ(send_to_chip(3, buffer_with(request, ETH_HEADER_LEN), 1), 21);
    ASSERT_EQ(test::sent_frames().size(), 1u);
    EXPECT_TRUE(std::equal(CHIP1.begin(), CHIP1.end(), test::sent_frames()[0].begin()));
    EXPECT_EQ(link_status->chip_tx_frames.load(), 1u);

    pktbuf* kept = buffer_with(request, ETH_HEADER_LEN);
    EXPECT_EQ(send_to_chip(1, kept, 0), -1);
    EXPECT_EQ(pktbuf_datalen(kept), request.size()) << "refused, and still the caller's";
    pktbuf_free(kept);
    for (const int chip : {1, 4, -1, 255}) EXPECT_EQ(send_to_chip(chip, buffer_with(request, ETH_HEADER_LEN), 1), -1);
    EXPECT_EQ(test::sent_frames().size(), 1u);
    EXPECT_EQ(link_status->chip_tx_frames.load(), 1u);
    EXPECT_EQ(chip_link_up(4), 0);
    EXPECT_EQ(chip_link_up(-1), 0);
}

TEST_F(LinkManager, NoGroupOrZeroAddressIsLearnedAndOnlyNamedChipsWhenNamed) {
    const MacAddr not_a_chip[] = {
        {0x01, 0x10, 0xec, 0x00, 0x00, 0x02},  // the heartbeats' own group
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
        {0x03, 0x00, 0x00, 0x00, 0x00, 0x10},
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    };
    testing::internal::CaptureStdout();
    for (const MacAddr& mac : not_a_chip) heartbeat(0, mac);
    EXPECT_EQ(chip_link_up(0), 0);
    EXPECT_EQ(link_info_by_chip(0)->refused_frames.load(), 4u);
    EXPECT_EQ(link_info_by_chip(0)->peer_mac(), MacAddr{});
    EXPECT_TRUE(test::commands().empty());
    EXPECT_TRUE(listener.take().empty());

    // Named: only those, on any chip.
    ASSERT_TRUE(allow_chip_mac(CHIP1));
    heartbeat(0, STRANGER);
    heartbeat(1, CHIP0);
    EXPECT_EQ(chip_link_up(0), 0);
    EXPECT_EQ(chip_link_up(1), 0);
    heartbeat(0, CHIP1);
    EXPECT_EQ(chip_link_up(0), 1);
    EXPECT_EQ(link_info_by_chip(0)->peer_mac(), CHIP1);
    clear_chip_macs();
    heartbeat(1, CHIP0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(chip_link_up(1), 1) << "without the list, as ever";
}

TEST(LinkTable, ChipIdOutsideTheTableIsFatal) {
    EXPECT_DEATH(link_info_by_chip(4), "linkmgr:[0-9]+: link_info_by_chip: Assertion `\\(chipid>=0\\)&&\\(chipid<4\\)' failed");
}

}  // namespace
