// Fatal internal errors end the process through the C library's assertion
// report, with the expression, source name, line and function given
// explicitly so that the report reads the same in every build, NDEBUG too.
#pragma once

#include <assert.h>

// <assert.h> declares the report only without NDEBUG; these checks stay in
// every build.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept __attribute__((__noreturn__));

[[noreturn]] inline void assert_report(const char* expr, const char* source, unsigned line,
                                       const char* function) {
    __assert_fail(expr, source, line, function);
}

inline void report_unless(bool ok, const char* expr, const char* source, unsigned line,
                          const char* function) {
    if (!ok) assert_report(expr, source, line, function);
}
