// SPDX-License-Identifier: ISC
// Announcements to the local listener.
#include "event_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>

#include "client_message.h"
#include "clock.h"
#include "settings.h"

namespace {

constexpr int SEND_ATTEMPTS = 6;
constexpr auto RETRY_PAUSE = std::chrono::seconds(1);
// The longest a value may wait, whether for a listener or for room in its
// queue: the pauses between the attempts.
constexpr auto SEND_TIME_LIMIT = (SEND_ATTEMPTS - 1) * RETRY_PAUSE;

enum class Outcome { Sent, Full, Failed };

struct FileId {
    dev_t dev;
    ino_t ino;
};

// The file at the listener's path, when it is one the values may go to: a
// socket, not a link to one, of root, of our own user or of the configured
// listener user. The path usually lies in a directory everyone may write,
// where anyone can bind it while no listener is there.
std::optional<FileId> trusted_listener(const EventSocket* sock) {
    struct stat st {};
    if (lstat(sock->dest.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    if (st.st_uid != 0 && st.st_uid != geteuid() && st.st_uid != listener_user) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

bool connect_listener(EventSocket* sock) {
    const std::optional<FileId> checked = trusted_listener(sock);
    if (!checked) return false;
    if (connect(sock->fd, reinterpret_cast<const sockaddr*>(&sock->dest), event_socket_addrlen(sock)) != 0)
        return false;
    // connect looked the name up again: the file it reached must still be
    // the one checked. Not seen is a file swapped in and back between the
    // two looks, which in a sticky directory such as /var/tmp takes the
    // trusted file's owner or root.
    const std::optional<FileId> now = trusted_listener(sock);
    if (!now || now->dev != checked->dev || now->ino != checked->ino) return false;
    sock->connected = true;
    sock->dev = checked->dev;
    sock->ino = checked->ino;
    return true;
}

Outcome try_send(EventSocket* sock, const char* text, std::size_t length) {
    if (!sock->connected && !connect_listener(sock)) return Outcome::Failed;
    if (send(sock->fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL) != -1) return Outcome::Sent;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::Full;
    // The listener's socket went away (ECONNREFUSED, then ENOTCONN): the
    // next try connects to whatever is bound at the path then.
    sock->connected = false;
    return Outcome::Failed;
}

// One attempt. A listener that closed its socket since the last value may
// have bound a new one at the path already: that one is tried at once.
Outcome attempt(EventSocket* sock, const char* text, std::size_t length) {
    if (sock->connected) {
        // Another file at the path is another listener, to be checked before
        // it gets anything; the one connected to may be a stranger's by now.
        const std::optional<FileId> now = trusted_listener(sock);
        if (!now || now->dev != sock->dev || now->ino != sock->ino) sock->connected = false;
    }
    const bool was_connected = sock->connected;
    const Outcome outcome = try_send(sock, text, length);
    if (outcome == Outcome::Failed && was_connected) return try_send(sock, text, length);
    return outcome;
}

}  // namespace

void event_socket_open(EventSocket* sock, const char* path) {
    sock->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sock->connected = false;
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
    const ClockTime give_up = clock_now() + SEND_TIME_LIMIT;
    for (int tries = 1;; ++tries) {
        Outcome outcome = attempt(sock, text, length);
        // A full queue is a listener that reads: the value goes the moment
        // it takes one, and is dropped when it takes none in time.
        while (outcome == Outcome::Full) {
            const auto left = give_up - clock_now();
            if (left <= ClockTime::duration::zero() || !clock_wait_writable(sock->fd, left)) {
                // Whoever is bound at the path by the next value gets it,
                // not a socket that was left behind full.
                sock->connected = false;
                return;
            }
            outcome = attempt(sock, text, length);
        }
        if (outcome == Outcome::Sent || tries == SEND_ATTEMPTS) return;
        clock_sleep(RETRY_PAUSE);
    }
}
