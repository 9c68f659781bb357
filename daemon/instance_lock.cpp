// SPDX-License-Identifier: ISC
// The single-instance lock.
#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "move_aside.h"

namespace {

// The only thing trusted at the lock's path: a file of our own user that
// no other name reaches.
bool own_lock_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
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
    // so that no command the daemon ran keeps the lock of a daemon that has gone.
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
