// SPDX-License-Identifier: ISC
// The manager inbox: a mutex-guarded list of packet buffers and an eventfd
// that wakes the manager's worker. Other threads post; the worker sweeps
// every queued buffer in one go: it takes them all under the lock and
// processes them after releasing it, so a worker busy with its frames never
// holds up a poster. Only a post to an empty list wakes the worker: with
// buffers waiting, a wake-up is already on its way, and that sweep takes
// them all. An inbox holds a bounded number of buffers: a manager that falls
// behind drops its own excess instead of emptying the pool, which every
// manager (and the heartbeats) draws from.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "drop_count.h"
#include "report_sites.h"
#include "wirepost.h"

// What differs between the five inboxes: their texts and the lines of their
// start-up assertion reports.
struct InboxTexts {
    const char* source;        // source name in assertion reports
    const char* init_function; // the manager's init function
    const char* prefix;        // message prefix, e.g. "Linkmgr:"
    InboxLines lines;          // of the start-up checks, from the fixed table
    const char* sweep_note;    // printed after the wake-up message, or null
};

inline constexpr InboxTexts LINKMGR_INBOX{"linkmgr", "linkmgr_init", "Linkmgr:",
                                         report_site::LINKMGR_INBOX_LINES, nullptr};
inline constexpr InboxTexts EVENTMGR_INBOX{"eventmgr", "eventmgr_init", "Eventmgr:",
                                         report_site::EVENTMGR_INBOX_LINES, nullptr};
inline constexpr InboxTexts APIMGR_INBOX{"apimgr", "apimgr_init", "C_Apimgr:",
                                         report_site::APIMGR_INBOX_LINES, "C_Apimgr: Evt=RecvRsp\n"};
inline constexpr InboxTexts L2XFMGR_INBOX{"l2xfmgr", "l2xfmgr_init", "l2xf:",
                                         report_site::L2XFMGR_INBOX_LINES, nullptr};
inline constexpr InboxTexts DBGMGR_INBOX{"dbgmgr", "dbgmgr_init", "C_dbgmgr:",
                                         report_site::DBGMGR_INBOX_LINES, "C_dbgmgr: Evt=RecvRsp\n"};

// List markers written into a buffer's link when the worker takes it.
inline const auto INBOX_TAKEN_NEXT = reinterpret_cast<pktbuf_link*>(0x00100100);
inline const auto INBOX_TAKEN_PREV = reinterpret_cast<pktbuf_link*>(0x00200200);

// Buffers an inbox holds at most: a quarter of the pool, so that one or two
// managers behind leave the rest of it to the others.
inline constexpr unsigned INBOX_LIMIT = 128;

class Inbox {
public:
    explicit constexpr Inbox(const InboxTexts& texts, unsigned limit = INBOX_LIMIT)
        : texts_(texts), head_{&head_, &head_}, limit_(limit) {}
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // Start-up steps, each ending the process with its assertion report on
    // failure. The manager may create its own descriptors in between.
    void init_lock();
    void init_wakeup();
    void start_worker(void* (*worker)(void*), void* arg);

    int wakeup_fd() const { return efd_; }
    const InboxTexts& texts() const { return texts_; }

    // For workers that wait on nothing else: blocks until a post wakes it.
    // False when the wait failed (a signal, say), with the manager's message.
    bool wait();

    // Hands `p` to the inbox and wakes the worker unless it is already due
    // to run; true then. With the inbox full, `p` goes back to the pool and
    // is counted as dropped; false then. Never waits for the worker's
    // processing, only for the lock's short hold.
    bool post(pktbuf* p);

    // Buffers dropped because the inbox was full, since start-up.
    std::uint32_t dropped() const { return dropped_.total(); }
    // Prints how many buffers were dropped since the last report, one line
    // a second at most. Called by one thread.
    void report_drops(DropCount::Time now);
    // report_drops for every inbox whose worker was started.
    static void report_all_drops(DropCount::Time now);

    // While a thread holds wake-ups, the wake-ups its posts owe are kept
    // back and given when it releases them: a batch of posts then wakes each
    // worker once, after the batch. Not nested.
    static void hold_wakeups();
    static void release_wakeups();

    struct Wakeup {
        long read_result;     // result of the 8-byte read
        std::uint64_t count;  // posts since the last read
    };

    // Reads the wake-up counter, takes every queued buffer under the lock,
    // then hands each, oldest first, to handle(pktbuf*) with the lock
    // released: posts go on meanwhile and wait for the next sweep. The
    // handler owns the buffer from then on.
    template <class Handler>
    Wakeup sweep(Handler&& handle) {
        const long n = read_wakeup();
        pktbuf_link taken{&taken, &taken};
        const Wakeup w = take_all(n, taken);
        while (pktbuf* p = take_first(taken)) handle(p);
        return w;
    }

private:
    long read_wakeup();
    void note_wakeup(const Wakeup& w) const;
    // Moves the whole queue to `into` (an empty list) under the lock.
    Wakeup take_all(long read_result, pktbuf_link& into);
    // Unlinks the first buffer of `list` and marks its link as taken.
    static pktbuf* take_first(pktbuf_link& list);
    void wake();

    const InboxTexts& texts_;
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pktbuf_link head_;
    std::uint64_t posts_ = 0;  // since the last read of the wake-up counter, under the lock
    unsigned queued_ = 0;      // buffers in the list, under the lock
    const unsigned limit_;
    int efd_ = -1;
    DropCount dropped_;
};
