// SPDX-License-Identifier: ISC
// The platform's commands, end to end: a command that never returns is
// stopped with everything it started, and the link manager goes on; what a
// command gets from the daemon's environment.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {
constexpr const char* HBRG = "/tmp/stubs/hbrg";
constexpr const char* HBRG_COMMAND = "hbrg regwrite SCR 0x3677 1";

bool wait_exists(const std::string& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Neither gone nor a zombie waiting for whoever inherited it.
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    const auto end_of_name = stat.rfind(')');
    return end_of_name != std::string::npos && stat.size() > end_of_name + 2 && stat[end_of_name + 2] != 'Z';
}

class Commands : public ChipLinkTest {
protected:
    void replace_hbrg(const std::string& body) {
        write_file(HBRG, "#!/bin/sh\nprintf '%s\\n' \"hbrg $*\" >> /tmp/stubs/calls\n" + body);
        ASSERT_EQ(::chmod(HBRG, 0755), 0);
    }
    // A daemon that never stopped the hung tool leaves it behind: the test
    // ends it, and its child.
    void TearDown() override {
        std::ifstream pids("/tmp/stubs/hbrg.pids");
        for (long pid; pids >> pid;)
            if (pid > 1 && running(static_cast<pid_t>(pid))) ::kill(static_cast<pid_t>(pid), SIGKILL);
        ChipLinkTest::TearDown();
    }
};

TEST_F(Commands, AHungCommandIsStoppedWithItsGroupAndTheHeartbeatsGoOn) {
    // The register tool hangs at its first call, deaf to SIGTERM, with a
    // child of its own.
    replace_hbrg(
        "[ -e /tmp/stubs/hbrg.hung ] && exit 0\n"
        "trap '' TERM\n"
        "sleep 1000 & echo $! > /tmp/stubs/hbrg.child\n"
        "echo $$ $! > /tmp/stubs/hbrg.pids\n"
        ": > /tmp/stubs/hbrg.hung\n"
        "wait\n");
    start_listener_and_chip0(CHIP0_MAC);
    chips->set_silent(0, true);
    start_daemon();
    // Nobody answers: the tool runs at the third tick.
    ASSERT_TRUE(wait_exists("/tmp/stubs/hbrg.hung", 4 * TICK));
    const std::size_t from = daemon->out().size();
    chips->set_silent(0, false);

    ASSERT_TRUE(daemon->wait_for(std::string("Phyrelayd: command timed out after 10 s, stopped: ") + HBRG_COMMAND +
                                     "\n",
                                 15s, from))
        << "the link manager still waits for the tool";
    // The tick's heartbeat goes out after all, the chip answers it.
    ASSERT_TRUE(daemon->wait_for("remotephy link-up, partner is 2:0:0:0:0:10\n", 2 * TICK, from)) << daemon->out();
    const std::size_t beats = host_heartbeats().size();
    EXPECT_TRUE(wait_heartbeats(beats + 2, 3 * TICK));
    EXPECT_EQ(daemon->count("remotephy link-down\n"), 0u);

    std::ifstream child_file("/tmp/stubs/hbrg.child");
    pid_t child = 0;
    ASSERT_TRUE(child_file >> child);
    for (int i = 0; i < 500 && running(child); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(running(child)) << "the tool's child outlived it";
    const auto commands = read_lines(COMMANDS_FILE);
    EXPECT_NE(std::find(commands.begin(), commands.end(), HBRG_COMMAND), commands.end());
}

TEST_F(Commands, GetTheDaemonsPathButNotTheServiceManagersVariables) {
    replace_hbrg("env > /tmp/stubs/hbrg.env.part && mv /tmp/stubs/hbrg.env.part /tmp/stubs/hbrg.env\n");
    start_listener_and_chip0(CHIP0_MAC);
    chips->set_silent(0, true);
    daemon = std::make_unique<Daemon>(
        std::vector<std::string>{"-i", DAEMON_IF},
        std::vector<std::string>{"NOTIFY_SOCKET=/tmp/notify", "WATCHDOG_USEC=120000000", "WATCHDOG_PID=1",
                                 "PHYRELAY_PASSED=yes"});
    ASSERT_TRUE(wait_exists("/tmp/stubs/hbrg.env", 4 * TICK));
    const auto env = read_lines("/tmp/stubs/hbrg.env");
    for (const auto& line : env) {
        EXPECT_FALSE(line.starts_with("NOTIFY_SOCKET=")) << line;
        EXPECT_FALSE(line.starts_with("WATCHDOG_")) << line;
    }
    EXPECT_NE(std::find(env.begin(), env.end(), "PHYRELAY_PASSED=yes"), env.end());
    // The harness puts the stand-ins first on the daemon's PATH.
    const auto path = std::find_if(env.begin(), env.end(), [](const std::string& l) { return l.starts_with("PATH="); });
    ASSERT_NE(path, env.end());
    EXPECT_TRUE(path->starts_with("PATH=/tmp/stubs:")) << *path;
}

}  // namespace
}  // namespace e2e
