// SPDX-License-Identifier: ISC
// What the servers of the local clients share.
#include "local_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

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

}  // namespace

InstanceClaim claim_instance(const char* lock_path, const char** why) {
    // In a world-writable directory: no link is followed, and a FIFO put
    // there cannot hold up the open. Close-on-exec, so that no shell command
    // keeps the lock of a daemon that has gone.
    const int fd = open(lock_path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = std::strerror(errno);
        return InstanceClaim::Unavailable;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = "not a regular file";
        return InstanceClaim::Unavailable;
    }
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) return InstanceClaim::Busy;
        *why = std::strerror(err);
        return InstanceClaim::Unavailable;
    }
    // Held through the descriptor, which stays open until the process ends.
    return InstanceClaim::Held;
}

bool local_socket_served(const char* path) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const sockaddr_un addr = local_address(path);
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // EAGAIN: the server's queue is full, so a server is there.
    const bool served = rc == 0 || errno == EAGAIN;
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
    unlink(path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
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
