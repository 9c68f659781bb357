// SPDX-License-Identifier: ISC
// Every platform command of the daemon leaves here, so tests can take them
// over.
#include "command_runner.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Whole words: a 32-bit router has no lock-free 64-bit atomics.
std::atomic<long> deadline_ms{static_cast<long>(COMMAND_DEADLINE.count())};
std::atomic<long> grace_ms{static_cast<long>(COMMAND_GRACE.count())};

// The service manager's variables speak for the daemon alone: a command
// that found them could report for it or feed its watchdog.
bool for_the_daemon_only(const char* entry) {
    return std::strncmp(entry, "NOTIFY_SOCKET=", 14) == 0 || std::strncmp(entry, "WATCHDOG_", 9) == 0;
}

// A descriptor that becomes readable when the process ends, without reaping
// it; -1 on kernels before 5.3, which are then polled.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Looks without reaping: until the shell is reaped its number, which is
// also its group's, cannot be given to another process, so the group can
// still be signalled safely.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    return info.si_pid == pid;
}

bool ended_by(pid_t pid, int pidfd, Clock::time_point until) {
    long long pause_ms = 1;
    for (;;) {
        if (has_ended(pid)) return true;
        const long long left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        if (pidfd >= 0) {
            pollfd ready{pidfd, POLLIN, 0};
            (void)poll(&ready, 1, static_cast<int>(left));
        } else {
            const timespec pause{0, static_cast<long>(std::min(pause_ms, left)) * 1000000L};
            (void)nanosleep(&pause, nullptr);
            pause_ms = std::min<long long>(pause_ms * 2, 20);
        }
    }
}

void report_stopped(const char* command, long long deadline) {
    if (deadline % 1000 == 0)
        std::printf("Phyrelayd: command timed out after %lld s, stopped: %s\n", deadline / 1000, command);
    else
        std::printf("Phyrelayd: command timed out after %lld ms, stopped: %s\n", deadline, command);
}

// /bin/sh runs in a process group of its own, so that it can be stopped
// together with everything it started; it gets the daemon's environment
// (PATH included) without the service manager's variables, every signal at
// its default and none blocked.
void sh_runner(const char* command) {
    // malloc, not a container: the daemon carries no exception runtime.
    std::size_t entries = 0;
    for (char** entry = environ; *entry; ++entry) ++entries;
    char** env = static_cast<char**>(std::malloc((entries + 1) * sizeof(char*)));
    if (!env) return;
    std::size_t kept = 0;
    for (char** entry = environ; *entry; ++entry)
        if (!for_the_daemon_only(*entry)) env[kept++] = *entry;
    env[kept] = nullptr;
    char name[] = "sh";
    char option[] = "-c";
    char* argv[] = {name, option, const_cast<char*>(command), nullptr};

    sigset_t none, every;
    sigemptyset(&none);
    sigfillset(&every);
    sigdelset(&every, SIGKILL);
    sigdelset(&every, SIGSTOP);
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        std::free(env);
        return;
    }
    (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    (void)posix_spawnattr_setpgroup(&attr, 0);
    (void)posix_spawnattr_setsigmask(&attr, &none);
    (void)posix_spawnattr_setsigdefault(&attr, &every);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, env);
    (void)posix_spawnattr_destroy(&attr);
    std::free(env);
    // Like a failing command: the platform's tools report their own failures.
    if (failed != 0) return;

    const int pidfd = open_pidfd(pid);
    const long long deadline = deadline_ms.load(std::memory_order_relaxed);
    if (!ended_by(pid, pidfd, Clock::now() + milliseconds(deadline))) {
        // The whole group, and SIGKILL even when the shell ended at SIGTERM:
        // what it started may ignore SIGTERM.
        (void)kill(-pid, SIGTERM);
        (void)ended_by(pid, pidfd, Clock::now() + milliseconds(grace_ms.load(std::memory_order_relaxed)));
        (void)kill(-pid, SIGKILL);
        report_stopped(command, deadline);
    }
    if (pidfd >= 0) close(pidfd);
    // Only this child: any other of the process's children is not ours.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

CommandRunner command_runner = sh_runner;

}  // namespace

void run_command(const char* command) { command_runner(command); }

void set_command_runner(CommandRunner runner) { command_runner = runner ? runner : sh_runner; }

void set_command_deadline(std::chrono::milliseconds deadline, std::chrono::milliseconds grace) {
    deadline_ms.store(static_cast<long>(deadline.count()), std::memory_order_relaxed);
    grace_ms.store(static_cast<long>(grace.count()), std::memory_order_relaxed);
}
