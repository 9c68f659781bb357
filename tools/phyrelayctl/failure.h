// SPDX-License-Identifier: ISC
// How a command fails: a message for standard error and an exit status that
// tells scripts which kind of failure it was.
#pragma once

#include <stdexcept>
#include <string>

#include "cli.h"

namespace ctl {

// Nothing came within the wait limit, or the daemon is busy with another
// client: a later try may succeed, unlike after EXIT_FAILED.
inline constexpr int EXIT_NO_ANSWER = 3;

struct Failure : std::runtime_error {
    Failure(int exit_status, const std::string& text) : std::runtime_error(text), status(exit_status) {}
    int status;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The socket is served by someone the tool does not trust as the daemon:
// nothing of it is shown and nothing is sent to it.
struct NotTheDaemon : Failure {
    explicit NotTheDaemon(const std::string& text) : Failure(tools::EXIT_FAILED, text) {}
};

[[noreturn]] inline void fail(const std::string& text) { throw Failure(tools::EXIT_FAILED, text); }
[[noreturn]] inline void fail_no_answer(const std::string& text) { throw Failure(EXIT_NO_ANSWER, text); }
[[noreturn]] inline void usage_error(const std::string& text) { throw UsageError(text); }

}  // namespace ctl
