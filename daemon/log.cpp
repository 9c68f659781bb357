// SPDX-License-Identifier: ISC
// The daemon's verbose log.
#include "log.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>

int verbose_mode = 0;

int log_verbose(const char* format, ...) {
    if (!verbose_mode) return -1;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::printf("[%8u.%-6u]", static_cast<unsigned>(tv.tv_sec), static_cast<unsigned>(tv.tv_usec));
    va_list args;
    va_start(args, format);
    const int n = std::vprintf(format, args);
    va_end(args);
    return n;
}
