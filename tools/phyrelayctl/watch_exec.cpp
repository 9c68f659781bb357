// SPDX-License-Identifier: ISC
// watch --exec: one run of the operator's program for each announcement.
#include "watch_exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "announcement_names.h"
#include "spawn_setup.h"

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

ProgramRun::ProgramRun(std::string program, int value, pid_t pid, std::chrono::seconds limit)
    : program_(std::move(program)), value_(value), pid_(pid), limit_(limit), deadline_(Clock::now() + limit) {}

std::optional<ProgramRun> ProgramRun::start(const std::vector<std::string>& argv, int value,
                                            std::chrono::seconds limit) {
    // The watcher's environment, with the announcement in place of any
    // variables of the same names it has.
    const std::string_view word = announcement_word(value);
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

    // A process group of its own, so that a time-out also ends what the
    // program started (the scripts of run-parts or hotplug-call).
    std::fflush(stdout);
    pid_t pid = -1;
    int error = 0;
    {
        SpawnSetup spawn;
        error = ::posix_spawnp(&pid, args.front(), &spawn.actions, &spawn.attr, args.data(), env.data());
    }
    ProgramRun run(argv.front(), value, pid, limit);
    if (error != 0) {
        run.report(std::string("cannot be started: ") + std::strerror(error));
        return std::nullopt;
    }
    return run;
}

void ProgramRun::report(const std::string& what) const {
    const std::string_view word = announcement_word(value_);
    std::fprintf(stderr, "phyrelayctl: %s for %d (%.*s): %s\n", program_.c_str(), value_,
                 static_cast<int>(word.size()), word.data(), what.c_str());
}

bool ProgramRun::reaped() {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno != ECHILD)) return false;
    // One stopped with the watcher goes without a word.
    if (timed_out_) {
        report("still running after " + std::to_string(limit_.count()) + " s, stopped");
    } else if (state_ == State::Running && r == pid_) {
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            report("exited with status " + std::to_string(WEXITSTATUS(status)));
        else if (WIFSIGNALED(status))
            report("ended by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")");
    }
    return true;
}

bool ProgramRun::advance(Clock::time_point now, bool stop) {
    switch (state_) {
    case State::Running:
        // What it started and left behind on a normal end goes on: only a
        // time-out or the watcher's stop ends the group.
        if (reaped()) return true;
        if (!stop && now < deadline_) return false;
        timed_out_ = !stop;
        ::kill(-pid_, SIGTERM);
        state_ = State::Terminating;
        deadline_ = now + GRACE;
        return false;
    case State::Terminating:
        // Not reaped before the SIGKILL: while the program is a zombie its
        // number stays its group's, so the SIGKILL reaches what it started
        // even when it ended at the SIGTERM, and nobody else.
        if (now < deadline_) return false;
        ::kill(-pid_, SIGKILL);
        state_ = State::Killed;
        return reaped();
    case State::Killed: return reaped();
    }
    return false;
}

std::optional<ProgramRun::Clock::time_point> ProgramRun::deadline() const {
    if (state_ == State::Killed) return std::nullopt;
    return deadline_;
}

}  // namespace ctl
