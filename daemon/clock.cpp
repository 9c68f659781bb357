// SPDX-License-Identifier: ISC
// The daemon's time, in one place so tests can take it over, and the real
// monotonic clock.
#include "clock.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {

void real_sleep(std::chrono::nanoseconds duration) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec left{static_cast<time_t>(s.count()), static_cast<long>((duration - s).count())};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool real_wait_writable(int fd, std::chrono::nanoseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::chrono::nanoseconds left = deadline - std::chrono::steady_clock::now();
        // Rounded up, so that a wait never turns into a spin of zero waits.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(left, std::chrono::nanoseconds(0)));
        pollfd p{fd, POLLOUT, 0};
        const int n = poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), 60000)));
        if (n > 0) return true;
        if (n == 0 && std::chrono::steady_clock::now() >= deadline) return false;
        if (n < 0 && errno != EINTR) return true;  // the send that follows reports it
    }
}

ClockTime real_now() { return std::chrono::steady_clock::now(); }

Sleeper sleeper = real_sleep;
WritableWaiter writable_waiter = real_wait_writable;
NowSource now_source = real_now;

}  // namespace

void clock_sleep(std::chrono::nanoseconds duration) { sleeper(duration); }

void set_sleeper(Sleeper s) { sleeper = s ? s : real_sleep; }

bool clock_wait_writable(int fd, std::chrono::nanoseconds limit) { return writable_waiter(fd, limit); }

void set_writable_waiter(WritableWaiter w) { writable_waiter = w ? w : real_wait_writable; }

ClockTime clock_now() { return now_source(); }

void set_now_source(NowSource source) { now_source = source ? source : real_now; }

std::uint32_t clock_seconds() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_now().time_since_epoch());
    return static_cast<std::uint32_t>(s.count());
}

int monotonic_read(timespec& out) { return clock_gettime(CLOCK_MONOTONIC, &out); }

std::int64_t monotonic_ns() {
    timespec ts{};
    monotonic_read(ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int32_t monotonic_ms() {
    timespec ts{};
    monotonic_read(ts);
    const auto ms = static_cast<std::uint32_t>(ts.tv_sec) * 1000u +
                    static_cast<std::uint32_t>(ts.tv_nsec / 1000000);
    return static_cast<std::int32_t>(ms);
}
