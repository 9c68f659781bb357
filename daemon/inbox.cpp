// SPDX-License-Identifier: ISC
// The manager inbox shared by all five managers.
#include "inbox.h"

#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "assert_report.h"
#include "log.h"

void Inbox::init_lock() {
    const int ret = pthread_mutex_init(&lock_, nullptr);
    report_unless(ret == 0, "ret==0", texts_.source, texts_.lines.lock, texts_.init_function);
}

void Inbox::init_wakeup() {
    efd_ = eventfd(0, EFD_CLOEXEC);
    report_unless(efd_ > 0, "efd > 0", texts_.source, texts_.lines.wakeup, texts_.init_function);
}

namespace {

// The inboxes of started workers, for the report of their drops. Written at
// start-up, before the receive loop reports.
std::array<Inbox*, 8> started{};
std::size_t started_count = 0;

}  // namespace

void Inbox::start_worker(void* (*worker)(void*), void* arg) {
    if (started_count < started.size()) started[started_count++] = this;
    pthread_t thread{};
    int ret = pthread_create(&thread, nullptr, worker, arg);
    report_unless(ret == 0, "ret == 0", texts_.source, texts_.lines.thread, texts_.init_function);
    ret = pthread_detach(thread);
    report_unless(ret == 0, "ret == 0", texts_.source, texts_.lines.detach, texts_.init_function);
}

namespace {

// The wake-ups a thread's posts owe while it holds them; an inbox owed
// beyond the room here is woken at once.
thread_local bool holding_wakeups = false;
thread_local std::array<Inbox*, 8> owed_wakeups{};
thread_local std::size_t owed_count = 0;

}  // namespace

bool Inbox::post(pktbuf* p) {
    pthread_mutex_lock(&lock_);
    if (queued_ >= limit_) {
        pthread_mutex_unlock(&lock_);
        pktbuf_free(p);
        dropped_.add();
        return false;
    }
    const bool was_empty = head_.next == &head_;
    p->link.prev = head_.prev;
    p->link.next = &head_;
    head_.prev->next = &p->link;
    head_.prev = &p->link;
    ++queued_;
    ++posts_;
    pthread_mutex_unlock(&lock_);

    if (!was_empty) return true;
    if (holding_wakeups && owed_count < owed_wakeups.size()) {
        owed_wakeups[owed_count++] = this;
        return true;
    }
    wake();
    return true;
}

void Inbox::report_drops(DropCount::Time now) {
    if (const std::uint32_t n = dropped_.due(now))
        std::printf("%s inbox full, %u frames dropped\n", texts_.prefix, static_cast<unsigned>(n));
}

void Inbox::report_all_drops(DropCount::Time now) {
    for (std::size_t i = 0; i < started_count; ++i) started[i]->report_drops(now);
}

void Inbox::wake() {
    const std::uint64_t one = 1;
    if (write(efd_, &one, sizeof one) == -1) log_verbose("%s write error\n", texts_.prefix);
}

void Inbox::hold_wakeups() { holding_wakeups = true; }

void Inbox::release_wakeups() {
    holding_wakeups = false;
    for (std::size_t i = 0; i < owed_count; ++i) owed_wakeups[i]->wake();
    owed_count = 0;
}

long Inbox::read_wakeup() {
    std::uint64_t count = 0;
    return static_cast<long>(read(efd_, &count, sizeof count));
}

// The count is of posts, not of wake-ups, which batches of posts share.
void Inbox::note_wakeup(const Wakeup& w) const {
    log_verbose("%s Pkt %d, %lld\n", texts_.prefix, static_cast<int>(w.read_result), static_cast<long long>(w.count));
    if (texts_.sweep_note) log_verbose("%s", texts_.sweep_note);
}

Inbox::Wakeup Inbox::take_all(long read_result, pktbuf_link& into) {
    pthread_mutex_lock(&lock_);
    const Wakeup w{read_result, posts_};
    posts_ = 0;
    if (head_.next != &head_) {
        into.next = head_.next;
        into.prev = head_.prev;
        into.next->prev = &into;
        into.prev->next = &into;
        head_.next = head_.prev = &head_;
    }
    queued_ = 0;
    pthread_mutex_unlock(&lock_);
    note_wakeup(w);
    return w;
}

pktbuf* Inbox::take_first(pktbuf_link& list) {
    pktbuf_link* first = list.next;
    if (first == &list) return nullptr;
    list.next = first->next;
    first->next->prev = &list;
    first->next = INBOX_TAKEN_NEXT;
    first->prev = INBOX_TAKEN_PREV;
    // The link is the buffer's own member; step back to the buffer.
    return reinterpret_cast<pktbuf*>(reinterpret_cast<char*>(first) - offsetof(pktbuf, link));
}

bool Inbox::wait() {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(efd_, &readable);
    if (select(efd_ + 1, &readable, nullptr, nullptr, nullptr) == -1) {
        log_verbose("%s Select Error\n", texts_.prefix);
        return false;
    }
    return FD_ISSET(efd_, &readable);
}
