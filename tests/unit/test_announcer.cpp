// SPDX-License-Identifier: ISC
// The announcer. Its event socket: path rules, datagrams, bounded retries.
// Its queue: values for the listener in order, each with its own retries, a
// bounded queue, and never more than a bounded wait on the listener.
#include "announcer.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "link_fixture.h"

namespace {

// ---- the event socket ----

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

// ---- the queue and its thread ----

class AnnouncerQueue : public ::testing::Test {
protected:
    void SetUp() override {
        test::record_time();
        test::announcer_to(listener);
    }
    void TearDown() override {
        test::announcer_closed();
        test::real_time();
    }
    static std::vector<std::string> texts(std::initializer_list<int> values) {
        std::vector<std::string> out;
        for (const int v : values) out.push_back(std::to_string(v) + "\n");
        return out;
    }
    test::Listener listener;
};

TEST_F(AnnouncerQueue, ValuesReachTheListenerInTheOrderPosted) {
    for (const int v : {21, 3, 20, 0, 101}) notify_listener(v);
    EXPECT_EQ(announcer_pending(), 5u);
    EXPECT_EQ(listener.take(), texts({21, 3, 20, 0, 101}));
    EXPECT_EQ(announcer_pending(), 0u);
    EXPECT_TRUE(test::sleeps().empty());
}

TEST_F(AnnouncerQueue, EachValueHasItsOwnRetries) {
    listener.unbind();
    notify_listener(21);
    notify_listener(20);
    EXPECT_EQ(announcer_deliver_pending(), 2u);
    EXPECT_EQ(test::sleeps(), std::vector<std::chrono::nanoseconds>(10, std::chrono::seconds(1)))
        << "six attempts a second apart for each";
}

// A clock for the line about drops, moved by the tests.
ClockTime fake_now{};
ClockTime fake_clock() { return fake_now; }

class AnnouncerDrops : public AnnouncerQueue {
protected:
    void SetUp() override {
        AnnouncerQueue::SetUp();
        fake_now = ClockTime{} + std::chrono::hours(1);
        set_now_source(fake_clock);
        // A listener that takes a datagram whenever its queue is full, so
        // that every value still waiting arrives.
        test::during_wait() = [this] {
            early.push_back(listener.take_one());
            return !early.back().empty();
        };
    }
    void TearDown() override {
        set_now_source(nullptr);
        AnnouncerQueue::TearDown();
    }
    // Every value that was waiting, oldest first.
    std::vector<std::string> delivered() {
        auto rest = listener.take();
        std::vector<std::string> all = early;
        all.insert(all.end(), rest.begin(), rest.end());
        early.clear();
        return all;
    }
    std::vector<std::string> early;
};

TEST_F(AnnouncerDrops, AFullQueueDropsTheOldestWaitingLineStateNeverALinkChange) {
    struct Case {
        const char* name;
        std::vector<int> posted;
        std::vector<int> waiting;  // what is left, oldest first
    };
    std::vector<int> states;  // line states 1 and 2 by turns
    for (std::size_t i = 0; i < ANNOUNCER_QUEUE; ++i) states.push_back(1 + static_cast<int>(i % 2));
    const auto join = [](std::vector<std::vector<int>> parts) {
        std::vector<int> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const auto cut = [](const std::vector<int>& v, std::size_t from, std::size_t to) {
        return std::vector<int>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
    };
    std::vector<int> links;  // only link changes
    for (std::size_t i = 0; i < ANNOUNCER_QUEUE; ++i) links.push_back(i % 2 ? 20 : 21);
    const Case cases[] = {
        {"line states only: the oldest go", join({states, {5, 6, 30}}), join({cut(states, 3, ANNOUNCER_QUEUE), {5, 6, 30}})},
        {"a link change among line states stays where it is",
         join({{21}, cut(states, 0, ANNOUNCER_QUEUE - 2), {20}, {5, 6}}),
         join({{21}, cut(states, 2, ANNOUNCER_QUEUE - 2), {20}, {5, 6}})},
        {"a link change that comes to a full queue gets in", join({states, {20}, cut(states, 0, 10)}),
         join({cut(states, 11, ANNOUNCER_QUEUE), {20}, cut(states, 0, 10)})},
        {"nothing but link changes: the oldest goes", join({links, {5}}), join({cut(links, 1, ANNOUNCER_QUEUE), {5}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        announcer_reset();
        testing::internal::CaptureStdout();
        for (const int v : c.posted) notify_listener(v);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(announcer_pending(), ANNOUNCER_QUEUE);
        std::vector<std::string> expected;
        for (const int v : c.waiting) expected.push_back(std::to_string(v) + "\n");
        EXPECT_EQ(delivered(), expected);
        EXPECT_EQ(out, "Phyrelayd: 64 announcements waiting, 1 dropped\n") << "the first drop is told at once";
    }
}

// The counts of every "announcements waiting" line in `out`, in order;
// a line of another shape counts as -1.
std::vector<long> drop_counts(const std::string& out) {
    std::vector<long> counts;
    const std::string head = "Phyrelayd: 64 announcements waiting, ";
    for (std::size_t at = 0; (at = out.find(head, at)) != std::string::npos;) {
        const std::size_t end = out.find('\n', at);
        const std::string rest = out.substr(at + head.size(), end - at - head.size());
        char* tail = nullptr;
        const long n = std::strtol(rest.c_str(), &tail, 10);
        counts.push_back(std::string(tail) == " dropped" ? n : -1);
        at = end;
    }
    return counts;
}

TEST_F(AnnouncerDrops, DropsAreToldAtMostOnceASecondWithTheirCount) {
    using std::chrono::milliseconds;
    testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < ANNOUNCER_QUEUE; ++i) notify_listener(1 + static_cast<int>(i % 2));
    // A flood: 1000 values over 2.5 seconds, all of them drops.
    for (int i = 0; i < 1000; ++i) {
        notify_listener(1 + i % 2);
        fake_now += milliseconds(2) + milliseconds(i % 2);  // 2.5 ms apart on average
    }
    const std::string during = testing::internal::GetCapturedStdout();
    // Lines at the first drop and then at the first drop a second later.
    EXPECT_EQ(drop_counts(during), (std::vector<long>{1, 400, 400}));

    // The last ones are told when their second is over, without another
    // value: not before.
    testing::internal::CaptureStdout();
    const auto due = announcer_report_drops();
    std::optional<std::chrono::nanoseconds> just_before, at_the_second, then;
    if (due) {
        fake_now += *due - milliseconds(1);
        just_before = announcer_report_drops();
        fake_now += milliseconds(1);
        at_the_second = announcer_report_drops();
        then = announcer_report_drops();
    }
    const std::string after = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(due.has_value());
    EXPECT_GT(*due, milliseconds(0));
    EXPECT_LE(*due, std::chrono::seconds(1));
    EXPECT_TRUE(just_before.has_value()) << "still within the second";
    EXPECT_EQ(at_the_second, std::nullopt);
    EXPECT_EQ(then, std::nullopt) << "nothing left to tell";
    EXPECT_EQ(drop_counts(after), (std::vector<long>{199}));
    EXPECT_EQ(delivered().size(), ANNOUNCER_QUEUE);
}

TEST_F(AnnouncerQueue, AListenerThatStopsReadingNeverHoldsTheSender) {
    // Its queue full before the values come, and nobody reads it.
    const std::size_t filled = listener.fill();
    ASSERT_GT(filled, 0u);
    const int posted = 200;
    for (int v = 0; v < posted; ++v) {
        notify_listener(v % 2 ? 1 : 2);
        EXPECT_EQ(announcer_deliver_pending(), 1u) << "returns, full queue or not";
    }
    // Each value waited for room once, never longer than the retries of a
    // missing listener take, and was dropped when none came.
    EXPECT_TRUE(test::sleeps().empty()) << "a full queue is no missing listener";
    ASSERT_EQ(test::waits().size(), static_cast<std::size_t>(posted));
    for (const auto limit : test::waits()) {
        EXPECT_GT(limit, std::chrono::nanoseconds::zero());
        EXPECT_LE(limit, std::chrono::seconds(5));
    }
    const auto got = listener.take();
    EXPECT_EQ(got, std::vector<std::string>(filled, "x\n")) << "no value got in";
}

TEST_F(AnnouncerQueue, AValueWaitingForRoomGoesTheMomentTheListenerReads) {
    const std::size_t filled = listener.fill();
    ASSERT_GT(filled, 0u);
    // The listener takes one datagram while each value waits.
    test::during_wait() = [this] { return !listener.take_one().empty(); };
    for (const int v : {21, 3, 20}) notify_listener(v);
    EXPECT_EQ(announcer_deliver_pending(), 3u);
    EXPECT_TRUE(test::sleeps().empty()) << "no pause of a second";
    EXPECT_EQ(test::waits().size(), 3u) << "one wait for each value";
    test::during_wait() = nullptr;
    auto expected = std::vector<std::string>(filled - 3, "x\n");
    for (const auto& text : texts({21, 3, 20})) expected.push_back(text);
    EXPECT_EQ(listener.take(), expected);
}

TEST_F(AnnouncerQueue, AReplacedListenerGetsTheNextValueWithoutAPause) {
    struct Case {
        const char* name;
        bool full;                             // the old socket's queue, filled first
        void (*before)(test::Listener&);       // between the first value and the next
        bool (*during_wait)(test::Listener&);  // while a value waits for room
        std::vector<int> next;                 // the values then posted
    };
    const auto close_and_bind = [](test::Listener& l) {
        l.unbind();
        l.bind_now();
    };
    const Case cases[] = {
        {"closed, and bound anew between two values", false, close_and_bind, nullptr, {20}},
        {"closed while a value waits for room, and bound anew", true, nullptr,
         [](test::Listener& l) {
             l.unbind();
             l.bind_now();
             return true;
         },
         {20}},
        // The value that waited for the old socket in vain may be lost.
        {"left open and full, a new one bound at the path", true,
         [](test::Listener& l) { l.rebind_leaving_the_old_one(); }, [](test::Listener&) { return false; },
         {20, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Listener own;
        test::announcer_closed();
        test::announcer_to(own);
        notify_listener(21);
        ASSERT_EQ(own.take(), texts({21})) << "the socket has found its listener";
        test::record_time();
        if (c.full) own.fill();
        if (c.before) c.before(own);
        if (c.during_wait) test::during_wait() = [&own, &c] { return c.during_wait(own); };
        for (const int v : c.next) notify_listener(v);
        EXPECT_EQ(announcer_deliver_pending(), c.next.size());
        test::during_wait() = nullptr;
        EXPECT_TRUE(test::sleeps().empty()) << "no pause of a second";
        // The socket now at the path has the last value, after no others
        // than those posted just before it.
        std::vector<std::string> posted;
        for (const int v : c.next) posted.push_back(std::to_string(v) + "\n");
        const auto got = own.take();
        ASSERT_FALSE(got.empty());
        ASSERT_LE(got.size(), posted.size()) << testing::PrintToString(got);
        EXPECT_TRUE(std::equal(got.rbegin(), got.rend(), posted.rbegin())) << testing::PrintToString(got);
    }
}

}  // namespace
