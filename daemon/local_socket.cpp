// SPDX-License-Identifier: ISC
// What the servers of the local clients share.
#include "local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "move_aside.h"
#include "pktbuf.h"

namespace {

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

}  // namespace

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
