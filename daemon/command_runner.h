// SPDX-License-Identifier: ISC
// The command runner: every platform command of the daemon goes through
// here, run by /bin/sh -c and waited for, but never for ever; its result is
// not looked at.
#pragma once

#include <chrono>

void run_command(const char* command);

// Where commands go. The daemon runs them with /bin/sh -c; tests record them
// instead. Not for use while a command is being run.
using CommandRunner = void (*)(const char* command);
void set_command_runner(CommandRunner runner);  // null restores /bin/sh -c

// How long a command may run before its process group is stopped (SIGTERM,
// then SIGKILL after `grace`). Tests shorten it; the daemon keeps the default.
inline constexpr std::chrono::milliseconds COMMAND_DEADLINE{10000};
inline constexpr std::chrono::milliseconds COMMAND_GRACE{1000};
void set_command_deadline(std::chrono::milliseconds deadline = COMMAND_DEADLINE,
                          std::chrono::milliseconds grace = COMMAND_GRACE);
