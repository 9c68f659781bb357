// Debug manager: the debug shell socket, whose messages go to the chips. The
// chips' debug output that arrives in its inbox is handed to capture.
#include "../include/dbgmgr.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "../include/assert_report.h"
#include "../include/client_message.h"
#include "../include/frame.h"
#include "../include/inbox.h"
#include "../include/linkmgr.h"
#include "../include/local_socket.h"
#include "../include/settings.h"
#include "capture.h"
#include "client_forward.h"
#include "dbgmgr_internal.h"

namespace {

constexpr const char* DEBUG_SOCKET_PATH = "/tmp/phyrelay_debug_s";

int dbgfd = -1;
int dbg_client_fd = -1;
int dbg_client_state = 0;
Inbox inbox{DBGMGR_INBOX};

[[noreturn]] void bind_failed() {
    std::perror("DBG_SHELL:Failed to bind/listen UNIX socket\n");
    close(dbgfd);
    std::exit(-1);
}

void* thread_main(void*) {
    dbg_client_state = 0;
    const int efd = inbox.wakeup_fd();
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(efd, &readable);
        int watched = -1;
        if (dbg_client_state == 0) watched = dbgfd;
        else if (dbg_client_state == 1 || dbg_client_state == 2) watched = dbg_client_fd;
        if (watched >= 0) FD_SET(watched, &readable);
        if (select(std::max(efd, watched) + 1, &readable, nullptr, nullptr, nullptr) == -1) {
            // The set says nothing after a failed wait; look again.
            log_verbose("C_dbgmgr: Select Error\n");
            continue;
        }
        if (FD_ISSET(efd, &readable)) inbox.sweep(write_debug_log);
        if (watched == dbgfd && FD_ISSET(dbgfd, &readable)) {
            log_verbose("C_dbgmgr: Evt=NewConn\n");
            dbg_client_fd = accept4(dbgfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (dbg_client_fd > 0) dbg_client_state = 1;
        } else if (watched >= 0 && watched == dbg_client_fd && FD_ISSET(dbg_client_fd, &readable)) {
            log_verbose("C_dbgmgr: Evt=RecvReq\n");
            serve_debug_client();
        }
    }
}

}  // namespace

// ---- the debug shell ----

void dbgmgr_set_client(int fd) {
    dbg_client_fd = fd;
    dbg_client_state = fd >= 0 ? 1 : 0;
}

int dbgmgr_client_state() { return dbg_client_state; }

void serve_debug_client() {
    if (dbg_client_state != 1 && dbg_client_state != 2) {
        std::printf("C_dbgmgr: BUG(%d)\n", 345);
        return;
    }
    pktbuf* pbuf = pktbuf_get();
    if (!pbuf) {
        // Read and dropped, so that it is not read again and again; the pool
        // comes back as chips' frames are handled.
        std::uint8_t head = 0;
        const ssize_t n = recv(dbg_client_fd, &head, sizeof head, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 1) {
            log_verbose("C_dbgmgr: Recvfrom=%d,errno=%d\n", static_cast<int>(n), errno);
            close(dbg_client_fd);
            dbg_client_state = 0;
            return;
        }
        std::puts("C_dbgmgr: no buffer, message dropped");
        return;
    }
    pktbuf_reserve(pbuf, FRAME_HEADERS_LEN);
    sockaddr_un peer{};
    socklen_t peer_len = sizeof peer;
    const ssize_t n = recvfrom(dbg_client_fd, pbuf->tail, pktbuf_tailroom(pbuf) - CLIENT_TRAILER_LEN, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (n < 1) {
        log_verbose("C_dbgmgr: Recvfrom=%d,errno=%d\n", static_cast<int>(n), errno);
        close(dbg_client_fd);
        pktbuf_free(pbuf);
        dbg_client_state = 0;
        return;
    }
    if (static_cast<std::size_t>(n) < MIN_DEBUG_MESSAGE) {
        // No byte 2, no chip to send it to.
        log_verbose("C_dbgmgr: message of %d bytes names no chip\n", static_cast<int>(n));
        pktbuf_free(pbuf);
        return;
    }
    forward_debug_request(pbuf, static_cast<std::size_t>(n));
    dbg_client_state = 2;
}

void forward_debug_request(pktbuf* pkt, std::size_t n) {
    pktbuf_put(pkt, n);
    send_wrapped_to_chip(pkt, MsgType::MSG_DEBUG_REQUEST);
}

// ---- start-up ----

void dbgmgr_init() {
    inbox.init_lock();
    inbox.init_wakeup();
    dbgfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    report_unless(dbgfd > 0, "dbgfd > 0", "dbgmgr", 378, "dbgmgr_init");

    if (!listen_local(dbgfd, DEBUG_SOCKET_PATH)) bind_failed();
    inbox.start_worker(thread_main, nullptr);
}

void dbgmgr_enqueue(pktbuf* p) { inbox.post(p); }
