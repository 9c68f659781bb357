// SPDX-License-Identifier: ISC
// watch --exec: one run of the operator's program for each announcement,
// the announcement in its environment, one at a time and within a limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

// Marks every descriptor above standard error close-on-exec, those the
// watcher was started with included, so that the program gets none of them.
void close_inherited_on_exec();

// One run of the program, watched without waiting for it, so that the
// watcher goes on reading announcements meanwhile. SIGCHLD must have a
// handler and be let through where the watcher waits, so that the run's
// end wakes it.
class ProgramRun {
public:
    using Clock = std::chrono::steady_clock;

    // Starts `argv` (PATH searched, no shell) in a process group of its own,
    // with PHYRELAY_EVENT and PHYRELAY_EVENT_NAME for `value` added to the
    // environment and standard input from /dev/null. Nothing, after a line
    // on standard error, when it cannot be started.
    static std::optional<ProgramRun> start(const std::vector<std::string>& argv, int value, std::chrono::seconds limit);

    // Moves the run on at `now`: reaps the program once it has ended; past
    // `limit`, or when `stop` is set, sends its group SIGTERM and, after a
    // grace, SIGKILL, whether the program itself has ended by then or not.
    // True once it is over, reaped and reported (an exit status other than
    // 0, a signal or the time-out, one line on standard error).
    bool advance(Clock::time_point now, bool stop);

    // When the run needs moving on though no signal came: its limit or the
    // end of the grace; nothing while only its end is awaited.
    std::optional<Clock::time_point> deadline() const;

private:
    enum class State { Running, Terminating, Killed };
    ProgramRun(std::string program, int value, pid_t pid, std::chrono::seconds limit);
    void report(const std::string& what) const;
    // True once reaped, with the status reported.
    bool reaped();

    std::string program_;
    int value_;
    pid_t pid_;
    std::chrono::seconds limit_;
    State state_ = State::Running;
    Clock::time_point deadline_;
    bool timed_out_ = false;
};

}  // namespace ctl
