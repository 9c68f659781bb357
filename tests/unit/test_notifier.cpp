// SPDX-License-Identifier: ISC
// The notifier: values for the listener in order, each with its own retries,
// a bounded queue, and never more than a bounded wait on the listener.
#include "notifier.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "link_fixture.h"

namespace {

class Notifier : public ::testing::Test {
protected:
    void SetUp() override {
        test::record_time();
        test::notifier_to(listener);
    }
    void TearDown() override {
        test::notifier_closed();
        test::real_time();
    }
    static std::vector<std::string> texts(std::initializer_list<int> values) {
        std::vector<std::string> out;
        for (const int v : values) out.push_back(std::to_string(v) + "\n");
        return out;
    }
    test::Listener listener;
};

TEST_F(Notifier, ValuesReachTheListenerInTheOrderPosted) {
    for (const int v : {21, 3, 20, 0, 101}) notify_listener(v);
    EXPECT_EQ(notifier_pending(), 5u);
    EXPECT_EQ(listener.take(), texts({21, 3, 20, 0, 101}));
    EXPECT_EQ(notifier_pending(), 0u);
    EXPECT_TRUE(test::sleeps().empty());
}

TEST_F(Notifier, EachValueHasItsOwnRetries) {
    listener.unbind();
    notify_listener(21);
    notify_listener(20);
    EXPECT_EQ(notifier_deliver_pending(), 2u);
    EXPECT_EQ(test::sleeps(), std::vector<std::chrono::nanoseconds>(10, std::chrono::seconds(1)))
        << "six attempts a second apart for each";
}

// A clock for the line about drops, moved by the tests.
ClockTime fake_now{};
ClockTime fake_clock() { return fake_now; }

class NotifierDrops : public Notifier {
protected:
    void SetUp() override {
        Notifier::SetUp();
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
        Notifier::TearDown();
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

TEST_F(NotifierDrops, AFullQueueDropsTheOldestWaitingLineStateNeverALinkChange) {
    struct Case {
        const char* name;
        std::vector<int> posted;
        std::vector<int> waiting;  // what is left, oldest first
    };
    std::vector<int> states;  // line states 1 and 2 by turns
    for (std::size_t i = 0; i < NOTIFIER_QUEUE; ++i) states.push_back(1 + static_cast<int>(i % 2));
    const auto join = [](std::vector<std::vector<int>> parts) {
        std::vector<int> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const auto cut = [](const std::vector<int>& v, std::size_t from, std::size_t to) {
        return std::vector<int>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to));
    };
    std::vector<int> links;  // only link changes
    for (std::size_t i = 0; i < NOTIFIER_QUEUE; ++i) links.push_back(i % 2 ? 20 : 21);
    const Case cases[] = {
        {"line states only: the oldest go", join({states, {5, 6, 30}}), join({cut(states, 3, NOTIFIER_QUEUE), {5, 6, 30}})},
        {"a link change among line states stays where it is",
         join({{21}, cut(states, 0, NOTIFIER_QUEUE - 2), {20}, {5, 6}}),
         join({{21}, cut(states, 2, NOTIFIER_QUEUE - 2), {20}, {5, 6}})},
        {"a link change that comes to a full queue gets in", join({states, {20}, cut(states, 0, 10)}),
         join({cut(states, 11, NOTIFIER_QUEUE), {20}, cut(states, 0, 10)})},
        {"nothing but link changes: the oldest goes", join({links, {5}}), join({cut(links, 1, NOTIFIER_QUEUE), {5}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notifier_reset();
        testing::internal::CaptureStdout();
        for (const int v : c.posted) notify_listener(v);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(notifier_pending(), NOTIFIER_QUEUE);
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

TEST_F(NotifierDrops, DropsAreToldAtMostOnceASecondWithTheirCount) {
    using std::chrono::milliseconds;
    testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < NOTIFIER_QUEUE; ++i) notify_listener(1 + static_cast<int>(i % 2));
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
    const auto due = notifier_report_drops();
    std::optional<std::chrono::nanoseconds> just_before, at_the_second, then;
    if (due) {
        fake_now += *due - milliseconds(1);
        just_before = notifier_report_drops();
        fake_now += milliseconds(1);
        at_the_second = notifier_report_drops();
        then = notifier_report_drops();
    }
    const std::string after = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(due.has_value());
    EXPECT_GT(*due, milliseconds(0));
    EXPECT_LE(*due, std::chrono::seconds(1));
    EXPECT_TRUE(just_before.has_value()) << "still within the second";
    EXPECT_EQ(at_the_second, std::nullopt);
    EXPECT_EQ(then, std::nullopt) << "nothing left to tell";
    EXPECT_EQ(drop_counts(after), (std::vector<long>{199}));
    EXPECT_EQ(delivered().size(), NOTIFIER_QUEUE);
}

TEST_F(Notifier, AListenerThatStopsReadingNeverHoldsTheSender) {
    // Its queue full before the values come, and nobody reads it.
    const std::size_t filled = listener.fill();
    ASSERT_GT(filled, 0u);
    const int posted = 200;
    for (int v = 0; v < posted; ++v) {
        notify_listener(v % 2 ? 1 : 2);
        EXPECT_EQ(notifier_deliver_pending(), 1u) << "returns, full queue or not";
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

TEST_F(Notifier, AValueWaitingForRoomGoesTheMomentTheListenerReads) {
    const std::size_t filled = listener.fill();
    ASSERT_GT(filled, 0u);
    // The listener takes one datagram while each value waits.
    test::during_wait() = [this] { return !listener.take_one().empty(); };
    for (const int v : {21, 3, 20}) notify_listener(v);
    EXPECT_EQ(notifier_deliver_pending(), 3u);
    EXPECT_TRUE(test::sleeps().empty()) << "no pause of a second";
    EXPECT_EQ(test::waits().size(), 3u) << "one wait for each value";
    test::during_wait() = nullptr;
    auto expected = std::vector<std::string>(filled - 3, "x\n");
    for (const auto& text : texts({21, 3, 20})) expected.push_back(text);
    EXPECT_EQ(listener.take(), expected);
}

TEST_F(Notifier, AReplacedListenerGetsTheNextValueWithoutAPause) {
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
        test::notifier_closed();
        test::notifier_to(own);
        notify_listener(21);
        ASSERT_EQ(own.take(), texts({21})) << "the socket has found its listener";
        test::record_time();
        if (c.full) own.fill();
        if (c.before) c.before(own);
        if (c.during_wait) test::during_wait() = [&own, &c] { return c.during_wait(own); };
        for (const int v : c.next) notify_listener(v);
        EXPECT_EQ(notifier_deliver_pending(), c.next.size());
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
