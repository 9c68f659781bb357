// Announcements to the local listener.
#include "event_socket.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "settings.h"

namespace {
constexpr int SEND_ATTEMPTS = 6;
constexpr auto RETRY_PAUSE = std::chrono::seconds(1);
}  // namespace

void event_socket_open(EventSocket* sock, const char* path) {
    sock->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock->fd < 0) {
        std::perror("Failed to create UNIX socket");
        return;
    }
    std::memset(&sock->dest, 0, sizeof sock->dest);
    sock->dest.sun_family = AF_UNIX;
    const char* p = path ? path : DEFAULT_EVENT_SOCKET_PATH;
    std::memcpy(sock->dest.sun_path, p, strnlen(p, sizeof sock->dest.sun_path - 1));
}

socklen_t event_socket_addrlen(const EventSocket* sock) {
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                  strnlen(sock->dest.sun_path, sizeof sock->dest.sun_path));
}

void event_socket_send(EventSocket* sock, int value) {
    char text[15];
    const int n = std::snprintf(text, sizeof text, "%d\n", value);
    const std::size_t length = n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1);
    const auto* dest = reinterpret_cast<const sockaddr*>(&sock->dest);
    for (int attempt = 1;; ++attempt) {
        // Never waits: a listener whose queue is full fails the attempt
        // like a missing one.
        if (sendto(sock->fd, text, length, MSG_DONTWAIT, dest, event_socket_addrlen(sock)) != -1) return;
        if (attempt == SEND_ATTEMPTS) return;
        clock_sleep(RETRY_PAUSE);
    }
}
