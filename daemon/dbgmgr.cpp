// SPDX-License-Identifier: ISC
// Debug manager: the debug shell socket, whose messages go to the chips. The
// chips' debug output that arrives in its inbox is handed to capture.
#include "dbgmgr.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "assert_report.h"
#include "client_message.h"
#include "frame.h"
#include "inbox.h"
#include "log.h"
#include "capture.h"
#include "client_forward.h"
#include "dbgmgr_internal.h"
#include "local_socket.h"

namespace {

// The client: none, connected, or connected and has sent a message.
enum DebugClient : int { DBG_NO_CLIENT = 0, DBG_CONNECTED = 1, DBG_SENT = 2 };

int dbgfd = -1;
int dbg_client_fd = -1;
int dbg_client_state = DBG_NO_CLIENT;
Inbox inbox{DBGMGR_INBOX};

[[noreturn]] void bind_failed() {
    std::perror("DBG_SHELL:Failed to bind/listen UNIX socket\n");
    close(dbgfd);
    std::exit(-1);
}

void* thread_main(void*) {
    dbg_client_state = DBG_NO_CLIENT;
    const int efd = inbox.wakeup_fd();
    for (;;) {
        int watched = -1;
        if (dbg_client_state == DBG_NO_CLIENT) watched = dbgfd;
        else if (dbg_client_state == DBG_CONNECTED || dbg_client_state == DBG_SENT) watched = dbg_client_fd;
        const auto readable = wait_readable({efd, watched}, nullptr);
        if (!readable) {
            log_verbose("C_dbgmgr: Select Error\n");
            continue;
        }
        if (FD_ISSET(efd, &*readable)) inbox.sweep(write_debug_log);
        if (watched == dbgfd && FD_ISSET(dbgfd, &*readable)) {
            log_verbose("C_dbgmgr: Evt=NewConn\n");
            dbg_client_fd = accept_client(dbgfd);
            if (dbg_client_fd > 0) dbg_client_state = DBG_CONNECTED;
        } else if (watched >= 0 && watched == dbg_client_fd && FD_ISSET(dbg_client_fd, &*readable)) {
            log_verbose("C_dbgmgr: Evt=RecvReq\n");
            serve_debug_client();
        }
    }
}

}  // namespace

// ---- the debug shell ----

int forward_debug_request(pktbuf* p) { return forward_client_message(p, DebugRequestFrame::TYPE); }

void dbgmgr_set_client(int fd) {
    dbg_client_fd = fd;
    dbg_client_state = fd >= 0 ? DBG_CONNECTED : DBG_NO_CLIENT;
}

int dbgmgr_client_state() { return dbg_client_state; }

void serve_debug_client() {
    if (dbg_client_state != DBG_CONNECTED && dbg_client_state != DBG_SENT) {
        std::printf("C_dbgmgr: BUG(%d)\n", 345);
        return;
    }
    const auto [pbuf, n] = receive_client_message(dbg_client_fd, FRAME_HEADERS_LEN, CLIENT_TRAILER_LEN);
    if (n < 1) {
        log_verbose("C_dbgmgr: Recvfrom=%d,errno=%d\n", static_cast<int>(n), errno);
        close(dbg_client_fd);
        dbg_client_state = DBG_NO_CLIENT;
        return;
    }
    if (!pbuf) {
        std::puts("C_dbgmgr: no buffer, message dropped");
        return;
    }
    if (static_cast<std::size_t>(n) < MIN_DEBUG_MESSAGE) {
        // No byte 2, no chip to send it to.
        log_verbose("C_dbgmgr: message of %d bytes names no chip\n", static_cast<int>(n));
        pktbuf_free(pbuf);
        return;
    }
    forward_debug_request(pbuf);
    dbg_client_state = DBG_SENT;
}

// ---- start-up ----

void dbgmgr_init() {
    inbox.init_lock();
    inbox.init_wakeup();
    dbgfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    report_unless(dbgfd > 0, "dbgfd > 0", report_site::DBGMGR_SOCKET);

    if (!listen_local(dbgfd, DEBUG_SOCKET_PATH)) bind_failed();
    inbox.start_worker(thread_main, nullptr);
}

void dbgmgr_enqueue(pktbuf* p) { inbox.post(p); }
