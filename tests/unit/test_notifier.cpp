// The notifier: values for the listener in order, each with its own retries,
// a bounded queue, and never a wait on the listener.
#include "notifier.h"

#include <sys/socket.h>

#include <string>
#include <vector>

#include "link_fixture.h"

namespace {

class Notifier : public ::testing::Test {
protected:
    void SetUp() override {
        test::sleeps().clear();
        set_sleeper(test::record_sleep);
        test::notifier_to(listener);
    }
    void TearDown() override {
        test::notifier_closed();
        set_sleeper(nullptr);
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
    // A small queue that fills at once; nobody reads it.
    listener.shrink();
    const int posted = 200;
    for (int v = 0; v < posted; ++v) {
        notify_listener(v % 2 ? 1 : 2);
        notifier_deliver_pending();  // returns, full queue or not
    }
    const std::size_t failed = test::sleeps().size() / 5;
    EXPECT_GT(failed, 0u) << "the listener's queue filled";
    EXPECT_EQ(test::sleeps().size() % 5, 0u) << "each failed value had all its attempts";
    EXPECT_EQ(listener.take().size() + failed, static_cast<std::size_t>(posted));
}

}  // namespace
