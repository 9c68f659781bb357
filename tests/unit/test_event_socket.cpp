// SPDX-License-Identifier: ISC
// The announcement socket: path rules, datagrams, bounded retries.
#include "event_socket.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "link_fixture.h"

namespace {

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
