// SPDX-License-Identifier: ISC
// What the servers of the local clients share.
#include "local_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pktbuf.h"

namespace {

// renameat2's flag; not every C library names it.
constexpr unsigned RENAME_NOREPLACE_FLAG = 1U << 0;

sockaddr_un local_address(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    return addr;
}

// The files bound, to be removed at a clean exit. Filled by the managers'
// init functions, read by main after the receive loop.
struct BoundFile {
    const char* path = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;
};
std::array<BoundFile, 4> bound_files;
std::atomic<std::size_t> bound_count{0};

void remember_bound(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) return;
    const std::size_t i = bound_count.load();
    if (i >= bound_files.size()) return;
    bound_files[i] = {path, st.st_dev, st.st_ino};
    bound_count.store(i + 1);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The only thing trusted at the lock's path: a file of our own user that
// no other name reaches.
bool own_lock_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

const char* kind_of(mode_t mode) {
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "a file of unknown type";
}

constexpr std::size_t DESCRIPTION_SIZE = 80;

// What a file found in the daemon's place is, for the lines about it.
void describe(const struct stat& st, char* out, std::size_t size) {
    const auto uid = static_cast<unsigned long>(st.st_uid);
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
        std::snprintf(out, size, "%s of uid %lu with %lu links", kind_of(st.st_mode), uid,
                      static_cast<unsigned long>(st.st_nlink));
    } else {
        std::snprintf(out, size, "%s of uid %lu", kind_of(st.st_mode), uid);
    }
}

// Renames without replacing whatever has the new name. Neither name's link
// is followed.
int rename_noreplace(const char* from, const char* to) {
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE_FLAG) == 0) return 0;
    if (errno != ENOSYS && errno != EINVAL) return -1;
#endif
    // A kernel or file system without it: the name is looked at first.
    struct stat st {};
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

enum class Moved {
    Done,     // moved, and said so
    Changed,  // the path no longer holds that file; nothing moved
    Failed,   // errno says why
};

// Moves the file `seen` at `path` to a new name beside it, so that the path
// is free and nothing of its owner's is lost. Only that very file: another
// daemon may have put its own in its place since it was looked at.
Moved move_aside(const char* path, const struct stat& seen) {
    struct stat now {};
    if (lstat(path, &now) != 0 || !same_file(now, seen)) return Moved::Changed;
    const long pid = static_cast<long>(getpid());
    char aside[PATH_MAX];
    for (unsigned n = 0; n < 100; ++n) {
        if (n == 0) {
            std::snprintf(aside, sizeof aside, "%s.squatted.%ld", path, pid);
        } else {
            std::snprintf(aside, sizeof aside, "%s.squatted.%ld.%u", path, pid, n);
        }
        if (rename_noreplace(path, aside) != 0) {
            if (errno == EEXIST) continue;
            if (errno == ENOENT) return Moved::Changed;
            return Moved::Failed;
        }
        if (lstat(aside, &now) != 0 || !same_file(now, seen)) {
            // Replaced between the look and the move: give it its name back.
            (void)rename_noreplace(aside, path);
            return Moved::Changed;
        }
        char what[DESCRIPTION_SIZE];
        describe(seen, what, sizeof what);
        std::fprintf(stderr, "phyrelayd: moved %s aside to %s: %s\n", path, aside, what);
        return Moved::Done;
    }
    errno = EEXIST;
    return Moved::Failed;
}

// What is at a socket's path before the bind. A socket of our own user is
// one an earlier run left behind (the probe found nobody of ours serving
// it) and goes; anything else is someone else's: kept, out of the way.
// False when something there could not be moved.
bool clear_socket_path(const char* path) {
    for (int round = 0; round < 3; ++round) {
        struct stat st {};
        if (lstat(path, &st) != 0) return true;
        if (S_ISSOCK(st.st_mode) && st.st_uid == geteuid()) {
            unlink(path);
            return true;
        }
        switch (move_aside(path, st)) {
        case Moved::Done: return true;
        case Moved::Changed: continue;
        case Moved::Failed: {
            const int err = errno;
            char what[DESCRIPTION_SIZE];
            describe(st, what, sizeof what);
            // The bind that follows fails and says so too.
            std::fprintf(stderr, "phyrelayd: cannot move %s aside (%s): %s\n", path, what, std::strerror(err));
            return false;
        }
        }
    }
    // Changing under our hands: the bind tells whether it settled.
    return true;
}

char why_text[160];

[[gnu::format(printf, 2, 3)]] InstanceClaim unavailable(const char** why, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(why_text, sizeof why_text, format, args);
    va_end(args);
    *why = why_text;
    return InstanceClaim::Unavailable;
}

}  // namespace

InstanceClaim claim_instance(const char* lock_path, const char** why) {
    // In a world-writable directory: no link is followed, a FIFO put there
    // cannot hold up the open, and no terminal becomes ours. Close-on-exec,
    // so that no shell command keeps the lock of a daemon that has gone.
    constexpr int FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // Each round settles one change: our own creation, another daemon's, or
    // one thing moved aside. A few are plenty unless someone keeps planting.
    for (int round = 0; round < 8; ++round) {
        int fd = open(lock_path, FLAGS);
        if (fd < 0 && errno == ENOENT) {
            fd = open(lock_path, FLAGS | O_CREAT | O_EXCL, 0600);
            if (fd < 0) {
                // Another daemon made it first: look at it as at any other.
                if (errno == EEXIST) continue;
                return unavailable(why, "%s", std::strerror(errno));
            }
        }
        struct stat st {};
        if (fd < 0) {
            const int err = errno;
            if (lstat(lock_path, &st) != 0) {
                if (errno == ENOENT) continue;
                return unavailable(why, "%s", std::strerror(err));
            }
            if (own_lock_file(st)) {
                // Ours, but not even readable: nothing to move aside.
                if (err == EACCES || err == EPERM) return unavailable(why, "%s", std::strerror(err));
                // Not what failed to open a moment ago: look again.
                continue;
            }
        } else if (fstat(fd, &st) != 0) {
            const int err = errno;
            close(fd);
            return unavailable(why, "%s", std::strerror(err));
        } else if (own_lock_file(st)) {
            int rc;
            do {
                rc = flock(fd, LOCK_EX | LOCK_NB);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) {
                const int err = errno;
                close(fd);
                if (err == EWOULDBLOCK) return InstanceClaim::Busy;
                return unavailable(why, "%s", std::strerror(err));
            }
            // A lock on a file no longer at the path would keep out nobody.
            struct stat now {};
            if (lstat(lock_path, &now) == 0 && same_file(now, st)) {
                // Held through the descriptor, which stays open until the
                // process ends.
                return InstanceClaim::Held;
            }
            close(fd);
            continue;
        }
        if (fd >= 0) close(fd);
        // Someone else's, or no lock file at all: whoever holds it could
        // keep every daemon out, or let two in. Kept, out of the way.
        if (move_aside(lock_path, st) == Moved::Failed) {
            const int err = errno;
            char what[DESCRIPTION_SIZE];
            describe(st, what, sizeof what);
            return unavailable(why, "cannot move it aside (%s): %s", what, std::strerror(err));
        }
    }
    return unavailable(why, "%s", "it keeps being replaced");
}

bool local_socket_served(const char* path) {
    // Only a socket file of our own user can be a daemon's: whatever else is
    // there, or a link to a socket elsewhere, serves nobody of ours.
    struct stat st {};
    if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return false;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const sockaddr_un addr = local_address(path);
    bool served = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        // Who listens counts, not who made the file.
        ucred peer{};
        socklen_t len = sizeof peer;
        served = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == geteuid();
    } else {
        // EAGAIN: the server's queue is full, so a server is there, at a
        // file of ours.
        served = errno == EAGAIN;
    }
    close(fd);
    return served;
}

void remove_local_sockets() {
    const std::size_t n = std::min(bound_count.load(), bound_files.size());
    for (std::size_t i = 0; i < n; ++i) {
        const BoundFile& f = bound_files[i];
        struct stat st {};
        if (stat(f.path, &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino) unlink(f.path);
    }
}

bool listen_local(int fd, const char* path) {
    const sockaddr_un addr = local_address(path);
    int rc = -1;
    // Someone may put a thing back between the clearing and the bind.
    for (int round = 0; round < 3 && rc != 0; ++round) {
        const bool cleared = clear_socket_path(path);
        // Tried all the same: the bind's failure is the one reported.
        rc = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && (errno != EADDRINUSE || !cleared)) break;
    }
    if (rc != 0) return false;
    remember_bound(path);
    // Before listen, so that no client can connect while the file still has
    // the mode the umask gave it.
    if (chmod(path, 0660) != 0) return false;
    if (listen(fd, 5) != 0) return false;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

std::optional<fd_set> wait_readable(std::initializer_list<int> fds, timeval* timeout) {
    fd_set readable;
    FD_ZERO(&readable);
    int maxfd = -1;
    for (const int fd : fds) {
        if (fd < 0) continue;
        FD_SET(fd, &readable);
        maxfd = std::max(maxfd, fd);
    }
    if (select(maxfd + 1, &readable, nullptr, nullptr, timeout) == -1) return std::nullopt;
    return readable;
}

int accept_client(int fd) { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

ClientMessage receive_client_message(int fd, std::size_t headroom, std::size_t keep) {
    pktbuf* p = pktbuf_get();
    if (!p) {
        std::uint8_t first = 0;
        return {nullptr, recv(fd, &first, sizeof first, MSG_DONTWAIT | MSG_TRUNC)};
    }
    pktbuf_reserve(p, headroom);
    const ssize_t n = recv(fd, p->tail, pktbuf_tailroom(p) - keep, MSG_DONTWAIT);
    if (n <= 0) {
        const int err = errno;  // for the caller's report
        pktbuf_free(p);
        errno = err;
        return {nullptr, n};
    }
    pktbuf_put(p, static_cast<std::size_t>(n));
    return {p, n};
}
