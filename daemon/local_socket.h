// SPDX-License-Identifier: ISC
// What the servers of the local clients (API, debug shell) share: the
// listening socket, the wait on their descriptors, and the receive of one
// client message into a pool buffer.
#pragma once

#include <sys/select.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <optional>

#include "wirepost.h"

// Binds `fd` to `path`, gives the file mode 0660 so that only the daemon's
// user and group can connect, listens with a backlog of 5 and makes `fd`
// non-blocking. A socket file of the daemon's own user left by an earlier
// run is replaced; anything else there (another user's socket, a directory,
// a file, a link) is renamed aside beside it, with one line on standard
// error. False when the path cannot be bound or listened on.
bool listen_local(int fd, const char* path);

// True when a server of the daemon's own user is listening at `path`: the
// file is a socket of that user (not a link) and a connection there is
// accepted by a peer of that user, or queued. A missing file, one that
// nothing listens on any more, or anyone else's is not served. Used before
// listen_local so that a second daemon leaves the first one's socket alone;
// the probe is an empty connection that the server sees close at once.
bool local_socket_served(const char* path);

// Removes the socket files that listen_local bound, each only while it is
// still the one bound (another process may have replaced it since).
void remove_local_sockets();

// Waits until one of `fds` (negative ones left out) is readable, or until
// `timeout` when it is not null. The readable set; nothing when the wait
// failed, a signal say, and the set says nothing.
std::optional<fd_set> wait_readable(std::initializer_list<int> fds, timeval* timeout);

// Takes the next client of the listening socket `fd`, close-on-exec: its
// descriptor, or -1.
int accept_client(int fd);

// One message of a client.
struct ClientMessage {
    pktbuf* buf;  // data at the message; null when no buffer was free
    ssize_t n;    // the receive's result, or the dropped message's length
};

// Receives one message of `fd` into a pool buffer behind `headroom` bytes,
// leaving `keep` bytes free behind it. With the pool empty the message is
// read and dropped instead, so that it is not read again and again; the
// pool comes back as chips' frames are handled. The buffer is released when
// the receive gave nothing.
ClientMessage receive_client_message(int fd, std::size_t headroom, std::size_t keep);
