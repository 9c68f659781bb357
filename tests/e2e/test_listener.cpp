// SPDX-License-Identifier: ISC
// The announcements as a listener that reads all the time sees them, when
// they come faster than its socket's queue holds.
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr MacAddr CHIP0_MAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};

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

}  // namespace
}  // namespace e2e
