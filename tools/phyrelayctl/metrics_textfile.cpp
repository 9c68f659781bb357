// SPDX-License-Identifier: ISC
// The metrics file in a checked node exporter textfile directory.
#include "metrics_textfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace ctl {

namespace {

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string refusal(const std::string& dir, const std::string& reason) {
    return "refusing --textfile " + dir + ": " + reason;
}

// A name that is not there yet, most likely; O_EXCL tells.
std::string temporary_name() {
    unsigned char random[6] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
        const auto seed = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(time(nullptr));
        std::memcpy(random, &seed, std::min(sizeof seed, sizeof random));
    }
    std::string name = std::string(".") + TEXTFILE_NAME + ".";
    for (const unsigned char b : random) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        name += hex;
    }
    return name;
}

}  // namespace

int open_textfile_dir(const std::string& dir, uid_t caller, std::string& why) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat st {};
        if ((errno == ELOOP || errno == ENOTDIR) && lstat(dir.c_str(), &st) == 0)
            why = refusal(dir, S_ISLNK(st.st_mode) ? "it is a symbolic link" : "it is not a directory");
        else
            why = system_error("cannot write in " + dir);
        return -1;
    }
    // The descriptor's own directory decides, whatever is at the path by now.
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        why = system_error("cannot examine " + dir);
    } else if (st.st_uid != 0 && st.st_uid != caller) {
        why = refusal(dir, "it belongs to uid " + std::to_string(st.st_uid) + ", not to root" +
                               (caller != 0 ? " or uid " + std::to_string(caller) : ""));
    } else if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
        why = refusal(dir, "others may write to it and it is not sticky");
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

bool write_textfile(int dirfd, const std::string& dir, const std::string& text, std::string& why) {
    std::string name;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        name = temporary_name();
        // Never a file or link that was there already, in a sticky directory
        // shared with others too.
        fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        why = system_error("cannot write in " + dir);
        return false;
    }
    const std::string path = dir + "/" + name;
    const auto give_up = [&](const std::string& what) {
        why = system_error(what);
        if (fd >= 0) close(fd);
        unlinkat(dirfd, name.c_str(), 0);
        return false;
    };
    // The collector runs as another user.
    if (fchmod(fd, 0644) != 0) return give_up("cannot make " + path + " readable");
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return give_up("cannot write " + path);
        done += static_cast<std::size_t>(n);
    }
    const int closing = fd;
    fd = -1;
    if (close(closing) != 0) return give_up("cannot write " + path);
    if (renameat(dirfd, name.c_str(), dirfd, TEXTFILE_NAME) != 0)
        return give_up("cannot rename " + path + " to " + dir + "/" + TEXTFILE_NAME);
    return true;
}

}  // namespace ctl
