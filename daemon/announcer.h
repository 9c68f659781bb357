// SPDX-License-Identifier: ISC
// The announcer: the way to the local listener. Managers post a value and go
// on; a thread of the announcer's own sends the values in order, one short
// decimal datagram each, on a UNIX datagram socket to a path the daemon
// never binds or creates. So a slow, full or missing listener never holds up
// heartbeats, the receive loop or an inbox.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <optional>

// ---- the event socket: one value at a time, with its retries ----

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

// ---- the queue and its thread ----

// Values waiting beyond this many push out the oldest line state.
inline constexpr std::size_t ANNOUNCER_QUEUE = 64;

// Opens the event socket for `path` (null: "/var/tmp/dsl_event") and starts
// the thread. A failed thread start ends the process with its report.
void announcer_init(const char* path);

// Queues `value` behind the ones waiting. With the queue full the oldest
// waiting line state gives way (link changes, 20 and 21, only when nothing
// else waits); the values dropped are counted in a line on standard output,
// at most one a second.
void notify_listener(int value);

// Prints the line for the values dropped since the last one once a second
// has passed since it; otherwise says how long until then. Nothing when no
// drop is left to tell.
std::optional<std::chrono::nanoseconds> announcer_report_drops();

// Sends the waiting values, oldest first, each with its retries, in the
// calling thread; returns how many it took. The thread does the same.
std::size_t announcer_deliver_pending();

// Values waiting.
std::size_t announcer_pending();

// The socket the values leave by.
EventSocket& announcer_socket();

// Forgets every waiting value and drop (tests).
void announcer_reset();
