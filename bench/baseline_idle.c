// SPDX-License-Identifier: ISC
/* The smallest process that idles the way the daemon's receive loop does: a
 * select() with a 5 ms time-out, for ever. bench/run measures its memory, CPU
 * time and stripped size as the floor for the daemon's. Links only libc.
 *
 * With --like-daemon it first takes on the daemon's shape in C: line-buffered
 * standard output written to, six more threads each blocked in select() on
 * its own eventfd, a UNIX sequenced-packet socket listening, a packet socket
 * where root may open one, and a megabyte of buffers allocated. Its memory
 * is what a C daemon of that shape costs.
 *
 *   baseline_idle [--like-daemon] [PERIOD_US]      (default 5000)
 */
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static void* pool;

static void* worker(void* arg) {
    (void)arg;
    const int efd = eventfd(0, EFD_CLOEXEC);
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(efd, &readable);
        (void)select(efd + 1, &readable, NULL, NULL, NULL);
    }
    return NULL;
}

static void take_daemon_shape(void) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("baseline_idle: %d threads, %d buffers\n", 7, 512);
    for (int i = 0; i < 6; ++i) {
        pthread_t t;
        if (pthread_create(&t, NULL, worker, NULL) == 0) pthread_detach(t);
    }
    const int api = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/baseline_idle.%d", (int)getpid());
    unlink(addr.sun_path);
    if (bind(api, (struct sockaddr*)&addr, sizeof addr) == 0) (void)listen(api, 1);
    (void)socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    pool = malloc(512 * 2048);
}

int main(int argc, char** argv) {
    int arg = 1;
    if (arg < argc && strcmp(argv[arg], "--like-daemon") == 0) {
        take_daemon_shape();
        ++arg;
    }
    const long period_us = arg < argc ? strtol(argv[arg], NULL, 10) : 5000;
    for (;;) {
        struct timeval timeout = {period_us / 1000000, period_us % 1000000};
        (void)select(0, NULL, NULL, NULL, &timeout);
    }
}
