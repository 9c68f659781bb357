// SPDX-License-Identifier: ISC
// Whom the tools trust as the daemon: root always, and the one account an
// operator names with --daemon-user for a daemon that runs as its own user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tools {

struct DaemonUser {
    uid_t uid;
    gid_t gid;  // its primary group
};

// A user name, or a numeric uid (its group then the one the password
// database gives it, else the same number); nothing for an unknown name.
std::optional<DaemonUser> parse_daemon_user(const std::string& text);

// True for a peer of uid 0 or of the configured daemon user.
bool trusted_daemon(uid_t peer, const std::optional<DaemonUser>& configured);

}  // namespace tools
