// SPDX-License-Identifier: ISC
// Spacing of sends on the real monotonic clock: each send starts no earlier
// than a fixed interval after the previous one started, and as close to that
// as the machine allows.
#pragma once

#include <chrono>
#include <cstdint>

class Pacer {
public:
    explicit constexpr Pacer(std::chrono::nanoseconds interval) : interval_ns_(interval.count()) {}

    // Marks the start of a send: the next may start one interval later.
    void sent();
    // Marks its end. A send that took longer than the shortest one since the
    // last reset was held up before its frame left, as far as the pacer can
    // tell: the interval then counts from when the frame was likely sent, so
    // that the receiver too sees the frames no closer than the interval.
    void done();
    // Returns once the interval since the last mark has passed (at once when
    // nothing was marked since the last reset). False when the sleep failed;
    // the interval is kept all the same.
    bool wait();
    // Forgets the last mark.
    void reset() {
        armed_ = false;
        shortest_ns_ = INT64_MAX;
    }
    void set_interval(std::chrono::nanoseconds interval) { interval_ns_ = interval.count(); }

    // How long before a deadline the sleep ends, to be spun out: the timer's
    // wake-up lateness as seen so far.
    std::chrono::nanoseconds lead() const { return std::chrono::nanoseconds(lead_ns_); }

private:
    std::int64_t interval_ns_;
    std::int64_t start_ns_ = 0;
    std::int64_t deadline_ns_ = 0;
    std::int64_t shortest_ns_ = INT64_MAX;
    std::int64_t lead_ns_ = 50'000;
    bool armed_ = false;
};
