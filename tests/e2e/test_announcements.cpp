// SPDX-License-Identifier: ISC
// Who gets the announcements: only the listener root (or the listener user)
// bound at the path, whatever another local account placed there first; and
// a flood of line states never costs the listener a link change.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t NOBODY = 65534;

// A one-byte message with room for one descriptor beside it, the way the
// stranger's socket comes to the test.
struct FdMessage {
    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};
};

// A datagram socket that an unprivileged account bound at `socket_path`
// (and pointed `link_path` at, if given), handed to the test to read what
// reaches it.
class StrangersSocket {
public:
    StrangersSocket(const std::string& socket_path, const std::string& link_path) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
            return;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pair[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(1);
            const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
            if (!link_path.empty() && ::symlink(socket_path.c_str(), link_path.c_str()) != 0) ::_exit(3);
            FdMessage out;
            cmsghdr* c = CMSG_FIRSTHDR(&out.msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
            ::_exit(::sendmsg(pair[1], &out.msg, 0) == 1 ? 0 : 4);
        }
        ::close(pair[1]);
        int status = -1;
        if (pid > 0) ::waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0) << "the unprivileged account could not bind " << socket_path;
        FdMessage in;
        if (status == 0 && ::recvmsg(pair[0], &in.msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) == 1) {
            const cmsghdr* c = CMSG_FIRSTHDR(&in.msg);
            if (c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd_, CMSG_DATA(c), sizeof fd_);
        }
        ::close(pair[0]);
        EXPECT_GE(fd_, 0);
    }
    ~StrangersSocket() { ::close(fd_); }
    StrangersSocket(const StrangersSocket&) = delete;
    StrangersSocket& operator=(const StrangersSocket&) = delete;
    // Everything that reached it so far.
    std::vector<std::string> take() {
        std::vector<std::string> got;
        char text[64];
        for (ssize_t n; (n = ::recv(fd_, text, sizeof text, MSG_DONTWAIT)) >= 0;)
            got.emplace_back(text, static_cast<std::size_t>(n));
        return got;
    }

private:
    int fd_ = -1;
};

// The next `n` datagrams, each within `timeout`; fewer when one is late.
std::vector<std::string> next_values(EventListener& listener, std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<std::string> got;
    while (got.size() < n) {
        auto value = listener.next(timeout);
        if (!value) break;
        got.push_back(*value);
    }
    return got;
}

struct Squat {
    const char* name;
    std::string socket_path;  // where the stranger binds
    std::string link_path;    // a symbolic link to it, if any
};

void PrintTo(const Squat& squat, std::ostream* os) { *os << squat.name; }

class StrangerAtTheEventPath : public ChipLinkTest, public ::testing::WithParamInterface<Squat> {};

TEST_P(StrangerAtTheEventPath, GetsNothingAndRootsListenerGetsEverything) {
    // While no listener is there, an unprivileged account takes the path
    // and keeps its socket open.
    StrangersSocket stranger(GetParam().socket_path, GetParam().link_path);
    start_chips({{0, CHIP0_MAC}});
    start_daemon();
    ASSERT_TRUE(daemon->wait_for("Phy link change, newState=21\n", 3 * TICK)) << daemon->out();
    // Time for the link-up to go out, to whatever takes it.
    std::vector<std::string> stranger_got = stranger.take();
    for (const auto until = Clock::now() + 1s; stranger_got.empty() && Clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        stranger_got = stranger.take();
    }

    // Root's listener removes what is at the path and binds its own.
    EventListener root;
    ASSERT_TRUE(chips->send_line_state(0, 1));
    ASSERT_TRUE(chips->send_line_state(0, 2));
    ASSERT_TRUE(wait_count("chip0, port0, newState=", 2, 5s)) << daemon->out();
    // The link-up, still tried while nobody trusted was there, then the
    // line states.
    EXPECT_EQ(next_values(root, 3, 5s), (std::vector<std::string>{"21\n", "1\n", "2\n"}))
        << "root's listener gets every announcement";
    for (const std::string& v : stranger.take()) stranger_got.push_back(v);
    EXPECT_EQ(stranger_got, std::vector<std::string>{}) << "the stranger gets nothing";
}

INSTANTIATE_TEST_SUITE_P(Squats, StrangerAtTheEventPath,
                         ::testing::Values(Squat{"its_own_socket", DEFAULT_EVENT_SOCKET_PATH, ""},
                                           Squat{"a_link_to_its_socket", "/var/tmp/elsewhere", DEFAULT_EVENT_SOCKET_PATH}),
                         [](const auto& squat) { return std::string(squat.param.name); });

class Announcements : public ChipLinkTest {};

TEST_F(Announcements, TheListenerUsersSocketIsTrustedByNameOrNumber) {
    for (const char* user : {"nobody", "65534"}) {
        SCOPED_TRACE(user);
        StrangersSocket listener(DEFAULT_EVENT_SOCKET_PATH, "");
        start_chips({{0, CHIP0_MAC}});
        start_daemon({"--listener-user", user});
        ASSERT_TRUE(daemon->wait_for("Phy link change, newState=21\n", 3 * TICK)) << daemon->out();
        std::vector<std::string> got;
        for (const auto until = Clock::now() + 2s; got.empty() && Clock::now() < until;) {
            std::this_thread::sleep_for(20ms);
            got = listener.take();
        }
        EXPECT_EQ(got, std::vector<std::string>{"21\n"});
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->wait_exit(), 0);
        daemon.reset();
        chips.reset();
        ::unlink(DEFAULT_EVENT_SOCKET_PATH);
        ASSERT_TRUE(chip_port = chipsim::Port::open(CHIP_IF, 0x8899));
    }
}

TEST_F(Announcements, AnUnknownListenerUserStopsTheStartLikeAnInvalidOption) {
    const Finished r = run_to_end({"-i", DAEMON_IF, "--listener-user", "no-such-account"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Invalid option, please try again!\n");
    EXPECT_EQ(r.err, "phyrelayd: unknown user no-such-account for --listener-user\n");
}

TEST_F(Announcements, AFloodOfLineStatesNeverPushesOutALinkDown) {
    EventListener listener;
    start_chips({{0, CHIP0_MAC}, {1, CHIP1_MAC}, {3, CHIP3_MAC}});
    start_daemon();
    ASSERT_TRUE(wait_count("Phy link change, newState=21\n", 3, 3 * TICK)) << daemon->out();
    // Chip 3 answers no more heartbeats: its link goes down at the third
    // tick from now.
    chips->set_silent(3, true);
    const std::size_t beats = host_heartbeats().size();
    EXPECT_EQ(next_values(listener, 3, 2s), std::vector<std::string>(3, "21\n"));

    // The listener stops reading. Chips 0 and 1 report line states fast from
    // the tick before chip 3's link goes down until as many again as the
    // daemon keeps waiting have followed it.
    ASSERT_TRUE(wait_heartbeats(beats + 2, 2 * TICK + 1s));
    const auto flood_began = Clock::now();
    const std::size_t from = daemon->out().size();
    int sent = 0;
    const auto report = [&] {
        ASSERT_TRUE(chips->send_line_state(static_cast<unsigned>(sent % 2), 1 + sent % 2));
        ++sent;
        std::this_thread::sleep_for(1ms);
    };
    while (daemon->out().find("Phy link change, newState=20\n", from) == std::string::npos) {
        report();
        ASSERT_LT(sent, 10000) << "chip 3's link never went down";
    }
    for (int i = 0; i < 128; ++i) report();
    // Every report announced (or, on a slow machine, dropped at a full
    // inbox, which does not matter here) before the listener reads again.
    wait_count("port0, newState=", static_cast<std::size_t>(sent), 5s);

    // Now it reads what waits.
    std::vector<std::string> got;
    while (auto value = listener.next(1s)) got.push_back(*value);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - flood_began);
    const std::size_t lines = daemon->count("announcements waiting");
    std::printf("%d line states in %lld s, %zu values read, %zu lines about drops\n", sent,
                static_cast<long long>(took.count()), got.size(), lines);

    EXPECT_EQ(std::count(got.begin(), got.end(), "20\n"), 1) << "the link-down reached the listener";
    // One at the first drop, then at most one a second, and the last ones.
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<std::size_t>(took.count()) + 2);
}

}  // namespace
}  // namespace e2e
