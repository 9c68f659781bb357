// The receive loop: the only reader of the raw socket. It takes the frames
// that are ready into pool buffers and hands each on by message type.
#include <sched.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "frame.h"
#include "inbox.h"
#include "link_status.h"
#include "ornwdt.h"
#include "settings.h"
#include "rxloop.h"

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

std::int32_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto ms = static_cast<std::uint32_t>(ts.tv_sec) * 1000u +
                    static_cast<std::uint32_t>(ts.tv_nsec / 1000000);
    return static_cast<std::int32_t>(ms);
}

namespace {

// Frames taken in one go before the loop selects again: each worker is woken
// once for its share of them, and the socket is read at its own pace.
constexpr int RX_BATCH = 64;
// Yields to the workers, which free buffers as they sweep, before sleeping
// for one.
constexpr int POOL_YIELDS = 8;

// A free buffer, or null on a stop request. The pool comes back as the
// managers finish with their frames; a stop request must not wait for that.
pktbuf* buffer_for_frame() {
    pktbuf* p = pktbuf_get();
    if (p) return p;
    Inbox::release_wakeups();
    for (int i = 0; i < POOL_YIELDS && !p; ++i) {
        sched_yield();
        p = pktbuf_get();
    }
    while (!p && !stop_requested.load()) {
        thread_delay(1, 0);
        p = pktbuf_get();
    }
    return p;
}

// Takes the frames that are ready, up to a batch; false on a stop request.
bool receive_ready(int fd, const RxSinks& sinks) {
    bool go_on = true;
    for (int i = 0; i < RX_BATCH; ++i) {
        if (stop_requested.load()) break;
        pktbuf* p = buffer_for_frame();
        if (!p) {
            go_on = false;
            break;
        }
        Inbox::hold_wakeups();  // again, after a dry pool released them
        const ssize_t n = recvfrom(fd, p->tail, pktbuf_tailroom(p), MSG_DONTWAIT, nullptr, nullptr);
        if (n < 0 && i > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pktbuf_free(p);
            break;
        }
        log_verbose("Phyrelayd net_in: %d bytes\n", static_cast<int>(n));
        deliver_frame(p, n, sinks);
        if (n < 0) break;
    }
    Inbox::release_wakeups();
    return go_on;
}

}  // namespace

void receive_loop(int fd, int watchdog_handle, const RxSinks& sinks) {
    std::int32_t last_trigger_ms = 0;
    while (!stop_requested.load()) {
        fd_set readable;
        FD_ZERO(&readable);
        const int maxfd = set_fds(fd, &readable, -1);
        timeval timeout{0, SELECT_TIMEOUT_US};
        const int ready = select(maxfd + 1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0) {
            std::puts("Phyrelayd main thread receives incorrect frame");
            break;
        }
        if (ready > 0 && FD_ISSET(fd, &readable) && !receive_ready(fd, sinks)) break;
        if (watchdog_handle <= 0) continue;
        const std::int32_t now = monotonic_ms();
        if (watchdog_due(now, last_trigger_ms)) {
            if (watchdog_trigger(watchdog_handle) != 0) std::puts("Phyrelayd ORN watchdog trigger failed");
            last_trigger_ms = now;
        }
    }
}
