// The daemon's ways out to the shell and to time, kept in one place each so
// that tests can take them over.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "../include/clock.h"
#include "../include/shell.h"

namespace {

void system_runner(const char* command) {
    // The result tells nothing the daemon acts on: the platform's tools and
    // kernel entries report their own failures.
    (void)std::system(command);
}

void real_sleep(std::chrono::nanoseconds duration) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec left{static_cast<time_t>(s.count()), static_cast<long>((duration - s).count())};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

ClockTime real_now() { return std::chrono::steady_clock::now(); }

CommandRunner command_runner = system_runner;
Sleeper sleeper = real_sleep;
NowSource now_source = real_now;

}  // namespace

void run_shell(const char* command) { command_runner(command); }

void set_command_runner(CommandRunner runner) { command_runner = runner ? runner : system_runner; }

void clock_sleep(std::chrono::nanoseconds duration) { sleeper(duration); }

void set_sleeper(Sleeper s) { sleeper = s ? s : real_sleep; }

ClockTime clock_now() { return now_source(); }

void set_now_source(NowSource source) { now_source = source ? source : real_now; }
