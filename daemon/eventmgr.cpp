// Event manager: DSL line state reports of the chips.
#include "../include/eventmgr.h"

#include "../include/inbox.h"

namespace {

Inbox inbox{EVENTMGR_INBOX};

void* thread_main(void*) { drain_forever(inbox); }

}  // namespace

void eventmgr_init(const char* event_path) {
    inbox.init_lock();
    inbox.init_wakeup();
    inbox.start_worker(thread_main, const_cast<char*>(event_path));
}

void eventmgr_enqueue(pktbuf* p) { inbox.post(p); }
