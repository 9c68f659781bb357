// SPDX-License-Identifier: ISC
// Announcements to the local listener, sent by a thread of their own: the
// managers post a value and go on, so a slow, full or missing listener never
// holds up heartbeats, the receive loop or an inbox.
#pragma once

#include <cstddef>

#include "event_socket.h"

// Values waiting beyond this many push out the oldest.
inline constexpr std::size_t NOTIFIER_QUEUE = 64;

// Opens the event socket for `path` (null: "/var/tmp/dsl_event") and starts
// the thread. A failed thread start ends the process with its report.
void notifier_init(const char* path);

// Queues `value` behind the ones waiting. With the queue full the oldest
// waiting value is dropped, with a line on standard output.
void notify_listener(int value);

// Sends the waiting values, oldest first, each with its retries, in the
// calling thread; returns how many it took. The thread does the same.
std::size_t notifier_deliver_pending();

// Values waiting.
std::size_t notifier_pending();

// The socket the values leave by.
EventSocket& notifier_socket();

// Forgets every waiting value (tests).
void notifier_reset();
