// SPDX-License-Identifier: ISC
// Debug capture against a local account that prepares the capture directory
// and a chip (or whoever sends as one) that reports without end: links,
// pipes and other accounts' files at a log's name are never written, the
// switch never waits, the commands a chip's reports run are bounded, and the
// info log stops at its limit.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "byte_order.h"
#include "client_message.h"
#include "harness.h"

namespace e2e {
namespace {

using chipsim::Bytes;
constexpr uid_t NOBODY = 65534;
const std::string DIR = "/var/dsl/diagnose/";
const std::string HS_BANNER =
    "\n************** HANDSHAKING (/var/dsl/diagnose/dsp_dbg_log_handshaking.tmp) **************\n";
// A root-only file on the same file system as the logs.
const std::string VICTIM = "/var/secret";
const std::string SECRET = "root:$6$kept$secret:19000:0:99999:7:::\n";
const std::string DEB10 = "dbg_shell -c lineknob -1 deb -2 10";
constexpr std::size_t INFO_LIMIT = 1024 * 1024;

std::string log_path(const std::string& name) { return DIR + "dsp_dbg_log_" + name + ".tmp"; }

class CaptureAttacks : public ChipLinkTest {
protected:
    void SetUp() override {
        ChipLinkTest::SetUp();
        if (IsSkipped()) return;
        start_listener_and_chip0(CHIP0_MAC);
    }
    // Capture switched over by API code 3; the new state, nothing when no
    // answer comes.
    std::optional<std::int32_t> switch_capture() {
        ApiClient client;
        if (!client.send(api_request({0, KIND_LOCAL, 0, 0, CODE_CAPTURE}))) return std::nullopt;
        const auto answer = client.receive(3s);
        if (!answer || answer->size() < 20) return std::nullopt;
        return static_cast<std::int32_t>(get_host32(*answer, 16));
    }
    std::size_t calls(const std::string& call) {
        const auto lines = read_lines(CALLS_FILE);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), call));
    }
    bool wait_call(const std::string& call, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (calls(call) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
};

// Runs a command line of fixed words as the unprivileged account; true when
// it succeeded.
bool as_nobody(const std::string& command) {
    return std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups " + command + " 2>/dev/null").c_str()) == 0;
}

// What the account leaves at a log's name while the directory is its own;
// in most rows root takes the directory back afterwards (chown), the things
// in it left as they are.
struct Plant {
    const char* what;
    const char* log;           // whose name is taken
    bool directory_stays_theirs;
    // Puts the thing at `at`; false when it cannot be made here.
    bool (*make)(const std::string& at);
};

const Plant PLANTS[] = {
    {"symbolic link to a root-only file", "handshaking", false,
     [](const std::string& at) { return as_nobody("ln -s " + VICTIM + " " + at); }},
    {"hard link to a root-only file", "info", false,
     [](const std::string& at) {
         // Where the kernel protects hard links the account cannot make it;
         // the link is then made for it: the file system ends up the same as
         // where that protection is off.
         return as_nobody("ln " + VICTIM + " " + at) || ::link(VICTIM.c_str(), at.c_str()) == 0;
     }},
    {"symbolic link in a capture directory of their own", "handshaking", true,
     [](const std::string& at) { return as_nobody("ln -s " + VICTIM + " " + at); }},
    {"fifo", "showtime", false, [](const std::string& at) { return as_nobody("mkfifo -m 0666 " + at); }},
};

TEST_F(CaptureAttacks, WhatAnotherAccountPutsAtALogsNameIsNeverWrittenNorWaitedOn) {
    start_daemon();
    ASSERT_TRUE(daemon->wait_for("newState=21\n", 2 * TICK));
    bool capture_on = false;
    for (const Plant& p : PLANTS) {
        SCOPED_TRACE(p.what);
        if (capture_on) {
            ASSERT_EQ(switch_capture(), 0);
            capture_on = false;
        }
        ASSERT_EQ(std::system("rm -rf /var/dsl/diagnose && mkdir -p /var/dsl/diagnose"), 0);
        ASSERT_EQ(::chown(DIR.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(::chmod(DIR.c_str(), 0755), 0);
        write_file(VICTIM, SECRET);
        ASSERT_EQ(::chmod(VICTIM.c_str(), 0600), 0);
        const std::string planted = log_path(p.log);
        ASSERT_TRUE(p.make(planted)) << planted;
        if (!p.directory_stays_theirs) {
            ASSERT_EQ(::chown(DIR.c_str(), 0, 0), 0);
        }

        const std::size_t from = daemon->out().size();
        const auto state = switch_capture();
        ASSERT_TRUE(state) << "the API worker must not wait on what lies at a log's name";
        ASSERT_EQ(*state, 1);
        capture_on = true;
        // The training is seen before its text: its command has run.
        const std::size_t trainings = calls(DEB10);
        ASSERT_TRUE(chips->send_line_state(0, 1));
        const auto seen = std::chrono::steady_clock::now() + 5s;
        while (calls(DEB10) == trainings && std::chrono::steady_clock::now() < seen) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(chips->send_debug_text(0, "W's text: toor::0:0::/root:/bin/sh\n"));

        if (p.directory_stays_theirs) {
            // Nothing is made or written in it.
            EXPECT_TRUE(daemon->wait_for("C_dbgmgr: Write HANDSHAKING Log failed\n", 5s, from)) << daemon->out();
            EXPECT_NE(daemon->out().find("Phyrelayd : open /var/dsl/diagnose/dsp_dbg_log_showtime.tmp is failed\n", from),
                      std::string::npos);
            for (const char* name : {"showtime", "info"}) EXPECT_FALSE(exists(log_path(name))) << name;
        } else if (std::string(p.log) == "handshaking") {
            EXPECT_TRUE(daemon->wait_for("C_dbgmgr: Write HANDSHAKING Log failed\n", 5s, from)) << daemon->out();
        } else {
            // The other logs go on: the training's text is in its log.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (read_file(log_path("handshaking")).find("W's text") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            EXPECT_EQ(read_file(log_path("handshaking")), HS_BANNER + "W's text: toor::0:0::/root:/bin/sh\n");
        }
        if (!p.directory_stays_theirs) {
            EXPECT_NE(daemon->out().find("Phyrelayd : open /var/dsl/diagnose/dsp_dbg_log_" + std::string(p.log) +
                                             ".tmp is failed\n",
                                         from),
                      std::string::npos)
                << daemon->out().substr(from);
            for (const char* name : {"handshaking", "showtime", "info"}) {
                if (name == std::string(p.log)) continue;
                struct stat st {};
                ASSERT_EQ(::lstat(log_path(name).c_str(), &st), 0) << name;
                EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0) << name;
            }
        }
        EXPECT_EQ(read_file(VICTIM), SECRET) << "the root-only file is as it was";
    }
    ApiClient client;
    ASSERT_TRUE(client.send(api_request({0, KIND_LOCAL, 0, 0, CODE_STATUS})));
    EXPECT_TRUE(is_status_answer(client.receive()));
}

TEST_F(CaptureAttacks, AFloodOfTrainingsRunsItsCommandAboutOnceASecond) {
    start_daemon({"-D"});
    ASSERT_TRUE(wait_call("dbg_shell -c cat -1 /proc/kmsg", 2 * TICK + 1s));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(chips->send_line_state(0, 1));
    ASSERT_TRUE(chips->send_line_state(0, 1));
    ASSERT_TRUE(wait_call(DEB10, 5s));
    // About three seconds of reports, a hundred a second.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(chips->send_line_state(0, 1));
        std::this_thread::sleep_for(10ms);
    }
    // Reports are taken in order: once the showtime is announced, every
    // training before it has been seen. Sent until it is, since a full
    // inbox may drop it.
    bool announced = false;
    for (int i = 0; i < 120 && !announced; ++i) {
        ASSERT_TRUE(chips->send_line_state(0, 7));
        announced = daemon->wait_for("newState=3\n", 500ms);
    }
    ASSERT_TRUE(announced) << daemon->out();
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const std::size_t ran = calls(DEB10);
    EXPECT_GE(ran, 2u) << "two reports in a row run it twice";
    EXPECT_LE(ran, 10u + static_cast<std::size_t>(seconds.count()) + 2u)
        << "a burst of 10, then one a second, over " << seconds.count() << " s";
}

TEST_F(CaptureAttacks, ADumpThatNeverEndsStopsTheInfoLogAtItsLimit) {
    start_daemon({"-D"});
    ASSERT_TRUE(wait_call("dbg_shell -c cat -1 /proc/kmsg", 2 * TICK + 1s));
    ASSERT_TRUE(chips->send_line_state(0, 1));
    ASSERT_TRUE(chips->send_line_state(0, 7));
    ASSERT_TRUE(wait_call("dbg_shell -c lineknob -1 deb -2 99", 4 * TICK)) << read_file(CALLS_FILE);
    // A tick later the handshaking log takes no more: the info log alone
    // takes the dump.
    ASSERT_TRUE(wait_heartbeats(host_heartbeats().size() + 1, 2 * TICK));
    // 1400 bytes a frame, never the end mark: 800 frames are past the limit.
    const std::string line(1399, 'd');
    const std::string full = "C_dbgmgr: INFO log full, no more writes to it until the next reset\n";
    const auto info_size = [] {
        std::error_code e;
        const auto n = std::filesystem::file_size(log_path("info"), e);
        return e ? std::uintmax_t{0} : n;
    };
    for (std::size_t i = 1; i <= 800; ++i) {
        ASSERT_TRUE(chips->send_debug_text(0, line));
        std::this_thread::sleep_for(1ms);
        if (i % 25 == 0) {
            // Paced by the writes, give or take a frame that came before
            // the tick's reply was counted.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (info_size() + 3 * 1400 < 111 + i * 1400 && daemon->count(full) == 0 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_TRUE(daemon->wait_for(full, 5s)) << "info log at " << info_size() << " bytes";
    EXPECT_LE(info_size(), INFO_LIMIT);
    EXPECT_GT(info_size(), INFO_LIMIT - 1400);
    EXPECT_EQ(daemon->count(full), 1u);
    ApiClient client;
    ASSERT_TRUE(client.send(api_request({0, KIND_LOCAL, 0, 0, CODE_STATUS})));
    EXPECT_TRUE(is_status_answer(client.receive()));
}

}  // namespace
}  // namespace e2e
