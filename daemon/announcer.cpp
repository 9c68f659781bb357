// SPDX-License-Identifier: ISC
// The announcer: the event socket to the local listener, and the one queue
// of values for it with the thread that sends them in order.
#include "announcer.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "announced_values.h"
#include "assert_report.h"
#include "clock.h"
#include "drop_count.h"
#include "log.h"
#include "options.h"

// ---- the event socket ----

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

// ---- the queue and its thread ----

namespace {

// Process-lifetime state with trivial destructors, so that the process can
// end while the thread waits.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
std::array<int, ANNOUNCER_QUEUE> queue{};
std::size_t first = 0;    // index of the oldest waiting value
std::size_t waiting = 0;  // values waiting
int wake_fd = -1;
EventSocket events;
// Dropped values and when they were last told; under the lock.
DropCount drops;

// Makes room for one value: the oldest line state goes, or the oldest
// value when only link changes wait.
void drop_one_locked() {
    std::size_t victim = 0;
    for (std::size_t i = 0; i < waiting; ++i) {
        // Link changes are few and each one matters to the listener, unlike one
        // line state in a flood of them.
        if (!is_link_value(queue[(first + i) % queue.size()])) {
            victim = i;
            break;
        }
    }
    for (std::size_t i = victim; i + 1 < waiting; ++i)
        queue[(first + i) % queue.size()] = queue[(first + i + 1) % queue.size()];
    --waiting;
    drops.add();
}

// The drops to tell now, if the line is due: none left, or how long until
// it is due.
struct DropReport {
    std::uint64_t count = 0;
    std::optional<std::chrono::nanoseconds> due_in;
};

DropReport take_drop_report_locked() {
    DropReport report;
    const ClockTime now = clock_now();
    report.count = drops.due(now);
    if (report.count == 0) {
        if (const auto due = drops.next_due()) report.due_in = std::max<std::chrono::nanoseconds>(*due - now, {});
    }
    return report;
}

// Printed outside the lock: a slow standard output must not hold up the
// managers that post.
void print_drops(std::uint64_t count) {
    if (count > 0)
        std::printf("Phyrelayd: %zu announcements waiting, %llu dropped\n", queue.size(),
                    static_cast<unsigned long long>(count));
}

std::optional<int> take() {
    pthread_mutex_lock(&lock);
    std::optional<int> value;
    if (waiting > 0) {
        value = queue[first];
        first = (first + 1) % queue.size();
        --waiting;
    }
    pthread_mutex_unlock(&lock);
    return value;
}

void* thread_main(void*) {
    std::optional<std::chrono::nanoseconds> report_due;
    for (;;) {
        // Drops that came last in a burst are told once their second is
        // over, even when no value follows them.
        int timeout_ms = -1;
        if (report_due)
            timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                std::chrono::ceil<std::chrono::milliseconds>(*report_due).count(), 0, 60000));
        pollfd p{wake_fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) > 0) {
            std::uint64_t count = 0;
            if (read(wake_fd, &count, sizeof count) == -1) continue;
        }
        announcer_deliver_pending();
        report_due = announcer_report_drops();
    }
}

}  // namespace

void announcer_init(const char* path) {
    event_socket_open(&events, path);
    wake_fd = eventfd(0, EFD_CLOEXEC);
    // The reports' texts, place and name included, are fixed: they read as
    // they always have.
    report_unless(wake_fd > 0, "wake_fd > 0", report_site::NOTIFIER_WAKEUP);
    pthread_t thread{};
    int ret = pthread_create(&thread, nullptr, thread_main, nullptr);
    report_unless(ret == 0, "ret == 0", report_site::NOTIFIER_THREAD);
    ret = pthread_detach(thread);
    report_unless(ret == 0, "ret == 0", report_site::NOTIFIER_DETACH);
}

void notify_listener(int value) {
    DropReport report;
    pthread_mutex_lock(&lock);
    if (waiting == queue.size()) {
        drop_one_locked();
        report = take_drop_report_locked();
    }
    queue[(first + waiting) % queue.size()] = value;
    ++waiting;
    pthread_mutex_unlock(&lock);
    print_drops(report.count);
    if (wake_fd >= 0) {
        const std::uint64_t one = 1;
        if (write(wake_fd, &one, sizeof one) == -1) log_verbose("Phyrelayd: notifier wake-up failed\n");
    }
}

std::size_t announcer_deliver_pending() {
    std::size_t sent = 0;
    while (const std::optional<int> value = take()) {
        event_socket_send(&events, *value);
        ++sent;
        // A value may wait seconds for the listener: the drops meanwhile are
        // told on time.
        announcer_report_drops();
    }
    return sent;
}

std::optional<std::chrono::nanoseconds> announcer_report_drops() {
    pthread_mutex_lock(&lock);
    const DropReport report = take_drop_report_locked();
    pthread_mutex_unlock(&lock);
    print_drops(report.count);
    return report.due_in;
}

std::size_t announcer_pending() {
    pthread_mutex_lock(&lock);
    const std::size_t n = waiting;
    pthread_mutex_unlock(&lock);
    return n;
}

EventSocket& announcer_socket() { return events; }

void announcer_reset() {
    pthread_mutex_lock(&lock);
    first = 0;
    waiting = 0;
    drops.reset();
    pthread_mutex_unlock(&lock);
}
