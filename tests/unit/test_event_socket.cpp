// SPDX-License-Identifier: ISC
// The announcement socket: path rules, datagrams, bounded retries.
#include "event_socket.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "link_fixture.h"

namespace {

void test_write(const std::string& path) { std::ofstream(path) << "not a socket\n"; }

class EventSocketTest : public ::testing::Test {
protected:
    void SetUp() override { test::record_time(); }
    void TearDown() override {
        if (sock.fd >= 0) close(sock.fd);
        test::real_time();
    }
    EventSocket sock;
};

TEST_F(EventSocketTest, NullPathMeansTheDefault) {
    event_socket_open(&sock, nullptr);
    EXPECT_STREQ(sock.dest.sun_path, "/var/tmp/dsl_event");
    EXPECT_EQ(sock.dest.sun_family, AF_UNIX);
    EXPECT_EQ(event_socket_addrlen(&sock), 2u + 18u);
}

// A directory whose path is `length` characters long, made of nested parts.
std::string deep_path(const std::string& base, std::size_t length) {
    std::string path = base;
    while (path.size() < length) {
        path += '/';
        path += std::string(std::min<std::size_t>(40, length - path.size()), 'd');
        mkdir(path.c_str(), 0700);
    }
    return path;
}

TEST_F(EventSocketTest, PathIsKeptUpTo107CharactersAndCutAfter) {
    test::Listener scratch;  // for its fresh directory
    const std::string dir = scratch.path().substr(0, scratch.path().rfind('/'));
    const std::string parent = deep_path(dir, 100);
    const std::string path107 = parent + "/" + std::string(106 - parent.size(), 'e');
    ASSERT_EQ(path107.size(), 107u);

    for (const std::string& given : {path107, path107 + "X", path107 + std::string(40, 'Y')}) {
        EventSocket s;
        event_socket_open(&s, given.c_str());
        EXPECT_EQ(std::string(s.dest.sun_path), path107) << given.size();
        EXPECT_EQ(event_socket_addrlen(&s), 109u);
        close(s.fd);
    }

    // The cut path is the one the datagram reaches.
    const int listener = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path107.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    event_socket_open(&sock, (path107 + "tail").c_str());
    event_socket_send(&sock, 21);
    char got[8];
    EXPECT_EQ(recv(listener, got, sizeof got, MSG_DONTWAIT), 3);
    EXPECT_EQ(std::string(got, 3), "21\n");
    EXPECT_TRUE(test::sleeps().empty());
    close(listener);
    std::filesystem::remove_all(dir + "/" + std::string(40, 'd'));
}

TEST_F(EventSocketTest, DatagramIsTheDecimalValueAndALineFeed) {
    test::Listener listener;
    event_socket_open(&sock, listener.path().c_str());
    for (const int value : {0, 101, 21, 30, -1}) event_socket_send(&sock, value);
    EXPECT_EQ(listener.take(), (std::vector<std::string>{"0\n", "101\n", "21\n", "30\n", "-1\n"}));
}

TEST_F(EventSocketTest, WithoutListenerSixAttemptsASecondApart) {
    test::Listener listener;
    listener.unbind();
    event_socket_open(&sock, listener.path().c_str());
    event_socket_send(&sock, 20);
    EXPECT_EQ(test::sleeps(), std::vector<std::chrono::nanoseconds>(5, std::chrono::seconds(1)));
    test::sleeps().clear();
    event_socket_send(&sock, 21);
    EXPECT_EQ(test::sleeps().size(), 5u) << "counted afresh for each value";
}

test::Listener* late_listener = nullptr;
void bind_on_second_pause(std::chrono::nanoseconds d) {
    test::record_sleep(d);
    if (test::sleeps().size() == 2) late_listener->bind_now();
}

TEST_F(EventSocketTest, ListenerThatAppearsDuringTheRetriesGetsTheValueOnce) {
    test::Listener listener;
    listener.unbind();
    late_listener = &listener;
    set_sleeper(bind_on_second_pause);
    event_socket_open(&sock, listener.path().c_str());
    event_socket_send(&sock, 21);
    EXPECT_EQ(test::sleeps().size(), 2u);
    EXPECT_EQ(listener.take(), std::vector<std::string>{"21\n"});
}

TEST_F(EventSocketTest, TheWaitForRoomEndsAtItsLimitOrAtOnceWhenTheListenerHasRead) {
    using namespace std::chrono_literals;
    test::real_time();
    test::Listener listener;
    event_socket_open(&sock, listener.path().c_str());
    event_socket_send(&sock, 21);
    ASSERT_EQ(listener.take(), std::vector<std::string>{"21\n"});
    ASSERT_GT(listener.fill(), 0u);
    EXPECT_FALSE(clock_wait_writable(sock.fd, 20ms)) << "no room while the listener's queue is full";
    ASSERT_EQ(listener.take_one(), "x\n");
    EXPECT_TRUE(clock_wait_writable(sock.fd, 5s)) << "room for one";
}

// A datagram socket bound at `path`, read by the test.
class BoundSocket {
public:
    explicit BoundSocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
    }
    ~BoundSocket() {
        close(fd_);
        unlink(path_.c_str());
    }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    std::vector<std::string> take() {
        std::vector<std::string> got;
        char text[64];
        for (ssize_t n; (n = recv(fd_, text, sizeof text, MSG_DONTWAIT)) >= 0;)
            got.emplace_back(text, static_cast<std::size_t>(n));
        return got;
    }

private:
    std::string path_;
    int fd_ = -1;
};

constexpr uid_t STRANGER = 65534;

class ListenerCheck : public EventSocketTest {
protected:
    void SetUp() override {
        EventSocketTest::SetUp();
        char dir_template[] = "/tmp/phyrelay-test-XXXXXX";
        dir = mkdtemp(dir_template);
        path = dir + "/ev";
        listener_user = NO_LISTENER_USER;
    }
    void TearDown() override {
        listener_user = NO_LISTENER_USER;
        std::filesystem::remove_all(dir);
        EventSocketTest::TearDown();
    }
    std::string dir;
    std::string path;
};

TEST_F(ListenerCheck, OnlyASocketOfRootOurUserOrTheListenerUserGetsValues) {
    struct Case {
        const char* name;
        bool needs_root;  // to give a file to another user
        // Puts something at `path`; a socket bound elsewhere in `dir` for a
        // link to point at comes with it.
        void (*plant)(const std::string& dir, const std::string& path, std::unique_ptr<BoundSocket>& elsewhere,
                      std::unique_ptr<BoundSocket>& at_path);
        uid_t listener_user;
        bool delivered;
    };
    const Case cases[] = {
        {"our own socket", false,
         [](const std::string&, const std::string& p, auto&, auto& at) { at = std::make_unique<BoundSocket>(p); },
         NO_LISTENER_USER, true},
        {"a symbolic link to our own socket", false,
         [](const std::string& d, const std::string& p, auto& elsewhere, auto&) {
             elsewhere = std::make_unique<BoundSocket>(d + "/real");
             ASSERT_EQ(symlink((d + "/real").c_str(), p.c_str()), 0);
         },
         NO_LISTENER_USER, false},
        {"a regular file", false,
         [](const std::string&, const std::string& p, auto&, auto&) { test_write(p); }, NO_LISTENER_USER, false},
        {"a FIFO", false, [](const std::string&, const std::string& p, auto&, auto&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         NO_LISTENER_USER, false},
        {"another user's socket", true,
         [](const std::string&, const std::string& p, auto&, auto& at) {
             at = std::make_unique<BoundSocket>(p);
             ASSERT_EQ(lchown(p.c_str(), STRANGER, STRANGER), 0);
         },
         NO_LISTENER_USER, false},
        {"the listener user's socket", true,
         [](const std::string&, const std::string& p, auto&, auto& at) {
             at = std::make_unique<BoundSocket>(p);
             ASSERT_EQ(lchown(p.c_str(), STRANGER, STRANGER), 0);
         },
         STRANGER, true},
        {"another user's socket, with a different listener user", true,
         [](const std::string&, const std::string& p, auto&, auto& at) {
             at = std::make_unique<BoundSocket>(p);
             ASSERT_EQ(lchown(p.c_str(), STRANGER, STRANGER), 0);
         },
         STRANGER - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        std::unique_ptr<BoundSocket> elsewhere;
        std::unique_ptr<BoundSocket> at_path;
        c.plant(dir, path, elsewhere, at_path);
        listener_user = c.listener_user;
        test::sleeps().clear();
        EventSocket s;
        event_socket_open(&s, path.c_str());
        event_socket_send(&s, 21);
        close(s.fd);
        const std::vector<std::string> got_at_path = at_path ? at_path->take() : std::vector<std::string>{};
        const std::vector<std::string> got_elsewhere = elsewhere ? elsewhere->take() : std::vector<std::string>{};
        if (c.delivered) {
            EXPECT_EQ(got_at_path, std::vector<std::string>{"21\n"});
            EXPECT_TRUE(test::sleeps().empty());
        } else {
            EXPECT_TRUE(got_at_path.empty()) << "nothing for what is at the path";
            EXPECT_TRUE(got_elsewhere.empty()) << "nothing through a link";
            EXPECT_EQ(test::sleeps().size(), 5u) << "tried and dropped as without a listener";
        }
        at_path.reset();
        elsewhere.reset();
        unlink(path.c_str());
    }
}

TEST_F(ListenerCheck, AFileReplacedAtThePathIsCheckedBeforeItGetsAValue) {
    event_socket_open(&sock, path.c_str());
    auto first = std::make_unique<BoundSocket>(path);
    event_socket_send(&sock, 21);
    ASSERT_EQ(first->take(), std::vector<std::string>{"21\n"});

    // The listener goes away, leaving its socket open, and a stranger's
    // socket takes the path: the stranger gets nothing, and neither does
    // the socket still connected.
    const bool as_root = geteuid() == 0;
    std::unique_ptr<BoundSocket> stranger;
    unlink(path.c_str());
    if (as_root) {
        stranger = std::make_unique<BoundSocket>(path);
        ASSERT_EQ(lchown(path.c_str(), STRANGER, STRANGER), 0);
    } else {
        test_write(path);  // not a socket: as untrusted as a stranger's
    }
    test::sleeps().clear();
    event_socket_send(&sock, 1);
    EXPECT_EQ(test::sleeps().size(), 5u) << "as without a listener";
    EXPECT_TRUE(first->take().empty()) << "no value for a file no longer at the path";
    if (stranger) {
        EXPECT_TRUE(stranger->take().empty());
    }

    // A trusted listener binds the path anew: the next value goes to it at
    // once.
    stranger.reset();
    unlink(path.c_str());
    BoundSocket second(path);
    test::sleeps().clear();
    event_socket_send(&sock, 2);
    EXPECT_TRUE(test::sleeps().empty());
    EXPECT_EQ(second.take(), std::vector<std::string>{"2\n"});
    EXPECT_TRUE(first->take().empty());
}

TEST_F(EventSocketTest, FailedCreationIsReportedAndSendsStillEnd) {
    auto open_without_descriptors = [] {
        EventSocket failed;
        const rlimit none{0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        event_socket_open(&failed, "/nowhere");
        event_socket_send(&failed, 21);
        _exit(failed.fd < 0 && test::sleeps().size() == 5 ? 0 : 1);
    };
    EXPECT_EXIT(open_without_descriptors(), testing::ExitedWithCode(0), "Failed to create UNIX socket: ");
}

}  // namespace
