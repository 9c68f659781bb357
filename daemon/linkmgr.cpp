// Link manager: supervision of the chip links and the crossing between the
// chip links and the other managers.
#include "../include/linkmgr.h"

#include "../include/inbox.h"

namespace {

Inbox inbox{LINKMGR_INBOX};

void* thread_main(void*) { drain_forever(inbox); }

}  // namespace

void linkmgr_init(std::uint32_t, std::uint32_t, const char* event_path) {
    inbox.init_lock();
    inbox.init_wakeup();
    inbox.start_worker(thread_main, const_cast<char*>(event_path));
}

void linkmgr_enqueue(pktbuf* p) { inbox.post(p); }

// No chip link comes up yet, and frames of a chip whose link is down are
// dropped without a trace.
void route_chip_frame(pktbuf* p) { pktbuf_free(p); }
