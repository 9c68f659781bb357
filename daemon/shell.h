// SPDX-License-Identifier: ISC
// Every shell command of the daemon goes through here: run with the system's
// shell and waited for; its result is not looked at.
#pragma once

void run_shell(const char* command);

// Where commands go. The daemon uses system(); tests record them instead.
// Not for use while a command is being run.
using CommandRunner = void (*)(const char* command);
void set_command_runner(CommandRunner runner);  // null restores system()
