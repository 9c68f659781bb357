// SPDX-License-Identifier: ISC
// The announcements that wait for watch's program: at most 64, a chip's
// link value kept over any line state, and drops reported once a second.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "announced_values.h"
#include "watch_exec_queue.h"

namespace {

using ctl::WaitingValues;
using namespace std::chrono_literals;

constexpr int UP = ANNOUNCED_LINK_UP;
constexpr int DOWN = ANNOUNCED_LINK_DOWN;

std::vector<int> drain(WaitingValues& q) {
    std::vector<int> out;
    while (const auto v = q.pop()) out.push_back(*v);
    return out;
}

// `n` values: the link values where `is_link(i)`, line states 1 and 3 by
// turns elsewhere.
template <typename F>
std::vector<int> values(std::size_t n, F is_link) {
    std::vector<int> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(is_link(i) ? (i % 2 ? DOWN : UP) : (i % 2 ? 3 : 1));
    return v;
}

TEST(WaitingValues, TheOldestLineStateGivesWayNeverALinkValue) {
    const std::size_t L = WaitingValues::LIMIT;
    struct Case {
        std::string what;
        std::vector<int> waiting;  // pushed first
        int pushed;
        std::vector<int> expected;
        std::uint64_t dropped;
    };
    const auto states = values(L, [](std::size_t) { return false; });
    const auto links = values(L, [](std::size_t) { return true; });
    // Link values first and last, line states between.
    const auto mixed = values(L, [&](std::size_t i) { return i < 3 || i == L - 1; });
    auto without = [](std::vector<int> v, std::size_t at) {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
        return v;
    };
    auto with = [](std::vector<int> v, int last) {
        v.push_back(last);
        return v;
    };
    const std::vector<Case> cases = {
        {"room left", values(L - 1, [](std::size_t) { return false; }), UP,
         with(values(L - 1, [](std::size_t) { return false; }), UP), 0},
        {"line states only, a line state comes", states, 5, with(without(states, 0), 5), 1},
        {"line states only, a link value comes", states, DOWN, with(without(states, 0), DOWN), 1},
        {"link values first, a line state comes", mixed, 0, with(without(mixed, 3), 0), 1},
        {"link values first, a link value comes", mixed, UP, with(without(mixed, 3), UP), 1},
        {"link values only, a line state comes", links, 1, links, 1},
        {"link values only, another comes", links, DOWN, with(without(links, 0), DOWN), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WaitingValues q;
        for (const int v : c.waiting) q.push(v);
        q.push(c.pushed);
        EXPECT_EQ(q.size(), c.expected.size());
        EXPECT_EQ(q.report_due(WaitingValues::Clock::now()).value_or(0), c.dropped);
        EXPECT_EQ(drain(q), c.expected);
    }
}

TEST(WaitingValues, DropsAreReportedAtMostOnceASecondWithTheirCount) {
    const WaitingValues::Clock::time_point t0{100s};
    WaitingValues q;
    EXPECT_FALSE(q.next_report());
    for (std::size_t i = 0; i < WaitingValues::LIMIT; ++i) q.push(1 + 2 * static_cast<int>(i % 2));
    EXPECT_FALSE(q.report_due(t0)) << "nothing dropped yet";

    q.push(1);
    ASSERT_TRUE(q.next_report());
    EXPECT_LE(*q.next_report(), t0);
    EXPECT_EQ(q.report_due(t0), 1u) << "the first drop at once";
    EXPECT_FALSE(q.next_report());

    for (int i = 0; i < 5; ++i) q.push(3);
    EXPECT_EQ(q.next_report(), t0 + 1s);
    EXPECT_FALSE(q.report_due(t0 + 999ms));
    q.push(1);
    EXPECT_EQ(q.report_due(t0 + 1s), 6u) << "the drops of that second together";
    EXPECT_FALSE(q.report_due(t0 + 5s)) << "nothing new";
    q.push(3);
    EXPECT_EQ(q.report_due(t0 + 5s), 1u);
    EXPECT_EQ(q.size(), WaitingValues::LIMIT);
}

}  // namespace
