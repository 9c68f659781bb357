// SPDX-License-Identifier: ISC
// The receive loop: the only reader of the raw socket. It takes the frames
// that are ready into pool buffers and hands each on by message type.
#include <sched.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "chip_sources.h"
#include "clock.h"
#include "frame.h"
#include "inbox.h"
#include "link_status.h"
#include "linkmgr.h"
#include "ornwdt.h"
#include "log.h"
#include "rxloop.h"

std::atomic<int> stop_requested{0};
std::atomic<std::int32_t> fw_frame_count{0};

static_assert(decltype(stop_requested)::is_always_lock_free);
static_assert(decltype(fw_frame_count)::is_always_lock_free);

namespace {
constexpr long SELECT_TIMEOUT_US = 5000;
constexpr std::int32_t WATCHDOG_PERIOD_MS = 20000;
}  // namespace

void deliver_frame(pktbuf* p, ssize_t n, const RxSinks& sinks) {
    if (n <= 0) {
        pktbuf_free(p);
        return;
    }
    // A frame without a whole Ethernet header and ChipHeader carries no
    // message; nothing downstream has to look at one.
    if (static_cast<std::size_t>(n) < FRAME_HEADERS_LEN) {
        pktbuf_free(p);
        return;
    }
    pktbuf_put(p, static_cast<std::size_t>(n));
    const std::uint8_t type = type_nibble(pktbuf_bytes(p)[FRAME_TYPE_OFFSET]);
    if (type == static_cast<std::uint8_t>(MsgType::MSG_HEARTBEAT)) {
        sinks.heartbeat(p);
        if (link_status->link_up.load(std::memory_order_relaxed) != 0)
            LinkStatus::bump(link_status->hb_received);
    } else if (type == static_cast<std::uint8_t>(MsgType::MSG_FIRMWARE) && !chip_may_request(pktbuf_bytes(p))) {
        // Not a chip's request, nor any other frame of the transfer: it
        // neither wakes the sender nor counts as a re-download request.
        LinkInfo* info = link_info_by_chip(static_cast<int>(chip_bits(pktbuf_bytes(p)[FRAME_TYPE_OFFSET])));
        info->checked_frames.fetch_add(1, std::memory_order_relaxed);
        info->refused_frames.fetch_add(1, std::memory_order_relaxed);
        pktbuf_free(p);
    } else if (type == static_cast<std::uint8_t>(MsgType::MSG_FIRMWARE)) {
        // Firmware frames since the transfer's last reset, but for the
        // acknowledgements: each would otherwise count as a re-download
        // request and abandon any image of more than two windows.
        if (!is_firmware_ack(pktbuf_bytes(p))) fw_frame_count.fetch_add(1, std::memory_order_relaxed);
        sinks.firmware(p);
    } else {
        sinks.other(p);
    }
    LinkStatus::bump(link_status->rx_frames);
}

bool watchdog_due(std::int32_t now_ms, std::int32_t last_trigger_ms) {
    // The difference in unsigned arithmetic stays right across the wrap.
    const auto elapsed = static_cast<std::int32_t>(static_cast<std::uint32_t>(now_ms) -
                                                   static_cast<std::uint32_t>(last_trigger_ms));
    return elapsed > WATCHDOG_PERIOD_MS;
}

namespace {

// Frames larger than a pool buffer, which the socket cut.
DropCount oversized;

// Frames taken by one receive call: each worker is then woken once for its
// share of them, and the socket is read at its own pace.
constexpr unsigned RX_BATCH = 32;
// Yields to the workers, which free buffers as they sweep, before sleeping
// for one.
constexpr int POOL_YIELDS = 8;

// Buffers for one receive call. None is held between calls: when the pool
// runs low its last buffers are for every manager (a heartbeat to send, say).
struct Armed {
    std::array<pktbuf*, RX_BATCH> bufs{};
    unsigned count = 0;

    // Takes up to `want` buffers from the pool, waiting for one when it has
    // none; false on a stop request meanwhile. The pool comes back as the
    // managers finish with their frames; a stop request must not wait for that.
    bool fill(unsigned want) {
        while (count < want) {
            pktbuf* p = pktbuf_get();
            if (!p) break;
            bufs[count++] = p;
        }
        for (int i = 0; count == 0 && i < POOL_YIELDS; ++i) {
            sched_yield();
            if (pktbuf* p = pktbuf_get()) bufs[count++] = p;
        }
        while (count == 0 && !stop_requested.load()) {
            thread_delay(1, 0);
            if (pktbuf* p = pktbuf_get()) bufs[count++] = p;
        }
        return count > 0;
    }

    // The first `used` went out with frames; the rest go back to the pool.
    void release_unused(unsigned used) {
        for (unsigned i = used; i < count; ++i) pktbuf_free(bufs[i]);
        count = 0;
    }
};

// Takes the frames that are ready, as many as there are armed buffers, and
// hands them on; the workers are woken after the last. Returns how many
// buffers were filled, the first ones of the set.
unsigned receive_ready(int fd, Armed& armed, const RxSinks& sinks, bool selected) {
    std::array<iovec, RX_BATCH> pieces{};
    std::array<mmsghdr, RX_BATCH> messages{};
    for (unsigned i = 0; i < armed.count; ++i) {
        pktbuf* p = armed.bufs[i];
        pieces[i] = {p->tail, pktbuf_tailroom(p)};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(fd, messages.data(), armed.count, MSG_DONTWAIT, nullptr);
    if (got <= 0) {
        // Finding nothing more after a full call is no failed receive.
        if (selected || (errno != EAGAIN && errno != EWOULDBLOCK)) log_verbose("Phyrelayd net_in: %d bytes\n", got);
        return 0;
    }
    const auto n = static_cast<unsigned>(got);
    Inbox::hold_wakeups();
    for (unsigned i = 0; i < n; ++i) {
        const auto length = static_cast<ssize_t>(messages[i].msg_len);
        log_verbose("Phyrelayd net_in: %d bytes\n", static_cast<int>(length));
        if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) {
            // Cut to the buffer, it would be taken for a shorter frame.
            oversized.add();
            pktbuf_free(armed.bufs[i]);
            continue;
        }
        deliver_frame(armed.bufs[i], length, sinks);
    }
    Inbox::release_wakeups();
    return n;
}

}  // namespace

std::uint32_t oversized_frames() { return oversized.total(); }

void report_drops(DropCount::Time now) {
    if (const std::uint32_t n = oversized.due(now))
        std::printf("Phyrelayd: %u frames larger than a buffer dropped\n", static_cast<unsigned>(n));
    Inbox::report_all_drops(now);
}

RxBatch receive_batch(int fd, unsigned want, const RxSinks& sinks, bool selected) {
    Armed armed;
    if (!armed.fill(want)) return {0, false, true};
    const unsigned got = receive_ready(fd, armed, sinks, selected);
    const bool full = got == armed.count;
    armed.release_unused(got);
    return {got, full, false};
}

void receive_loop(int fd, int watchdog_handle, const RxSinks& sinks) {
    std::int32_t last_trigger_ms = 0;
    bool more = false;   // the last call filled every buffer: more may be waiting
    unsigned want = 1;   // buffers for the next call: twice what the last one took
    while (!stop_requested.load()) {
        const bool selected = !more;
        if (selected) {
            fd_set readable;
            FD_ZERO(&readable);
            const int maxfd = set_fds(fd, &readable, -1);
            timeval timeout{0, SELECT_TIMEOUT_US};
            const int ready = select(maxfd + 1, &readable, nullptr, nullptr, &timeout);
            if (ready < 0) {
                std::puts("Phyrelayd main thread receives incorrect frame");
                break;
            }
            more = ready > 0 && FD_ISSET(fd, &readable);
        }
        if (more) {
            const RxBatch batch = receive_batch(fd, want, sinks, selected);
            if (batch.stopped) break;
            more = batch.full;
            want = std::clamp(2 * batch.taken, 1u, RX_BATCH);
        }
        report_drops(std::chrono::steady_clock::now());
        if (watchdog_handle <= 0) continue;
        const std::int32_t now = monotonic_ms();
        if (watchdog_due(now, last_trigger_ms)) {
            if (watchdog_trigger(watchdog_handle) != 0) std::puts("Phyrelayd ORN watchdog trigger failed");
            last_trigger_ms = now;
        }
    }
}
