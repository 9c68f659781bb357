// SPDX-License-Identifier: ISC
// A listener's claim on a UNIX datagram socket path, as the daemon's event
// listeners make it: the daemon announces to whoever holds the path, so a
// second listener must not silently take the announcements from the first.
#pragma once

#include <optional>
#include <string>

namespace tools {

// Makes `path` free to bind: a stale socket file that nothing is bound to
// is removed. Nothing when the path is free now, else why it is not (another
// listener is bound there, the file is no socket, it cannot be removed).
std::optional<std::string> free_listener_path(const std::string& path);

}  // namespace tools
