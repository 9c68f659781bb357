// Fatal internal errors end the process through the C library's assertion
// report, with the expression, source name, line and function given
// explicitly so that the report reads the same in every build.
#pragma once

#include <assert.h>

[[noreturn]] inline void assert_report(const char* expr, const char* source, unsigned line,
                                       const char* function) {
    __assert_fail(expr, source, line, function);
}

inline void report_unless(bool ok, const char* expr, const char* source, unsigned line,
                          const char* function) {
    if (!ok) assert_report(expr, source, line, function);
}
