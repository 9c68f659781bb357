// SPDX-License-Identifier: ISC
// A count of things dropped under load, and the rule for reporting it: what
// was dropped since the last report, one report a second at most however
// fast they go, so that a flood neither goes unseen nor floods the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

class DropCount {
public:
    using Time = std::chrono::steady_clock::time_point;

    // From any thread.
    void add() { total_.fetch_add(1, std::memory_order_relaxed); }
    std::uint32_t total() const { return total_.load(std::memory_order_relaxed); }

    // From the one reporting thread: the drops to report now, 0 when there
    // are none or the last report is less than a second old.
    std::uint32_t due(Time now) {
        const std::uint32_t total = this->total();
        if (total == reported_) return 0;
        if (reported_once_ && now - last_report_ < std::chrono::seconds(1)) return 0;
        const std::uint32_t n = total - reported_;
        reported_ = total;
        last_report_ = now;
        reported_once_ = true;
        return n;
    }

    // From the reporting thread: when the drops not reported yet fall due
    // (at once before the first report); nothing while there are none.
    std::optional<Time> next_due() const {
        if (total() == reported_) return std::nullopt;
        if (!reported_once_) return Time{};
        return last_report_ + std::chrono::seconds(1);
    }

    // Nothing dropped, nothing reported: a fresh start (tests).
    void reset() {
        total_.store(0, std::memory_order_relaxed);
        reported_ = 0;
        last_report_ = {};
        reported_once_ = false;
    }

private:
    std::atomic<std::uint32_t> total_{0};
    std::uint32_t reported_ = 0;
    Time last_report_{};
    bool reported_once_ = false;
};
