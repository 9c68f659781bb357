// SPDX-License-Identifier: ISC
// The API manager on arbitrary client messages and chip answers: whatever
// arrives, nothing is read or written past a buffer, the client is served or
// dropped, and every buffer is either back in the pool or held as a fragment.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "apimgr_internal.h"
#include "capture.h"
#include "dbgmgr_internal.h"
#include "fuzz_support.h"
#include "link_status.h"
#include "frame_sender.h"
#include "command_runner.h"
#include "wirepost_testing.h"

namespace {

constexpr unsigned POOL = 600;  // the whole fragment table and some
int client = -1;

void no_command(const char*) {}

void connect_client() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) std::abort();
    apimgr_set_client(fds[0]);
    client = fds[1];
}

void set_up() {
    static LinkStatus status{};
    link_status = &status;
    pktbuf_init(POOL, 1514);
    set_command_runner(no_command);
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    // Capture switched on by a request empties these logs, not the system's.
    const std::string root = fuzz::scratch_dir();
    std::filesystem::create_directories(root + "/var/dsl/diagnose");
    set_capture_root(root);
    fuzz::reset_modules();
    connect_client();
}

}  // namespace

// The first byte picks: a client message (even) or a chip's answer frame.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (set_up(), true);
    (void)ready;
    if (size == 0) return 0;
    const bool from_client = data[0] % 2 == 0;
    ++data;
    --size;
    if (from_client) {
        if (send(client, data, size, MSG_DONTWAIT) < 0) return 0;
        serve_request();
        std::uint8_t answer[2048];
        while (recv(client, answer, sizeof answer, MSG_DONTWAIT) > 0) {
        }
        if (!apimgr_connected()) {
            close(client);
            connect_client();
        }
    } else {
        pktbuf* p = pktbuf_get();
        if (!p) std::abort();
        pktbuf_reserve(p, 14);
        const std::size_t n = std::min(size, pktbuf_tailroom(p));
        std::copy_n(data, n, pktbuf_put(p, n));
        relay_answer(p);
    }
    if (pktbuf_free_count() + apimgr_fragments_held() != POOL) std::abort();
    return 0;
}
