// SPDX-License-Identifier: ISC
// The command runner: the daemon's platform commands, run by /bin/sh in a
// group of their own, with the daemon's environment less the service
// manager's variables, and stopped, group and all, once their time is up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_runner.h"

namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<pid_t> pids_in(const std::string& path) {
    std::vector<pid_t> pids;
    std::ifstream in(path);
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// Neither gone nor a zombie waiting for whoever inherited it.
bool running(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto end_of_name = stat.rfind(')');
    return end_of_name != std::string::npos && stat.size() > end_of_name + 2 && stat[end_of_name + 2] != 'Z';
}

// A killed process is gone once the kernel has run its exit: wait for that,
// as long as it takes (the test's own time-out is the bound).
bool ends(pid_t pid) {
    for (int i = 0; i < 1000 && running(pid); ++i) std::this_thread::sleep_for(10ms);
    return !running(pid);
}

class RunCommand : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/phyrelay_shell_XXXXXX";
        const char* made = mkdtemp(dir_template);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        set_command_runner(nullptr);
        set_command_deadline(1s, 300ms);
    }
    void TearDown() override {
        set_command_deadline();
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(RunCommand, RunsInAGroupOfItsOwnAndIsWaitedFor) {
    // Fields 1 and 5 of the shell's stat: its number and its group's.
    const std::string out = dir_ + "/out";
    const std::string command = "set -- $(cat /proc/$$/stat); sleep 0.2; echo $1 $5 > " + out;
    testing::internal::CaptureStdout();
    run_command(command.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto ids = pids_in(out);
    ASSERT_EQ(ids.size(), 2u) << "not waited for";
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_NE(ids[1], getpgrp());
}

TEST_F(RunCommand, StopsTheWholeGroupAtTheDeadline) {
    const std::string pids = dir_ + "/pids";
    struct Case {
        const char* what;
        std::string command;
    };
    const Case cases[] = {
        {"a shell that ignores SIGTERM", "trap '' TERM; echo $$ > " + pids + "; while :; do sleep 1; done"},
        {"a child in the background", "sleep 600 & echo $! $$ > " + pids + "; wait"},
        {"a child that ignores SIGTERM, its shell ending at it",
         "(trap '' TERM; exec sleep 600) & echo $! $$ > " + pids + "; wait"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(pids);
        testing::internal::CaptureStdout();
        run_command(c.command.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Phyrelayd: command timed out after 1 s, stopped: " + c.command + "\n");
        const auto started = pids_in(pids);
        ASSERT_FALSE(started.empty()) << "the command never began";
        for (const pid_t pid : started) EXPECT_TRUE(ends(pid)) << pid << " still runs";
    }
}

TEST_F(RunCommand, SaysADeadlineBelowASecondInMilliseconds) {
    set_command_deadline(200ms, 0ms);
    testing::internal::CaptureStdout();
    run_command("exec sleep 600");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Phyrelayd: command timed out after 200 ms, stopped: exec sleep 600\n");
}

TEST_F(RunCommand, GetsTheDaemonsEnvironmentAndPathWithoutTheServiceManagersVariables) {
    const std::string bin = dir_ + "/bin";
    std::filesystem::create_directory(bin);
    {
        std::ofstream probe(bin + "/probe");
        probe << "#!/bin/sh\nenv > " << dir_ << "/env\n";
    }
    ASSERT_EQ(chmod((bin + "/probe").c_str(), 0755), 0);
    const char* old_path = std::getenv("PATH");
    const std::string saved_path = old_path ? old_path : "/usr/bin:/bin";
    const std::string path = bin + ":" + saved_path;
    const std::vector<std::pair<const char*, const char*>> given{
        {"NOTIFY_SOCKET", "/run/systemd/notify"}, {"WATCHDOG_USEC", "120000000"},
        {"WATCHDOG_PID", "1"},                    {"PHYRELAY_KEPT", "yes"},
        {"PATH", path.c_str()},
    };
    for (const auto& [name, value] : given) setenv(name, value, 1);
    run_command("probe");
    for (const auto& [name, value] : given)
        if (std::string(name) != "PATH") unsetenv(name);
    setenv("PATH", saved_path.c_str(), 1);

    std::istringstream env(slurp(dir_ + "/env"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(env, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty()) << "probe not found on the PATH given";
    for (const auto& line : lines) {
        EXPECT_FALSE(line.starts_with("NOTIFY_SOCKET=")) << line;
        EXPECT_FALSE(line.starts_with("WATCHDOG_")) << line;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "PHYRELAY_KEPT=yes"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "PATH=" + path), lines.end());
}

TEST_F(RunCommand, LeavesTheProcesssOtherChildrenAlone) {
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) _exit(7);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);
    run_command("true");
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other) << "reaped by the command's wait";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

}  // namespace
