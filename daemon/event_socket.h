// SPDX-License-Identifier: ISC
// Announcements to the local listener: one short decimal datagram per value
// on a UNIX datagram socket, to a path the daemon never binds or creates.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

struct EventSocket {
    int fd = -1;        // negative until opened, and when creation failed
    sockaddr_un dest{}; // the listener's path, always zero-terminated
    // Connected to the socket bound at `dest`: only then does the socket
    // poll writable exactly when the listener's queue has room.
    bool connected = false;
    // The file at `dest` it connected to: another one there means another
    // listener.
    dev_t dev = 0;
    ino_t ino = 0;
};

// Creates the socket and stores `path` (null: "/var/tmp/dsl_event"), cut to
// 107 characters.
void event_socket_open(EventSocket* sock, const char* path);

// Sends "%d\n". Without a listener it tries 6 times in all, a second apart,
// then drops the value. A listener whose queue is full gets the value the
// moment there is room, or never if none comes within those 5 seconds.
// A listener's socket replaced since the last value gets it at once.
// Only a socket file, not a symbolic link, owned by root, by the daemon's
// own user or by listener_user counts as a listener; anything else at the
// path is treated as no listener. Nothing is reported either way.
void event_socket_send(EventSocket* sock, int value);

// The address length used for sending: the family and the stored path.
socklen_t event_socket_addrlen(const EventSocket* sock);
