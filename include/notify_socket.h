// SPDX-License-Identifier: ISC
// The service manager's notification socket, as NOTIFY_SOCKET names it: a
// path ("/run/systemd/notify") or an abstract name ("@name"). Shared by the
// daemon, which says when it is ready, and the watchdog stand-in.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

// Fills `addr` from NOTIFY_SOCKET. The exact address length, or 0 when the
// variable is unset or unusable.
inline socklen_t notify_socket_address(sockaddr_un& addr) {
    const char* env = std::getenv("NOTIFY_SOCKET");
    if (!env) return 0;
    const std::size_t len = std::strlen(env);
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (env[0] == '/') {
        // Keep a terminating NUL in sun_path so the path is printable.
        if (len >= sizeof addr.sun_path) return 0;
        std::memcpy(addr.sun_path, env, len);
    } else if (env[0] == '@') {
        // An abstract name is the bytes after a leading NUL, no terminator.
        if (len < 2 || len > sizeof addr.sun_path) return 0;
        addr.sun_path[0] = '\0';
        std::memcpy(addr.sun_path + 1, env + 1, len - 1);
    } else {
        return 0;
    }
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
}
