// SPDX-License-Identifier: ISC
// Whom the tools trust as the daemon.
#include "daemon_user.h"

#include <pwd.h>

#include <climits>

#include "cli.h"

namespace tools {

std::optional<DaemonUser> parse_daemon_user(const std::string& text) {
    if (text.empty()) return std::nullopt;
    if (const auto n = parse_number(text, UINT_MAX - 1)) {
        const auto uid = static_cast<uid_t>(*n);
        const passwd* pw = getpwuid(uid);
        return DaemonUser{uid, pw ? pw->pw_gid : static_cast<gid_t>(uid)};
    }
    const passwd* pw = getpwnam(text.c_str());
    if (!pw) return std::nullopt;
    return DaemonUser{pw->pw_uid, pw->pw_gid};
}

bool trusted_daemon(uid_t peer, const std::optional<DaemonUser>& configured) {
    return peer == 0 || (configured && peer == configured->uid);
}

}  // namespace tools
