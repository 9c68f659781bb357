// SPDX-License-Identifier: ISC
// The daemon's managers together on arbitrary chip frames, heartbeat ticks,
// API and debug-shell client messages, firmware wake-ups and the passing of
// time: frames enter by the receive path and reach the managers' handlers at
// once (as their workers would take them), with the daemon's pool of 512
// buffers. Every buffer is in the pool or held as a fragment after every
// operation, all are back once the fragments are flushed, and every frame sent
// fits the wire.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "byte_order.h"
#include "apimgr_internal.h"
#include "rxloop.h"
#include "dbgmgr_internal.h"
#include "eventmgr_internal.h"
#include "l2xfmgr_internal.h"
#include "linkmgr_internal.h"
#include "announcer.h"
#include "apimgr.h"
#include "clock.h"
#include "capture.h"
#include "dbgmgr.h"
#include "fuzz_support.h"
#include "l2xfmgr.h"
#include "link_status.h"
#include "linkmgr.h"
#include "command_runner.h"
#include "wirepost_testing.h"

// The 500-microsecond pause after every firmware data frame is not what is
// looked at here.
extern "C" int __wrap_nanosleep(const void*, void*) { return 0; }

namespace {

using fuzz::Bytes;
using fuzz::check;

constexpr unsigned POOL = 512;  // as the daemon has it
constexpr MacAddr STRANGER[2] = {{0x02, 0, 0, 0, 0, 0x77}, {0x02, 0, 0, 0, 0, 0x78}};

int check_tx(std::span<const std::uint8_t> frame) {
    check(frame.size() >= FRAME_HEADERS_LEN && frame.size() <= 1514, "a frame that does not fit the wire");
    check(std::equal(fuzz::OWN_MAC.begin(), fuzz::OWN_MAC.end(), frame.begin() + MAC_LEN), "source address");
    return static_cast<int>(frame.size());
}
ClockTime fake_now{};
ClockTime read_fake_clock() { return fake_now; }

fuzz::ClientPair api;
fuzz::ClientPair shell;
std::string image_path;

FirmwareWakeup pending;
void firmware_sink(pktbuf* p) { classify_firmware_frame(p, pending); }
void other_sink(pktbuf* p) { route_chip_frame_to(p, ChipRoutes{handle_event_frame, relay_answer, write_debug_log}); }
// Where the daemon's receive loop posts to the workers, the frames go
// straight to what the workers do with them.
const RxSinks SINKS{handle_heartbeat, firmware_sink, other_sink};

void connect_api() {
    api.open_pair();
    apimgr_set_client(api.daemon_end);
}
void connect_shell() {
    shell.open_pair();
    dbgmgr_set_client(shell.daemon_end);
}

void set_up() {
    fuzz::start_core(POOL, check_tx);
    set_now_source(read_fake_clock);

    const std::string dir = fuzz::scratch_dir();
    std::filesystem::create_directories(dir + "/var/dsl/diagnose");
    set_capture_root(dir);
    image_path = dir + "/img";
    std::ofstream(image_path, std::ios::binary) << std::string(5000, '\x5a');
    if (mkfifo((dir + "/fifo").c_str(), 0600) != 0) fuzz::fail("mkfifo");
    // Announcements go to a path where no listener is.
    event_socket_open(&announcer_socket(), (dir + "/no-listener").c_str());
    // The routes are the sinks' own; the link-down reaches the API manager.
    linkmgr_set_wiring({{pktbuf_free, pktbuf_free, pktbuf_free}, apimgr_chip_down});
    connect_api();
    connect_shell();
}

// A chip's frame as the receive loop gets it, handed on by type; `bump`
// is added to its fragment index (ChipHeader bytes 2-3).
void receive(const MacAddr& src, std::span<const std::uint8_t> rest, unsigned bump) {
    pktbuf* p = pktbuf_get();
    if (!p) return;  // the receive loop would wait for one
    std::uint8_t* at = p->tail;
    const std::size_t length = common::write_chip_frame(at, pktbuf_tailroom(p), src, rest);
    if (length >= ETH_HEADER_LEN + 4) {
        put_be16(at + 16, static_cast<std::uint16_t>(get_be16(at + 16) + bump));
    }
    deliver_frame(p, static_cast<ssize_t>(length), SINKS);
}

const MacAddr& source(std::uint8_t b) {
    b %= 6;
    return b < 4 ? fuzz::CHIP_MAC[b] : STRANGER[b - 4];
}

// An API message; a firmware request's path that starts with '@' names a
// file of the scratch directory ("@img", "@fifo").
void api_message(std::span<const std::uint8_t> message, bool starved = false) {
    Bytes m(message.begin(), message.end());
    if (m.size() > 12 && m[1] == 3 && m[12] == '@') {
        const std::string dir = std::string(fuzz::scratch_dir()) + "/";
        m.erase(m.begin() + 12);
        m.insert(m.begin() + 12, dir.begin(), dir.end());
    }
    if (send(api.client_end, m.data(), m.size(), MSG_DONTWAIT) < 0) return;
    // Starved: the other managers hold every buffer that is left.
    std::vector<pktbuf*> taken;
    if (starved)
        while (pktbuf* p = pktbuf_get()) taken.push_back(p);
    serve_request();
    for (pktbuf* p : taken) pktbuf_free(p);
    if (starved && apimgr_connected()) {
        std::uint8_t b;
        check(recv(api.daemon_end, &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0, "a request without a buffer still waits");
    }
    (void)api.receive_all();
    if (!apimgr_connected()) {
        close(api.client_end);
        connect_api();
    }
}

void shell_message(std::span<const std::uint8_t> message) {
    if (send(shell.client_end, message.data(), message.size(), MSG_DONTWAIT) < 0) return;
    serve_debug_client();
    if (dbgmgr_client_state() == 0) {
        close(shell.client_end);
        connect_shell();
    }
}

}  // namespace

// Each operation: a chip's frame, the same frame many times over with its
// fragment index counting up, a heartbeat tick, an API or a debug-shell
// message, a firmware wake-up, the clock moving on, the announcer's turn, or
// an API message that finds the pool empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (set_up(), true);
    (void)ready;
    fuzz::Reader in(data, size);
    fuzz::reset_modules(image_path.c_str());
    set_pace_interval(std::chrono::nanoseconds(0));
    pending = {};

    while (!in.empty()) {
        switch (in.byte() % 11) {
        case 0:
        case 1:
        case 2: {
            const MacAddr& src = source(in.byte());
            receive(src, in.take(fuzz::length_from(in.byte())), 0);
            break;
        }
        case 3: {
            const MacAddr& src = source(in.byte());
            const unsigned count = in.byte() * 2u + 1;
            const auto rest = in.take(fuzz::length_from(in.byte()));
            for (unsigned i = 0; i < count; ++i) receive(src, rest, i);
            break;
        }
        case 4: heartbeat_tick(); break;
        case 5: api_message(in.take(fuzz::length_from(in.byte()))); break;
        case 6: shell_message(in.take(fuzz::length_from(in.byte()))); break;
        case 7:
            firmware_wakeup(pending);
            pending = {};
            break;
        case 8:
            fake_now += std::chrono::milliseconds(250) * in.byte();
            release_stale_answer();
            break;
        case 9: announcer_deliver_pending(); break;
        case 10: api_message(in.take(fuzz::length_from(in.byte())), true); break;
        }
        check(pktbuf_free_count() + apimgr_fragments_held() == POOL, "a pool buffer went astray");
    }
    flush_fragments();
    check(pktbuf_free_count() == POOL, "a pool buffer did not come back");
    return 0;
}
