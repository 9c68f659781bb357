// SPDX-License-Identifier: ISC
// Debug capture: the logs a training and showtime leave, and its guards:
// the commands a chip's reports run, bounded per chip and command on a clock
// the test moves; the info log's limit; the capture directory and files,
// written only when they are our own; and the text kept inside its frame.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "capture.h"
#include "dbgmgr_internal.h"
#include "link_fixture.h"

namespace {

using test::Bytes;

const std::string HS_BANNER =
    "\n************** HANDSHAKING (/var/dsl/diagnose/dsp_dbg_log_handshaking.tmp) **************\n";
const std::string ST_BANNER =
    "\n**************** SHOWTIME (/var/dsl/diagnose/dsp_dbg_log_showtime.tmp) **************\n";
const std::string INFO_BANNER = "\n************** LOG_INFO (/var/dsl/diagnose/dsp_dbg_log_info.tmp) **************\n";
const std::string DEB10 = "dbg_shell -c lineknob -1 deb -2 10";
const std::string KMSG = "dbg_shell -c cat -1 /proc/kmsg";
const std::string INFO_FULL = "C_dbgmgr: INFO log full, no more writes to it until the next reset\n";
constexpr std::size_t INFO_LIMIT = 1024 * 1024;

ClockTime fake_now{};
ClockTime read_fake_now() { return fake_now; }

// A debug output frame as routing hands it on: data at its ChipHeader, then
// one TLV entry of type 2 holding `text` (zero-terminated unless told not).
pktbuf* debug_frame(const std::string& text, bool terminated = true) {
    const std::size_t length = text.size() + (terminated ? 1 : 0);
    Bytes body(8);
    put_be32(body.data(), 2);
    put_be32(body.data() + 4, static_cast<std::uint32_t>(length));
    body.insert(body.end(), text.begin(), text.end());
    if (terminated) body.push_back(0);
    body.insert(body.end(), 8, 0);
    return test::make_buffer(test::chip_message(ChipHeader::from_chip(MsgType::MSG_DEBUG_OUTPUT, 1), body),
                             ETH_HEADER_LEN);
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

// ---- the guards ----

class CaptureGuards : public test::LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        capture_reset();
        fake_now = ClockTime{} + std::chrono::hours(1);
        set_now_source(read_fake_now);
        char dir_template[] = "/tmp/phyrelay-capture-XXXXXX";
        root_ = mkdtemp(dir_template);
        dir_ = root_ + "/var/dsl/diagnose/";
        std::filesystem::create_directories(dir_);
        ::chmod(dir_.c_str(), 0755);  // whatever the umask
        set_capture_root(root_);
    }
    void TearDown() override {
        set_capture_root("");
        capture_reset();
        set_now_source(nullptr);
        std::filesystem::remove_all(root_);
        LinkFixture::TearDown();
    }
    std::string file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string log(const std::string& name) { return file(dir_ + "dsp_dbg_log_" + name + ".tmp"); }
    std::size_t count(const std::string& command) {
        return static_cast<std::size_t>(std::count(test::commands().begin(), test::commands().end(), command));
    }
    static void later(std::chrono::milliseconds d) { fake_now += d; }
    std::string root_;
    std::string dir_;
};

// ---- the commands a chip's reports run ----

TEST_F(CaptureGuards, AFloodOfTrainingsRunsItsCommandABurstThenOnceASecond) {
    ASSERT_EQ(capture_toggle(), 1);
    test::commands().clear();
    capture_on_line_state(0, 1);
    capture_on_line_state(0, 1);
    EXPECT_EQ(count(DEB10), 2u) << "two reports in a row run it twice";
    for (int i = 0; i < 100; ++i) capture_on_line_state(0, 1);
    EXPECT_EQ(count(DEB10), 10u) << "the burst";
    EXPECT_EQ(capture_phase.load(), PHASE_TRAINING) << "the phase follows every report still";

    const struct {
        std::chrono::milliseconds after;
        int reports;
        std::size_t run;
    } steps[] = {
        {std::chrono::milliseconds(999), 5, 0},   // not a whole second yet
        {std::chrono::milliseconds(1), 5, 1},     // one refilled
        {std::chrono::milliseconds(3500), 50, 3}, // three more; the half second is kept
        {std::chrono::milliseconds(500), 5, 1},   // and makes the next one
        {std::chrono::seconds(60), 50, 10},       // an idle minute gives the burst, no more
    };
    for (const auto& s : steps) {
        const std::size_t before = count(DEB10);
        later(s.after);
        for (int i = 0; i < s.reports; ++i) capture_on_line_state(0, 1);
        EXPECT_EQ(count(DEB10) - before, s.run) << "after " << s.after.count() << " ms";
    }
}

TEST_F(CaptureGuards, EachChipAndEachCommandHasItsOwnAllowance) {
    ASSERT_EQ(capture_toggle(), 1);
    test::commands().clear();
    for (int i = 0; i < 20; ++i) capture_on_line_state(0, 1);
    for (int i = 0; i < 20; ++i) capture_on_line_state(1, 1);
    for (int i = 0; i < 20; ++i) capture_on_line_state(7, 1);  // no such chip: bounded all the same
    EXPECT_EQ(count(DEB10), 30u);
    for (int i = 0; i < 20; ++i) capture_on_link_up(2);
    EXPECT_EQ(count(KMSG), 10u);

    // The dump commands: a showtime that restarts without end.
    test::commands().clear();
    for (int i = 0; i < 20; ++i) {
        capture_on_line_state(3, 3);
        capture_on_heartbeat_reply(3);
        capture_on_heartbeat_reply(3);  // starts the deb-99 dump
        dbg99_state.store(DUMP_IDLE);
        dbg100_state.store(DUMP_DUE);
        capture_on_heartbeat_reply(3);  // the deb-100 dump
        capture_on_line_state(3, 0);
    }
    for (const char* command : {"dbg_shell -c lineknob -1 dbg -2 300", "dbg_shell -c lineknob -1 dbg -2 1500",
                                "dbg_shell -c lineknob -1 deb -2 99", "dbg_shell -c lineknob -1 deb -2 100"})
        EXPECT_EQ(count(command), 10u) << command;
    EXPECT_EQ(test::sleeps().size(), 20u) << "a pause only behind a command that ran";
    EXPECT_EQ(dbg100_state.load(), DUMP_RUNNING) << "the dump states move as before";
}

TEST_F(CaptureGuards, TheOperatorsSwitchIsNotCounted) {
    for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(capture_toggle(), 1);
        ASSERT_EQ(capture_toggle(), 0);
    }
    EXPECT_EQ(count(KMSG), 15u);
    // Nor does it use up a chip's allowance.
    ASSERT_EQ(capture_toggle(), 1);
    for (int i = 0; i < 10; ++i) capture_on_link_up(0);
    EXPECT_EQ(count(KMSG), 26u);
}

// ---- the info log's limit ----

TEST_F(CaptureGuards, AnEndlessDumpStopsTheInfoLogAtItsLimitWithOneLine) {
    ASSERT_EQ(capture_toggle(), 1);
    capture_on_line_state(0, 1);
    capture_on_line_state(0, 3);
    capture_on_heartbeat_reply(0);
    capture_on_heartbeat_reply(0);
    capture_on_heartbeat_reply(0);  // past the handshaking log's share
    ASSERT_EQ(dbg99_state.load(), DUMP_RUNNING);
    const std::string text(1400, 'd');
    testing::internal::CaptureStdout();
    std::size_t writes = 0;
    while (info_log_offset.load() + text.size() <= INFO_LIMIT) {
        write_debug_log(debug_frame(text, false));
        ++writes;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::size_t full_size = log("info").size();
    EXPECT_EQ(full_size, INFO_BANNER.size() + 30 + writes * text.size());

    testing::internal::CaptureStdout();
    for (int i = 0; i < 50; ++i) write_debug_log(debug_frame(text, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), INFO_FULL) << "one line, once";
    EXPECT_EQ(log("info").size(), full_size);
    EXPECT_LE(full_size, INFO_LIMIT);

    // The dump still ends, and the showtime log takes the output then.
    write_debug_log(debug_frame("last EndOfDebug99", false));
    EXPECT_EQ(dbg99_state.load(), DUMP_IDLE);
    EXPECT_EQ(log("info").size(), full_size);

    // Emptied by switching capture on again: written again, and a new line
    // when it fills again.
    ASSERT_EQ(capture_toggle(), 0);
    ASSERT_EQ(capture_toggle(), 1);
    dbg99_state.store(DUMP_RUNNING);
    testing::internal::CaptureStdout();
    write_debug_log(debug_frame("again\n", false));
    EXPECT_EQ(log("info"), INFO_BANNER + "lineknob debug 99 info start:\n" + "again\n");
    info_log_offset.store(INFO_LIMIT - 10);
    write_debug_log(debug_frame("0123456789", false));  // ends right at the limit
    write_debug_log(debug_frame("x", false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), INFO_FULL);
    EXPECT_EQ(log("info").size(), INFO_LIMIT);
}

// ---- the directory and the files ----

struct Planted {
    const char* what;
    void (*plant)(const std::string& at, const std::string& victim);
};
const Planted PLANTED[] = {
    {"symbolic link", [](const std::string& at, const std::string& victim) { ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0); }},
    {"dangling symbolic link",
     [](const std::string& at, const std::string& victim) { ASSERT_EQ(::symlink((victim + ".new").c_str(), at.c_str()), 0); }},
    {"fifo", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
    {"hard link", [](const std::string& at, const std::string& victim) { ASSERT_EQ(::link(victim.c_str(), at.c_str()), 0); }},
    {"directory", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkdir(at.c_str(), 0755), 0); }},
    {"another's file",
     [](const std::string& at, const std::string&) {
         std::ofstream(at) << "theirs\n";
         ASSERT_EQ(::chown(at.c_str(), ::geteuid() + 1, ::getegid()), 0);
     }},
};

TEST_F(CaptureGuards, WhatIsNotOurOwnFileIsNeitherEmptiedNorWritten) {
    const std::string victim = root_ + "/victim";
    const std::string secret = "root:x:0:0:root:/root:/bin/sh\n";
    for (const Planted& p : PLANTED) {
        SCOPED_TRACE(p.what);
        if (std::string(p.what) == "another's file" && ::geteuid() != 0) continue;  // needs chown
        capture_reset();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::chmod(dir_.c_str(), 0755);
        std::ofstream(victim) << secret;
        ::chmod(victim.c_str(), 0600);
        const std::string at = dir_ + "dsp_dbg_log_handshaking.tmp";
        ASSERT_NO_FATAL_FAILURE(p.plant(at, victim));
        testing::internal::CaptureStdout();
        ASSERT_EQ(capture_toggle(), 1);
        capture_on_line_state(0, 1);
        write_debug_log(debug_frame("chip text\n", false));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Phyrelayd : open /var/dsl/diagnose/dsp_dbg_log_handshaking.tmp is failed\n"
                  "C_dbgmgr: Write HANDSHAKING Log failed\n");
        EXPECT_EQ(file(victim), secret);
        EXPECT_FALSE(std::filesystem::exists(victim + ".new"));
        // The other logs are made and go on.
        for (const char* name : {"showtime", "info"}) {
            struct stat st {};
            ASSERT_EQ(::lstat((dir_ + "dsp_dbg_log_" + name + ".tmp").c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        }
        dbg99_state.store(DUMP_RUNNING);
        write_debug_log(debug_frame("dump\n", false));
        EXPECT_EQ(log("info"), INFO_BANNER + "lineknob debug 99 info start:\n" + "dump\n");
    }
}

TEST_F(CaptureGuards, LogsAreMadeWithMode0640WhateverTheUmask) {
    for (const mode_t mask : {0000, 0022, 0077}) {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::chmod(dir_.c_str(), 0755);
        const mode_t old = ::umask(mask);
        reset_debug_logs();
        ::umask(old);
        for (const char* name : {"handshaking", "showtime", "info"}) {
            struct stat st {};
            ASSERT_EQ(::stat((dir_ + "dsp_dbg_log_" + name + ".tmp").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u) << name << " umask " << mask;
        }
    }
}

TEST_F(CaptureGuards, AnExistingLogOfOurOwnIsEmptied) {
    std::ofstream(dir_ + "dsp_dbg_log_showtime.tmp") << "old capture\n";
    ::chmod((dir_ + "dsp_dbg_log_showtime.tmp").c_str(), 0644);
    testing::internal::CaptureStdout();
    reset_debug_logs();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log("showtime"), "");
}

TEST_F(CaptureGuards, ACaptureDirectoryOthersControlIsNotUsed) {
    const std::string dir = root_ + "/var/dsl/diagnose";
    const struct {
        const char* what;
        bool used;
        void (*make)(const std::string& dir, const std::string& root);
    } cases[] = {
        {"ours, 0755", true, [](const std::string& d, const std::string&) { ::mkdir(d.c_str(), 0755); }},
        {"ours, sticky 1777", true,
         [](const std::string& d, const std::string&) {
             ::mkdir(d.c_str(), 0755);
             ::chmod(d.c_str(), 01777);
         }},
        {"ours, 0775", false,
         [](const std::string& d, const std::string&) {
             ::mkdir(d.c_str(), 0755);
             ::chmod(d.c_str(), 0775);
         }},
        {"ours, 0757", false,
         [](const std::string& d, const std::string&) {
             ::mkdir(d.c_str(), 0755);
             ::chmod(d.c_str(), 0757);
         }},
        {"a symbolic link to ours", false,
         [](const std::string& d, const std::string& r) {
             ::mkdir((r + "/elsewhere").c_str(), 0755);
             ASSERT_EQ(::symlink((r + "/elsewhere").c_str(), d.c_str()), 0);
         }},
        {"another's", false,
         [](const std::string& d, const std::string&) {
             ::mkdir(d.c_str(), 0755);
             ASSERT_EQ(::chown(d.c_str(), ::geteuid() + 1, ::getegid()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another's" && ::geteuid() != 0) continue;  // needs chown
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(root_ + "/elsewhere");
        ASSERT_NO_FATAL_FAILURE(c.make(dir, root_));
        capture_reset();
        testing::internal::CaptureStdout();
        ASSERT_EQ(capture_toggle(), 1);
        capture_on_line_state(0, 1);
        write_debug_log(debug_frame("chip text\n", false));
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.used) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(log("handshaking"), HS_BANNER + "chip text\n");
        } else {
            EXPECT_EQ(out,
                      "Phyrelayd : open /var/dsl/diagnose/dsp_dbg_log_handshaking.tmp is failed\n"
                      "Phyrelayd : open /var/dsl/diagnose/dsp_dbg_log_showtime.tmp is failed\n"
                      "Phyrelayd : open /var/dsl/diagnose/dsp_dbg_log_info.tmp is failed\n"
                      "C_dbgmgr: Write HANDSHAKING Log failed\n");
            EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::canonical(dir))) << "nothing made in it";
        }
    }
}

// ---- the text inside its frame ----

TEST(CaptureText, NeverReachesPastTheMessage) {
    const Bytes frame(64, 'x');
    const std::span<const std::uint8_t> message(frame.data() + 8, 40);
    const struct {
        const char* what;
        std::ptrdiff_t at;  // from the message's start
        std::uint32_t length;
        std::size_t expected_at;
        std::size_t expected_length;
    } cases[] = {
        {"inside", 8, 20, 8, 20},
        {"to the end exactly", 8, 32, 8, 32},
        {"past the end", 8, 1000, 8, 32},
        {"the longest length", 0, 0xffffffff, 0, 40},
        {"at the end", 40, 5, 40, 0},
        {"behind the end", 41, 5, 0, 0},
        {"before the start", -8, 4, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TlvEntry entry{2, c.length, frame.data() + 8 + c.at};
        const auto text = capture_text(message, entry);
        EXPECT_EQ(text.size(), c.expected_length);
        if (!text.empty()) {
            EXPECT_EQ(text.data(), message.data() + c.expected_at);
        }
    }
    EXPECT_TRUE(capture_text(message, TlvEntry{2, 10, nullptr}).empty());
}

}  // namespace
