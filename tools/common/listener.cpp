// SPDX-License-Identifier: ISC
// A listener's claim on its socket path, and whom it hears.
#include "listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control_message.h"

namespace tools {

std::optional<std::string> free_listener_path(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return "the socket path is empty or too long: " + path;
    path.copy(addr.sun_path, path.size());
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::string("cannot create a socket: ") + std::strerror(errno);
    const int err = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(probe);
    if (err == 0) return "another listener is bound at " + path;
    if (err == ENOENT) return std::nullopt;
    if (err == EPROTOTYPE) return "a socket of another type is bound at " + path;
    if (err != ECONNREFUSED) return "cannot use " + path + ": " + std::strerror(err);
    // Refused: nothing is bound there any more, or it is no socket at all,
    // which is somebody's file and stays.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) return path + " exists and is not a socket";
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return "cannot remove the stale socket " + path + ": " + std::strerror(errno);
    return std::nullopt;
}

std::optional<std::string> bind_listener(int fd, const std::string& path, const std::optional<DaemonUser>& daemon_user,
                                         struct stat& bound) {
    // Before the bind, so that no datagram is ever queued without them.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return std::string("cannot ask for the senders' credentials: ") + std::strerror(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // The file is born 0600: nobody else may write to it even for a moment.
    const mode_t umask_was = ::umask(0177);
    const int bound_ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bind_error = errno;
    ::umask(umask_was);
    if (bound_ok != 0 || ::lstat(path.c_str(), &bound) != 0)
        return "cannot bind " + path + ": " + std::strerror(bound_ok != 0 ? bind_error : errno);
    if (!daemon_user || daemon_user->uid == 0) return std::nullopt;
    // The group first, then its write permission; never through a link.
    const std::string group = std::to_string(daemon_user->gid);
    if (::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(-1), daemon_user->gid, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fchmodat(AT_FDCWD, path.c_str(), 0660, AT_SYMLINK_NOFOLLOW) != 0 || ::lstat(path.c_str(), &bound) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return "cannot give " + path + " to group " + group + ": " + std::strerror(error);
    }
    return std::nullopt;
}

std::optional<Received> receive_datagram(int fd, char* buffer, std::size_t size) {
    iovec iov{buffer, size};
    // Room for the credentials and a few descriptors, which are closed: a
    // sender must not fill the listener's descriptor table.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n < 0) return std::nullopt;
    Received r{static_cast<std::size_t>(n), std::nullopt};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = next_control_message(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        const std::size_t data = c->cmsg_len - CMSG_LEN(0);
        if (c->cmsg_type == SCM_CREDENTIALS && data >= sizeof(ucred)) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            r.sender = cred.uid;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            for (std::size_t i = 0; i + sizeof(int) <= data; i += sizeof(int)) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(c) + i, sizeof passed);
                ::close(passed);
            }
        }
    }
    return r;
}

std::string ignored_sender(const std::optional<uid_t>& sender) {
    if (!sender) return "announcement from an unknown sender ignored";
    return "announcement from uid " + std::to_string(*sender) + " ignored";
}

}  // namespace tools
