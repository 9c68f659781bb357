// SPDX-License-Identifier: ISC
// The core's shared state as a started daemon has it, and the seams that
// keep what the core sends, runs and waits for instead of doing it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "byte_order.h"
#include "clock.h"
#include "command_runner.h"
#include "frame_sender.h"
#include "link_status.h"
#include "macs.h"
#include "wirepost.h"
#include "wirepost_testing.h"

namespace common {

using Bytes = std::vector<std::uint8_t>;

// The status record and the raw socket's context (with this host's address)
// the core works on.
inline void attach_core(LinkStatus& status, L2Socket& socket) {
    link_status = &status;
    std::copy(OWN_MAC.begin(), OWN_MAC.end(), socket.own_mac);
    l2_socket = &socket;
}

// The pool of a unit test process, made once.
inline void ensure_pool() {
    static const int once = pktbuf_init(512, 1514);
    (void)once;
}

// A pool buffer holding `bytes` at data, with `headroom` bytes in front.
inline pktbuf* make_buffer(const Bytes& bytes, std::size_t headroom = 0) {
    pktbuf* p = pktbuf_get();
    pktbuf_reserve(p, headroom);
    std::copy(bytes.begin(), bytes.end(), pktbuf_put(p, bytes.size()));
    return p;
}

// Holds every free pool buffer but `leave` until released, for the paths
// that must live with an empty pool.
class EmptyPool {
public:
    explicit EmptyPool(unsigned leave = 0) {
        while (pktbuf_free_count() > leave) held_.push_back(pktbuf_get());
    }
    ~EmptyPool() { release(); }
    EmptyPool(const EmptyPool&) = delete;
    EmptyPool& operator=(const EmptyPool&) = delete;
    void release() {
        for (pktbuf* p : held_) pktbuf_free(p);
        held_.clear();
    }

private:
    std::vector<pktbuf*> held_;
};

// A 32-bit word as it lies in this host's memory: the local records (status,
// capture state) are sent that way, unlike the wire's big-endian fields.
inline Bytes host_word(std::uint32_t value) {
    Bytes b(sizeof value);
    put_host32(b.data(), value);
    return b;
}

// The transmit seam that keeps every frame sent.
inline std::vector<Bytes>& sent_frames() {
    static std::vector<Bytes> frames;
    return frames;
}
inline int capture_tx(std::span<const std::uint8_t> frame) {
    sent_frames().emplace_back(frame.begin(), frame.end());
    return static_cast<int>(frame.size());
}

// What recording sinks were handed: which sink (a letter) and the bytes
// from the buffer's data on.
struct Handed {
    char to;
    Bytes bytes;
};
inline std::vector<Handed>& handed() {
    static std::vector<Handed> list;
    return list;
}
// A sink that keeps what it is handed under the letter `To`, and frees it.
template <char To>
void keep(pktbuf* p) {
    const auto bytes = pktbuf_bytes(p);
    handed().push_back({To, Bytes(bytes.begin(), bytes.end())});
    pktbuf_free(p);
}

// The command seam that keeps every command instead of running it.
inline std::vector<std::string>& commands() {
    static std::vector<std::string> list;
    return list;
}
inline void record_command(const char* command) { commands().emplace_back(command); }

// The clock's seams: pauses and waits kept instead of taken.
inline std::vector<std::chrono::nanoseconds>& sleeps() {
    static std::vector<std::chrono::nanoseconds> list;
    return list;
}
inline void record_sleep(std::chrono::nanoseconds d) { sleeps().push_back(d); }

// The limits of the waits for room in a listener's queue.
inline std::vector<std::chrono::nanoseconds>& waits() {
    static std::vector<std::chrono::nanoseconds> list;
    return list;
}
// What happens during such a wait, and whether room came; by default
// nothing happens and no room comes.
inline std::function<bool()>& during_wait() {
    static std::function<bool()> action;
    return action;
}
inline bool record_wait(int, std::chrono::nanoseconds limit) {
    waits().push_back(limit);
    return during_wait() ? during_wait()() : false;
}
// Pauses and waits recorded instead of taken, none so far.
inline void record_time() {
    sleeps().clear();
    waits().clear();
    during_wait() = nullptr;
    set_sleeper(record_sleep);
    set_writable_waiter(record_wait);
}
inline void real_time() {
    set_sleeper(nullptr);
    set_writable_waiter(nullptr);
    during_wait() = nullptr;
}

}  // namespace common
