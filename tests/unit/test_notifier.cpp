// SPDX-License-Identifier: ISC
// The notifier: values for the listener in order, each with its own retries,
// a bounded queue, and never more than a bounded wait on the listener.
#include "notifier.h"

#include <sys/socket.h>

#include <algorithm>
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

TEST_F(Notifier, AFullQueueDropsTheOldestWaitingValue) {
    testing::internal::CaptureStdout();
    for (int v = 0; v < static_cast<int>(NOTIFIER_QUEUE) + 3; ++v) notify_listener(v);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Phyrelayd: 64 announcements waiting, 0 dropped\n"
              "Phyrelayd: 64 announcements waiting, 1 dropped\n"
              "Phyrelayd: 64 announcements waiting, 2 dropped\n");
    EXPECT_EQ(notifier_pending(), NOTIFIER_QUEUE);
    // What the listener's queue takes of them comes oldest first, from 3 on.
    const auto got = listener.take();
    ASSERT_FALSE(got.empty());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(3 + i) + "\n");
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
