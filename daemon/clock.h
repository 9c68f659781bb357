// Time for the daemon's logic (retry back-offs, capture spacing, time-outs)
// goes through here, so tests can take it over without waiting.
#pragma once

#include <chrono>

void clock_sleep(std::chrono::nanoseconds duration);

using Sleeper = void (*)(std::chrono::nanoseconds duration);
void set_sleeper(Sleeper sleeper);  // null restores the real sleep

// Monotonic time, for time-outs.
using ClockTime = std::chrono::steady_clock::time_point;
ClockTime clock_now();

using NowSource = ClockTime (*)();
void set_now_source(NowSource source);  // null restores the real clock
