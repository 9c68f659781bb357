// SPDX-License-Identifier: ISC
// Walking the control messages of a received message.
#pragma once

#include <sys/socket.h>

// The control message after `c` in `m`, or null. CMSG_NXTHDR itself, but
// musl's form of it compares a signed with an unsigned length, which the
// build's warnings refuse.
inline cmsghdr* next_control_message(msghdr& m, cmsghdr* c) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    return CMSG_NXTHDR(&m, c);
#pragma GCC diagnostic pop
}
