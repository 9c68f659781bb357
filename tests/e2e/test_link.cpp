// SPDX-License-Identifier: ISC
// Chip link supervision, routing and DSL line state events, end to end
// against simulated chips.
#include <signal.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "chip.h"
#include "harness.h"
#include "mac_text.h"

namespace e2e {
namespace {

using chipsim::Bytes;
constexpr MacAddr STRANGER{0x02, 0xde, 0xad, 0xbe, 0xef, 0x01};

class Link : public ChipLinkTest {};

TEST_F(Link, FirstHeartbeatBringsTheLinkUp) {
    EventListener listener;
    start_chips({{0, CHIP0_MAC}});
    start_daemon();
    bring_up(0, "2:0:0:0:0:10");
    ASSERT_TRUE(daemon->wait_for("[linkmgr 146]Phy link change, newState=21\n"));
    EXPECT_NE(daemon->out().find("remotephy link-up, partner is 2:0:0:0:0:10\n"
                                 "[linkmgr 146]Phy link change, newState=21\n"),
              std::string::npos)
        << daemon->out();
    EXPECT_EQ(listener.next(), "21\n");
    const auto commands = read_lines(COMMANDS_FILE);
    EXPECT_NE(std::find(commands.begin(), commands.end(), "echo 02 00 00 00 00 10 > /proc/veltrix/remote_atm_phy"),
              commands.end());
}

TEST_F(Link, HeartbeatsRunTheirSequenceAndCallForHelpWhileNobodyAnswers) {
    start_chips({{0, CHIP0_MAC}});
    chips->set_silent(0, true);
    start_daemon();
    ASSERT_TRUE(wait_heartbeats(9, 10 * TICK));
    const auto beats = host_heartbeats();
    for (std::size_t i = 0; i < 9; ++i) {
        Bytes expected{0x01, 0x10, 0xec, 0x00, 0x00, 0x02};
        expected.insert(expected.end(), daemon_mac.begin(), daemon_mac.end());
        expected.insert(expected.end(), {0x88, 0x99, 0x01, static_cast<std::uint8_t>(0x80 | (i % 8)), 0, 0, 0, 0});
        EXPECT_EQ(beats[i], expected) << "heartbeat " << i;
    }
    // The register tool runs before the heartbeat of the third tick and of
    // every tick after it.
    EXPECT_EQ(read_lines(CALLS_FILE), std::vector<std::string>(7, "hbrg regwrite SCR 0x3677 1"));
}

TEST_F(Link, HostAndForeignHeartbeatsChangeNothing) {
    EventListener listener;
    start_chips({{0, CHIP0_MAC}});
    chips->set_silent(0, true);
    start_daemon();
    ASSERT_TRUE(chips->send_heartbeat(0, 0x83));
    ASSERT_TRUE(chips->send_heartbeat(0, 0x80, STRANGER));
    EXPECT_EQ(listener.next(500ms), std::nullopt) << "a heartbeat with bit 7 set brings no link up";

    bring_up(0, "2:0:0:0:0:10");
    const std::size_t beats_at_up = host_heartbeats().size();
    // A stranger with the same chip bits keeps sending; the link still goes
    // down at the third tick, and the stranger's next heartbeat takes over.
    const std::size_t from = daemon->out().size();
    while (!daemon->wait_for("remotephy link-down\n", 400ms, from)) {
        ASSERT_TRUE(chips->send_heartbeat(0, 0x00, STRANGER));
        ASSERT_LT(host_heartbeats().size(), beats_at_up + 5) << "never went down";
    }
    wait_heartbeats(beats_at_up + 3, 1s);
    EXPECT_EQ(host_heartbeats().size(), beats_at_up + 3);
    ASSERT_TRUE(chips->send_heartbeat(0, 0x00, STRANGER));
    EXPECT_TRUE(daemon->wait_for("remotephy link-up, partner is 2:de:ad:be:ef:1\n", 5s, from));
    EXPECT_EQ(listener.collect(300ms), (std::vector<std::string>{"21\n", "20\n", "21\n"}));
}

TEST_F(Link, RoutedFramesKeepALinkUpFramesWithoutReceiverDoNot) {
    EventListener listener;
    start_chips({{0, CHIP0_MAC}});
    chips->set_silent(0, true);
    start_daemon();
    bring_up(0, "2:0:0:0:0:10");
    EXPECT_EQ(listener.next(), "21\n");

    // Line state reports every second for four ticks: no heartbeat needed.
    for (int i = 0; i < 8; ++i) {
        if (i) std::this_thread::sleep_for(1s);
        ASSERT_TRUE(chips->send_line_state(0, 2));
    }
    // Frames of a type nobody receives are no sign of life.
    const std::size_t beats = host_heartbeats().size();
    EXPECT_EQ(daemon->count("remotephy link-down"), 0u);
    EXPECT_EQ(listener.collect(200ms), std::vector<std::string>{"2\n"});
    const std::size_t from = daemon->out().size();
    const Bytes payload(20, 0x5a);
    while (!daemon->wait_for("[linkmgr 146]Phy link change, newState=20\n", 1s, from)) {
        ASSERT_TRUE(chips->send_frame(0, 7, 0, payload));
        ASSERT_LT(host_heartbeats().size(), beats + 5) << "never went down";
    }
    wait_heartbeats(beats + 3, 1s);
    EXPECT_EQ(host_heartbeats().size(), beats + 3) << "down at the third tick without a routed frame";
    EXPECT_NE(daemon->out().find("remotephy link-down\n[linkmgr 146]Phy link change, newState=20\n", from),
              std::string::npos);
    EXPECT_EQ(listener.next(), "20\n");
    const auto commands = read_lines(COMMANDS_FILE);
    const auto down = std::find(commands.begin(), commands.end(), "/bin/echo down > /proc/veltrix/atm_carrier");
    ASSERT_NE(down, commands.end());
    ASSERT_NE(down + 1, commands.end());
    EXPECT_EQ(*(down + 1), "/bin/echo down > /proc/veltrix/ptm_carrier");
}

TEST_F(Link, OneOfTwoChipsGoesDown) {
    EventListener listener;
    start_chips({{0, CHIP0_MAC}, {1, CHIP1_MAC}});
    chips->set_silent(1, true);
    start_daemon();
    bring_up(0, "2:0:0:0:0:10");
    bring_up(1, "2:0:0:0:0:11");
    EXPECT_EQ(listener.collect(300ms), (std::vector<std::string>{"21\n", "21\n"}));
    EXPECT_EQ(listener.next(4 * TICK), "20\n");
    EXPECT_EQ(daemon->count("remotephy link-down"), 1u);
    // Chip 0 still answers, and its reports still get through.
    ASSERT_TRUE(chips->send_line_state(0, 5));
    EXPECT_EQ(listener.collect(1s), std::vector<std::string>{"5\n"});
}

// ---- whose address ----

// Frames of type 3 the daemon sent to `dest`.
std::size_t firmware_frames_to(const chipsim::ChipSet& chips, const MacAddr& dest) {
    std::size_t n = 0;
    for (const auto& r : chips.received())
        if (r.frame.size() > 14 && (r.frame[14] & 0x0f) == 3 && std::equal(dest.begin(), dest.end(), r.frame.begin())) ++n;
    return n;
}

class Sources : public Link {
protected:
    // A daemon with an image to send and a silent chip 0.
    void start(const std::vector<std::string>& args = {}) {
        ASSERT_NO_FATAL_FAILURE(provide_default_image_dir());
        write_file(DEFAULT_IMAGE, std::string(3000, 'i'));
        start_chips({{0, CHIP0_MAC}});
        chips->set_silent(0, true);
        start_daemon(args);
    }
    // Heartbeats and firmware requests from each of `sources` in turn, then
    // chip 0's own request, which is served after them: none of them may
    // have brought a link up or had an image sent to it.
    void nothing_learned_from(const std::vector<MacAddr>& sources, EventListener& listener) {
        for (const MacAddr& mac : sources) {
            ASSERT_TRUE(chips->send_heartbeat(0, 0x00, mac));
            ASSERT_TRUE(chips->send_frame(0, 3, 0x80, {}, true, mac));
        }
        ASSERT_TRUE(chips->request_firmware(0));
        EXPECT_TRUE(chips->wait_firmware(0, [](const chipsim::FirmwareImage& i) { return i.complete(); }, 5s))
            << daemon->out();
        EXPECT_EQ(listener.collect(300ms), std::vector<std::string>{});
        EXPECT_EQ(daemon->count("remotephy link-up"), 0u) << daemon->out();
        for (const MacAddr& mac : sources) {
            char text[MAC_TEXT_SIZE];
            EXPECT_EQ(firmware_frames_to(*chips, mac), 0u) << format_mac(mac, text);
        }
    }
};

TEST_F(Sources, NoGroupOrZeroAddressSpeaksForAChip) {
    EventListener listener;
    start();
    nothing_learned_from({{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb},
                          {0x03, 0x00, 0x00, 0x00, 0x00, 0x10},
                          {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                          {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
                         listener);
    bring_up(0, "2:0:0:0:0:10");
}

TEST_F(Sources, WithChipAddressesNamedOnlyThoseAreLearned) {
    EventListener listener;
    start({"--chip-mac", "02:00:00:00:00:10", "--chip-mac", "02:00:00:00:00:11"});
    nothing_learned_from({STRANGER}, listener);
    bring_up(0, "2:0:0:0:0:10");
    EXPECT_EQ(listener.next(), "21\n");
}

class ChipMacOption : public DaemonTest {};

TEST_F(ChipMacOption, ABadAddressEndsStartUpAsAnUnknownOptionDoes) {
    const Finished unknown = run_to_end({"-x"});
    for (const char* bad : {"--chip-mac=01:10:ec:00:00:01", "--chip-mac=02:00:00:00:10", "--chip-mac=0"}) {
        const Finished f = run_to_end({bad});
        EXPECT_EQ(f.status, unknown.status) << bad;
        EXPECT_EQ(f.out, unknown.out) << bad;
        EXPECT_NE(f.err.find("phyrelayd: option --chip-mac needs a unicast address"), std::string::npos) << f.err;
    }
}

// ---- DSL line states ----

class LineStates : public Link {
protected:
    // Reports `states` from chip `id` and gives back what was announced.
    void up(unsigned id, const std::string& partner) {
        bring_up(id, partner);
        EXPECT_EQ(listener->next(), "21\n");
    }
    std::vector<std::string> report(unsigned id, const std::vector<int>& states) {
        for (const int s : states) EXPECT_TRUE(chips->send_line_state(id, s));
        return listener->collect(600ms);
    }
    std::unique_ptr<EventListener> listener;
};

TEST_F(LineStates, TranslatedAndWithoutRepeats) {
    using V = std::vector<std::string>;
    const struct {
        std::vector<int> reports;
        V announced;
    } cases[] = {
        {{0, 9, 10}, {}},
        {{1, 0, 7, 8, 3}, {"1\n", "0\n", "3\n"}},
        {{2, 4, 2, 4}, {"2\n", "4\n", "4\n"}},
        {{11, 11, 6, 6, 5}, {"30\n", "30\n", "6\n", "6\n", "5\n"}},
        {{12, 99, 102, 1000, -1, 100, 101, 101}, {"100\n", "101\n"}},
    };
    start_chips({{0, CHIP0_MAC}});
    for (const auto& c : cases) {
        listener.reset();  // its socket file goes with it
        listener = std::make_unique<EventListener>();
        start_daemon();
        up(0, "2:0:0:0:0:10");
        EXPECT_EQ(report(0, c.reports), c.announced) << testing::PrintToString(c.reports);
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->wait_exit(), 0);
        daemon.reset();
    }
}

TEST_F(LineStates, AcknowledgedToChipZeroOnly) {
    start_chips({{0, CHIP0_MAC}, {2, CHIP2_MAC}});
    chips->set_silent(0, true);
    listener = std::make_unique<EventListener>();
    start_daemon();
    up(2, "2:0:0:0:0:12");
    // Chip 0 is down: the event of chip 2 is announced but not acknowledged.
    const std::size_t from = chips->received_count();
    EXPECT_EQ(report(2, {7}), std::vector<std::string>{"3\n"});
    EXPECT_TRUE(daemon->wait_for("[eventmgr 339]chip2, port0, newState=3\n"));
    auto is_ack = [](const Bytes& f) { return f.size() > 15 && (f[14] & 0x0f) == 2; };
    EXPECT_FALSE(chips->wait_for(is_ack, 300ms, from));

    up(0, "2:0:0:0:0:10");
    const std::size_t later = chips->received_count();
    EXPECT_EQ(report(2, {2}), std::vector<std::string>{"2\n"});
    const auto ack = chips->wait_for(is_ack, 2s, later);
    ASSERT_TRUE(ack);
    Bytes expected(CHIP0_MAC.begin(), CHIP0_MAC.end());
    expected.insert(expected.end(), daemon_mac.begin(), daemon_mac.end());
    expected.insert(expected.end(), {0x88, 0x99, 0x22, 0x80, 0, 0, 0, 0, '2', 0});
    expected.resize(68, 0);  // the 60-byte event and 8 more
    EXPECT_EQ(ack->frame, expected);
}

// ---- the listener ----

TEST_F(Link, AnnouncementsWithoutListenerAreDroppedAndTheDaemonGoesOn) {
    start_chips({{0, CHIP0_MAC}});
    start_daemon();
    bring_up(0, "2:0:0:0:0:10");
    // The link manager tries for five seconds, then drops the value.
    std::this_thread::sleep_for(5500ms);
    EventListener listener;
    ASSERT_TRUE(chips->send_line_state(0, 2));
    EXPECT_EQ(listener.collect(1500ms), std::vector<std::string>{"2\n"});
    EXPECT_EQ(daemon->count("remotephy link-down"), 0u) << "the link was supervised meanwhile";
}

TEST_F(Link, ListenerThatAppearsDuringTheRetriesGetsTheValue) {
    start_chips({{0, CHIP0_MAC}});
    start_daemon();
    bring_up(0, "2:0:0:0:0:10");
    std::this_thread::sleep_for(1500ms);
    EventListener listener;
    EXPECT_EQ(listener.collect(2500ms), std::vector<std::string>{"21\n"});
}

}  // namespace
}  // namespace e2e
