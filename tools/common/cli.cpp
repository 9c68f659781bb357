// SPDX-License-Identifier: ISC
// The tools' command-line conventions: help, version, usage errors.
#include "cli.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef PHYRELAY_VERSION
#error "PHYRELAY_VERSION must be the project's version"
#endif

namespace tools {

int print_help(const char* tool, const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    return finish_output(tool, 0);
}

int print_version(const char* tool) {
    std::printf("%s %s\n", tool, PHYRELAY_VERSION);
    return finish_output(tool, 0);
}

int usage_error(const char* tool, const std::string& reason) {
    std::fprintf(stderr, "%s: %s\ntry '%s --help'\n", tool, reason.c_str(), tool);
    return EXIT_USAGE;
}

int failure(const char* tool, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", tool, text.c_str());
    return EXIT_FAILED;
}

int finish_output(const char* tool, int status) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    return failure(tool, std::string("cannot write to standard output: ") + std::strerror(errno));
}

std::optional<unsigned long> parse_number(const std::string& text, unsigned long max, int base) {
    // strtoul would take blanks and a minus sign, and wrap the latter round.
    if (text.empty() || !(std::isalnum(static_cast<unsigned char>(text[0])))) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || v > max) return std::nullopt;
    return v;
}

}  // namespace tools
