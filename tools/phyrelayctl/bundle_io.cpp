// SPDX-License-Identifier: ISC
// What the support bundle does with the system.
#include "bundle_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>

#include "daemon_client.h"
#include "failure.h"
#include "spawn_setup.h"

namespace ctl {

namespace {

constexpr std::size_t ERR_KEPT = 4096;
// Neither links nor pipes nor terminals: a path in a directory others may
// write could be any of them.
constexpr int READ_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::string errno_text() { return std::strerror(errno); }

}  // namespace

TempDir::TempDir(std::string pattern) {
    if (!::mkdtemp(pattern.data())) fail("cannot make a directory like " + pattern + ": " + errno_text());
    path_ = std::move(pattern);
}

TempDir::~TempDir() {
    // remove_all does not follow links out of the directory.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool write_new_file(const std::string& path, std::string_view content, std::string& why) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        why = "cannot create " + path + ": " + errno_text();
        return false;
    }
    while (!content.empty()) {
        const ssize_t n = ::write(fd.get(), content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = "cannot write " + path + ": " + (n < 0 ? errno_text() : std::string("no room"));
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<FileRead> read_regular(const std::string& path, std::size_t limit, bool tail, std::string& why) {
    Fd fd(::open(path.c_str(), READ_FLAGS));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        why = errno == ELOOP ? "a symbolic link" : errno_text();
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return std::nullopt;
    }
    FileRead r;
    r.size = static_cast<std::uint64_t>(st.st_size);
    off_t at = 0;
    if (tail && r.size > limit) at = static_cast<off_t>(r.size - limit);
    r.data.resize(limit);
    std::size_t got = 0;
    // To the end, as it is now: a file of the kernel's (sysfs) says it
    // has a size it does not have.
    while (got < limit) {
        const ssize_t n = ::pread(fd.get(), r.data.data() + got, limit - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = errno_text();
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    r.data.resize(got);
    char more;
    r.cut = tail ? at > 0 : got == limit && ::pread(fd.get(), &more, 1, static_cast<off_t>(got)) == 1;
    return r;
}

std::optional<std::string> find_fixed(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates) {
        struct stat st {};
        if (::stat(c, &st) == 0 && S_ISREG(st.st_mode) && ::access(c, X_OK) == 0) return std::string(c);
    }
    return std::nullopt;
}

namespace {

// Both ends close-on-exec; the child gets its end through dup2.
bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    return true;
}

int ms_until(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Reads what is there into `kept` up to `limit` bytes, dropping the rest;
// false at the end of the pipe.
bool drain(int fd, std::string& kept, std::size_t limit, bool& cut) {
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        const std::size_t room = limit - std::min(limit, kept.size());
        kept.append(chunk, std::min(room, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) > room) cut = true;
    }
}

}  // namespace

ProgramResult run_fixed(const std::vector<std::string>& argv, int out_fd, std::size_t out_limit,
                        std::chrono::seconds limit) {
    ProgramResult r;
    Fd out_read, out_write, err_read, err_write;
    if ((out_fd < 0 && !make_pipe(out_read, out_write)) || !make_pipe(err_read, err_write)) {
        r.end_text = "no pipe: " + errno_text();
        return r;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char path_var[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char locale_var[] = "LC_ALL=C";
    char* env[] = {path_var, locale_var, nullptr};

    pid_t pid = -1;
    int error = 0;
    {
        SpawnSetup spawn;
        ::posix_spawn_file_actions_adddup2(&spawn.actions, out_fd >= 0 ? out_fd : out_write.get(), STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&spawn.actions, err_write.get(), STDERR_FILENO);
        error = ::posix_spawn(&pid, args.front(), &spawn.actions, &spawn.attr, args.data(), env);
    }
    out_write = Fd();
    err_write = Fd();
    if (error != 0) {
        r.end_text = "cannot run " + argv.front() + ": " + std::strerror(error);
        return r;
    }
    r.started = true;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool err_cut = false;
    while (out_read || err_read) {
        pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
        const int n = ::poll(fds, 2, ms_until(deadline));
        if (n < 0 && errno != EINTR) break;
        if (n == 0) {
            r.timed_out = true;
            break;
        }
        if (out_read && fds[0].revents && !drain(out_read.get(), r.out, out_limit, r.out_cut)) out_read = Fd();
        if (err_read && fds[1].revents && !drain(err_read.get(), r.err, ERR_KEPT, err_cut)) err_read = Fd();
    }
    int ws = 0;
    while (!r.timed_out) {
        const pid_t w = ::waitpid(pid, &ws, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) r.timed_out = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (r.timed_out) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        r.end_text = "no end within " + std::to_string(limit.count()) + " s";
        return r;
    }
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
    r.end_text = r.status >= 0 ? "exit status " + std::to_string(r.status) : "signal " + std::to_string(-r.status);
    return r;
}

}  // namespace ctl
