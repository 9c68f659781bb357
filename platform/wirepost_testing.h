// SPDX-License-Identifier: ISC
// Introspection of the wirepost stand-in for tests only; the daemon never
// calls it and the target's libwirepost does not provide it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Buffers currently in the pool (0 before pktbuf_init). Exact only while no
// other thread is getting or freeing buffers.
unsigned pktbuf_free_count(void);

#ifdef __cplusplus
}
#endif
