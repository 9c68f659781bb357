// SPDX-License-Identifier: ISC
// Stand-in for the platform's libornwdt. Without a hardware watchdog the
// service manager supervises the daemon instead, through its notification
// socket (NOTIFY_SOCKET): WATCHDOG_USEC=, WATCHDOG=1 and STOPPING=1.
#include "ornwdt.h"

#include "notify_socket.h"
#include "posix_mutex.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>  // std::lock_guard

namespace {

struct Registration {
    int fd = -1;
    sockaddr_un addr{};
    socklen_t addr_len = 0;
};

constexpr std::size_t kMaxRegistrations = 8;

PosixMutex g_mutex;
Registration g_registrations[kMaxRegistrations];

Registration* find(int handle) {
    if (handle <= 0) return nullptr;
    for (auto& r : g_registrations) {
        if (r.fd == handle) return &r;
    }
    return nullptr;
}

int notify(int handle, const char* message, bool release) {
    const std::lock_guard lock(g_mutex);
    Registration* r = find(handle);
    if (!r) return -1;
    const std::size_t len = std::strlen(message);
    ssize_t sent;
    do {
        // Never block the daemon on a busy service manager: a lost keep-alive
        // is followed by the next one.
        sent = sendto(r->fd, message, len, MSG_NOSIGNAL | MSG_DONTWAIT,
                      reinterpret_cast<const sockaddr*>(&r->addr), r->addr_len);
    } while (sent < 0 && errno == EINTR);
    if (release) {
        close(r->fd);
        *r = Registration{};
    }
    return sent == static_cast<ssize_t>(len) ? 0 : -1;
}

}  // namespace

extern "C" int watchdog_register(const char* /*name*/) {
    Registration reg;
    reg.addr_len = notify_socket_address(reg.addr);
    if (reg.addr_len == 0) return -1;

    reg.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (reg.fd < 0) return -1;
    if (reg.fd == 0) {
        // 0 is not a valid handle to the caller.
        close(reg.fd);
        return -1;
    }

    const std::lock_guard lock(g_mutex);
    for (auto& r : g_registrations) {
        if (r.fd < 0) {
            r = reg;
            return reg.fd;
        }
    }
    close(reg.fd);
    return -1;
}

extern "C" int watchdog_settimeout(int handle, int seconds) {
    if (seconds <= 0) return -1;
    char message[48];
    std::snprintf(message, sizeof message, "WATCHDOG_USEC=%lld",
                  static_cast<long long>(seconds) * 1000000LL);
    return notify(handle, message, false);
}

extern "C" int watchdog_trigger(int handle) {
    return notify(handle, "WATCHDOG=1", false);
}

extern "C" int watchdog_release(int handle) {
    return notify(handle, "STOPPING=1", true);
}
