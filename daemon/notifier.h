// SPDX-License-Identifier: ISC
// Announcements to the local listener, sent by a thread of their own: the
// managers post a value and go on, so a slow, full or missing listener never
// holds up heartbeats, the receive loop or an inbox.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "event_socket.h"

// Values waiting beyond this many push out the oldest line state.
inline constexpr std::size_t NOTIFIER_QUEUE = 64;

// Opens the event socket for `path` (null: "/var/tmp/dsl_event") and starts
// the thread. A failed thread start ends the process with its report.
void notifier_init(const char* path);

// Queues `value` behind the ones waiting. With the queue full the oldest
// waiting line state gives way (link changes, 20 and 21, only when nothing
// else waits); the values dropped are counted in a line on standard output,
// at most one a second.
void notify_listener(int value);

// Prints the line for the values dropped since the last one once a second
// has passed since it; otherwise says how long until then. Nothing when no
// drop is left to tell.
std::optional<std::chrono::nanoseconds> notifier_report_drops();

// Sends the waiting values, oldest first, each with its retries, in the
// calling thread; returns how many it took. The thread does the same.
std::size_t notifier_deliver_pending();

// Values waiting.
std::size_t notifier_pending();

// The socket the values leave by.
EventSocket& notifier_socket();

// Forgets every waiting value and drop (tests).
void notifier_reset();
