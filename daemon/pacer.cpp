// SPDX-License-Identifier: ISC
// Pacing by absolute deadline. A timer wake-up comes tens of microseconds
// late on some machines, which a plain sleep of the interval adds to every
// gap; so the sleep ends early by the lateness seen so far and the rest is
// spun out on the clock.
#include "pacer.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "clock.h"

namespace {

constexpr std::int64_t NS_PER_S = 1'000'000'000;
// The lead follows the lateness seen (1/8 of each new sample) with a margin
// for its spread, and never spins more than this.
constexpr std::int64_t MARGIN_NS = 10'000;
constexpr std::int64_t MAX_LEAD_NS = 200'000;

timespec to_timespec(std::int64_t ns) { return {static_cast<time_t>(ns / NS_PER_S), static_cast<long>(ns % NS_PER_S)}; }

}  // namespace

void Pacer::sent() {
    start_ns_ = monotonic_ns();
    deadline_ns_ = start_ns_ + interval_ns_;
    armed_ = true;
}

void Pacer::done() {
    if (!armed_) return;
    const std::int64_t end = monotonic_ns();
    shortest_ns_ = std::min(shortest_ns_, end - start_ns_);
    deadline_ns_ = std::max(start_ns_, end - shortest_ns_) + interval_ns_;
}

bool Pacer::wait() {
    if (!armed_) return true;
    bool slept = true;
    std::int64_t now = monotonic_ns();
    const std::int64_t wake_at = deadline_ns_ - lead_ns_;
    if (now < wake_at) {
        const timespec at = to_timespec(wake_at);
        int rc;
        while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr)) == EINTR) {
        }
        slept = rc == 0;
        now = monotonic_ns();
        if (slept) {
            const std::int64_t late = now - wake_at;
            lead_ns_ = std::clamp(lead_ns_ + (late + MARGIN_NS - lead_ns_) / 8, std::int64_t{0}, MAX_LEAD_NS);
        }
    }
    while (now < deadline_ns_) now = monotonic_ns();
    return slept;
}
