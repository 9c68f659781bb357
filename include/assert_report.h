// SPDX-License-Identifier: ISC
// Fatal internal errors end the process with an assertion report, with the
// expression, source name, line and function given explicitly (the daemon's
// from the table of fixed sites, report_sites.h) so that the report reads
// the same in every build, NDEBUG too. The report is written
// here, in the words glibc's assert uses, rather than by the C library's own
// report function: musl words it differently, and the text must not depend
// on the C library the daemon runs on.
#pragma once

#include <errno.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "report_sites.h"

[[noreturn]] inline void assert_report(const char* expr, const char* source, unsigned line,
                                       const char* function) {
    const char* program = program_invocation_short_name;
    std::fprintf(stderr, "%s%s%s:%u: %s%sAssertion `%s' failed.\n", program, program[0] ? ": " : "", source, line,
                 function ? function : "", function ? ": " : "", expr);
    std::fflush(stderr);
    std::abort();
}

inline void report_unless(bool ok, const char* expr, const char* source, unsigned line,
                          const char* function) {
    if (!ok) assert_report(expr, source, line, function);
}

// The same at a site of the fixed table.
[[noreturn]] inline void assert_report(const char* expr, const ReportSite& site) {
    assert_report(expr, site.source, site.line, site.function);
}
inline void report_unless(bool ok, const char* expr, const ReportSite& site) {
    if (!ok) assert_report(expr, site);
}
