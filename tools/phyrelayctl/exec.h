// SPDX-License-Identifier: ISC
// watch --exec: one run of the operator's program for each announcement,
// the announcement in its environment, one at a time and within a limit.
#pragma once

#include <signal.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace ctl {

// Marks every descriptor above standard error close-on-exec, those the
// watcher was started with included, so that the program gets none of them.
void close_inherited_on_exec();

// Runs `argv` (PATH searched, no shell) with PHYRELAY_EVENT and
// PHYRELAY_EVENT_NAME for `value` added to the environment and standard
// input from /dev/null, and waits for it to end. A program still running
// after `limit`, or when `stop` is set, is terminated together with what it
// started and reaped. A failure is one line on standard error. `waiting` is
// the signal mask to wait with, SIGCHLD and the stop signals let through;
// SIGCHLD must have a handler while it runs.
void run_program(const std::vector<std::string>& argv, std::chrono::seconds limit, int value,
                 const sigset_t& waiting, const volatile std::sig_atomic_t& stop);

}  // namespace ctl
