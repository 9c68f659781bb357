// The daemon's time, in one place so tests can take it over.
#include "clock.h"

#include <cerrno>
#include <ctime>

namespace {

void real_sleep(std::chrono::nanoseconds duration) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec left{static_cast<time_t>(s.count()), static_cast<long>((duration - s).count())};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

ClockTime real_now() { return std::chrono::steady_clock::now(); }

Sleeper sleeper = real_sleep;
NowSource now_source = real_now;

}  // namespace

void clock_sleep(std::chrono::nanoseconds duration) { sleeper(duration); }

void set_sleeper(Sleeper s) { sleeper = s ? s : real_sleep; }

ClockTime clock_now() { return now_source(); }

void set_now_source(NowSource source) { now_source = source ? source : real_now; }
