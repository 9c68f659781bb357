// SPDX-License-Identifier: ISC
// Stand-in for the platform's libwirepost: packet buffer pool, raw layer-2
// socket and TLV messages, with the C entry points of wirepost.h.
#include "wirepost.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "byte_order.h"
#include "wirepost_testing.h"

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

// ---------------------------------------------------------------------------
// Packet buffer pool
//
// All memory is taken once in pktbuf_init. The free list is a Treiber stack
// over slot indices: the daemon frees buffers while holding its own mutexes,
// so the pool must never block or take a lock of its own.

namespace {

// The free list's top is one 32-bit word, the widest that every target
// (32-bit MIPS and ARM included) exchanges without a lock: the low 12 bits
// name the first free slot, the high 20 bits are a tag bumped on every
// change, so that a pop that read a stale top cannot succeed after the slot
// was popped and pushed again meanwhile (ABA), short of a million changes
// while one thread waits between its load and its exchange.
using TopWord = std::uint32_t;
constexpr unsigned kIndexBits = 12;
constexpr TopWord kIndexMask = (TopWord{1} << kIndexBits) - 1;
constexpr std::uint32_t kNoSlot = kIndexMask;  // also the most slots a pool has
static_assert(std::atomic<TopWord>::is_always_lock_free);

struct Slot {
    pktbuf buf;
    std::atomic<std::uint32_t> next{kNoSlot};  // next free slot while on the free list
    std::atomic<bool> in_use{false};           // catches double and stray frees
};

struct Pool {
    Slot* slots = nullptr;
    std::uint8_t* storage = nullptr;
    std::uint32_t count = 0;
    std::uint32_t size = 0;
    std::atomic<TopWord> top{kNoSlot};
};

Pool g_pool;
std::atomic<int> g_pool_claimed{0};      // set by the first pktbuf_init
std::atomic<Pool*> g_pool_ready{nullptr};  // published once the pool is usable

TopWord make_top(TopWord previous, std::uint32_t index) {
    const TopWord tag = (previous >> kIndexBits) + 1;
    return static_cast<TopWord>(tag << kIndexBits) | index;
}

std::uint32_t index_of(TopWord top) { return top & kIndexMask; }

[[noreturn]] void die(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// The slot index of `p`, or kNoSlot when `p` is not a record of this pool.
std::uint32_t slot_of(const Pool* pool, const pktbuf* p) {
    const auto first = reinterpret_cast<std::uintptr_t>(&pool->slots[0].buf);
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    if (addr < first) return kNoSlot;
    const std::uintptr_t offset = addr - first;
    if (offset % sizeof(Slot) != 0) return kNoSlot;
    const std::uintptr_t index = offset / sizeof(Slot);
    return index < pool->count ? static_cast<std::uint32_t>(index) : kNoSlot;
}

}  // namespace

extern "C" int pktbuf_init(unsigned count, unsigned size) {
    // A shape the pool cannot hold is refused whether or not a pool exists.
    if (count == 0 || size == 0 || count >= kNoSlot) {
        errno = EINVAL;
        return -1;
    }
    const std::uint64_t bytes = std::uint64_t{count} * size;
    if (bytes > SIZE_MAX) {
        errno = ENOMEM;
        return -1;
    }
    int expected = 0;
    if (!g_pool_claimed.compare_exchange_strong(expected, 1)) {
        errno = EEXIST;
        return -1;
    }
    const auto release_claim = [] {
        g_pool_claimed.store(0);
        errno = ENOMEM;
        return -1;
    };

    // malloc, not new: the daemon links no C++ allocation that could throw.
    auto* slots = static_cast<Slot*>(std::calloc(count, sizeof(Slot)));
    if (!slots) return release_claim();
    auto* storage = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(bytes)));
    if (!storage) {
        std::free(slots);
        return release_claim();
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        new (&slots[i]) Slot{};
        slots[i].next.store(i + 1 < count ? i + 1 : kNoSlot, std::memory_order_relaxed);
    }
    g_pool.slots = slots;
    g_pool.storage = storage;
    g_pool.count = count;
    g_pool.size = size;
    g_pool.top.store(0, std::memory_order_relaxed);
    g_pool_ready.store(&g_pool, std::memory_order_release);
    return 0;
}

extern "C" pktbuf* pktbuf_get(void) {
    Pool* pool = g_pool_ready.load(std::memory_order_acquire);
    if (!pool) return nullptr;

    TopWord top = pool->top.load(std::memory_order_acquire);
    std::uint32_t index;
    for (;;) {
        index = index_of(top);
        if (index == kNoSlot) return nullptr;
        // May read a slot another thread has just taken; the tag then makes
        // the exchange fail and the loop retries with the new top.
        const std::uint32_t next = pool->slots[index].next.load(std::memory_order_relaxed);
        if (pool->top.compare_exchange_weak(top, make_top(top, next), std::memory_order_acquire,
                                            std::memory_order_acquire)) {
            break;
        }
    }

    Slot& slot = pool->slots[index];
    slot.in_use.store(true, std::memory_order_relaxed);
    pktbuf* p = &slot.buf;
    p->head = pool->storage + std::size_t{index} * pool->size;
    p->data = p->head;
    p->tail = p->head;
    p->end = p->head + pool->size;
    p->link.next = &p->link;
    p->link.prev = &p->link;
    return p;
}

extern "C" void pktbuf_free(pktbuf* p) {
    if (!p) return;
    Pool* pool = g_pool_ready.load(std::memory_order_acquire);
    const std::uint32_t index = pool ? slot_of(pool, p) : kNoSlot;
    if (index == kNoSlot) die("pktbuf_free: foreign buffer");

    Slot& slot = pool->slots[index];
    if (!slot.in_use.exchange(false, std::memory_order_acq_rel)) die("pktbuf_free: double free");

    TopWord top = pool->top.load(std::memory_order_relaxed);
    do {
        slot.next.store(index_of(top), std::memory_order_relaxed);
    } while (!pool->top.compare_exchange_weak(top, make_top(top, index), std::memory_order_release,
                                              std::memory_order_relaxed));
}

extern "C" unsigned pktbuf_free_count(void) {
    const Pool* pool = g_pool_ready.load(std::memory_order_acquire);
    if (!pool) return 0;
    unsigned n = 0;
    for (std::uint32_t i = 0; i < pool->count; ++i) {
        if (!pool->slots[i].in_use.load(std::memory_order_acquire)) ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Raw layer-2 socket

namespace {
int close_keeping_errno(int fd) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}
}  // namespace

extern "C" int get_socket(uint16_t ether_type, const char* if_name, L2Socket* ctx) {
    if (!if_name || !ctx) {
        errno = EINVAL;
        return -1;
    }
    // A longer name would be cut short in ifreq and could name another interface.
    const std::size_t name_len = strnlen(if_name, IFNAMSIZ);
    if (name_len == 0 || name_len >= IFNAMSIZ) {
        errno = name_len == 0 ? EINVAL : ENAMETOOLONG;
        return -1;
    }

    // Protocol 0: nothing is queued on the socket until bind() picks the
    // interface and the EtherType, so no frame of another interface slips in.
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;

    const unsigned ifindex = if_nametoindex(if_name);
    if (ifindex == 0) return close_keeping_errno(fd);

    // Without this, every frame another socket of this host sends on the
    // interface comes back as a copy. Older kernels lack it; carry on there.
    const int one = 1;
    (void)setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);

    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ether_type);
    addr.sll_ifindex = static_cast<int>(ifindex);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return close_keeping_errno(fd);
    }

    ifreq ifr{};
    std::memcpy(ifr.ifr_name, if_name, name_len);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) return close_keeping_errno(fd);

    std::memcpy(ctx->own_mac, ifr.ifr_hwaddr.sa_data, sizeof ctx->own_mac);
    ctx->fd = fd;
    return fd;
}

extern "C" int set_fds(int fd, fd_set* set, int maxfd) {
    // A descriptor FD_SET cannot hold is left out, and so is not allowed to
    // raise the count handed to select().
    if (!set || fd < 0 || fd >= FD_SETSIZE) return maxfd;
    FD_SET(fd, set);
    return std::max(fd, maxfd);
}

extern "C" int send_pkt2(L2Socket* ctx, const void* frame, size_t length, int flags) {
    if (!ctx || !frame || length > INT_MAX) return -1;
    ssize_t sent;
    do {
        sent = send(ctx->fd, frame, length, flags);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

extern "C" void thread_delay(unsigned ticks, unsigned /*flags*/) {
    timespec left{static_cast<time_t>(ticks / 1000), static_cast<long>(ticks % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------
// TLV messages

namespace {

constexpr std::uint32_t kNotOpen = UINT32_MAX;
constexpr std::uint32_t kHeaderSize = 8;

int writer_fail(TlvWriter* w) {
    w->failed = 1;
    return -1;
}

// Room left behind pos; 0 if the writer's fields were corrupted.
std::uint32_t writer_room(const TlvWriter* w) {
    if (!w->base || w->pos > w->capacity) return 0;
    return w->capacity - w->pos;
}

void clear_table(TlvEntry* table, int entries) {
    for (int i = 0; i < entries; ++i) table[i] = TlvEntry{static_cast<std::uint32_t>(i), 0, nullptr};
}

}  // namespace

extern "C" int tlvmsg_init(TlvWriter* w, void* buffer, uint32_t capacity) {
    if (!w) return -1;
    *w = TlvWriter{static_cast<std::uint8_t*>(buffer), capacity, kNotOpen, 0, 0};
    if (!buffer && capacity != 0) {
        // Leave a writer that refuses everything rather than one that
        // writes through a null pointer.
        w->capacity = 0;
        return writer_fail(w);
    }
    return 0;
}

extern "C" int tlvmsg_opentag(TlvWriter* w, uint32_t tag) {
    if (!w) return -1;
    if (w->open_at != kNotOpen || writer_room(w) < kHeaderSize) return writer_fail(w);
    put_be32(w->base + w->pos, tag);
    put_be32(w->base + w->pos + 4, 0);
    w->open_at = w->pos;
    w->pos += kHeaderSize;
    return 0;
}

extern "C" int tlvmsg_put_data(TlvWriter* w, const void* bytes, uint32_t length) {
    if (!w) return -1;
    if (w->open_at == kNotOpen || (!bytes && length != 0) || writer_room(w) < length) {
        return writer_fail(w);
    }
    if (length != 0) std::memcpy(w->base + w->pos, bytes, length);
    w->pos += length;
    return 0;
}

extern "C" int tlvmsg_closetag(TlvWriter* w) {
    if (!w) return -1;
    if (w->open_at == kNotOpen || !w->base || w->pos > w->capacity || w->open_at > w->pos ||
        w->pos - w->open_at < kHeaderSize) {
        return writer_fail(w);
    }
    put_be32(w->base + w->open_at + 4, w->pos - w->open_at - kHeaderSize);
    w->open_at = kNotOpen;
    return 0;
}

extern "C" uint32_t tlvmsg_length(const TlvWriter* w) {
    return w ? w->pos : 0;
}

extern "C" int tlv_info_parse(TlvEntry* table, int entries, const void* bytes, uint32_t length) {
    if (entries < 0 || (entries > 0 && !table)) return -1;
    clear_table(table, entries);
    if (length == 0) return 0;
    if (!bytes) return -1;

    const auto* msg = static_cast<const std::uint8_t*>(bytes);
    std::size_t offset = 0;
    for (;;) {
        std::size_t left = length - offset;
        if (left == 0) return 0;  // ended on a record boundary without tag 0
        if (left < kHeaderSize) break;
        const std::uint32_t tag = get_be32(msg + offset);
        const std::uint32_t value_len = get_be32(msg + offset + 4);
        left -= kHeaderSize;
        if (value_len > left) break;

        const std::uint8_t* value = msg + offset + kHeaderSize;
        if (tag < static_cast<std::uint32_t>(entries) && !table[tag].value) {
            table[tag].length = value_len;
            table[tag].value = value;
        }
        // Tag 0 ends the message; what follows is padding of the frame.
        if (tag == 0) return 0;
        offset += kHeaderSize + std::size_t{value_len};
    }
    // A half-filled table must not be mistaken for a parsed message.
    clear_table(table, entries);
    return -1;
}
