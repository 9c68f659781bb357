// SPDX-License-Identifier: ISC
// Frames from the chips on arbitrary bytes, through the link manager's
// heartbeat handling and routing into the event manager and the debug log
// writer (capture off: the TLV text is parsed, nothing written): nothing is read
// past a frame, and every buffer comes back to the pool.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "capture.h"
#include "dbgmgr_internal.h"
#include "eventmgr_internal.h"
#include "fuzz_support.h"
#include "linkmgr_internal.h"
#include "clock.h"
#include "link_status.h"
#include "linkmgr.h"
#include "frame_sender.h"
#include "command_runner.h"
#include "wirepost_testing.h"

namespace {

constexpr unsigned POOL = 8;

int no_tx(std::span<const std::uint8_t>) { return 0; }
const ChipRoutes ROUTES{handle_event_frame, pktbuf_free, write_debug_log};

// The links stay as earlier inputs left them: a heartbeat in one input
// lets the next one's frame be routed.
void set_up() {
    fuzz::start_core(POOL, no_tx);
    fuzz::reset_modules();
}

}  // namespace

// The first byte picks what happens to the frame made of the rest: handled
// as a heartbeat, routed, or a heartbeat tick with no frame.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (set_up(), true);
    (void)ready;
    if (size == 0) return 0;
    const std::uint8_t action = data[0] % 8;
    ++data;
    --size;
    if (action == 7) {
        heartbeat_tick();
    } else {
        pktbuf* p = pktbuf_get();
        if (!p) std::abort();
        const std::size_t n = std::min(size, pktbuf_tailroom(p));
        std::copy_n(data, n, pktbuf_put(p, n));
        if (action < 3) {
            handle_heartbeat(p);
        } else {
            route_chip_frame_to(p, ROUTES);
        }
    }
    if (pktbuf_free_count() != POOL) std::abort();
    return 0;
}
