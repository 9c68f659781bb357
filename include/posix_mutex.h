// SPDX-License-Identifier: ISC
// A mutex for std::lock_guard on pthreads: std::mutex reports a failed lock
// with an exception, and the daemon is built without them.
#pragma once

#include <pthread.h>

class PosixMutex {
public:
    constexpr PosixMutex() = default;
    PosixMutex(const PosixMutex&) = delete;
    PosixMutex& operator=(const PosixMutex&) = delete;

    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }
    // For a condition variable's wait.
    pthread_mutex_t* native() { return &m_; }

private:
    pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};
