// SPDX-License-Identifier: ISC
// What the daemon tells a service manager beyond the watchdog's messages.
#include "service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "notify_socket.h"

void service_ready() {
    sockaddr_un addr{};
    const socklen_t len = notify_socket_address(addr);
    if (len == 0) return;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    static constexpr char READY[] = "READY=1";
    ssize_t sent;
    do {
        // A service manager that does not read is not waited for.
        sent = sendto(fd, READY, sizeof READY - 1, MSG_NOSIGNAL | MSG_DONTWAIT,
                      reinterpret_cast<const sockaddr*>(&addr), len);
    } while (sent < 0 && errno == EINTR);
    close(fd);
}
