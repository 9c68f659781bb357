// SPDX-License-Identifier: ISC
// Sends paced by absolute deadline: never closer than the interval, start to
// start, whatever the time spent between them.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "clock.h"
#include "pacer.h"

namespace {

using std::chrono::microseconds;

TEST(Pacer, SendsStartNoCloserThanTheInterval) {
    Pacer pacer{microseconds(500)};
    std::vector<std::int64_t> starts;
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(pacer.wait());
        starts.push_back(monotonic_ns());
        pacer.sent();
        // Work between sends of varying length, some of it past the deadline.
        const std::int64_t busy_until = monotonic_ns() + (i % 4) * 200'000;
        while (monotonic_ns() < busy_until) {
        }
    }
    for (std::size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - starts[i - 1], 500'000) << "send " << i;
    EXPECT_LE(pacer.lead(), microseconds(200)) << "the spun-out part stays bounded";
}

TEST(Pacer, ASendHeldUpCountsFromWhenItsFrameLeft) {
    Pacer pacer{microseconds(500)};
    pacer.sent();
    pacer.done();  // the shortest send: no time at all
    ASSERT_TRUE(pacer.wait());
    pacer.sent();
    const std::int64_t held_until = monotonic_ns() + 300'000;
    while (monotonic_ns() < held_until) {
    }
    pacer.done();
    const std::int64_t end = monotonic_ns();
    ASSERT_TRUE(pacer.wait());
    // Counted from the start, the next would follow the held frame by 200 us.
    EXPECT_GE(monotonic_ns() - end, 400'000);
}

TEST(Pacer, NothingToWaitForAfterAReset) {
    Pacer pacer{std::chrono::seconds(10)};
    EXPECT_TRUE(pacer.wait()) << "nothing marked yet";
    pacer.sent();
    pacer.reset();
    const std::int64_t before = monotonic_ns();
    EXPECT_TRUE(pacer.wait());
    EXPECT_LT(monotonic_ns() - before, 5'000'000'000) << "a reset pacer waited for the old deadline";
}

}  // namespace
