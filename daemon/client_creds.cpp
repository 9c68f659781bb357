// SPDX-License-Identifier: ISC
// A local client's credentials, and file access on its behalf.
#include "client_creds.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "assert_report.h"

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace {

// The system calls with 32-bit ids where the architecture also has 16-bit
// ones, called directly: the C libraries' setgroups applies to every thread
// of the process, and the switch must stay in the calling one.
#ifdef SYS_setgroups32
constexpr long NR_SETGROUPS = SYS_setgroups32;
constexpr long NR_GETGROUPS = SYS_getgroups32;
#else
constexpr long NR_SETGROUPS = SYS_setgroups;
constexpr long NR_GETGROUPS = SYS_getgroups;
#endif
#ifdef SYS_setfsuid32
constexpr long NR_SETFSUID = SYS_setfsuid32;
constexpr long NR_SETFSGID = SYS_setfsgid32;
#else
constexpr long NR_SETFSUID = SYS_setfsuid;
constexpr long NR_SETFSGID = SYS_setfsgid;
#endif

// Both return the previous value whether or not the change was made; an
// invalid id (-1) changes nothing and so reads the current one.
uid_t set_fsuid(uid_t uid) { return static_cast<uid_t>(syscall(NR_SETFSUID, uid)); }
gid_t set_fsgid(gid_t gid) { return static_cast<gid_t>(syscall(NR_SETFSGID, gid)); }
uid_t current_fsuid() { return set_fsuid(static_cast<uid_t>(-1)); }
gid_t current_fsgid() { return set_fsgid(static_cast<gid_t>(-1)); }

bool set_groups(std::size_t n, const gid_t* groups) { return syscall(NR_SETGROUPS, n, groups) == 0; }
// The calling thread's supplementary groups; -1 when more than `room`.
int get_groups(std::size_t room, gid_t* groups) { return static_cast<int>(syscall(NR_GETGROUPS, room, groups)); }

}  // namespace

ClientCreds peer_creds(int fd) {
    ClientCreds c;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return c;
    c.known = true;
    c.uid = cred.uid;
    c.gid = cred.gid;
    // Too many groups (ERANGE) or an older kernel: the list stays unknown.
    socklen_t glen = static_cast<socklen_t>(sizeof(gid_t) * c.groups.size());
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, c.groups.data(), &glen) == 0 && glen % sizeof(gid_t) == 0) {
        c.ngroups = static_cast<std::uint32_t>(glen / sizeof(gid_t));
        c.groups_known = true;
    }
    return c;
}

ActingAs::ActingAs(const ClientCreds& client) {
    if (client.is_root()) {
        ok_ = true;
        return;
    }
    if (!client.known || !client.groups_known) return;
    own_fsuid_ = current_fsuid();
    own_fsgid_ = current_fsgid();
    own_ngroups_ = get_groups(own_groups_.size(), own_groups_.data());
    if (own_ngroups_ < 0) return;
    // Without the right to set groups nothing has changed yet.
    if (!set_groups(client.ngroups, client.groups.data())) return;
    switched_ = true;
    set_fsgid(client.gid);
    set_fsuid(client.uid);
    if (current_fsgid() != client.gid || current_fsuid() != client.uid) {
        restore();
        return;
    }
    ok_ = true;
}

ActingAs::~ActingAs() {
    if (switched_) restore();
}

void ActingAs::restore() {
    switched_ = false;
    ok_ = false;
    set_fsuid(own_fsuid_);
    set_fsgid(own_fsgid_);
    const bool groups_set = set_groups(static_cast<std::size_t>(own_ngroups_), own_groups_.data());
    std::array<gid_t, ClientCreds::MAX_GROUPS> now{};
    const int n = get_groups(now.size(), now.data());
    const bool same_groups =
        groups_set && n == own_ngroups_ && std::equal(now.begin(), now.begin() + n, own_groups_.begin());
    report_unless(current_fsuid() == own_fsuid_ && current_fsgid() == own_fsgid_ && same_groups,
                  "own file-system identity restored", report_site::CREDS_RESTORED);
}
