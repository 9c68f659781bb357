// SPDX-License-Identifier: ISC
// Pieces the fuzz targets share beside tests/common: reading an input as a
// little program, a scratch directory that goes away with the process, a
// client socket pair, the reset of every module, and the chips' frames as
// they arrive on the wire.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "announcer.h"
#include "apimgr_internal.h"
#include "capture.h"
#include "chip_frames.h"
#include "core.h"
#include "eventmgr_internal.h"
#include "l2xfmgr_internal.h"
#include "linkmgr_internal.h"
#include "linkmgr.h"
#include "options.h"
#include "rxloop.h"

namespace fuzz {

using common::CHIP_MAC;
using common::OWN_MAC;

using Bytes = std::vector<std::uint8_t>;

// Reports a broken invariant the way a sanitizer would: loudly, then abort.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}
inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// The input read front to back; past its end every byte reads as 0.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ == size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t be16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    // Up to n bytes, fewer at the end of the input.
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, size_ - at_);
        const std::span<const std::uint8_t> out(data_ + at_, n);
        at_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A length byte: short lengths as they are, long ones 12 bytes apart up to the
// size of a pool buffer and a little beyond.
inline std::size_t length_from(std::uint8_t b) { return b < 128 ? b : 128 + (b - 128) * 12u; }

// A fresh directory under /tmp, removed when the process ends.
inline const char* scratch_dir() {
    // Plain characters: the removal at exit must not outlive a string's destructor.
    static char name[] = "/tmp/phyrelay-fuzz-XXXXXX";
    static const bool made = [] {
        if (!mkdtemp(name)) fail("mkdtemp");
        std::atexit([] { std::filesystem::remove_all(name); });
        return true;
    }();
    (void)made;
    return name;
}

// The daemon's messages would only bury the fuzzer's own.
inline void quiet_stdout() {
    if (!std::freopen("/dev/null", "w", stdout)) fail("freopen");
}

// A connected pair of sequenced-packet sockets: [0] for the daemon, [1] the client.
struct ClientPair {
    int daemon_end = -1;
    int client_end = -1;
    void open_pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
        daemon_end = fds[0];
        client_end = fds[1];
    }
    // Every message waiting at the client, oldest first. An empty message
    // reads like the end of the connection; once the daemon's end is closed,
    // an empty read is taken for that end.
    std::vector<Bytes> receive_all() const {
        std::vector<Bytes> got;
        static std::uint8_t buffer[1 << 20];
        for (ssize_t n; (n = recv(client_end, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) {
            if (n == 0 && hung_up()) break;
            got.emplace_back(buffer, buffer + n);
        }
        return got;
    }
    bool hung_up() const {
        pollfd p{client_end, POLLRDHUP, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
    }
};

// The core's shared state as a started daemon has it: a status record, the
// own address and the pool, with frames going to `tx` and shell commands and
// pauses to the given seams (by default taken and dropped).
inline void start_core(unsigned pool, FrameTx tx, CommandRunner runner = [](const char*) {},
                       Sleeper sleeper = [](std::chrono::nanoseconds) {}) {
    static LinkStatus status{};
    static L2Socket socket{};
    common::attach_core(status, socket);
    pktbuf_init(pool, 1514);
    set_command_runner(runner);
    set_sleeper(sleeper);
    set_frame_tx(tx);
    quiet_stdout();
}

// A frame as a chip puts it on the wire, in a pool buffer with data at the
// Ethernet header: own address, `src`, the EtherType, then `rest` (the
// ChipHeader on), cut to what the buffer holds. Null when the pool is empty.
inline pktbuf* wire_frame(const MacAddr& src, std::span<const std::uint8_t> rest) {
    pktbuf* p = pktbuf_get();
    if (!p) return nullptr;
    pktbuf_put(p, common::write_chip_frame(p->tail, pktbuf_tailroom(p), src, rest,
                                           static_cast<std::uint16_t>(ether_type)));
    return p;
}

// Every module's state as a started daemon has it, so that no input depends
// on the ones before it: the link table, the line state, the announcer's
// queue, capture, the answer fragments, the firmware transfer (with `image`
// as its file, or the default) and the firmware frame count.
inline void reset_modules(const char* image = nullptr) {
    linkmgr_reset();
    eventmgr_reset();
    announcer_reset();
    capture_reset();
    flush_fragments();
    l2xfmgr_reset(image);
    fw_frame_count.store(0);
}

// Brings a chip's link up by its heartbeat from its address, or down as a
// missed heartbeat would; says whether the link changed.
inline bool set_link(unsigned chip, bool up) {
    if (up == (chip_link_up(static_cast<int>(chip)) == 1)) return false;
    if (up) {
        const std::uint8_t beat[CHIP_HEADER_LEN] = {static_cast<std::uint8_t>(0x01 | chip << 4), 0, 0, 0, 0, 0};
        handle_heartbeat(wire_frame(CHIP_MAC[chip], beat));
    } else {
        phy_link_change(link_info_by_chip(static_cast<int>(chip)), 0);
    }
    return true;
}

}  // namespace fuzz
