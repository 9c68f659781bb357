// SPDX-License-Identifier: ISC
// The announcer: one queue of values for the local listener and the thread
// that sends them in order.
#include "notifier.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "assert_report.h"
#include "clock.h"
#include "drop_count.h"
#include "log.h"

namespace {

// Process-lifetime state with trivial destructors, so that the process can
// end while the thread waits.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
std::array<int, NOTIFIER_QUEUE> queue{};
std::size_t first = 0;    // index of the oldest waiting value
std::size_t waiting = 0;  // values waiting
int wake_fd = -1;
EventSocket events;
// Dropped values and when they were last told; under the lock.
DropCount drops;

// Link changes are few and each one matters to the listener, unlike one
// line state in a flood of them.
constexpr bool is_link_value(int value) { return value == 20 || value == 21; }

// Makes room for one value: the oldest line state goes, or the oldest
// value when only link changes wait.
void drop_one_locked() {
    std::size_t victim = 0;
    for (std::size_t i = 0; i < waiting; ++i) {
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
        notifier_deliver_pending();
        report_due = notifier_report_drops();
    }
}

}  // namespace

void notifier_init(const char* path) {
    event_socket_open(&events, path);
    wake_fd = eventfd(0, EFD_CLOEXEC);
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

std::size_t notifier_deliver_pending() {
    std::size_t sent = 0;
    while (const std::optional<int> value = take()) {
        event_socket_send(&events, *value);
        ++sent;
        // A value may wait seconds for the listener: the drops meanwhile are
        // told on time.
        notifier_report_drops();
    }
    return sent;
}

std::optional<std::chrono::nanoseconds> notifier_report_drops() {
    pthread_mutex_lock(&lock);
    const DropReport report = take_drop_report_locked();
    pthread_mutex_unlock(&lock);
    print_drops(report.count);
    return report.due_in;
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
    drops.reset();
    pthread_mutex_unlock(&lock);
}
