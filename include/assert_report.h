// SPDX-License-Identifier: ISC
// Fatal internal errors end the process through the C library's assertion
// report, with the expression, source name, line and function given
// explicitly so that the report reads the same in every build, NDEBUG too.
#pragma once

// These checks stay in every build, but glibc's <assert.h> declares the
// report only without NDEBUG (musl's always does): read it once with NDEBUG
// set aside, then again as the build has it, so that assert() keeps its
// meaning.
#ifdef NDEBUG
#pragma push_macro("NDEBUG")
#undef NDEBUG
#include <assert.h>
#pragma pop_macro("NDEBUG")
#endif
#include <assert.h>

namespace assert_detail {
// The report's line parameter is unsigned int in glibc and int in musl; the
// line goes in as whichever the C library declares.
template <typename Assertion, typename File, typename Line, typename Function>
Line line_parameter(void (*)(Assertion, File, Line, Function));
using Line = decltype(line_parameter(&__assert_fail));
}  // namespace assert_detail

[[noreturn]] inline void assert_report(const char* expr, const char* source, unsigned line,
                                       const char* function) {
    __assert_fail(expr, source, static_cast<assert_detail::Line>(line), function);
}

inline void report_unless(bool ok, const char* expr, const char* source, unsigned line,
                          const char* function) {
    if (!ok) assert_report(expr, source, line, function);
}
