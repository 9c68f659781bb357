// SPDX-License-Identifier: ISC
// phyrelayd: supervises the layer-2 link to the DSP chips of a remote PHY and
// serves local clients on their behalf.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "apimgr.h"
#include "capture.h"
#include "client_message.h"
#include "crashcatch.h"
#include "dbgmgr.h"
#include "eventmgr.h"
#include "instance_lock.h"
#include "l2xfmgr.h"
#include "link_status.h"
#include "linkmgr.h"
#include "local_socket.h"
#include "ornwdt.h"
#include "frame_sender.h"
#include "options.h"
#include "rxloop.h"
#include "announcer.h"
#include "service.h"

namespace {

constexpr unsigned POOL_BUFFERS = 512;
constexpr unsigned POOL_BUFFER_SIZE = 1514;
constexpr int WATCHDOG_TIMEOUT_S = 120;

// Also for SIGINT and SIGHUP: Ctrl-C in a terminal and a closing session
// stop the daemon as cleanly as its service manager does.
void on_sigterm(int) { stop_requested.store(1); }
// Installed so that a write to a closed socket fails instead of ending us.
void on_sigpipe(int) {}

// A closed standard descriptor would be handed to the next socket opened,
// and what is printed would go there: to a client, or out on the chip link.
void keep_standard_descriptors_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            // Lower ones are open by now, so this cannot happen; but never
            // leave a stray descriptor behind.
            close(null_fd);
        }
    }
}

void mask_stop_signals(int how) {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(how, &stops, nullptr);
}

// The stop signals are for the main thread alone: the workers take on this
// thread's mask while it blocks them, and it unblocks them once they run. A
// stop then always interrupts the receive loop's wait, and no worker's wait
// is cut short by it. Unblocked also because the mask outlives exec: a parent
// that had them blocked would leave a daemon that cannot be told to stop.
void keep_stop_signals_from_workers() { mask_stop_signals(SIG_BLOCK); }
void take_stop_signals() { mask_stop_signals(SIG_UNBLOCK); }

int install(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    keep_standard_descriptors_open();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    set_default_options();
    install_crash_handler("phyrelayd");
    l2_socket = static_cast<L2Socket*>(std::calloc(1, sizeof(L2Socket)));
    void* status_room = std::calloc(1, sizeof(LinkStatus));
    if (!status_room) return -1;
    link_status = new (status_room) LinkStatus{};
    install(SIGPIPE, on_sigpipe);
    errno = 0;
    const int pool_result = pktbuf_init(POOL_BUFFERS, POOL_BUFFER_SIZE);
    const int pool_error = errno;

    switch (parse_command_line(argc, argv)) {
    case Startup::RUN: break;
    case Startup::EXIT_HELP:
    case Startup::EXIT_VERSION:
    case Startup::EXIT_INVALID: return 0;
    }

    // Without buffers nothing could be received or sent. Reported only now,
    // so that help and version still answer.
    if (pool_result != 0) {
        std::fprintf(stderr, "phyrelayd: cannot set up %u packet buffers of %u bytes: %s\n", POOL_BUFFERS,
                     POOL_BUFFER_SIZE, pool_error ? std::strerror(pool_error) : "refused by the transport library");
        return -1;
    }

    // A second daemon would take the first one's sockets over; leave them
    // to it. The lock decides between daemons started at the same moment,
    // and only the lock does: a daemon without it could race another.
    const char* why = nullptr;
    switch (claim_instance(INSTANCE_LOCK_PATH, &why)) {
    case InstanceClaim::Held: break;
    case InstanceClaim::Busy:
        std::fprintf(stderr, "phyrelayd: another instance is serving %s\n", API_SOCKET_PATH);
        return 1;
    case InstanceClaim::Unavailable:
        std::fprintf(stderr, "phyrelayd: cannot lock %s: %s\n", INSTANCE_LOCK_PATH, why);
        return 1;
    }
    // A daemon of a build without the lock may still serve. A file that
    // nothing of ours listens on any more is replaced as usual.
    if (local_socket_served(API_SOCKET_PATH)) {
        std::fprintf(stderr, "phyrelayd: another instance is serving %s\n", API_SOCKET_PATH);
        return 1;
    }
    // -D's fresh logs, only now that this daemon is the one that runs.
    if (debug_capture.load() == 1) reset_debug_logs();

    if (!l2_socket) {
        std::puts("Error");
        std::fputs("phyrelayd: out of memory for the socket context\n", stderr);
        return -1;
    }
    errno = 0;
    l2_socket->fd = get_socket(static_cast<std::uint16_t>(ether_type), if_name.data(), l2_socket);
    if (l2_socket->fd < 0) {
        const int err = errno;
        std::puts("Error");
        std::fprintf(stderr, "phyrelayd: cannot open interface %s for EtherType 0x%04x: %s%s\n", if_name.data(),
                     static_cast<unsigned>(ether_type), err ? std::strerror(err) : "refused by the transport library",
                     err == EPERM ? " (raw sockets need CAP_NET_RAW)" : "");
        return -1;
    }

    if (install(SIGTERM, on_sigterm) != 0 || install(SIGINT, on_sigterm) != 0 || install(SIGHUP, on_sigterm) != 0)
        std::fputs("Phyrelayd ORN error installing signal handler", stdout);
    keep_stop_signals_from_workers();

    const int watchdog_handle = watchdog_register("phyrelayd");
    if (watchdog_handle <= 0) {
        std::puts("Phyrelayd ORN watchdog register failed");
    } else if (watchdog_settimeout(watchdog_handle, WATCHDOG_TIMEOUT_S) != 0) {
        std::printf("Phyrelayd ORN watchdog set timeout to %d failed\n", WATCHDOG_TIMEOUT_S);
    }

    // Who calls whom: the link manager reaches the managers above it only
    // through what is handed in here (its routes and the link-down hook), as
    // the receive loop reaches its receivers; the other managers call down
    // into the link table, capture, the announcer and the firmware transfer.
    const LinkWiring link_wiring{{eventmgr_enqueue, apimgr_enqueue, dbgmgr_enqueue}, apimgr_chip_down};
    const RxSinks sinks{linkmgr_enqueue, l2xfmgr_enqueue, route_chip_frame};

    announcer_init(event_socket_path.data());
    linkmgr_init(0, 0, link_wiring);
    eventmgr_init();
    apimgr_init();
    l2xfmgr_init();
    dbgmgr_init();
    take_stop_signals();
    service_ready();

    receive_loop(l2_socket->fd, watchdog_handle, sinks);

    remove_local_sockets();

    if (watchdog_handle > 0 && watchdog_release(watchdog_handle) != 0)
        std::puts("Phyrelayd ORN watchdog_release failed");
    std::puts("End of phyrelayd");
    return 0;
}
