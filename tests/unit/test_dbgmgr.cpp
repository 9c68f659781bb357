// SPDX-License-Identifier: ISC
// Debug shell forwarding and debug log capture, with the logs below a
// temporary root and shell commands recorded.
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "dbgmgr_internal.h"
#include "capture.h"
#include "dbgmgr.h"
#include "link_fixture.h"

namespace {

using test::Bytes;

constexpr const MacAddr& CHIP1 = test::CHIP_MAC[1];
const std::string HS_BANNER =
    "\n************** HANDSHAKING (/var/dsl/diagnose/dsp_dbg_log_handshaking.tmp) **************\n";
const std::string ST_BANNER =
    "\n**************** SHOWTIME (/var/dsl/diagnose/dsp_dbg_log_showtime.tmp) **************\n";
const std::string INFO_BANNER = "\n************** LOG_INFO (/var/dsl/diagnose/dsp_dbg_log_info.tmp) **************\n";

// A debug output frame as routing hands it on: data at its ChipHeader.
pktbuf* debug_frame(const std::string& text, bool terminated = true) {
    Bytes f{0x1b, 0, 0, 0, 0, 0};
    const std::size_t length = text.size() + (terminated ? 1 : 0);
    for (const std::uint32_t v : {2u, static_cast<std::uint32_t>(length)})
        for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(v >> shift));
    f.insert(f.end(), text.begin(), text.end());
    if (terminated) f.push_back(0);
    f.insert(f.end(), 8, 0);
    return test::make_buffer(f, ETH_HEADER_LEN);
}

class Capture : public test::LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        capture_reset();
        char dir_template[] = "/tmp/phyrelay-capture-XXXXXX";
        root_ = mkdtemp(dir_template);
        std::filesystem::create_directories(root_ + "/var/dsl/diagnose");
        // Capture refuses a directory others may write, whatever the umask.
        std::filesystem::permissions(root_ + "/var/dsl/diagnose", std::filesystem::perms(0755));
        set_capture_root(root_);
    }
    void TearDown() override {
        set_capture_root("");
        capture_reset();
        std::filesystem::remove_all(root_);
        LinkFixture::TearDown();
    }
    std::string log(const std::string& name) {
        std::ifstream in(root_ + "/var/dsl/diagnose/dsp_dbg_log_" + name + ".tmp", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool log_exists(const std::string& name) {
        return std::filesystem::exists(root_ + "/var/dsl/diagnose/dsp_dbg_log_" + name + ".tmp");
    }
    void capture_on() { ASSERT_EQ(capture_toggle(), 1); }
    void showtime_with_beats(std::uint32_t beats) {
        capture_on_line_state(0, 1);
        capture_on_line_state(0, 3);
        for (std::uint32_t i = 0; i < beats; ++i) capture_on_heartbeat_reply(0);
    }
    std::string root_;
};

TEST_F(Capture, OffTouchesNothingAndRunsNothing) {
    capture_on_link_up(0);
    capture_on_line_state(0, 1);
    capture_on_line_state(0, 3);
    capture_on_heartbeat_reply(0);
    write_debug_log(debug_frame("text"));
    EXPECT_TRUE(test::commands().empty());
    EXPECT_FALSE(log_exists("handshaking"));
    EXPECT_EQ(capture_phase.load(), 0);
}

TEST_F(Capture, ToggleEmptiesTheLogsAndRestartsTheOffsets) {
    capture_on();
    capture_on_line_state(0, 1);
    write_debug_log(debug_frame("first"));
    EXPECT_GT(handshake_log_offset.load(), 0u);
    EXPECT_EQ(capture_toggle(), 0);
    EXPECT_EQ(capture_phase.load(), 1) << "turning off keeps the rest";
    capture_on();
    EXPECT_EQ(handshake_log_offset.load(), 0u);
    for (const char* name : {"handshaking", "showtime", "info"}) EXPECT_EQ(log(name), "") << name;
    EXPECT_EQ(test::commands(), (std::vector<std::string>{"dbg_shell -c cat -1 /proc/kmsg",
                                                          "dbg_shell -c lineknob -1 deb -2 10",
                                                          "dbg_shell -c cat -1 /proc/kmsg"}));
}

TEST_F(Capture, OneLineTraining) {
    capture_on();
    test::commands().clear();
    capture_on_link_up(0);
    capture_on_line_state(0, 1);
    write_debug_log(debug_frame("training-1\n"));
    capture_on_line_state(0, 3);
    capture_on_heartbeat_reply(0);  // the first reply of the showtime only counts
    write_debug_log(debug_frame("training-2\n"));
    EXPECT_EQ(test::commands().size(), 2u);
    capture_on_heartbeat_reply(0);  // the second starts the deb-99 dump
    EXPECT_EQ(dbg99_state.load(), 2);
    EXPECT_EQ(test::sleeps(), std::vector<std::chrono::nanoseconds>(2, std::chrono::milliseconds(200)));
    write_debug_log(debug_frame("dump99 part\n"));
    write_debug_log(debug_frame("dump99 last EndOfDebug99\n"));
    EXPECT_EQ(dbg99_state.load(), 0);
    EXPECT_EQ(dbg100_state.load(), 1);
    write_debug_log(debug_frame("between the dumps\n"));
    capture_on_heartbeat_reply(0);
    EXPECT_EQ(dbg100_state.load(), 2);
    write_debug_log(debug_frame("dump100 ];\n"));
    EXPECT_EQ(dbg100_state.load(), 0);
    write_debug_log(debug_frame("showtime-1\n"));
    capture_on_line_state(0, 0);
    EXPECT_EQ(capture_phase.load(), 0);
    EXPECT_EQ(showtime_beats.load(), 0u);
    write_debug_log(debug_frame("after the line went down\n"));

    EXPECT_EQ(test::commands(), (std::vector<std::string>{
                                    "dbg_shell -c cat -1 /proc/kmsg", "dbg_shell -c lineknob -1 deb -2 10",
                                    "dbg_shell -c lineknob -1 dbg -2 300", "dbg_shell -c lineknob -1 dbg -2 1500",
                                    "dbg_shell -c lineknob -1 deb -2 99", "dbg_shell -c lineknob -1 deb -2 100"}));
    // Every text whole, behind the banner at position 0.
    const std::string hs = log("handshaking");
    EXPECT_EQ(hs, HS_BANNER + "training-1\n" + std::string(1, '\0') + "training-2\n" + std::string(1, '\0') +
                      "dump99 part\n" + std::string(1, '\0') + "dump99 last EndOfDebug99\n" + std::string(1, '\0') +
                      "between the dumps\n")
        << "the handshaking log takes the output while the showtime has had two replies or fewer";
    EXPECT_EQ(log("info"), INFO_BANNER + "lineknob debug 99 info start:\n" + "dump99 part\n" + std::string(1, '\0') +
                               "dump99 last EndOfDebug99\n" + std::string(1, '\0') + "dump100 ];\n");
    EXPECT_EQ(log("showtime"), ST_BANNER + "showtime-1\n");
}

TEST_F(Capture, RingLogsPadToTheirEndAndStartAgainBehindTheBanner) {
    capture_on();
    const std::string line(1399, 'h');
    capture_on_line_state(0, 1);
    std::size_t writes = 0;
    while (handshake_log_offset.load() <= 460799) {
        write_debug_log(debug_frame(line, false));
        ++writes;
    }
    write_debug_log(debug_frame("end of cycle", false));
    EXPECT_EQ(handshake_log_offset.load(), 0u);
    std::string hs = log("handshaking");
    ASSERT_EQ(hs.size(), 471040u);
    EXPECT_EQ(hs.compare(0, HS_BANNER.size(), HS_BANNER), 0);
    const std::size_t text_end = HS_BANNER.size() + writes * line.size() + 12;
    EXPECT_EQ(hs.substr(text_end - 12, 12), "end of cycle");
    EXPECT_EQ(hs.find_first_not_of(' ', text_end), std::string::npos) << "blanks to the pad end";
    write_debug_log(debug_frame("next cycle", false));
    hs = log("handshaking");
    EXPECT_EQ(hs.substr(HS_BANNER.size(), 10), "next cycle");

    // The showtime log: a newline at the end of its cycle, and 464896.
    capture_on_line_state(0, 3);
    capture_on_heartbeat_reply(0);
    capture_on_heartbeat_reply(0);
    capture_on_heartbeat_reply(0);  // beats 3: the handshaking log is done
    dbg99_state.store(0);
    dbg100_state.store(0);
    while (showtime_log_offset.load() <= 460799) write_debug_log(debug_frame(line, false));
    write_debug_log(debug_frame("last", false));
    const std::string st = log("showtime");
    ASSERT_EQ(st.size(), 464896u);
    EXPECT_NE(st.find("last\n "), std::string::npos);
    EXPECT_EQ(showtime_log_offset.load(), 0u);
}

TEST_F(Capture, MalformedAndMissingFiles) {
    capture_on();
    capture_on_line_state(0, 1);
    // A TLV value claiming more than the frame holds, an empty frame, no
    // text record at all: nothing past the frame is read.
    Bytes lying{0x1b, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0x10, 0, 'x'};
    write_debug_log(test::make_buffer(lying, ETH_HEADER_LEN));
    write_debug_log(test::make_buffer(Bytes{0x1b, 0}, ETH_HEADER_LEN));
    write_debug_log(test::make_buffer(Bytes{0x1b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ETH_HEADER_LEN));
    EXPECT_EQ(log("handshaking"), HS_BANNER);
    std::filesystem::remove_all(root_ + "/var/dsl/diagnose");
    testing::internal::CaptureStdout();
    write_debug_log(debug_frame("lost"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "C_dbgmgr: Write HANDSHAKING Log failed\n");
}

TEST_F(Capture, BeatsStopAtAHundredAndTrainingInShowtimeKeepsThem) {
    capture_on();
    showtime_with_beats(150);
    EXPECT_EQ(showtime_beats.load(), 100u);
    capture_on_line_state(0, 1);
    EXPECT_EQ(capture_phase.load(), 1);
    EXPECT_EQ(showtime_beats.load(), 100u);
    capture_on_line_state(0, 0);  // from training: nothing
    EXPECT_EQ(capture_phase.load(), 1);
}

// The dump commands pause; a line-down meanwhile resets the count, and the
// reset must stand.
void line_down_during_the_dump(const char* command) {
    test::record_command(command);
    if (std::string(command) == "dbg_shell -c lineknob -1 dbg -2 300") capture_on_line_state(0, 0);
}

TEST_F(Capture, ALineDownDuringTheDumpCommandsIsNotUndone) {
    capture_on();
    showtime_with_beats(1);
    ASSERT_EQ(showtime_beats.load(), 1u);
    set_command_runner(line_down_during_the_dump);
    capture_on_heartbeat_reply(0);
    set_command_runner(test::record_command);
    EXPECT_EQ(capture_phase.load(), 0);
    EXPECT_EQ(showtime_beats.load(), 1u) << "one more than the reset's 0, not the stale 1";
    // The next showtime still gets its dumps.
    test::commands().clear();
    dbg99_state.store(0);
    capture_on_line_state(0, 1);
    capture_on_line_state(0, 3);
    capture_on_heartbeat_reply(0);
    EXPECT_NE(std::find(test::commands().begin(), test::commands().end(), "dbg_shell -c lineknob -1 deb -2 99"),
              test::commands().end());
}

// ---- the debug shell ----

class DebugShell : public test::LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        dbgmgr_set_client(fds[0]);
        client_ = fds[1];
        heartbeat(1, CHIP1);
        test::sent_frames().clear();
    }
    void TearDown() override {
        close(client_);
        if (dbgmgr_client_state() != 0) {
            serve_debug_client();  // sees the close
        }
        LinkFixture::TearDown();
    }
    void say(const Bytes& message) {
        ASSERT_EQ(send(client_, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
        serve_debug_client();
    }
    int client_ = -1;
};

TEST_F(DebugShell, MessagesGoToTheChipOfByteTwo) {
    const Bytes message{'d', 'b', 1, 'l', 's'};
    say(message);
    ASSERT_EQ(test::sent_frames().size(), 1u);
    const Bytes& frame = test::sent_frames()[0];
    ASSERT_EQ(frame.size(), 28u + message.size());
    EXPECT_TRUE(std::equal(CHIP1.begin(), CHIP1.end(), frame.begin()));
    EXPECT_EQ(Bytes(frame.begin() + 14, frame.begin() + 20), (Bytes{0x0a, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(frame.begin() + 20, frame.begin() + 25), message);
    EXPECT_EQ(Bytes(frame.end() - 8, frame.end()), Bytes(8, 0));
    EXPECT_EQ(dbgmgr_client_state(), 2);

    say(Bytes{'x', 'x', 0, 'y'});    // chip 0 is down
    say(Bytes{'x', 'x', 9});         // no chip 9
    say(Bytes{'x', 1});              // no byte 2
    say(Bytes(2000, 1));             // cut to the room the buffer leaves
    ASSERT_EQ(test::sent_frames().size(), 2u);
    EXPECT_EQ(test::sent_frames()[1].size(), 1514u);
    EXPECT_EQ(dbgmgr_client_state(), 2);
}

TEST_F(DebugShell, AClosedClientReturnsTheServerToListening) {
    close(client_);
    serve_debug_client();
    EXPECT_EQ(dbgmgr_client_state(), 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    dbgmgr_set_client(fds[0]);
    client_ = fds[1];
    say(Bytes{'a', 'b', 1});
    EXPECT_EQ(test::sent_frames().size(), 1u);
}

TEST_F(DebugShell, AMessageThatFindsNoBufferIsDroppedAndTheClientStays) {
    testing::internal::CaptureStdout();
    {
        test::EmptyPool empty;
        say(Bytes{'a', 'b', 1, 'x'});
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "C_dbgmgr: no buffer, message dropped\n");
    EXPECT_TRUE(test::sent_frames().empty());
    EXPECT_EQ(dbgmgr_client_state(), 1);
    say(Bytes{'c', 'd', 1});
    ASSERT_EQ(test::sent_frames().size(), 1u) << "the next message, not the dropped one";
    EXPECT_EQ(test::sent_frames()[0][20], 'c');
}

}  // namespace
