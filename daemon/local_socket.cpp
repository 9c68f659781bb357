// What the servers of the local clients share.
#include "local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pktbuf.h"

bool listen_local(int fd, const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    unlink(path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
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
