// SPDX-License-Identifier: ISC
// phyrelayctl against the daemon and simulated chips: the status of two
// chips for scripts, the announcements as a listener and through a program
// run for each, and a chip's debug shell from a terminal. Its errors
// without a daemon are in test_tools.cpp.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "client_message.h"
#include "harness.h"

namespace e2e {
namespace {

using chipsim::Bytes;

// phyrelayctl running, its standard input and output on pipes, as a script
// has them, or on a pseudo-terminal, as an operator has them. Standard error
// is apart on pipes, and on the terminal too with one.
class Ctl {
public:
    enum class Io { Pipes, Terminal };

    explicit Ctl(std::vector<std::string> args, Io io = Io::Pipes) {
        args.insert(args.begin(), std::string(PROJECT_BUILD_DIR) + "/tools/phyrelayctl/phyrelayctl");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (io == Io::Terminal) {
            pid_ = ::forkpty(&in_, nullptr, nullptr, nullptr);
            if (pid_ == 0) {
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            out_ = ::fcntl(in_, F_DUPFD_CLOEXEC, 0);
            return;
        }
        int in[2], to_out[2], to_err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(to_out, O_CLOEXEC) != 0 || ::pipe2(to_err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(to_out[1], STDOUT_FILENO);
            ::dup2(to_err[1], STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (const int fd : {in[0], to_out[1], to_err[1]}) ::close(fd);
        in_ = in[1];
        out_ = to_out[0];
        err_ = to_err[0];
    }
    ~Ctl() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }
    Ctl(const Ctl&) = delete;
    Ctl& operator=(const Ctl&) = delete;

    void type(const std::string& text) {
        EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void signal(int sig) const { ::kill(pid_, sig); }

    // Waits until standard output (and error, on the terminal) holds `text`.
    bool wait_output(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pump(20ms);
        }
        return true;
    }
    // Waits until standard error holds `text` (with pipes).
    bool wait_error(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (err.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pump(20ms);
        }
        return true;
    }
    // The exit status once it has ended, everything it wrote read.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            pump(20ms);
            int ws = 0;
            if (::waitpid(pid_, &ws, WNOHANG) == pid_) status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
        }
        if (status_) pump(0ms);
        return status_;
    }

    std::string out;
    std::string err;

private:
    void pump(std::chrono::milliseconds timeout) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
        std::string* sinks[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) sinks[i]->append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::optional<int> status_;
};

class PhyrelayCtl : public ChipLinkTest {};

TEST_F(PhyrelayCtl, StatusOfTwoChipsForScripts) {
    events = std::make_unique<EventListener>();
    start_chips({{0, CHIP0_MAC}, {1, CHIP1_MAC}});
    start_daemon();
    bring_up(0, "2:0:0:0:0:10");
    bring_up(1, "2:0:0:0:0:11");
    chips->set_silent(1, true);
    ASSERT_EQ(events->collect(300ms), (std::vector<std::string>{"21\n", "21\n"}));
    ASSERT_EQ(events->next(4 * TICK), "20\n");

    Ctl status({"--json", "status"});
    ASSERT_EQ(status.wait_exit(), 0) << status.err;
    EXPECT_EQ(status.err, "");
    const std::string n = "\\d+";
    // No download yet: the inventory's entry as it starts.
    const std::string no_firmware =
        "\\{\"outcome\":\"none\",\"mode\":\"chip\",\"address\":null,\"size\":0,\"crc32\":\"00000000\",\"bytes_sent\":0,"
        "\"started_seconds\":0,\"duration_seconds\":0.000,\"completed\":0,\"abandoned\":0,\"refused\":0,"
        "\"link_lost\":0,\"image\":\"\"\\}";
    const auto chip = [&](int id, bool up, const std::string& mac) {
        return "\\{\"chip\":" + std::to_string(id) + ",\"up\":" + (up ? "true" : "false") + ",\"missed\":" + n +
               ",\"address\":" + mac + ",\"rx_frames\":" + n + ",\"routed_frames\":" + n + ",\"dropped_frames\":" + n +
               ",\"line_state\":null,\"line_state_name\":\"none\",\"line_state_seconds\":" + n +
               ",\"line_state_changes\":0,\"link_ups\":" + (mac == "null" ? "0" : "1") +
               ",\"link_downs\":" + (up || mac == "null" ? "0" : "1") + ",\"link_seconds\":" + n +
               ",\"firmware\":" + no_firmware + "\\}";
    };
    // The shared record is cleared at every link-down.
    const std::regex expected(
        "\\{\"link\":\\{\"up\":false,\"peer\":null,\"tx_frames\":" + n + ",\"rx_frames\":" + n + ",\"hb_sent\":" + n +
        ",\"hb_received\":" + n + ",\"chip_tx_frames\":" + n + ",\"api_answers\":" + n + ",\"dropped_frames\":" + n +
        "\\},\"capture\":false,\"interface\":\"ph0\",\"ether_type\":34969,\"chips\":\\[" +
        chip(0, true, "\"02:00:00:00:00:10\"") + "," + chip(1, false, "\"02:00:00:00:00:11\"") + "," +
        chip(2, false, "null") + "," + chip(3, false, "null") + "\\],\"firmware_unknown_address\":" + no_firmware +
        "\\}\n");
    EXPECT_TRUE(std::regex_match(status.out, expected)) << status.out;

    // A request for the chip that is down is not sent, and says why.
    Ctl request({"request", "1", "aabb"});
    EXPECT_EQ(request.wait_exit(), 3);
    EXPECT_EQ(request.err, "phyrelayctl: chip 1's link is down: the daemon sends it nothing, and no answer comes\n");
}

TEST_F(PhyrelayCtl, WatchPrintsEachAnnouncementWithItsMeaning) {
    Ctl watch({"--json", "watch"});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!exists(DEFAULT_EVENT_SOCKET_PATH) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(exists(DEFAULT_EVENT_SOCKET_PATH)) << watch.err;
    start_chips({{0, CHIP0_MAC}});
    start_daemon();
    bring_up(0, "2:0:0:0:0:10");
    // The link manager announces on its own thread, after its commands.
    ASSERT_TRUE(watch.wait_output("\"value\":21,"));
    ASSERT_TRUE(chips->send_line_state(0, 1));
    ASSERT_TRUE(chips->send_line_state(0, 7));
    ASSERT_TRUE(watch.wait_output("\"value\":3,"));
    watch.signal(SIGTERM);
    ASSERT_EQ(watch.wait_exit(), 0) << watch.err;
    const std::string time = "\\{\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d\",";
    const std::regex expected(time + "\"value\":21,\"meaning\":\"link up\"\\}\n" + time +
                              "\"value\":1,\"meaning\":\"training\"\\}\n" + time +
                              "\"value\":3,\"meaning\":\"showtime\"\\}\n");
    EXPECT_TRUE(std::regex_match(watch.out, expected)) << watch.out;
    EXPECT_FALSE(exists(DEFAULT_EVENT_SOCKET_PATH)) << "the listener's socket file goes with it";
}

// Waits until the file at `path` has at least `n` lines; its lines.
std::vector<std::string> wait_lines(const std::string& path, std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto lines = read_lines(path);
    while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        lines = read_lines(path);
    }
    return lines;
}

// Whether the process whose id is in the file at `path` is gone, within 2 s.
bool gone(const std::string& path) {
    const pid_t pid = std::stoi(read_file(path));
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class WatchExec : public PhyrelayCtl {
protected:
    // A watcher running `args`, once it holds the event path.
    std::unique_ptr<Ctl> watch(std::vector<std::string> args) {
        auto ctl = std::make_unique<Ctl>(std::move(args));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!exists(DEFAULT_EVENT_SOCKET_PATH) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(exists(DEFAULT_EVENT_SOCKET_PATH)) << ctl->err;
        return ctl;
    }
    void start_chip0() {
        start_chips({{0, CHIP0_MAC}});
        start_daemon();
        bring_up(0, "2:0:0:0:0:10");
    }
};

TEST_F(WatchExec, EachAnnouncementReachesTheProgramInItsEnvironment) {
    // sh finds the script through PATH; the value is in the environment only,
    // the arguments are the ones given. Training hangs, for the stop signal.
    write_file("/tmp/record",
               "echo \"$PHYRELAY_EVENT $PHYRELAY_EVENT_NAME $# $*\" >> /tmp/runs\n"
               "if [ \"$PHYRELAY_EVENT\" = 1 ]; then sleep 60 & echo $! > /tmp/sleeper; wait; fi\n");
    const auto ctl = watch({"watch", "--exec", "sh", "/tmp/record", "dsl"});
    start_chip0();
    ASSERT_TRUE(ctl->wait_output("link up")) << ctl->err;
    ASSERT_TRUE(chips->send_line_state(0, 7));
    EXPECT_EQ(wait_lines("/tmp/runs", 2, 5s), (std::vector<std::string>{"21 link-up 1 dsl", "3 showtime 1 dsl"}));

    // A stop signal ends the program still running, what it started with it,
    // and then the watcher as without a program: well within the limit.
    ASSERT_TRUE(chips->send_line_state(0, 1));
    ASSERT_EQ(wait_lines("/tmp/runs", 3, 5s).size(), 3u);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!exists("/tmp/sleeper") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);  // the pid written whole
    ctl->signal(SIGTERM);
    ASSERT_EQ(ctl->wait_exit(5s), 0) << ctl->err;
    EXPECT_TRUE(gone("/tmp/sleeper"));
    EXPECT_EQ(ctl->err, "phyrelayctl: listening on /var/tmp/dsl_event\n");
    const std::regex printed("(\\S+ \\S+  21  link up\n)(\\S+ \\S+  3  showtime\n)(\\S+ \\S+  1  training\n)");
    EXPECT_TRUE(std::regex_match(ctl->out, printed)) << ctl->out;
    EXPECT_FALSE(exists(DEFAULT_EVENT_SOCKET_PATH));
}

TEST_F(WatchExec, AProgramThatHangsOrFailsIsReportedAndTheWatcherGoesOn) {
    write_file("/tmp/record",
               "echo \"$PHYRELAY_EVENT\" >> /tmp/runs\n"
               "case $PHYRELAY_EVENT in\n"
               "21) sleep 60 & echo $! > /tmp/sleeper; wait ;;\n"
               "1) exit 5 ;;\n"
               "esac\n");
    auto ctl = watch({"watch", "--exec-timeout", "1", "--exec", "sh", "/tmp/record"});
    start_chip0();
    // The line's reports come while the program for the link hangs: they
    // wait for it to be stopped, and run in order.
    ASSERT_TRUE(ctl->wait_output("link up")) << ctl->err;
    ASSERT_TRUE(chips->send_line_state(0, 1));
    ASSERT_TRUE(chips->send_line_state(0, 7));
    EXPECT_EQ(wait_lines("/tmp/runs", 3, 10s), (std::vector<std::string>{"21", "1", "3"}));
    EXPECT_TRUE(gone("/tmp/sleeper")) << "what the program started is stopped with it";
    ctl->signal(SIGTERM);
    ASSERT_EQ(ctl->wait_exit(5s), 0) << ctl->err;
    EXPECT_EQ(ctl->err,
              "phyrelayctl: listening on /var/tmp/dsl_event\n"
              "phyrelayctl: sh for 21 (link-up): still running after 1 s, stopped\n"
              "phyrelayctl: sh for 1 (training): exited with status 5\n");

    // A program that cannot be started.
    ctl = watch({"watch", "--exec", "/tmp/missing"});
    ASSERT_TRUE(chips->send_line_state(0, 1));
    ASSERT_TRUE(chips->send_line_state(0, 7));
    ASSERT_TRUE(ctl->wait_output("showtime"));
    ctl->signal(SIGTERM);
    ASSERT_EQ(ctl->wait_exit(5s), 0) << ctl->err;
    EXPECT_EQ(ctl->err,
              "phyrelayctl: listening on /var/tmp/dsl_event\n"
              "phyrelayctl: /tmp/missing for 1 (training): cannot be started: No such file or directory\n"
              "phyrelayctl: /tmp/missing for 3 (showtime): cannot be started: No such file or directory\n");
}

TEST_F(WatchExec, AnnouncementsDuringALongRunAllReachTheProgramInOrder) {
    // The event socket holds 3 datagrams here; the daemon gives a value up
    // after 5 s without room. The program for the link-up takes longer.
    write_file("/proc/sys/net/unix/max_dgram_qlen", "2\n");
    ASSERT_EQ(read_file("/proc/sys/net/unix/max_dgram_qlen"), "2\n");
    write_file("/tmp/record",
               "echo \"$PHYRELAY_EVENT\" >> /tmp/runs\n"
               "if [ \"$PHYRELAY_EVENT\" = 21 ]; then sleep 6; fi\n");
    const auto ctl = watch({"watch", "--exec", "sh", "/tmp/record"});
    start_chip0();
    ASSERT_EQ(wait_lines("/tmp/runs", 1, 5s), std::vector<std::string>{"21"});
    std::vector<std::string> expected{"21"};
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(chips->send_line_state(0, i % 2 ? 7 : 1));
        expected.push_back(i % 2 ? "3" : "1");
    }
    ASSERT_TRUE(wait_count("chip0, port0, newState=", 8, 5s)) << daemon->out();
    // Each value is either delivered or given up within 5 s of the run's end.
    EXPECT_EQ(wait_lines("/tmp/runs", expected.size(), 15s), expected);
    ctl->signal(SIGTERM);
    ASSERT_EQ(ctl->wait_exit(5s), 0) << ctl->err;
    EXPECT_EQ(ctl->err, "phyrelayctl: listening on /var/tmp/dsl_event\n");
}

TEST_F(WatchExec, AFloodDuringARunDropsTheOldestWaitingValuesWithALineASecond) {
    write_file("/tmp/record",
               "echo \"$PHYRELAY_EVENT\" >> /tmp/runs\n"
               "if [ \"$PHYRELAY_EVENT\" = 21 ]; then sleep 3; fi\n");
    const auto ctl = watch({"watch", "--exec", "sh", "/tmp/record"});
    start_chip0();
    ASSERT_EQ(wait_lines("/tmp/runs", 1, 5s), std::vector<std::string>{"21"});
    // 70 values while the program runs, in bursts the daemon's own queue
    // takes whole: 64 may wait for the program, the 6 oldest give way.
    constexpr int VALUES = 70;
    std::vector<std::string> expected{"21"};
    for (int i = 0; i < VALUES; ++i) {
        ASSERT_TRUE(chips->send_line_state(0, i % 2 ? 7 : 1));
        if (i >= VALUES - 64) expected.push_back(i % 2 ? "3" : "1");
        if (i % 10 == 9) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(wait_count("chip0, port0, newState=", VALUES, 5s)) << daemon->out();
    // In order, so a value run beyond the 64 would show in the first lines.
    EXPECT_EQ(wait_lines("/tmp/runs", expected.size(), 10s), expected);
    ctl->signal(SIGTERM);
    ASSERT_EQ(ctl->wait_exit(5s), 0) << ctl->err;
    EXPECT_EQ(read_lines("/tmp/runs"), expected);
    EXPECT_EQ(daemon->count("announcements waiting"), 0u) << "the daemon dropped nothing";
    EXPECT_EQ(std::count(ctl->out.begin(), ctl->out.end(), '\n'), VALUES + 1) << "every value printed";
    // The drops reported, in one line or a few.
    const std::regex report("phyrelayctl: 64 announcements waiting for the program, (\\d+) dropped\n");
    int dropped = 0;
    std::string rest = ctl->err;
    for (std::smatch m; std::regex_search(rest, m, report); rest = m.suffix()) dropped += std::stoi(m[1]);
    EXPECT_EQ(dropped, VALUES - 64) << ctl->err;
    EXPECT_EQ(std::regex_replace(ctl->err, report, ""), "phyrelayctl: listening on /var/tmp/dsl_event\n");
}

TEST_F(WatchExec, WhatAProgramStartedIsKilledAtItsTimeOutThoughTheProgramEnded) {
    // The program ends at SIGTERM; what it started ignores SIGTERM.
    write_file("/tmp/record",
               "echo \"$PHYRELAY_EVENT\" >> /tmp/runs\n"
               "sh -c 'trap \"\" TERM; echo $$ > /tmp/child.tmp; mv /tmp/child.tmp /tmp/child; exec sleep 60' &\n"
               "wait\n");
    const auto ctl = watch({"watch", "--exec-timeout", "1", "--exec", "sh", "/tmp/record"});
    start_chip0();
    ASSERT_EQ(wait_lines("/tmp/runs", 1, 5s), std::vector<std::string>{"21"});
    const std::string stopped = "phyrelayctl: sh for 21 (link-up): still running after 1 s, stopped\n";
    ASSERT_TRUE(ctl->wait_error(stopped, 10s)) << ctl->err;
    ASSERT_TRUE(exists("/tmp/child"));
    EXPECT_TRUE(gone("/tmp/child")) << "a process the program started outlives its time-out";
    ctl->signal(SIGTERM);
    ASSERT_EQ(ctl->wait_exit(5s), 0) << ctl->err;
}

TEST_F(PhyrelayCtl, ShellFromATerminal) {
    start_listener_and_chip0(CHIP0_MAC);
    start_daemon();
    bring_up(0, "2:0:0:0:0:10");
    Ctl shell({"shell", "0"}, Ctl::Io::Terminal);
    ASSERT_TRUE(shell.wait_output("Ctrl-D ends")) << shell.out;

    const std::size_t from = chips->received_count();
    shell.type("ver\n");
    const auto is_debug = [](const Bytes& f) { return f.size() > 14 && (f[14] & 0x0f) == 10; };
    const auto frame = chips->wait_for(is_debug, 3s, from);
    ASSERT_TRUE(frame) << shell.out;
    const Bytes message{0, 0, 0, 'v', 'e', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 0};  // and the daemon's trailer
    EXPECT_EQ(frame->frame, chipsim::build_frame(CHIP0_MAC, daemon_mac, 0x8899,
                                                 ChipHeader::host(MsgType::MSG_DEBUG_REQUEST), message));

    ASSERT_TRUE(chips->send_debug_text(0, "DSP firmware 4.1\n"));
    EXPECT_TRUE(shell.wait_output("DSP firmware 4.1\r\n")) << shell.out;
    shell.type("\x04");
    EXPECT_EQ(shell.wait_exit(2s), 0) << shell.out;
}

}  // namespace
}  // namespace e2e
