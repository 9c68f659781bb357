// Pauses of the daemon's logic (retry back-offs, capture spacing) go through
// here, so tests can take them without waiting.
#pragma once

#include <chrono>

void clock_sleep(std::chrono::nanoseconds duration);

using Sleeper = void (*)(std::chrono::nanoseconds duration);
void set_sleeper(Sleeper sleeper);  // null restores the real sleep
