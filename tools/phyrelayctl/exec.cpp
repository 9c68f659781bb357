// SPDX-License-Identifier: ISC
// watch --exec: one run of the operator's program for each announcement.
#include "exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "events.h"

extern char** environ;

namespace ctl {

namespace {

constexpr std::string_view VALUE_VAR = "PHYRELAY_EVENT";
constexpr std::string_view NAME_VAR = "PHYRELAY_EVENT_NAME";
// How long a program has to end after SIGTERM before SIGKILL follows.
constexpr auto GRACE = std::chrono::seconds(1);

bool sets(const char* entry, std::string_view name) {
    return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

// Waits for `pid` to end until `deadline` or, when `stop` is given, until
// it is set; true once it has ended and been reaped, with its status.
bool wait_until(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline, const sigset_t& waiting,
                const volatile std::sig_atomic_t* stop) {
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (stop && *stop) return false;
        const auto left = deadline - now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        // SIGCHLD is blocked but here: an end that came after the waitpid
        // above is pending and ends this wait at once.
        ::ppoll(nullptr, 0, &ts, &waiting);
    }
}

// Ends the program and whatever it started (its own process group) and
// reaps it: SIGTERM first, SIGKILL after the grace.
void terminate(pid_t pid, const sigset_t& waiting) {
    ::kill(-pid, SIGTERM);
    int status = 0;
    if (wait_until(pid, status, now() + GRACE, waiting, nullptr)) return;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void close_inherited_on_exec() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == ::dirfd(dir)) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

void run_program(const std::vector<std::string>& argv, std::chrono::seconds limit, int value,
                 const sigset_t& waiting, const volatile std::sig_atomic_t& stop) {
    const std::string_view word = event_word(value);
    const auto report = [&](const std::string& what) {
        std::fprintf(stderr, "phyrelayctl: %s for %d (%.*s): %s\n", argv.front().c_str(), value,
                     static_cast<int>(word.size()), word.data(), what.c_str());
    };

    // The watcher's environment, with the announcement in place of any
    // variables of the same names it has.
    const std::string value_entry = std::string(VALUE_VAR) + "=" + std::to_string(value);
    const std::string name_entry = std::string(NAME_VAR) + "=" + std::string(word);
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
        if (!sets(*e, VALUE_VAR) && !sets(*e, NAME_VAR)) env.push_back(*e);
    env.push_back(const_cast<char*>(value_entry.c_str()));
    env.push_back(const_cast<char*>(name_entry.c_str()));
    env.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawnattr_init(&attr);
    // A process group of its own, so that a time-out also ends what the
    // program started (the scripts of run-parts or hotplug-call); the signal
    // mask and dispositions as a program expects them, not the watcher's.
    sigset_t none, reset;
    sigemptyset(&none);
    sigemptyset(&reset);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&reset, s);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &reset);
    std::fflush(stdout);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, args.front(), &actions, &attr, args.data(), env.data());
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        report(std::string("cannot be started: ") + std::strerror(error));
        return;
    }

    int status = 0;
    if (!wait_until(pid, status, now() + limit, waiting, &stop)) {
        terminate(pid, waiting);
        if (!stop) report("still running after " + std::to_string(limit.count()) + " s, stopped");
        return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        report("exited with status " + std::to_string(WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
        report("ended by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")");
}

}  // namespace ctl
