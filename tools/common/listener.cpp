// SPDX-License-Identifier: ISC
#include "listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace tools
