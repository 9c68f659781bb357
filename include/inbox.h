// The manager inbox: a mutex-guarded list of packet buffers and an eventfd
// that wakes the manager's worker. Other threads post; the worker sweeps
// every queued buffer in one go, holding the lock while it processes them.
// Only a post to an empty list wakes the worker: with buffers waiting, a
// wake-up is already on its way, and that sweep takes them all.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "wirepost.h"

// What differs between the five inboxes: their texts and the lines of their
// start-up assertion reports.
struct InboxTexts {
    const char* source;        // source name in assertion reports
    const char* init_function; // the manager's init function
    const char* prefix;        // message prefix, e.g. "Linkmgr:"
    unsigned line_lock;        // "ret==0"
    unsigned line_wakeup;      // "efd > 0"
    unsigned line_thread;      // "ret == 0", creation
    unsigned line_detach;      // "ret == 0", detach
    const char* sweep_note;    // printed after the wake-up message, or null
};

inline constexpr InboxTexts LINKMGR_INBOX{"linkmgr", "linkmgr_init", "Linkmgr:", 392, 399, 402, 404, nullptr};
inline constexpr InboxTexts EVENTMGR_INBOX{"eventmgr", "eventmgr_init", "Eventmgr:", 464, 467, 470, 472, nullptr};
inline constexpr InboxTexts APIMGR_INBOX{"apimgr", "apimgr_init", "C_Apimgr:", 375, 378, 399, 401, "C_Apimgr: Evt=RecvRsp\n"};
inline constexpr InboxTexts L2XFMGR_INBOX{"l2xfmgr", "l2xfmgr_init", "l2xf:", 324, 327, 330, 332, nullptr};
inline constexpr InboxTexts DBGMGR_INBOX{"dbgmgr", "dbgmgr_init", "C_dbgmgr:", 371, 374, 395, 397, "C_dbgmgr: Evt=RecvRsp\n"};

// List markers written into a buffer's link when the worker takes it.
inline const auto INBOX_TAKEN_NEXT = reinterpret_cast<pktbuf_link*>(0x00100100);
inline const auto INBOX_TAKEN_PREV = reinterpret_cast<pktbuf_link*>(0x00200200);

class Inbox {
public:
    explicit constexpr Inbox(const InboxTexts& texts) : texts_(texts), head_{&head_, &head_} {}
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
    // to run. Waits while a sweep runs.
    void post(pktbuf* p);

    // While a thread holds wake-ups, the wake-ups its posts owe are kept
    // back and given when it releases them: a batch of posts then wakes each
    // worker once, after the batch. Not nested.
    static void hold_wakeups();
    static void release_wakeups();

    struct Wakeup {
        long read_result;     // result of the 8-byte read
        std::uint64_t count;  // posts since the last read
    };

    // Reads the wake-up counter, then takes every queued buffer, oldest first,
    // and hands it to handle(pktbuf*) with the lock held. The handler owns the
    // buffer from then on.
    template <class Handler>
    Wakeup sweep(Handler&& handle) {
        const long n = read_wakeup();
        pthread_mutex_lock(&lock_);
        const Wakeup w{n, posts_};
        posts_ = 0;
        note_wakeup(w);
        while (pktbuf* p = take_locked()) handle(p);
        pthread_mutex_unlock(&lock_);
        return w;
    }

private:
    long read_wakeup();
    void note_wakeup(const Wakeup& w) const;
    pktbuf* take_locked();
    void wake();

    const InboxTexts& texts_;
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
    pktbuf_link head_;
    std::uint64_t posts_ = 0;  // since the last read of the wake-up counter, under the lock
    int efd_ = -1;
};
