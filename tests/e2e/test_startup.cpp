// SPDX-License-Identifier: ISC
// Start-up, command line, receive loop, watchdog and shutdown of the real
// daemon.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_message.h"
#include "harness.h"
#include "link_status.h"

namespace e2e {
namespace {

class Startup : public DaemonTest {};

// The service manager's side of the watchdog protocol.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~NotifySocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::optional<std::string> next(std::chrono::milliseconds timeout = 5s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        char text[256];
        const ssize_t n = ::recv(fd_, text, sizeof text, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(text, static_cast<std::size_t>(n)));
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST_F(Startup, CommandsThatEndAtOnce) {
    // Standard output keeps its fixed texts; the cause goes to standard error.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {{"-V"}, 0, "Version 0.0.1\n", ""},
        {{"--version"}, 0, "Version 0.0.1\n", ""},
        {{"-h", "-V"}, 0, "\nphyrelayd [opt]\n", ""},
        {{"-x"}, 0, "Invalid option, please try again!\n", "phyrelayd: unknown option -x\n"},
        {{"--bogus=1"}, 0, "Invalid option, please try again!\n", "phyrelayd: unknown option --bogus\n"},
        {{"-s"}, 0, "Invalid option, please try again!\n", "phyrelayd: option -s needs a value\n"},
        {{"-v", "--sip"}, 0, "Invalid option, please try again!\n", "phyrelayd: option --sip needs a value\n"},
        {{"-i", "nosuch0"}, 255, "Error\n",
         "phyrelayd: cannot open interface nosuch0 for EtherType 0x8899: No such device\n"},
        {{"-i", "", "-T", "88b5"}, 255, "Error\n",
         "phyrelayd: cannot open interface  for EtherType 0x88b5: Invalid argument\n"},
    };
    for (const auto& c : cases) {
        const Finished r = run_to_end(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

// Blocks the stop signals in this thread while it lives: a daemon forked
// meanwhile starts with them blocked, as the signal mask outlives exec.
class StopSignalsBlocked {
public:
    StopSignalsBlocked() {
        sigset_t stops;
        sigemptyset(&stops);
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
        EXPECT_EQ(pthread_sigmask(SIG_BLOCK, &stops, &before_), 0);
    }
    ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t before_{};
};

// The threads of a running daemon that leave a stop signal unblocked, by id.
std::vector<std::string> threads_taking(pid_t pid, int sig) {
    std::vector<std::string> taking;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("SigBlk:")) continue;
            const std::uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
            if (!(blocked >> (sig - 1) & 1)) taking.push_back(task.path().filename().string());
        }
    }
    return taking;
}

// Started as a service manager starts it, or by a parent that left the stop
// signals blocked. Only the main thread takes them, so that they always cut
// its wait short.
TEST_F(Startup, StopsCleanlyOnSigtermSigintAndSighup) {
    for (const bool blocked_by_parent : {false, true}) {
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (blocked_by_parent ? ", blocked by the parent" : ""));
            NotifySocket manager("/tmp/notify");
            std::optional<StopSignalsBlocked> blocked;
            if (blocked_by_parent) blocked.emplace();
            Daemon d({}, {"NOTIFY_SOCKET=/tmp/notify"});
            blocked.reset();
            ASSERT_EQ(manager.next(), "WATCHDOG_USEC=120000000");
            ASSERT_EQ(manager.next(), "READY=1");
            ASSERT_TRUE(exists(API_SOCKET_PATH));
            EXPECT_EQ(threads_taking(d.pid(), sig), std::vector<std::string>{std::to_string(d.pid())});
            const auto sent = std::chrono::steady_clock::now();
            d.signal(sig);
            // A liveness bound only: the loop looks at the flag every 5 ms.
            const auto status = d.wait_exit(2s);
            const auto took = std::chrono::steady_clock::now() - sent;
            ASSERT_TRUE(status) << "still running after the signal";
            EXPECT_EQ(*status, 0);
            const std::string& out = d.out();
            EXPECT_TRUE(out.ends_with("End of phyrelayd\n")) << out;
            EXPECT_FALSE(exists(API_SOCKET_PATH));
            EXPECT_FALSE(exists(DEBUG_SOCKET_PATH));
            if (sig == SIGTERM && !blocked_by_parent) {
                RecordProperty("sigterm_to_exit_us",
                               static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
            }
        }
    }
}

// A socket file left behind by a daemon that is gone: bound, then closed.
void leave_stale_socket(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST_F(Startup, OneInstanceServesTheSockets) {
    leave_stale_socket(API_SOCKET_PATH);
    leave_stale_socket(DEBUG_SOCKET_PATH);
    NotifySocket manager("/tmp/notify");
    Daemon first({"-i", DAEMON_IF}, {"NOTIFY_SOCKET=/tmp/notify"});
    ASSERT_EQ(manager.next(), "WATCHDOG_USEC=120000000");
    ASSERT_EQ(manager.next(), "READY=1");

    const Finished second = run_to_end({"-i", DAEMON_IF});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "phyrelayd: another instance is serving /tmp/wirpost_d\n");

    // The first one still answers on the socket it replaced.
    ApiClient client;
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(api_request({REQUEST_DIRECTION, KIND_LOCAL, 0, 0, CODE_ACCEPT})));
    EXPECT_TRUE(client.receive());
    client.close();
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
}

constexpr const char* REFUSED = "phyrelayd: another instance is serving /tmp/wirpost_d\n";

TEST_F(Startup, OfTwoStartedTogetherOneRuns) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const StartRace race = start_two_together();
        ASSERT_TRUE(race.refused) << "both daemons run";
        Daemon& loser = *race.refused;
        Daemon& survivor = *race.running;
        EXPECT_EQ(loser.wait_exit(), 1);
        EXPECT_EQ(loser.out(), "");
        EXPECT_EQ(loser.err(), REFUSED);

        ASSERT_NO_FATAL_FAILURE(expect_status_answer());
        EXPECT_FALSE(survivor.wait_exit(0ms)) << survivor.err();
        survivor.signal(SIGTERM);
        EXPECT_EQ(survivor.wait_exit(), 0) << survivor.threads();
        EXPECT_EQ(survivor.err(), "");
    }
    // Left in place for the next start, readable by its owner only.
    struct stat st {};
    ASSERT_EQ(::lstat(INSTANCE_LOCK_PATH, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Startup, WhoeverHoldsTheLockIsTheInstance) {
    // Held by something that serves no socket (yet): still refused.
    const int held = ::open(INSTANCE_LOCK_PATH, O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    {
        Daemon second({"-i", DAEMON_IF});
        EXPECT_EQ(second.wait_exit(), 1);
        EXPECT_EQ(second.out(), "");
        EXPECT_EQ(second.err(), REFUSED);
        EXPECT_FALSE(exists(API_SOCKET_PATH));
        EXPECT_FALSE(exists(DEBUG_SOCKET_PATH));
    }
    // Released: the lock file left behind is no obstacle.
    ::close(held);
    Daemon d({"-i", DAEMON_IF});
    ASSERT_NO_FATAL_FAILURE(expect_status_answer());
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_TRUE(exists(INSTANCE_LOCK_PATH));
}

TEST_F(Startup, ARefusedSecondInstanceLeavesTheRunningOnesCaptureLogs) {
    Daemon first({"-i", DAEMON_IF, "-D"});
    ASSERT_NO_FATAL_FAILURE(expect_status_answer());
    const std::string log = "/var/dsl/diagnose/dsp_dbg_log_info.tmp";
    write_file(log, "captured by the first\n");
    Daemon second({"-i", DAEMON_IF, "-D"});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.err(), REFUSED);
    EXPECT_EQ(read_file(log), "captured by the first\n");
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST_F(Startup, ALockPathThatHoldsNoLockFileIsMovedAside) {
    const struct {
        const char* what;
        void (*make)();
    } cases[] = {
        {"a symbolic link", [] { ASSERT_EQ(::symlink("/tmp/elsewhere", INSTANCE_LOCK_PATH), 0); }},
        {"a FIFO", [] { ASSERT_EQ(::mkfifo(INSTANCE_LOCK_PATH, 0600), 0); }},
        {"a directory", [] { ASSERT_EQ(::mkdir(INSTANCE_LOCK_PATH, 0700), 0); }},
        {"a regular file", [] {
             ASSERT_EQ(::close(::open(INSTANCE_LOCK_PATH, O_RDONLY | O_CREAT, 0600)), 0);
             ASSERT_EQ(::link(INSTANCE_LOCK_PATH, "/tmp/another_name"), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system("rm -rf /tmp/wirpost_d.lock* /tmp/elsewhere /tmp/another_name"), 0);
        ASSERT_NO_FATAL_FAILURE(c.make());
        struct stat planted {};
        ASSERT_EQ(::lstat(INSTANCE_LOCK_PATH, &planted), 0);
        const std::string links = planted.st_nlink > 1 && !S_ISDIR(planted.st_mode) ? " with 2 links" : "";

        Daemon first({"-i", DAEMON_IF});
        ASSERT_NO_FATAL_FAILURE(expect_status_answer());
        // Kept beside the path, under a name of the daemon's making.
        const std::string aside = std::string(INSTANCE_LOCK_PATH) + ".squatted." + std::to_string(first.pid());
        EXPECT_EQ(first.err(), "phyrelayd: moved /tmp/wirpost_d.lock aside to " + aside + ": " + c.what +
                                   " of uid 0" + links + "\n");
        struct stat moved {};
        ASSERT_EQ(::lstat(aside.c_str(), &moved), 0);
        EXPECT_EQ(moved.st_ino, planted.st_ino);
        EXPECT_FALSE(exists("/tmp/elsewhere"));

        // The lock made in its place keeps a second one out.
        const Finished second = run_to_end({"-i", DAEMON_IF});
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, REFUSED);
        ASSERT_NO_FATAL_FAILURE(expect_status_answer());
        first.signal(SIGTERM);
        EXPECT_EQ(first.wait_exit(), 0);
    }
}

// Whether the daemon gets as far as printing its version under an address
// space of `bytes`.
bool starts_within(std::size_t bytes) {
    Daemon d(Program{"/usr/bin/prlimit"}, {"--as=" + std::to_string(bytes), "--", PHYRELAYD_BIN, "-V"});
    const auto status = d.wait_exit(10s);
    return status == 0 && d.out() == "Version 0.0.1\n";
}

TEST_F(Startup, APoolThatCannotBeSetUpStopsTheStart) {
    if (!exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
    constexpr std::size_t STEP = 16 * 1024;
    std::size_t low = 0;
    std::size_t high = 64 * 1024 * 1024;
    // Sanitizers reserve far more address space than any such limit.
    if (!starts_within(high)) GTEST_SKIP() << "the daemon does not start within 64 MiB of address space";
    while (high - low > STEP) {
        const std::size_t mid = (low + high) / 2 / STEP * STEP;
        (starts_within(mid) ? high : low) = mid;
    }
    // Enough to start and read the command line, far too little for the
    // 775 kB of buffers: -V does not need them, a run does.
    const std::string limit = "--as=" + std::to_string(high + 4 * STEP);
    Daemon d(Program{"/usr/bin/prlimit"}, {limit, "--", PHYRELAYD_BIN, "-i", DAEMON_IF});
    EXPECT_EQ(d.wait_exit(10s), 255);
    EXPECT_EQ(d.out(), "");
    EXPECT_EQ(d.err(), "phyrelayd: cannot set up 512 packet buffers of 1514 bytes: Cannot allocate memory\n");
    EXPECT_FALSE(exists(INSTANCE_LOCK_PATH));
    EXPECT_FALSE(exists(API_SOCKET_PATH));
}

TEST_F(Startup, FramesAreReceivedAndHandedOnByType) {
    Daemon d({"-v", "-i", DAEMON_IF});
    ASSERT_TRUE(d.wait_for("watchdog register failed"));
    const MacAddr chip_mac{0x02, 0xc0, 0xff, 0xee, 0x00, 0x01};
    auto frame = [&](MsgType type, std::size_t length) {
        chipsim::Bytes payload(length - FRAME_HEADERS_LEN, 0);
        return chipsim::build_frame(daemon_mac, chip_mac, 0x8899, ChipHeader::host(type), payload);
    };

    ASSERT_TRUE(chip_port->send(frame(MsgType::MSG_HEARTBEAT, 60)));
    EXPECT_TRUE(d.wait_for("Phyrelayd net_in: 60 bytes\n"));
    EXPECT_TRUE(d.wait_for("Linkmgr: Pkt 8, 1\n"));

    // Too short for the ChipHeader: received, then returned to the pool.
    auto runt = frame(MsgType::MSG_HEARTBEAT, 20);
    runt.resize(19);
    ASSERT_TRUE(chip_port->send(runt));
    ASSERT_TRUE(chip_port->send(frame(MsgType::MSG_DSL_EVENT, 60)));
    ASSERT_TRUE(chip_port->send(frame(MsgType::MSG_FIRMWARE, 64)));
    EXPECT_TRUE(d.wait_for("Phyrelayd net_in: 19 bytes\n"));
    EXPECT_TRUE(d.wait_for("l2xf: Pkt 8, 1\n"));
    EXPECT_EQ(d.count("Linkmgr: Pkt"), 1u);
    EXPECT_EQ(d.count("Phyrelayd net_in:"), 4u);

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(Startup, OnlyTheChosenEtherTypeIsReceived) {
    Daemon d({"-v", "-i", DAEMON_IF, "-T", "0x88b5"});
    ASSERT_TRUE(d.wait_for("watchdog register failed"));
    auto other = chipsim::Port::open(CHIP_IF, 0x88b5);
    ASSERT_TRUE(other);
    const MacAddr chip_mac{0x02, 0, 0, 0, 0, 2};
    const chipsim::Bytes padding(40, 0);
    chip_port->send(chipsim::build_frame(daemon_mac, chip_mac, 0x8899, ChipHeader::host(MsgType::MSG_HEARTBEAT), padding));
    other->send(chipsim::build_frame(daemon_mac, chip_mac, 0x88b5, ChipHeader::host(MsgType::MSG_FIRMWARE), padding));
    EXPECT_TRUE(d.wait_for("l2xf: Pkt 8, 1\n"));
    EXPECT_EQ(d.count("Phyrelayd net_in:"), 1u);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

double uptime_seconds() {
    double up = 0;
    std::ifstream("/proc/uptime") >> up;
    return up;
}

TEST_F(Startup, TellsTheServiceManagerItsState) {
    NotifySocket manager("/tmp/notify");
    Daemon d({"-i", DAEMON_IF}, {"NOTIFY_SOCKET=/tmp/notify"});
    // The watchdog is registered before the managers start; ready means the
    // local sockets listen.
    EXPECT_EQ(manager.next(), "WATCHDOG_USEC=120000000");
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_TRUE(exists(API_SOCKET_PATH));
    EXPECT_TRUE(exists(DEBUG_SOCKET_PATH));
    // The first feed is due once the monotonic clock is past 20 seconds.
    if (uptime_seconds() > 21) {
        EXPECT_EQ(manager.next(), "WATCHDOG=1");
    }
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(d.out().find("watchdog"), std::string::npos) << d.out();
}

TEST_F(Startup, CaptureOptionEmptiesTheLogsAtOnce) {
    const std::string dir = "/var/dsl/diagnose/";
    const char* logs[] = {"dsp_dbg_log_handshaking.tmp", "dsp_dbg_log_showtime.tmp", "dsp_dbg_log_info.tmp"};
    for (const char* log : logs) write_file(dir + log, "old capture\n");
    Finished r = run_to_end({"-D", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nphyrelayd [opt]\n");
    for (const char* log : logs) {
        EXPECT_TRUE(exists(dir + log));
        EXPECT_EQ(read_file(dir + log), "") << log;
    }

    ASSERT_EQ(std::system("rm -rf /var/dsl/diagnose"), 0);
    r = run_to_end({"-D", "-V"});
    EXPECT_EQ(r.out,
              "Phyrelayd : open /var/dsl/diagnose/dsp_dbg_log_handshaking.tmp is failed\n"
              "Phyrelayd : open /var/dsl/diagnose/dsp_dbg_log_showtime.tmp is failed\n"
              "Phyrelayd : open /var/dsl/diagnose/dsp_dbg_log_info.tmp is failed\n"
              "Version 0.0.1\n");
}

}  // namespace
}  // namespace e2e
