// Debug manager: the debug shell socket and the capture of DSP debug output.
#include "../include/dbgmgr.h"

#include <cstdio>

#include "../include/inbox.h"
#include "../include/shell.h"

std::atomic<int> debug_capture{0};

namespace {

Inbox inbox{DBGMGR_INBOX};

void* thread_main(void*) { drain_forever(inbox); }

constexpr const char* LOG_PATHS[] = {
    "/var/dsl/diagnose/dsp_dbg_log_handshaking.tmp",
    "/var/dsl/diagnose/dsp_dbg_log_showtime.tmp",
    "/var/dsl/diagnose/dsp_dbg_log_info.tmp",
};

}  // namespace

int reset_debug_logs() {
    for (const char* path : LOG_PATHS) {
        if (std::FILE* f = std::fopen(path, "w")) {
            std::fclose(f);
        } else {
            std::printf("Phyrelayd : open %s is failed\n", path);
        }
    }
    return 0;
}

int capture_toggle() {
    if (debug_capture.load(std::memory_order_relaxed) == 1) {
        debug_capture.store(0, std::memory_order_relaxed);
        return 0;
    }
    debug_capture.store(1, std::memory_order_relaxed);
    reset_debug_logs();
    run_shell("dbg_shell -c cat -1 /proc/kmsg");
    return 1;
}

// Capture steering arrives with the capture writer; until then the hooks
// have nothing to do.
void capture_on_link_up() {}
void capture_on_heartbeat_reply() {}
void capture_on_line_state(int) {}

void dbgmgr_init() {
    inbox.init_lock();
    inbox.init_wakeup();
    inbox.start_worker(thread_main, nullptr);
}

void dbgmgr_enqueue(pktbuf* p) { inbox.post(p); }
