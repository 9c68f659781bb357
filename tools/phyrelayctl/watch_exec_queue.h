// SPDX-License-Identifier: ISC
// watch --exec: the announcements that wait for the program while it runs
// for an earlier one. The watcher keeps reading its socket meanwhile, so
// that the daemon never waits on it; what cannot wait here is dropped by
// the same rule as the daemon's own queue: a chip's link value is kept over
// any line state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "drop_count.h"

namespace ctl {

class WaitingValues {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t LIMIT = 64;

    // Queues `value` behind the ones waiting. With LIMIT waiting, the oldest
    // waiting line state gives way; a new line state gives way itself when
    // only link values wait, and the oldest link value only when link
    // values fill the queue and another one comes.
    void push(int value);
    // The oldest waiting value.
    std::optional<int> pop();
    std::size_t size() const { return values_.size(); }

    // The values dropped since the last report, when one is due at `now`:
    // at most one report a second.
    std::optional<std::uint64_t> report_due(Clock::time_point now);
    // When the next report falls due; nothing while nothing was dropped.
    std::optional<Clock::time_point> next_report() const;

private:
    std::deque<int> values_;
    DropCount drops_;
};

}  // namespace ctl
