// SPDX-License-Identifier: ISC
// What the tools share on the command line: --help and --version on
// standard output, a usage error with a hint on standard error, and the same
// exit statuses everywhere, so that scripts can tell a wrong command line
// (2) from work that failed (1).
#pragma once

#include <optional>
#include <string>

namespace tools {

inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// `text` and a newline on standard output: 0, or EXIT_FAILED when it could
// not be written (a closed pipe, a full disk).
int print_help(const char* tool, const char* text);
// "TOOL VERSION" on standard output, status as print_help.
int print_version(const char* tool);
// "TOOL: REASON" and a hint at --help on standard error: EXIT_USAGE.
int usage_error(const char* tool, const std::string& reason);
// "TOOL: TEXT" on standard error: EXIT_FAILED.
int failure(const char* tool, const std::string& text);
// Flushes standard output: `status`, or EXIT_FAILED after saying why when
// what was printed did not all get out.
int finish_output(const char* tool, int status);

// The whole of `text` as a number of `base` (0: C's prefixes) from 0 to
// `max`; nothing for a sign, blanks, trailing characters or a value above.
std::optional<unsigned long> parse_number(const std::string& text, unsigned long max, int base = 10);

}  // namespace tools
