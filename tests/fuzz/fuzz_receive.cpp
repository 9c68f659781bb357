// SPDX-License-Identifier: ISC
// The receive path on arbitrary frames: whatever arrives is handed on or
// returned to the pool, every buffer comes back, nothing reads past it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "rxloop.h"
#include "frame.h"
#include "link_status.h"
#include "wirepost_testing.h"

namespace {

void consume(pktbuf* p) {
    // What every receiver does first: look at the ChipHeader.
    pktbuf_pull(p, ETH_HEADER_LEN);
    if (const auto header = ChipHeader::read(pktbuf_bytes(p))) {
        if (header->chip() > 3) std::abort();
    }
    pktbuf_free(p);
}

const RxSinks SINKS{consume, consume, consume};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static LinkStatus status{};
    static const int pool = pktbuf_init(8, 1514);
    (void)pool;
    link_status = &status;

    pktbuf* p = pktbuf_get();
    if (!p) std::abort();  // a buffer leaked on an earlier input
    const std::size_t n = std::min(size, pktbuf_tailroom(p));
    std::copy_n(data, n, p->tail);
    deliver_frame(p, static_cast<ssize_t>(n), SINKS);
    if (pktbuf_free_count() != 8) std::abort();
    return 0;
}
