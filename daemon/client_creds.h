// SPDX-License-Identifier: ISC
// A local client's credentials, and file access on its behalf: the calling
// thread takes the client's file-system identity for the length of an open,
// so that a client reaches only the files it could read itself.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

struct ClientCreds {
    // More supplementary groups than this are not taken: such a client's
    // requests for files are refused rather than served with fewer groups.
    static constexpr std::size_t MAX_GROUPS = 256;

    bool known = false;         // false: credentials unread; nothing is opened for it
    bool groups_known = false;  // the whole list of supplementary groups was read
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::uint32_t ngroups = 0;
    std::array<gid_t, MAX_GROUPS> groups{};

    // The daemon's own identity: opens as today, without a switch.
    static ClientCreds root() {
        ClientCreds c;
        c.known = true;
        c.groups_known = true;
        c.uid = 0;
        c.gid = 0;
        return c;
    }
    bool is_root() const { return known && uid == 0; }
};

// The peer of a connected UNIX socket (SO_PEERCRED, SO_PEERGROUPS); `known`
// false when the kernel would not tell.
ClientCreds peer_creds(int fd);

// Holds the calling thread's file-system uid, gid and supplementary groups
// at the client's for its lifetime, and puts back the thread's own at its
// end; a restore that does not hold ends the process, since the thread
// would go on with the client's rights. Nothing changes for root.
// Per-thread system calls: the C library's setgroups changes every thread.
class ActingAs {
public:
    explicit ActingAs(const ClientCreds& client);
    ~ActingAs();
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;
    // Whether the thread acts as the client now.
    bool ok() const { return ok_; }

private:
    void restore();
    bool ok_ = false;
    bool switched_ = false;
    uid_t own_fsuid_ = 0;
    gid_t own_fsgid_ = 0;
    int own_ngroups_ = 0;
    std::array<gid_t, ClientCreds::MAX_GROUPS> own_groups_{};
};
