// SPDX-License-Identifier: ISC
// What another local account leaves in /tmp before the daemon starts, at the
// paths of its sockets and of its instance lock: moved out of the way, and
// the daemon serves.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>

#include "client_message.h"
#include "harness.h"
#include "link_status.h"

namespace e2e {
namespace {

constexpr uid_t NOBODY = 65534;
constexpr const char* REFUSED = "phyrelayd: another instance is serving /tmp/wirpost_d\n";

class Squatters : public DaemonTest {};

// Made by a process of uid and gid 65534. One that keeps its process
// holds what it made (a listening socket, a lock) until it is destroyed.
class Squatter {
public:
    Squatter(bool (*make)(const char*), const char* path, bool keep) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(126);
            if (!make(path)) ::_exit(1);
            if (!keep) ::_exit(0);
            (void)!::write(ready[1], "k", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        if (keep) {
            pollfd p{ready[0], POLLIN, 0};
            char c;
            made_ = ::poll(&p, 1, 5000) == 1 && ::read(ready[0], &c, 1) == 1;
        } else {
            int status = 0;
            made_ = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            pid_ = -1;
        }
        ::close(ready[0]);
    }
    ~Squatter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;
    bool made() const { return made_; }

private:
    pid_t pid_ = -1;
    bool made_ = false;
};

bool make_listener(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::chmod(path, 0666) == 0 &&
           ::listen(fd, 5) == 0;
}
bool make_directory(const char* path) { return ::mkdir(path, 0755) == 0; }
bool make_file(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    return fd >= 0 && ::write(fd, "mine\n", 5) == 5;
}
bool make_locked_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CREAT | O_EXCL, 0644);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}
bool make_symlink(const char* path) { return ::symlink("/tmp/elsewhere", path) == 0; }
bool make_fifo(const char* path) { return ::mkfifo(path, 0644) == 0; }

struct Kind {
    const char* what;         // as the daemon names it
    bool (*make)(const char*);
    bool keep;                // the squatter's process stays
};
const Kind LISTENER{"a socket", make_listener, true};
const Kind DIRECTORY{"a directory", make_directory, false};
const Kind FILE_{"a regular file", make_file, false};
const Kind LOCKED_FILE{"a regular file", make_locked_file, true};
const Kind SYMLINK{"a symbolic link", make_symlink, false};
const Kind FIFO{"a FIFO", make_fifo, false};

// The names in /tmp that `path` was moved aside to.
std::vector<std::string> moved_aside(const std::string& path) {
    const std::string prefix = path.substr(path.rfind('/') + 1) + ".squatted.";
    std::vector<std::string> names;
    DIR* dir = ::opendir("/tmp");
    if (!dir) return names;
    while (const dirent* e = ::readdir(dir))
        if (std::string(e->d_name).starts_with(prefix)) names.push_back(std::string("/tmp/") + e->d_name);
    ::closedir(dir);
    return names;
}

std::string moved_line(const std::string& path, const std::string& aside, const Kind& kind) {
    return "phyrelayd: moved " + path + " aside to " + aside + ": " + kind.what + " of uid 65534\n";
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Until a socket of `uid` is at `path`: the daemon has bound it. False
// when it is not within 5 s.
bool wait_for_daemon_socket(const char* path, uid_t uid = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        struct stat st {};
        if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0660)
            return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::usleep(5000);
    }
}

// The daemon, started over what was at `path`, serves; that thing was moved
// aside whole and said so in one line; a second daemon is refused by the
// first one's lock.
void expect_moved_aside_and_served(const char* path, const Kind& kind, ino_t squatted) {
    Daemon d({"-i", DAEMON_IF});
    ASSERT_TRUE(wait_for_daemon_socket(API_SOCKET_PATH)) << "exit " << d.wait_exit(0ms).value_or(-1000) << ": " << d.err();
    ASSERT_TRUE(wait_for_daemon_socket(DEBUG_SOCKET_PATH)) << "exit " << d.wait_exit(0ms).value_or(-1000) << ": " << d.err();
    ASSERT_NO_FATAL_FAILURE(expect_status_answer());
    // Beside the path, under a name of the daemon's making.
    const auto aside = moved_aside(path);
    ASSERT_EQ(aside, std::vector<std::string>{std::string(path) + ".squatted." + std::to_string(d.pid())}) << d.err();
    EXPECT_EQ(d.err(), moved_line(path, aside[0], kind));
    EXPECT_EQ(inode_of(aside[0]), squatted);

    const Finished second = run_to_end({"-i", DAEMON_IF});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, REFUSED);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    // The squatter's own thing stays where it was put: it is theirs.
    EXPECT_EQ(inode_of(aside[0]), squatted);
}

TEST_F(Squatters, WhatOthersLeaveAtTheSocketPathsIsMovedAside) {
    const struct {
        const char* path;
        const Kind& kind;
    } cases[] = {
        {API_SOCKET_PATH, LISTENER}, {API_SOCKET_PATH, DIRECTORY},   {API_SOCKET_PATH, FILE_}, {API_SOCKET_PATH, SYMLINK},
        {DEBUG_SOCKET_PATH, LISTENER}, {DEBUG_SOCKET_PATH, DIRECTORY}, {DEBUG_SOCKET_PATH, FIFO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind.what) + " at " + c.path);
        ASSERT_EQ(std::system("rm -rf /tmp/wirpost_d* /tmp/phyrelay_debug_s* /tmp/elsewhere"), 0);
        const Squatter squatter(c.kind.make, c.path, c.kind.keep);
        ASSERT_TRUE(squatter.made());
        ASSERT_NO_FATAL_FAILURE(expect_moved_aside_and_served(c.path, c.kind, inode_of(c.path)));
        EXPECT_FALSE(exists("/tmp/elsewhere"));
    }
}

TEST_F(Squatters, WhatOthersLeaveAtTheLockPathIsMovedAside) {
    for (const Kind* kind : {&LOCKED_FILE, &FILE_, &SYMLINK, &FIFO, &DIRECTORY}) {
        SCOPED_TRACE(kind->what);
        ASSERT_EQ(std::system("rm -rf /tmp/wirpost_d* /tmp/phyrelay_debug_s* /tmp/elsewhere"), 0);
        const Squatter squatter(kind->make, INSTANCE_LOCK_PATH, kind->keep);
        ASSERT_TRUE(squatter.made());
        ASSERT_NO_FATAL_FAILURE(expect_moved_aside_and_served(INSTANCE_LOCK_PATH, *kind, inode_of(INSTANCE_LOCK_PATH)));
        EXPECT_FALSE(exists("/tmp/elsewhere"));
        // A lock of the daemon's own in its place, for the next start.
        struct stat st {};
        ASSERT_EQ(::lstat(INSTANCE_LOCK_PATH, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST_F(Squatters, OfTwoStartedTogetherOverAForeignLockPathOneRuns) {
    constexpr int ROUNDS = 4;
    for (const Kind* kind : {&SYMLINK, &FIFO, &FILE_}) {
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(kind->what) + ", round " + std::to_string(round));
            ASSERT_EQ(std::system("rm -rf /tmp/wirpost_d* /tmp/phyrelay_debug_s*"), 0);
            const Squatter squatter(kind->make, INSTANCE_LOCK_PATH, kind->keep);
            ASSERT_TRUE(squatter.made());
            const StartRace race = start_two_together();
            ASSERT_TRUE(race.refused) << "both daemons run";
            Daemon& loser = *race.refused;
            Daemon& survivor = *race.running;
            EXPECT_EQ(loser.wait_exit(), 1);
            EXPECT_TRUE(loser.err().ends_with(REFUSED)) << loser.err();
            ASSERT_NO_FATAL_FAILURE(expect_status_answer());

            // Whichever moved it aside (the one that lost the lock may have),
            // it was moved once.
            const auto aside = moved_aside(INSTANCE_LOCK_PATH);
            ASSERT_EQ(aside.size(), 1u);
            const std::string moved = moved_line(INSTANCE_LOCK_PATH, aside[0], *kind);
            if (survivor.err().empty()) {
                EXPECT_EQ(loser.err(), moved + REFUSED);
            } else {
                EXPECT_EQ(survivor.err(), moved);
                EXPECT_EQ(loser.err(), REFUSED);
            }
            EXPECT_FALSE(survivor.wait_exit(0ms)) << survivor.err();
            survivor.signal(SIGTERM);
            EXPECT_EQ(survivor.wait_exit(), 0) << survivor.threads();
        }
    }
}

// A daemon user other than root, with raw sockets but nothing else: in
// sticky /tmp only CAP_FOWNER lets it move another account's file (root
// owns /tmp, which is enough for root).
std::vector<std::string> as_daemon_user(const std::string& caps) {
    return {"--reuid=65533", "--regid=65533", "--clear-groups", "--inh-caps=" + caps, "--ambient-caps=" + caps,
            "--",           PHYRELAYD_BIN,    "-i",             DAEMON_IF};
}

TEST_F(Squatters, WhatCannotBeMovedAsideStopsTheStart) {
    if (!exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
    {
        SCOPED_TRACE("the lock");
        const Squatter squatter(make_fifo, INSTANCE_LOCK_PATH, false);
        ASSERT_TRUE(squatter.made());
        Daemon d(Program{"/usr/bin/setpriv"}, as_daemon_user("+net_raw"));
        EXPECT_EQ(d.wait_exit(), 1);
        EXPECT_EQ(d.err(), "phyrelayd: cannot lock /tmp/wirpost_d.lock: cannot move it aside (a FIFO of uid "
                           "65534): Operation not permitted\n");
        EXPECT_EQ(d.out(), "");
        EXPECT_FALSE(exists(API_SOCKET_PATH));
        struct stat st {};
        ASSERT_EQ(::lstat(INSTANCE_LOCK_PATH, &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    ASSERT_EQ(std::system("rm -rf /tmp/wirpost_d*"), 0);
    {
        SCOPED_TRACE("the API socket");
        const Squatter squatter(make_directory, API_SOCKET_PATH, false);
        ASSERT_TRUE(squatter.made());
        Daemon d(Program{"/usr/bin/setpriv"}, as_daemon_user("+net_raw"));
        EXPECT_EQ(d.wait_exit(), 255);
        EXPECT_EQ(d.err(),
                  "phyrelayd: cannot move /tmp/wirpost_d aside (a directory of uid 65534): Operation not permitted\n"
                  "API:Failed to bind/listen UNIX socket\n: Address already in use\n");
        struct stat st {};
        ASSERT_EQ(::lstat(API_SOCKET_PATH, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    ASSERT_EQ(std::system("rm -rf /tmp/wirpost_d*"), 0);
    {
        SCOPED_TRACE("both, with CAP_FOWNER");
        const Squatter at_lock(make_fifo, INSTANCE_LOCK_PATH, false);
        const Squatter at_socket(make_directory, API_SOCKET_PATH, false);
        ASSERT_TRUE(at_lock.made() && at_socket.made());
        Daemon d(Program{"/usr/bin/setpriv"}, as_daemon_user("+net_raw,+fowner"));
        ASSERT_TRUE(wait_for_daemon_socket(API_SOCKET_PATH, 65533)) << d.err();
        ASSERT_NO_FATAL_FAILURE(expect_status_answer());
        const auto lock_aside = moved_aside(INSTANCE_LOCK_PATH);
        const auto socket_aside = moved_aside(API_SOCKET_PATH);
        ASSERT_EQ(lock_aside.size(), 1u) << d.err();
        ASSERT_EQ(socket_aside.size(), 1u) << d.err();
        EXPECT_EQ(d.err(), moved_line(INSTANCE_LOCK_PATH, lock_aside[0], FIFO) + moved_line(API_SOCKET_PATH, socket_aside[0], DIRECTORY));
        d.signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(), 0);
    }
}

}  // namespace
}  // namespace e2e
