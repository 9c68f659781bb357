// SPDX-License-Identifier: ISC
// Making room at a path of the daemon's without losing what someone else
// left there.
#include "move_aside.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace {

// renameat2's flag; not every C library names it.
constexpr unsigned RENAME_NOREPLACE_FLAG = 1U << 0;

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

}  // namespace

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void describe(const struct stat& st, char* out, std::size_t size) {
    const auto uid = static_cast<unsigned long>(st.st_uid);
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
        std::snprintf(out, size, "%s of uid %lu with %lu links", kind_of(st.st_mode), uid,
                      static_cast<unsigned long>(st.st_nlink));
    } else {
        std::snprintf(out, size, "%s of uid %lu", kind_of(st.st_mode), uid);
    }
}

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
