// SPDX-License-Identifier: ISC
// Every shell command of the daemon leaves here, so tests can take them over.
#include "shell.h"

#include <cstdlib>

namespace {

void system_runner(const char* command) {
    // The result tells nothing the daemon acts on: the platform's tools and
    // kernel entries report their own failures.
    (void)std::system(command);
}

CommandRunner command_runner = system_runner;

}  // namespace

void run_shell(const char* command) { command_runner(command); }

void set_command_runner(CommandRunner runner) { command_runner = runner ? runner : system_runner; }
