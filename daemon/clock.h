// SPDX-License-Identifier: ISC
// The daemon's clocks. Time for its logic (retry back-offs, capture spacing,
// time-outs) goes through the seam here, so tests can take it over without
// waiting; the real monotonic readers at the end serve what must follow the
// kernel's own clock (the watchdog, the firmware frames' pacing, the
// heartbeat timer) and are never taken over.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

void clock_sleep(std::chrono::nanoseconds duration);

using Sleeper = void (*)(std::chrono::nanoseconds duration);
void set_sleeper(Sleeper sleeper);  // null restores the real sleep

// Waits until `fd` can be written, for at most `limit`; true when it can (or
// has an error to report), false when the time ran out.
bool clock_wait_writable(int fd, std::chrono::nanoseconds limit);

using WritableWaiter = bool (*)(int fd, std::chrono::nanoseconds limit);
void set_writable_waiter(WritableWaiter waiter);  // null restores the real wait

// Monotonic time, for time-outs.
using ClockTime = std::chrono::steady_clock::time_point;
ClockTime clock_now();

using NowSource = ClockTime (*)();
void set_now_source(NowSource source);  // null restores the real clock

// clock_now() in whole seconds, in a word: differences of two readings are
// right for 136 years.
std::uint32_t clock_seconds();

// CLOCK_MONOTONIC as clock_gettime reads it, with its result.
int monotonic_read(timespec& out);
// CLOCK_MONOTONIC in nanoseconds.
std::int64_t monotonic_ns();
// Milliseconds of CLOCK_MONOTONIC in wrapping 32-bit arithmetic.
std::int32_t monotonic_ms();
