// SPDX-License-Identifier: ISC
// The daemon under conditions that once held it up or took its resources:
// answers never finished, floods of frames, listeners that never read or
// are missing, shell commands that see its descriptors, firmware paths that
// are no image, transfers cut short, and a closed standard output.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include "client_message.h"
#include "harness.h"

namespace e2e {
namespace {

using chipsim::Bytes;
using chipsim::FirmwareImage;
using Clock = std::chrono::steady_clock;
// The longest a tick may come late: heartbeats 2 s apart, with room for a
// slow build.
constexpr auto MAX_HEARTBEAT_GAP = 2600ms;
constexpr const char* LINK_UP = "Phy link change, newState=21\n";

// A request of `length` bytes, payload byte i holding i * 7.
Bytes request(std::uint8_t kind, std::uint8_t chip, std::uint32_t code, std::size_t length = 8) {
    Bytes r = api_request({REQUEST_DIRECTION, kind, chip, 0, code});
    for (std::size_t i = r.size(); i < length; ++i) r.push_back(static_cast<std::uint8_t>(i * 7));
    r.resize(length);
    return r;
}

void write_image(const std::string& path, const Bytes& image) {
    write_file(path, std::string(image.begin(), image.end()));
}

class Robust : public ChipLinkTest {
protected:
    // The first tick brings up the links of the chips that answer it.
    bool links_up(std::size_t links = 1) { return wait_count(LINK_UP, links, 3 * TICK); }


    // The status request answered on `client`, or nothing.
    static std::optional<Bytes> status(ApiClient& client, std::chrono::milliseconds timeout = 3s) {
        if (!client.send(request(0, 0, 0))) return std::nullopt;
        auto answer = client.receive(timeout);
        if (!is_status_answer(answer)) return std::nullopt;
        return answer;
    }

    // The longest stretch of [from, to] without a heartbeat of the daemon,
    // by the times the chip received them.
    std::chrono::milliseconds longest_heartbeat_gap(Clock::time_point from, Clock::time_point to) const {
        // On a loaded machine the chip's record lags behind the wire: wait
        // until it reaches past `to`, so that no heartbeat that came in time
        // is missed.
        const auto caught_up = [&] {
            const auto r = chips->received();
            return !r.empty() && r.back().at > to;
        };
        for (const auto until = Clock::now() + 10s; !caught_up() && Clock::now() < until;)
            std::this_thread::sleep_for(100ms);
        auto last = from;
        auto longest = Clock::duration::zero();
        for (const auto& r : chips->received()) {
            if (!is_host_heartbeat(r.frame) || r.at < from || r.at > to) continue;
            longest = std::max(longest, r.at - last);
            last = r.at;
        }
        longest = std::max(longest, to - last);
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
    }

    // The image chip `id` holds once a whole one of `size` bytes has come,
    // as it was at that moment; nothing on time-out.
    std::optional<FirmwareImage> wait_image(unsigned id, std::size_t size, std::chrono::milliseconds timeout) const {
        std::optional<FirmwareImage> got;
        chips->wait_firmware(
            id,
            [&](const FirmwareImage& i) {
                if (i.complete() && *i.size == size) got = i;
                return got.has_value();
            },
            timeout);
        return got;
    }

    // SIGTERM: the daemon ends cleanly within `timeout` and is gone.
    void stop_daemon(std::chrono::milliseconds timeout) {
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->wait_exit(timeout), 0) << daemon->out().substr(0, 4000);
        EXPECT_NE(daemon->out().find("End of phyrelayd\n"), std::string::npos);
        EXPECT_EQ(daemon->err().find("Sanitizer"), std::string::npos) << daemon->err();
        daemon.reset();
    }
};

// ---- pool buffers ----

TEST_F(Robust, AnswerThatNeverCompletesIsReleasedAndTheDaemonServesOn) {
    start_listener_and_chip0(CHIP0_MAC);
    start_daemon();
    ASSERT_TRUE(links_up()) << daemon->out();
    ApiClient client;
    ASSERT_TRUE(status(client));

    // Fragments 1 to 511 of one answer, never fragment 0. Paced, so that
    // the daemon's socket drops none.
    const auto held_from = Clock::now();
    const Bytes piece(40, 0xa5);
    for (std::uint16_t i = 1; i <= 511; ++i) {
        ASSERT_TRUE(chips->send_answer(0, 9, i, 511, piece));
        if (i % 4 == 0) std::this_thread::sleep_for(1ms);
    }
    // Time to take them all in; well short of the release after 5 s.
    std::this_thread::sleep_for(1s);

    // The answer holds no more than an inbox's worth of the pool: every
    // request is answered, the first at once.
    for (int i = 0; i < 3; ++i) {
        const auto answer = status(client, 1s);
        ASSERT_TRUE(answer) << "request " << i << " not answered\n" << daemon->out().substr(0, 4000);
    }
    const auto answered_at = Clock::now();
    EXPECT_EQ(daemon->count("C_Apimgr: no buffer"), 0u) << daemon->out().substr(0, 4000);
    EXPECT_LE(longest_heartbeat_gap(held_from, answered_at), MAX_HEARTBEAT_GAP);
    EXPECT_EQ(daemon->count("remotephy link-down"), 0u);

    chips->auto_answer(0, 4, 0x42);
    const Bytes large = request(6, 0, 0, 1200);
    ASSERT_TRUE(client.send(large));
    EXPECT_EQ(client.receive(), large) << "a whole answer in four fragments";
}

TEST_F(Robust, AcknowledgementFloodDuringAnAddressModeDownload) {
    ASSERT_NO_FATAL_FAILURE(provide_default_image_dir());
    const Bytes image = random_image(4u << 20, 21);
    write_image(DEFAULT_IMAGE, image);
    start_listener_and_chip0(CHIP0_MAC);
    start_daemon();
    ASSERT_TRUE(links_up()) << daemon->out();
    ApiClient client;

    ASSERT_TRUE(chips->request_firmware(0));
    ASSERT_TRUE(chips->wait_firmware(0, [](const FirmwareImage& i) { return i.data_frames >= 16; }, 5s));
    // Acknowledgements while nothing waits for one: many more than the pool
    // has buffers, paced so that the daemon's socket drops few.
    for (int i = 1; i <= 700; ++i) {
        ASSERT_TRUE(chips->send_firmware_report(0, 0));
        if (i % 25 == 0) std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(chips->firmware(0).complete()) << "the image was through before the flood: make it larger";
    EXPECT_TRUE(status(client)) << "not served during the transfer\n" << daemon->out().substr(0, 4000);
    ASSERT_FALSE(daemon->wait_exit(0ms)) << "the daemon ended";

    const auto got = wait_image(0, image.size(), 30s);
    ASSERT_TRUE(got) << "headers " << chips->firmware(0).headers << ", data frames " << chips->firmware(0).data_frames;
    EXPECT_EQ(got->headers, 1u) << "the transfer started over";
    EXPECT_EQ(chipsim::crc32(got->data), chipsim::crc32(image));
    EXPECT_EQ(daemon->count("Receive re-download request"), 0u) << "acknowledgements are no re-download requests";
    EXPECT_TRUE(status(client));
}

TEST_F(Robust, AManagerThatFallsBehindCostsNoOtherChipItsLink) {
    events = std::make_unique<EventListener>();
    start_chips({{0, CHIP0_MAC}, {1, CHIP1_MAC}, {2, CHIP2_MAC}, {3, CHIP3_MAC}});
    // Capture on: a report of line state 1 runs a dbg_shell command in the
    // event manager, as often as the chip's allowance lets it; from now on
    // each takes a second, so the event manager cannot keep up with the
    // flood below.
    start_daemon({"-D"});
    ASSERT_TRUE(links_up(4)) << daemon->out();
    write_file("/tmp/stubs/dbg_shell.slow", "#!/bin/sh\nsleep 1\n");
    ASSERT_EQ(::chmod("/tmp/stubs/dbg_shell.slow", 0755), 0);
    ASSERT_EQ(::rename("/tmp/stubs/dbg_shell.slow", "/tmp/stubs/dbg_shell"), 0);

    // Chips 0 and 1 report line states at about 1500 a second each for
    // five heartbeat intervals, more than a link may miss; chips 2 and 3
    // only answer heartbeats.
    const auto flood_from = Clock::now();
    for (auto next = flood_from; Clock::now() < flood_from + 5 * TICK; next += 10ms) {
        for (int i = 0; i < 15; ++i) {
            ASSERT_TRUE(chips->send_line_state(0, 1));
            ASSERT_TRUE(chips->send_line_state(1, 1));
        }
        std::this_thread::sleep_until(next + 10ms);
    }
    const auto flood_to = Clock::now();

    EXPECT_EQ(daemon->count("remotephy link-down"), 0u) << daemon->out().substr(0, 4000);
    EXPECT_LE(longest_heartbeat_gap(flood_from, flood_to), MAX_HEARTBEAT_GAP);
    EXPECT_GE(daemon->count("Eventmgr: inbox full, "), 1u) << "the event manager kept up: the test proves nothing";
    ApiClient client;
    EXPECT_TRUE(status(client)) << daemon->out().substr(0, 4000);
}

// ---- the listener ----

TEST_F(Robust, ListenerThatNeverReadsHoldsUpNothing) {
    EventListener deaf;  // bound, and never read
    start_chips({{0, CHIP0_MAC}});
    start_daemon();
    ASSERT_TRUE(links_up()) << daemon->out();

    const auto full_from = Clock::now();
    // Line states 1 and 2 by turns, each announced: far more than the
    // listener's queue of 10 datagrams holds.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(chips->send_line_state(0, 1 + i % 2));
        if (i % 20 == 19) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(wait_count("chip0, port0, newState=", 12, 10s)) << daemon->out().substr(0, 4000);

    ApiClient client;
    EXPECT_TRUE(status(client)) << "not served while the listener is full";
    const std::size_t beats = host_heartbeats().size();
    EXPECT_TRUE(wait_heartbeats(beats + 2, 2 * TICK + MAX_HEARTBEAT_GAP));
    EXPECT_LE(longest_heartbeat_gap(full_from, Clock::now()), MAX_HEARTBEAT_GAP);
    EXPECT_EQ(daemon->count("remotephy link-down"), 0u);

    stop_daemon(8s);
}

TEST_F(Robust, AnnouncementsWithoutListenerHoldUpNothing) {
    start_chips({{0, CHIP0_MAC}});
    start_daemon();
    // Its announcement, too, is tried for 5 seconds.
    ASSERT_TRUE(links_up()) << daemon->out();

    const auto from = Clock::now();
    // Every 250 ms for 9 seconds, each value another than the last: each one
    // is announced and retried.
    for (int i = 0; i < 36; ++i) {
        std::this_thread::sleep_until(from + i * 250ms);
        ASSERT_TRUE(chips->send_line_state(0, 1 + i % 2));
    }
    std::this_thread::sleep_until(from + 9s);
    EXPECT_EQ(daemon->count("remotephy link-down"), 0u);
    EXPECT_EQ(daemon->count("newState=21\n"), 1u);
    EXPECT_LE(longest_heartbeat_gap(from, Clock::now()), MAX_HEARTBEAT_GAP);
}

// ---- shell commands ----

TEST_F(Robust, ShellCommandsGetOnlyTheStandardDescriptors) {
    start_listener_and_chip0(CHIP0_MAC);
    start_daemon();
    // Every socket of the daemon open.
    ASSERT_TRUE(links_up()) << daemon->out();
    ApiClient client;
    // Capture on: dbg_shell runs while the client is connected.
    ASSERT_TRUE(client.send(request(0, 0, 3)));
    ASSERT_TRUE(client.receive());
    const auto deadline = Clock::now() + 5s;
    while (read_lines(CALLS_FILE).empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);

    std::size_t noted = 0;
    for (const auto& line : descriptor_notes()) {
        std::istringstream fields(line);
        std::string tool, target;
        int fd = -1;
        fields >> tool >> fd;
        std::getline(fields >> std::ws, target);
        if (tool != "dbg_shell") continue;
        ++noted;
        if (fd <= 2) continue;
        // The shell's own script, or one that closed before it was looked at.
        EXPECT_TRUE(target.empty() || target == "/tmp/stubs/dbg_shell") << line;
        EXPECT_NE(target.rfind("socket:", 0), 0u) << line;
        EXPECT_NE(target.rfind("anon_inode:", 0), 0u) << line;
    }
    EXPECT_GE(noted, 3u) << "no descriptors of dbg_shell noted";
}

// ---- firmware ----

TEST_F(Robust, FirmwarePathsThatNameNoRegularFileAreRefused) {
    ASSERT_NO_FATAL_FAILURE(provide_default_image_dir());
    const Bytes image = random_image(60000, 7);
    write_image(DEFAULT_IMAGE, image);
    ASSERT_EQ(::mkfifo("/tmp/fw.fifo", 0644), 0);
    start_listener_and_chip0(CHIP0_MAC);
    start_daemon();
    ASSERT_TRUE(links_up()) << daemon->out();
    ApiClient client;

    const struct {
        std::string path;
        std::string printed;
    } cases[] = {
        {"", "l2xf:empty path, refused\n"},
        {"/dev/zero", "l2xf:not a regular file, refused: /dev/zero\n"},
        {"/tmp/fw.fifo", "l2xf:not a regular file, refused: /tmp/fw.fifo\n"},
    };
    for (const auto& c : cases) {
        const std::size_t from = daemon->out().size();
        ASSERT_TRUE(client.send(firmware_request(0, c.path)));
        EXPECT_TRUE(daemon->wait_for(c.printed, 5s, from)) << daemon->out().substr(from);
        // Nothing waits on the file: the next request is served at once.
        ASSERT_TRUE(status(client, 2s)) << "after '" << c.path << "'";
    }
    EXPECT_EQ(chips->firmware(0).headers, 0u) << "a refused path sends nothing";

    // Nor does a refused path become the image the chip asks for.
    ASSERT_TRUE(chips->request_firmware(0));
    const auto got = wait_image(0, image.size(), 10s);
    ASSERT_TRUE(got) << "headers " << chips->firmware(0).headers << ", size "
                     << chips->firmware(0).size.value_or(0);
    EXPECT_TRUE(got->data == image);
    EXPECT_EQ(got->headers, 1u);
}

TEST_F(Robust, RequestsWhileTheImageIsMissingDoNotAbandonTheNextDownload) {
    ASSERT_NO_FATAL_FAILURE(provide_default_image_dir());
    start_listener_and_chip0(CHIP0_MAC);
    start_daemon();
    ASSERT_TRUE(links_up()) << daemon->out();

    const std::string failed = std::string("l2xf:failed to open ") + DEFAULT_IMAGE + "\n";
    for (std::size_t n = 1; n <= 2; ++n) {
        ASSERT_TRUE(chips->request_firmware(0));
        ASSERT_TRUE(wait_count(failed, n, 5s)) << daemon->out();
    }
    const Bytes image = random_image(100001, 8);
    write_image(DEFAULT_IMAGE, image);
    ASSERT_TRUE(chips->request_firmware(0));
    const auto got = wait_image(0, image.size(), 10s);
    ASSERT_TRUE(got) << daemon->out();
    EXPECT_TRUE(got->data == image);
    EXPECT_EQ(got->seqs, numbered(1, 72));
    EXPECT_EQ(daemon->count("Receive re-download request"), 0u);
}

TEST_F(Robust, ChipModeDownloadGivesWayToARequestForAnotherChip) {
    events = std::make_unique<EventListener>();
    start_chips({{0, CHIP0_MAC}, {1, CHIP1_MAC}});
    start_daemon();
    ASSERT_TRUE(links_up(2)) << daemon->out();
    const Bytes image0 = random_image(100000, 9);
    const Bytes image1 = random_image(70001, 10);  // a window of 32 frames and one of 19
    write_image("/tmp/chip0.img", image0);
    write_image("/tmp/chip1.img", image1);

    // Chip 0 never acknowledges: its transfer waits after the first window.
    chips->set_firmware_acks(0, false);
    ApiClient client;
    ASSERT_TRUE(client.send(firmware_request(0, "/tmp/chip0.img")));
    ASSERT_TRUE(chips->wait_firmware(0, [](const FirmwareImage& i) { return i.data_frames == 32; }, 5s));

    ASSERT_TRUE(client.send(firmware_request(1, "/tmp/chip1.img")));
    EXPECT_TRUE(daemon->wait_for("l2xf:transfer to chip 0 abandoned", 5s)) << daemon->out();
    const auto got = wait_image(1, image1.size(), 10s);
    ASSERT_TRUE(got) << "chip 1: headers " << chips->firmware(1).headers << ", data frames "
                     << chips->firmware(1).data_frames << "; chip 0: data frames " << chips->firmware(0).data_frames;
    EXPECT_EQ(got->headers, 1u);
    auto expected = numbered(1, 32);
    const auto last = numbered(1, 19);
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(got->seqs, expected);
    EXPECT_TRUE(got->data == image1);

    const FirmwareImage chip0 = chips->firmware(0);
    EXPECT_EQ(chip0.headers, 1u);
    EXPECT_EQ(chip0.data_frames, 32u) << "chip 0 got more after its first window";
}

// ---- standard output ----

TEST_F(Robust, ClosedStandardOutputPutsNoTextOnTheLink) {
    // Everything that crosses the link, whatever its EtherType.
    const int tap = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    ASSERT_GE(tap, 0) << std::strerror(errno);
    const int room = 4 << 20;
    ::setsockopt(tap, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = static_cast<int>(::if_nametoindex(CHIP_IF));
    ASSERT_EQ(::bind(tap, reinterpret_cast<sockaddr*>(&where), sizeof where), 0) << std::strerror(errno);

    events = std::make_unique<EventListener>();
    start_chips({{0, CHIP0_MAC}});
    daemon = std::make_unique<Daemon>(std::vector<std::string>{"-i", DAEMON_IF}, std::vector<std::string>{},
                                      Daemon::Stdout::Closed);
    // It runs as ever: heartbeats, a link up, a line state announced.
    EXPECT_EQ(events->next(3 * TICK), "21\n");
    EXPECT_TRUE(wait_heartbeats(2, 2 * TICK));
    ASSERT_TRUE(chips->send_line_state(0, 2));
    EXPECT_EQ(events->next(), "2\n");
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0);
    EXPECT_EQ(daemon->err().find("Sanitizer"), std::string::npos) << daemon->err();
    daemon.reset();

    std::size_t frames = 0;
    Bytes frame(70000);
    for (ssize_t n; (n = ::recv(tap, frame.data(), frame.size(), MSG_DONTWAIT)) >= 0; ++frames) {
        const std::string text(frame.begin(), frame.begin() + n);
        for (const char* printed : {"remotephy", "Phyrelayd", "newState", "End of phyrelayd"})
            EXPECT_EQ(text.find(printed), std::string::npos) << "a frame carries printed text: " << text;
    }
    ::close(tap);
    EXPECT_GE(frames, 2u);
}

}  // namespace
}  // namespace e2e
