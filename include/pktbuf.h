// SPDX-License-Identifier: ISC
// Packet buffer operations. Each moves the buffer's pointers by a byte count
// and is guarded by one check of the invariant head <= data <= tail <= end; a
// broken check ends the process with a fixed assertion report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "assert_report.h"
#include "wirepost.h"

namespace pktbuf_detail {
// Distance from a to b, or SIZE_MAX when b lies before a, so that a count
// compared against it can never wrap a pointer around.
inline std::size_t room(const std::uint8_t* a, const std::uint8_t* b) {
    const auto ua = reinterpret_cast<std::uintptr_t>(a);
    const auto ub = reinterpret_cast<std::uintptr_t>(b);
    return ub >= ua ? ub - ua : SIZE_MAX;
}
}  // namespace pktbuf_detail

inline std::size_t pktbuf_tailroom(const pktbuf* p) {
    const std::size_t n = pktbuf_detail::room(p->tail, p->end);
    if (n == SIZE_MAX) assert_report("p->tail <= p->end", report_site::PKTBUF_TAILROOM);
    return n;
}

inline std::size_t pktbuf_datalen(const pktbuf* p) {
    const std::size_t n = pktbuf_detail::room(p->data, p->tail);
    if (n == SIZE_MAX) assert_report("p->tail >= p->data", report_site::PKTBUF_DATALEN);
    return n;
}

inline std::size_t pktbuf_headroom(const pktbuf* p) {
    return pktbuf_detail::room(p->head, p->data);
}

// Appends n bytes at the tail; the caller fills them.
inline std::uint8_t* pktbuf_put(pktbuf* p, std::size_t n) {
    const std::size_t r = pktbuf_detail::room(p->tail, p->end);
    if (r == SIZE_MAX || n > r) assert_report("p->tail <= p->end", report_site::PKTBUF_PUT);
    std::uint8_t* old_tail = p->tail;
    p->tail += n;
    return old_tail;
}

// Creates n bytes of headroom in front of the contents.
inline void pktbuf_reserve(pktbuf* p, std::size_t n) {
    const std::size_t r = pktbuf_detail::room(p->tail, p->end);
    if (r == SIZE_MAX || n > r) assert_report("p->tail <= p->end", report_site::PKTBUF_RESERVE);
    p->data += n;
    p->tail += n;
}

// Prepends n bytes; the caller fills them at data.
inline std::uint8_t* pktbuf_push(pktbuf* p, std::size_t n) {
    const std::size_t r = pktbuf_detail::room(p->head, p->data);
    if (r == SIZE_MAX || n > r) assert_report("p->data >= p->head", report_site::PKTBUF_PUSH);
    p->data -= n;
    return p->data;
}

// Strips n leading bytes.
inline void pktbuf_pull(pktbuf* p, std::size_t n) {
    const std::size_t r = pktbuf_detail::room(p->data, p->tail);
    if (r == SIZE_MAX || n > r) assert_report("p->data <= p->tail", report_site::PKTBUF_PULL);
    p->data += n;
}

// The current contents, data to tail.
inline std::span<std::uint8_t> pktbuf_bytes(pktbuf* p) {
    return {p->data, pktbuf_datalen(p)};
}
inline std::span<const std::uint8_t> pktbuf_bytes(const pktbuf* p) {
    return {p->data, pktbuf_datalen(p)};
}

// The free space behind the contents, tail to end.
inline std::span<std::uint8_t> pktbuf_tail_space(pktbuf* p) {
    return {p->tail, pktbuf_tailroom(p)};
}
