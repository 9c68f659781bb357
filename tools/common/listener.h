// SPDX-License-Identifier: ISC
// A listener's claim on a UNIX datagram socket path, as the daemon's event
// listeners make it: the daemon announces to whoever holds the path, so a
// second listener must not silently take the announcements from the first.
// And what the listeners share beyond it: a socket that only its owner (and
// the daemon's group) may write, and datagrams taken only from root or the
// daemon's own user.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "daemon_user.h"

namespace tools {

// Makes `path` free to bind: a stale socket file that nothing is bound to
// is removed. Nothing when the path is free now, else why it is not (another
// listener is bound there, the file is no socket, it cannot be removed).
std::optional<std::string> free_listener_path(const std::string& path);

// Binds the datagram socket `fd` at `path`, a free path, with the sender's
// credentials on every datagram. The file gets mode 0600 whatever the
// umask; with a daemon user other than root, 0660 and that user's group, so
// that a daemon of that user can write to it. `bound` is the file's state.
// Nothing on success, else why not.
std::optional<std::string> bind_listener(int fd, const std::string& path, const std::optional<DaemonUser>& daemon_user,
                                         struct stat& bound);

// One datagram received without waiting, cut to `size` bytes.
struct Received {
    std::size_t length;          // its whole length, beyond `size` too
    std::optional<uid_t> sender;  // nothing when it came without credentials
};
// Nothing with errno set when none could be received. Descriptors passed
// along are closed at once.
std::optional<Received> receive_datagram(int fd, char* buffer, std::size_t size);

// Lets a line through at most once a second, for what a sender can repeat
// at will.
class Throttle {
public:
    bool allow(std::chrono::steady_clock::time_point now) {
        if (last_ && now - *last_ < std::chrono::seconds(1)) return false;
        last_ = now;
        return true;
    }

private:
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// The line for a datagram from someone other than root or the daemon's
// user, without the tool's name: "announcement from uid N ignored".
std::string ignored_sender(const std::optional<uid_t>& sender);

}  // namespace tools
