// Firmware transfer manager: DSP image download over layer 2.
#include "../include/l2xfmgr.h"

#include "../include/inbox.h"

namespace {

Inbox inbox{L2XFMGR_INBOX};

void* thread_main(void*) { drain_forever(inbox); }

}  // namespace

int l2xfmgr_init() {
    inbox.init_lock();
    inbox.init_wakeup();
    inbox.start_worker(thread_main, nullptr);
    return 0;
}

void l2xfmgr_enqueue(pktbuf* p) { inbox.post(p); }

// The download itself arrives with the firmware transfer.
int send_fw(int, const char*) { return 0; }
