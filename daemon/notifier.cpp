// SPDX-License-Identifier: ISC
// The announcer: one queue of values for the local listener and the thread
// that sends them in order.
#include "notifier.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "assert_report.h"
#include "settings.h"

namespace {

// Process-lifetime state with trivial destructors, so that the process can
// end while the thread waits.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
std::array<int, NOTIFIER_QUEUE> queue{};
std::size_t first = 0;    // index of the oldest waiting value
std::size_t waiting = 0;  // values waiting
int wake_fd = -1;
EventSocket events;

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
    for (;;) {
        std::uint64_t count = 0;
        if (read(wake_fd, &count, sizeof count) == -1) continue;
        notifier_deliver_pending();
    }
}

}  // namespace

void notifier_init(const char* path) {
    event_socket_open(&events, path);
    wake_fd = eventfd(0, EFD_CLOEXEC);
    report_unless(wake_fd > 0, "wake_fd > 0", "notifier", __LINE__, "notifier_init");
    pthread_t thread{};
    int ret = pthread_create(&thread, nullptr, thread_main, nullptr);
    report_unless(ret == 0, "ret == 0", "notifier", __LINE__, "notifier_init");
    ret = pthread_detach(thread);
    report_unless(ret == 0, "ret == 0", "notifier", __LINE__, "notifier_init");
}

void notify_listener(int value) {
    std::optional<int> dropped;
    pthread_mutex_lock(&lock);
    if (waiting == queue.size()) {
        dropped = queue[first];
        first = (first + 1) % queue.size();
        --waiting;
    }
    queue[(first + waiting) % queue.size()] = value;
    ++waiting;
    pthread_mutex_unlock(&lock);
    if (dropped) std::printf("Phyrelayd: %zu announcements waiting, %d dropped\n", queue.size(), *dropped);
    if (wake_fd >= 0) {
        const std::uint64_t one = 1;
        if (write(wake_fd, &one, sizeof one) == -1) log_verbose("Phyrelayd: notifier wake-up failed\n");
    }
}

std::size_t notifier_deliver_pending() {
    std::size_t sent = 0;
    while (const std::optional<int> value = take()) {
        event_socket_send(&events, *value);
        ++sent;
    }
    return sent;
}

std::size_t notifier_pending() {
    pthread_mutex_lock(&lock);
    const std::size_t n = waiting;
    pthread_mutex_unlock(&lock);
    return n;
}

EventSocket& notifier_socket() { return events; }

void notifier_reset() {
    pthread_mutex_lock(&lock);
    first = 0;
    waiting = 0;
    pthread_mutex_unlock(&lock);
}
