// SPDX-License-Identifier: ISC
// The instance lock, the probe and the bind of the local sockets, against
// what may lie at their paths in a sticky, world-writable directory.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "instance_lock.h"
#include "local_socket.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory like /tmp: mode 1777. Short, for socket addresses.
class StickyDir {
public:
    StickyDir() {
        char name[] = "/tmp/lsock.XXXXXX";
        if (::mkdtemp(name)) path_ = name;
        ::chmod(path_.c_str(), 01777);
    }
    ~StickyDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    StickyDir(const StickyDir&) = delete;
    StickyDir& operator=(const StickyDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    bool made() const { return !path_.empty(); }

private:
    std::string path_;
};

sockaddr_un address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    return addr;
}

// A socket bound at `path`, listening or (closed at once) left stale.
int bound_socket(const std::string& path, bool listening) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = address(path);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    if (listening) {
        EXPECT_EQ(::listen(fd, 5), 0);
        return fd;
    }
    ::close(fd);
    return -1;
}

struct stat lstat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::string aside_of(const std::string& path) { return path + ".squatted." + std::to_string(::getpid()); }

std::string moved_line(const std::string& path, const std::string& what) {
    return "phyrelayd: moved " + path + " aside to " + aside_of(path) + ": " + what + "\n";
}

const std::string own_uid = std::to_string(::geteuid());

TEST(InstanceLock, OnlyTheDaemonsOwnSingleLinkFileIsUsed) {
    const struct {
        const char* what;  // as the line names it, empty when nothing is moved
        void (*make)(const std::string& lock);
    } cases[] = {
        {"", [](const std::string&) {}},
        {"", [](const std::string& lock) { ::close(::open(lock.c_str(), O_RDONLY | O_CREAT, 0600)); }},
        {"a regular file of uid %u with 2 links",
         [](const std::string& lock) {
             ::close(::open(lock.c_str(), O_RDONLY | O_CREAT, 0600));
             ASSERT_EQ(::link(lock.c_str(), (lock + ".other").c_str()), 0);
         }},
        {"a symbolic link of uid %u",
         [](const std::string& lock) { ASSERT_EQ(::symlink((lock + ".target").c_str(), lock.c_str()), 0); }},
        {"a FIFO of uid %u", [](const std::string& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"a directory of uid %u",
         [](const std::string& lock) {
             ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
             ASSERT_EQ(::mkdir((lock + "/inside").c_str(), 0700), 0);
         }},
        {"a socket of uid %u", [](const std::string& lock) { bound_socket(lock, false); }},
    };
    for (const auto& c : cases) {
        const StickyDir dir;
        ASSERT_TRUE(dir.made());
        const std::string lock = dir / "d.lock";
        ASSERT_NO_FATAL_FAILURE(c.make(lock));
        struct stat before {};
        const bool planted = ::lstat(lock.c_str(), &before) == 0;
        std::string what = c.what;
        if (const auto at = what.find("%u"); at != std::string::npos) what.replace(at, 2, own_uid);
        SCOPED_TRACE(what.empty() ? "nothing to move" : what);

        testing::internal::CaptureStderr();
        const char* why = nullptr;
        const InstanceClaim claim = claim_instance(lock.c_str(), &why);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(claim, InstanceClaim::Held) << why;

        const struct stat now = lstat_of(lock);
        EXPECT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(now.st_nlink, 1u);
        EXPECT_EQ(now.st_mode & 07777, 0600u);
        if (what.empty()) {
            EXPECT_EQ(err, "");
            if (planted) {
                EXPECT_EQ(now.st_ino, before.st_ino);
            }
        } else {
            EXPECT_EQ(err, moved_line(lock, what));
            EXPECT_NE(now.st_ino, before.st_ino);
            EXPECT_EQ(lstat_of(aside_of(lock)).st_ino, before.st_ino);
        }
        EXPECT_FALSE(fs::exists(lock + ".target"));

        // Held: another claim on it, by any open file, is turned away.
        EXPECT_EQ(claim_instance(lock.c_str(), &why), InstanceClaim::Busy);
    }
}

TEST(InstanceLock, AnotherAccountsFileIsMovedAsideLockedOrNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another account's file";
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "not locked");
        const StickyDir dir;
        const std::string lock = dir / "d.lock";
        const int theirs = ::open(lock.c_str(), O_RDONLY | O_CREAT, 0644);
        ASSERT_GE(theirs, 0);
        ASSERT_EQ(::fchown(theirs, 65534, 65534), 0);
        if (locked) {
            ASSERT_EQ(::flock(theirs, LOCK_EX | LOCK_NB), 0);
        }

        testing::internal::CaptureStderr();
        const char* why = nullptr;
        EXPECT_EQ(claim_instance(lock.c_str(), &why), InstanceClaim::Held) << why;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), moved_line(lock, "a regular file of uid 65534"));
        EXPECT_EQ(lstat_of(lock).st_uid, 0u);
        EXPECT_EQ(lstat_of(aside_of(lock)).st_uid, 65534u);
        ::close(theirs);
    }
}

TEST(InstanceLock, TheNameAsideReplacesNothing) {
    const StickyDir dir;
    const std::string lock = dir / "d.lock";
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    // What an earlier start of the same number moved aside stays too.
    ASSERT_EQ(::mkdir(aside_of(lock).c_str(), 0700), 0);
    testing::internal::CaptureStderr();
    const char* why = nullptr;
    EXPECT_EQ(claim_instance(lock.c_str(), &why), InstanceClaim::Held) << why;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "phyrelayd: moved " + lock + " aside to " + aside_of(lock) +
                                                          ".1: a FIFO of uid " + own_uid + "\n");
    EXPECT_TRUE(S_ISDIR(lstat_of(aside_of(lock)).st_mode));
    EXPECT_TRUE(S_ISFIFO(lstat_of(aside_of(lock) + ".1").st_mode));
}

TEST(InstanceLock, WhatCannotBeMadeIsReported) {
    const StickyDir dir;
    const std::string lock = dir / "missing/d.lock";
    const char* why = nullptr;
    EXPECT_EQ(claim_instance(lock.c_str(), &why), InstanceClaim::Unavailable);
    EXPECT_STREQ(why, "No such file or directory");
}

// A process of uid 65534 listening at `path` until it is killed.
pid_t listen_as_nobody(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        const sockaddr_un addr = address(path);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 5) != 0)
            ::_exit(1);
        (void)!::write(ready[1], "k", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    const bool listening = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    return listening ? pid : -1;
}

TEST(LocalSocket, OnlyAListenerOfOurOwnCountsAsServed) {
    const StickyDir dir;
    const std::string path = dir / "s";
    EXPECT_FALSE(local_socket_served(path.c_str()));

    bound_socket(path, false);
    EXPECT_FALSE(local_socket_served(path.c_str())) << "a stale socket";
    ::unlink(path.c_str());

    const int listening = bound_socket(path, true);
    EXPECT_TRUE(local_socket_served(path.c_str()));
    // Reached through a link, it is not the file at the path.
    const std::string link = dir / "l";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(local_socket_served(link.c_str()));
    ::close(listening);

    if (::geteuid() != 0) return;
    const std::string theirs = dir / "t";
    const pid_t squatter = listen_as_nobody(theirs);
    ASSERT_GT(squatter, 0);
    EXPECT_FALSE(local_socket_served(theirs.c_str())) << "another account's listener";
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
}

TEST(LocalSocket, TheBindMovesAsideAllButAStaleSocketOfOurOwn) {
    const struct {
        const char* what;
        void (*make)(const std::string& path);
    } cases[] = {
        {"", [](const std::string& path) { bound_socket(path, false); }},
        {"a directory of uid %u",
         [](const std::string& path) {
             ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
             ASSERT_EQ(::mkdir((path + "/kept").c_str(), 0755), 0);
         }},
        {"a regular file of uid %u",
         [](const std::string& path) { ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0644)); }},
        {"a symbolic link of uid %u",
         [](const std::string& path) { ASSERT_EQ(::symlink("elsewhere", path.c_str()), 0); }},
    };
    const mode_t umask_was = ::umask(0);
    for (const auto& c : cases) {
        const StickyDir dir;
        const std::string path = dir / "s";
        ASSERT_NO_FATAL_FAILURE(c.make(path));
        const ino_t before = lstat_of(path).st_ino;
        std::string what = c.what;
        if (const auto at = what.find("%u"); at != std::string::npos) what.replace(at, 2, own_uid);
        SCOPED_TRACE(what.empty() ? "a stale socket" : what);

        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(listen_local(fd, path.c_str()));
        const std::string err = testing::internal::GetCapturedStderr();
        const struct stat now = lstat_of(path);
        EXPECT_TRUE(S_ISSOCK(now.st_mode));
        EXPECT_EQ(now.st_mode & 07777, 0660u);
        EXPECT_TRUE(local_socket_served(path.c_str()));
        if (what.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err, moved_line(path, what));
            EXPECT_EQ(lstat_of(aside_of(path)).st_ino, before);
        }
        ::close(fd);
    }
    ::umask(umask_was);
}

}  // namespace
