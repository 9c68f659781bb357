// SPDX-License-Identifier: ISC
// The announcements as a listener that reads all the time sees them, when
// they come faster than its socket's queue holds; and the listeners' socket,
// which only root and the daemon's own user may announce on.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// How many datagrams a UNIX datagram socket's queue holds beyond the first,
// in this network namespace; nothing when it cannot be read.
std::optional<long> max_dgram_qlen() {
    std::ifstream in("/proc/sys/net/unix/max_dgram_qlen");
    long n = 0;
    if (!(in >> n)) return std::nullopt;
    return n;
}

// A listener that takes each datagram as soon as it arrives, on a thread of
// its own, until told to stop.
class ReadingListener {
public:
    ReadingListener() : reader_([this] { run(); }) {}
    ~ReadingListener() { stop(); }
    ReadingListener(const ReadingListener&) = delete;
    ReadingListener& operator=(const ReadingListener&) = delete;

    // Waits until `n` datagrams came, or nothing came for `quiet`.
    std::vector<std::string> wait_for(std::size_t n, std::chrono::milliseconds quiet) {
        std::size_t last_count = 0;
        auto last_change = Clock::now();
        for (;;) {
            const std::vector<std::string> now = got();
            if (now.size() >= n) return now;
            if (now.size() != last_count) {
                last_count = now.size();
                last_change = Clock::now();
            } else if (Clock::now() - last_change > quiet) {
                return now;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    std::vector<std::string> got() {
        const std::lock_guard<std::mutex> hold(lock_);
        return got_;
    }
    void stop() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }

private:
    void run() {
        while (!stop_) {
            auto value = socket_.next(50ms);
            if (!value) continue;
            const std::lock_guard<std::mutex> hold(lock_);
            got_.push_back(std::move(*value));
        }
    }

    EventListener socket_;
    std::mutex lock_;
    std::vector<std::string> got_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

class Listener : public ChipLinkTest {
protected:
};

// Sends `text` to the socket at `path` as user and group `uid`, with
// `groups` as its only supplementary groups: 0 once sent, else the errno.
int send_as(uid_t uid, const std::vector<gid_t>& groups, const std::string& path, const std::string& text) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        const ssize_t n = ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
                                   sizeof addr);
        ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : errno);
    }
    int ws = 0;
    if (pid < 0 || ::waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws)) return -1;
    return WEXITSTATUS(ws);
}

// Waits until a socket is bound at `path`; its file's state.
std::optional<struct stat> wait_socket(const std::string& path) {
    const auto deadline = Clock::now() + 5s;
    for (;;) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return st;
        if (Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

TEST_F(Listener, OneThatReadsAllTheTimeGetsEveryValueOfBurstsLongerThanItsQueue) {
    constexpr int VALUES = 300;
    constexpr int BURST = 12;
    const std::optional<long> qlen = max_dgram_qlen();
    // The queue takes one datagram more than the setting says.
    if (!qlen || *qlen + 1 >= BURST)
        GTEST_SKIP() << "a listener's datagram queue here holds "
                     << (qlen ? std::to_string(*qlen + 1) : std::string("an unknown number of"))
                     << " datagrams, so a burst of " << BURST << " would not fill it";

    ReadingListener listener;
    start_chips({{0, CHIP0_MAC}});
    start_daemon();
    ASSERT_TRUE(daemon->wait_for("Phy link change, newState=21\n", 3 * TICK)) << daemon->out();
    ASSERT_EQ(listener.wait_for(1, 5s), std::vector<std::string>{"21\n"});

    // Line states 1 and 2 by turns, each one announced, in bursts that come
    // faster than the listener's queue holds and with short breaks between.
    std::vector<std::string> expected{"21\n"};
    for (int i = 0; i < VALUES; ++i) {
        ASSERT_TRUE(chips->send_line_state(0, 1 + i % 2));
        expected.push_back(std::to_string(1 + i % 2) + "\n");
        if (i % BURST == BURST - 1) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(wait_count("chip0, port0, newState=", VALUES, 10s))
        << "every line state reached the daemon and was announced";
    // A value that is not delivered at once is retried or dropped within
    // 5 seconds; nothing more comes after a longer silence.
    const std::vector<std::string> got = listener.wait_for(expected.size(), 7s);
    listener.stop();

    EXPECT_EQ(got.size() - 1, static_cast<std::size_t>(VALUES)) << "values delivered";
    EXPECT_EQ(got, expected) << "every value, in order";
    EXPECT_EQ(daemon->count("announcements waiting"), 0u);
}

TEST_F(Listener, OnlyRootAndTheDaemonsUserAreHeard) {
    constexpr uid_t NOBODY = 65534;
    constexpr gid_t DAEMON_GROUP = 4242;  // --daemon-user 4242, a uid without an entry
    const std::string phyrelayctl = std::string(PROJECT_BUILD_DIR) + "/tools/phyrelayctl/phyrelayctl";
    const std::string dsl_events = std::string(PROJECT_BUILD_DIR) + "/tools/dsl_events/dsl_events";
    struct Case {
        std::string what;
        std::string program;
        std::vector<std::string> args;
        std::vector<gid_t> attacker_groups;
        mode_t mode;
        gid_t group;
    };
    const std::vector<std::string> watch{"watch", "--exec", "sh", "/tmp/record"};
    const std::vector<std::string> with_user{"--daemon-user", "4242"};
    auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"watch, anyone", phyrelayctl, watch, {}, 0600, 0},
        {"watch, a member of the daemon user's group", phyrelayctl, joined(with_user, watch), {DAEMON_GROUP}, 0660,
         DAEMON_GROUP},
        {"dsl_events, anyone", dsl_events, {}, {}, 0600, 0},
        {"dsl_events, a member of the daemon user's group", dsl_events, with_user, {DAEMON_GROUP}, 0660,
         DAEMON_GROUP},
    };
    write_file("/tmp/record", "echo \"$PHYRELAY_EVENT\" >> /tmp/runs\n");
    // The daemon's values: its link-up first, then line states by turns.
    const std::pair<int, std::string> announced[] = {{-1, "21"}, {7, "3"}, {1, "1"}, {7, "3"}};
    std::size_t next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink("/tmp/runs");
        // Whatever the umask: a service manager's may be 0.
        const mode_t umask_was = ::umask(0);
        Daemon tool(Program{c.program}, c.args);
        ::umask(umask_was);
        const auto st = wait_socket(DEFAULT_EVENT_SOCKET_PATH);
        ASSERT_TRUE(st) << tool.err();
        EXPECT_EQ(st->st_mode & 07777, c.mode);
        EXPECT_EQ(st->st_uid, 0u);
        EXPECT_EQ(st->st_gid, c.group);

        const int sent = send_as(NOBODY, c.attacker_groups, DEFAULT_EVENT_SOCKET_PATH, "20\n");
        const auto& [line_state, value] = announced[next++];
        if (!daemon) {
            start_chips({{0, CHIP0_MAC}});
            start_daemon();
            bring_up(0, "2:0:0:0:0:10");
        } else {
            ASSERT_TRUE(chips->send_line_state(0, line_state));
        }
        const bool watching = c.program == phyrelayctl;
        ASSERT_TRUE(tool.wait_for(watching ? "  " + value + "  " : "dsl_events: " + value + "\n")) << tool.out();
        // The program for it has run too.
        for (int i = 0; watching && i < 250; ++i) {
            const auto runs = read_lines("/tmp/runs");
            if (!runs.empty() && runs.back() == value) break;
            std::this_thread::sleep_for(20ms);
        }
        tool.signal(SIGTERM);
        ASSERT_EQ(tool.wait_exit(), 0) << tool.err();
        if (watching) {
            EXPECT_EQ(read_lines("/tmp/runs"), std::vector<std::string>{value})
                << "sendto: " << sent << "\n" << tool.err();
            EXPECT_EQ(tool.out().find("  20  "), std::string::npos) << tool.out();
        } else {
            EXPECT_EQ(tool.out(), "dsl_events: listening on /var/tmp/dsl_event\ndsl_events: " + value + "\n")
                << "sendto: " << sent;
        }
        // Refused by the file's mode, or heard and ignored with a line.
        const std::string name = watching ? "phyrelayctl" : "dsl_events";
        const std::string ignored = name + ": announcement from uid 65534 ignored\n";
        EXPECT_EQ(tool.err(), (watching ? "phyrelayctl: listening on /var/tmp/dsl_event\n" : "") +
                                  (c.attacker_groups.empty() ? "" : ignored))
            << "sendto: " << sent;
    }
}

TEST_F(Listener, DslEventsShowsControlBytesEscaped) {
    Daemon tool(Program{std::string(PROJECT_BUILD_DIR) + "/tools/dsl_events/dsl_events"}, {});
    ASSERT_TRUE(wait_socket(DEFAULT_EVENT_SOCKET_PATH));
    ASSERT_EQ(send_as(0, {}, DEFAULT_EVENT_SOCKET_PATH, "\x1b]0;owned\x07\r3\x9b\\\n"), 0);
    ASSERT_EQ(send_as(0, {}, DEFAULT_EVENT_SOCKET_PATH, "21\n"), 0);
    ASSERT_TRUE(tool.wait_for("dsl_events: 21\n")) << tool.out();
    tool.signal(SIGTERM);
    ASSERT_EQ(tool.wait_exit(), 0) << tool.err();
    EXPECT_EQ(tool.out(),
              "dsl_events: listening on /var/tmp/dsl_event\n"
              "dsl_events: \\x1b]0;owned\\x07\\x0d3\\x9b\\x5c\n"
              "dsl_events: 21\n");
}

}  // namespace
}  // namespace e2e
