// SPDX-License-Identifier: ISC
// The debug shell and debug log capture end to end.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "client_message.h"
#include "harness.h"

namespace e2e {
namespace {

using chipsim::Bytes;
const std::string LOGS = "/var/dsl/diagnose/dsp_dbg_log_";
const std::string HS_BANNER =
    "\n************** HANDSHAKING (/var/dsl/diagnose/dsp_dbg_log_handshaking.tmp) **************\n";
const std::string ST_BANNER =
    "\n**************** SHOWTIME (/var/dsl/diagnose/dsp_dbg_log_showtime.tmp) **************\n";
const std::string INFO_BANNER = "\n************** LOG_INFO (/var/dsl/diagnose/dsp_dbg_log_info.tmp) **************\n";

class Debug : public ChipLinkTest {
protected:
    void SetUp() override {
        ChipLinkTest::SetUp();
        if (IsSkipped()) return;
        start_listener_and_chip0(CHIP0_MAC);
    }
    std::vector<std::string> dbg_calls() {
        std::vector<std::string> calls;
        for (const auto& c : read_lines(CALLS_FILE))
            if (c.rfind("dbg_shell", 0) == 0) calls.push_back(c);
        return calls;
    }
    bool wait_call(const std::string& call, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto calls = dbg_calls();
            if (std::find(calls.begin(), calls.end(), call) != calls.end()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    bool wait_log(const std::string& name, const std::string& text, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (read_file(LOGS + name + ".tmp").find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool wait_log_size(std::size_t size) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (read_file(LOGS + "handshaking.tmp").size() < size) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

TEST_F(Debug, ShellMessagesGoToTheChipOfByteTwo) {
    start_daemon();
    ASSERT_TRUE(daemon->wait_for("newState=21\n", 2 * TICK));
    const auto is_debug = [](const Bytes& f) { return f.size() > 14 && (f[14] & 0x0f) == 10; };
    {
        ShellClient shell;
        ASSERT_TRUE(shell.say(Bytes{'x', 'y', 1, 'n'}));  // chip 1 is down
        const Bytes message{'s', 'h', 0, 'l', 's', ' ', '-', 'l'};
        ASSERT_TRUE(shell.say(message));
        const auto frame = chips->wait_for(is_debug, 3s);
        ASSERT_TRUE(frame);
        Bytes wrapped = message;
        wrapped.resize(message.size() + 8, 0);
        EXPECT_EQ(frame->frame, chipsim::build_frame(CHIP0_MAC, daemon_mac, 0x8899,
                                                     ChipHeader::host(MsgType::MSG_DEBUG_REQUEST), wrapped));
        EXPECT_EQ(frame->frame.size(), 28u + message.size());
    }
    // The first client has gone; the next one is served.
    ShellClient next;
    const std::size_t from = chips->received_count();
    ASSERT_TRUE(next.say(Bytes{'a', 'b', 0}));
    EXPECT_TRUE(chips->wait_for(is_debug, 3s, from));
    const auto received = chips->received();
    EXPECT_EQ(std::count_if(received.begin(), received.end(), [&](const chipsim::Received& r) { return is_debug(r.frame); }),
              2)
        << "the message for a down chip was dropped";
}

TEST_F(Debug, CaptureOffTouchesNoFile) {
    start_daemon();
    ASSERT_TRUE(daemon->wait_for("newState=21\n", 2 * TICK));
    chips->send_line_state(0, 1);
    chips->send_debug_text(0, "nobody writes this");
    std::this_thread::sleep_for(300ms);
    for (const char* name : {"handshaking", "showtime", "info"}) EXPECT_FALSE(exists(LOGS + name + ".tmp")) << name;
    EXPECT_TRUE(dbg_calls().empty());
}

TEST_F(Debug, CaptureSwitchEmptiesTheLogs) {
    for (const char* name : {"handshaking", "showtime", "info"}) write_file(LOGS + name + ".tmp", "old\n");
    start_daemon();
    ApiClient client;
    ASSERT_TRUE(client.send(api_request({0, KIND_LOCAL, 0, 0, CODE_CAPTURE})));
    ASSERT_TRUE(client.receive());
    for (const char* name : {"handshaking", "showtime", "info"}) EXPECT_EQ(read_file(LOGS + name + ".tmp"), "") << name;
    EXPECT_EQ(dbg_calls(), std::vector<std::string>{"dbg_shell -c cat -1 /proc/kmsg"});
}

TEST_F(Debug, OneLineTrainingWithCaptureOn) {
    start_daemon({"-D"});
    // With -D from the start, the link-up dumps the kernel log.
    ASSERT_TRUE(wait_call("dbg_shell -c cat -1 /proc/kmsg", 2 * TICK + 1s));
    ASSERT_TRUE(chips->send_line_state(0, 1));
    ASSERT_TRUE(wait_call("dbg_shell -c lineknob -1 deb -2 10"));
    ASSERT_TRUE(chips->send_debug_text(0, "training text\n"));
    ASSERT_TRUE(wait_log("handshaking", "training text\n")) << read_file(CALLS_FILE) << daemon->out();
    ASSERT_TRUE(chips->send_line_state(0, 7));
    // The dump commands go out at the second heartbeat reply of the showtime.
    ASSERT_TRUE(wait_call("dbg_shell -c lineknob -1 deb -2 99", 4 * TICK)) << read_file(CALLS_FILE) << daemon->out();
    ASSERT_TRUE(chips->send_debug_text(0, "deb99 dump EndOfDebug99\n"));
    ASSERT_TRUE(wait_log("info", "deb99 dump EndOfDebug99\n")) << read_file(CALLS_FILE) << daemon->out();
    ASSERT_TRUE(wait_call("dbg_shell -c lineknob -1 deb -2 100", 3 * TICK)) << read_file(CALLS_FILE) << daemon->out();
    ASSERT_TRUE(chips->send_debug_text(0, "deb100 dump ];\n"));
    ASSERT_TRUE(wait_log("info", "deb100 dump ];\n")) << read_file(CALLS_FILE) << daemon->out();
    // The heartbeat reply that ran the dumps is counted once their commands
    // are done, which the stand-in's note of the last one runs ahead of; a
    // tick later the showtime's own log takes the output for sure.
    ASSERT_TRUE(wait_heartbeats(host_heartbeats().size() + 1, 2 * TICK));
    ASSERT_TRUE(chips->send_debug_text(0, "showtime text\n"));
    ASSERT_TRUE(wait_log("showtime", "showtime text\n")) << read_file(CALLS_FILE) << daemon->out();

    EXPECT_EQ(dbg_calls(), (std::vector<std::string>{
                               "dbg_shell -c cat -1 /proc/kmsg", "dbg_shell -c lineknob -1 deb -2 10",
                               "dbg_shell -c lineknob -1 dbg -2 300", "dbg_shell -c lineknob -1 dbg -2 1500",
                               "dbg_shell -c lineknob -1 deb -2 99", "dbg_shell -c lineknob -1 deb -2 100"}));
    // 200 ms between the three dump commands.
    std::vector<double> at;
    for (const auto& line : read_lines(TIMED_CALLS_FILE)) {
        if (line.find("dbg -2 300") != std::string::npos || line.find("dbg -2 1500") != std::string::npos ||
            line.find("deb -2 99") != std::string::npos)
            at.push_back(std::stod(line));
    }
    ASSERT_EQ(at.size(), 3u);
    EXPECT_GE(at[1] - at[0], 0.2);
    EXPECT_GE(at[2] - at[1], 0.2);

    // Each log starts with its banner, and every text is whole behind it.
    const std::string hs = read_file(LOGS + "handshaking.tmp");
    EXPECT_EQ(hs.substr(0, HS_BANNER.size() + 14), HS_BANNER + "training text\n");
    const std::string info = read_file(LOGS + "info.tmp");
    EXPECT_EQ(info.substr(0, INFO_BANNER.size() + 30 + 24),
              INFO_BANNER + "lineknob debug 99 info start:\n" + "deb99 dump EndOfDebug99\n");
    EXPECT_NE(info.find("deb100 dump ];\n"), std::string::npos);
    EXPECT_EQ(read_file(LOGS + "showtime.tmp"), ST_BANNER + "showtime text\n");
}

TEST_F(Debug, RingLogPadsToItsEndAndStartsAgainBehindTheBanner) {
    start_daemon({"-D"});
    ASSERT_TRUE(wait_call("dbg_shell -c cat -1 /proc/kmsg", 2 * TICK + 1s));
    ASSERT_TRUE(chips->send_line_state(0, 1));
    ASSERT_TRUE(wait_call("dbg_shell -c lineknob -1 deb -2 10"));
    // 1399 characters and the zero byte: 1400 a frame. The write that starts
    // past offset 460799 is the 331st; it ends the cycle.
    const std::string line(1399, 'h');
    // Paced as a chip's output would be: each frame is a file write with the
    // receive loop waiting behind it.
    for (std::size_t i = 1; i <= 331; ++i) {
        ASSERT_TRUE(chips->send_debug_text(0, line));
        std::this_thread::sleep_for(1ms);
        if (i % 25 == 0) {
            ASSERT_TRUE(wait_log_size(HS_BANNER.size() + i * 1400 - 1)) << i;  // the last zero byte is not written
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (read_file(LOGS + "handshaking.tmp").size() < 471040 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(chips->send_debug_text(0, "next cycle"));
    ASSERT_TRUE(wait_log("handshaking", HS_BANNER + "next cycle"));
    const std::string hs = read_file(LOGS + "handshaking.tmp");
    ASSERT_EQ(hs.size(), 471040u);
    const std::size_t text_end = HS_BANNER.size() + 331 * 1400;
    EXPECT_EQ(hs.substr(text_end - 1400, 1399), line);
    EXPECT_EQ(hs.find_first_not_of(' ', text_end), std::string::npos) << "blanks up to the pad end";
}

}  // namespace
}  // namespace e2e
