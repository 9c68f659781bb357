// API manager: local API clients and the relay of chip answers.
#include "../include/apimgr.h"

#include "../include/inbox.h"

namespace {

Inbox inbox{APIMGR_INBOX};

void* thread_main(void*) { drain_forever(inbox); }

}  // namespace

int apimgr_init() {
    inbox.init_lock();
    inbox.init_wakeup();
    inbox.start_worker(thread_main, nullptr);
    return 0;
}

void apimgr_enqueue(pktbuf* p) { inbox.post(p); }
