// SPDX-License-Identifier: ISC
// Interface of the platform's transport library (libwirepost): the packet
// buffer pool, the raw layer-2 socket of the chip link and the TLV message
// writer and parser. C linkage, so that the target's library links instead of
// the stand-in in platform/.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>

#ifdef __cplusplus
extern "C" {
#endif

// Intrusive list element; a list head is one of these pointing to itself.
struct pktbuf_link {
    struct pktbuf_link* next;
    struct pktbuf_link* prev;
};

// Invariant: head <= data <= tail <= end.
struct pktbuf {
    uint8_t* head;
    uint8_t* data;
    uint8_t* tail;
    uint8_t* end;
    struct pktbuf_link link;
};

// Creates the pool once: `count` buffers of `size` bytes of storage each.
// 0 on success; -1 when the pool cannot hold that shape (errno EINVAL: a
// count or size of 0, or more buffers than the pool can index), memory is
// short (ENOMEM), or it was created already (EEXIST). The platform's library
// may leave errno as it was.
int pktbuf_init(unsigned count, unsigned size);
// An empty buffer (data == tail == head) with `size` bytes of tailroom, or
// null when none is free. Safe from any thread; never allocates.
struct pktbuf* pktbuf_get(void);
// Returns an owned buffer to the pool. A null pointer is ignored.
void pktbuf_free(struct pktbuf* p);

// Raw socket context: 2888 bytes, of which the program uses the descriptor
// (bytes 20-23) and the interface's own MAC address (bytes 44-49).
typedef struct L2Socket {
    uint8_t reserved0[20];
    int32_t fd;
    uint8_t reserved1[20];
    uint8_t own_mac[6];
    uint8_t reserved2[2838];
} L2Socket;

// Opens a raw socket that receives frames of `ether_type` on `if_name` only,
// stores its descriptor and the interface's MAC address in `ctx` and returns
// the descriptor; negative on failure (no such interface, no permission).
int get_socket(uint16_t ether_type, const char* if_name, L2Socket* ctx);
// Adds `fd` to `set`; returns the larger of `fd` and `maxfd`.
int set_fds(int fd, fd_set* set, int maxfd);
// Sends one complete frame unchanged; the number of bytes sent or -1.
int send_pkt2(L2Socket* ctx, const void* frame, size_t length, int flags);
// Pauses the calling thread for `ticks` milliseconds.
void thread_delay(unsigned ticks, unsigned flags);

// TLV messages: records of a 4-byte big-endian tag, a 4-byte big-endian value
// length and the value; an empty record of tag 0 ends a message.
typedef struct TlvWriter {
    uint8_t* base;
    uint32_t capacity;
    uint32_t open_at;  // offset of the open record's header, or UINT32_MAX
    uint32_t failed;   // non-zero once a call did not fit or was out of order
    uint32_t pos;      // write position: one past the last byte written
} TlvWriter;

typedef struct TlvEntry {
    uint32_t tag;
    uint32_t length;
    const uint8_t* value;  // null when the message has no record of this tag
} TlvEntry;

int tlvmsg_init(TlvWriter* w, void* buffer, uint32_t capacity);
int tlvmsg_opentag(TlvWriter* w, uint32_t tag);
int tlvmsg_put_data(TlvWriter* w, const void* bytes, uint32_t length);
int tlvmsg_closetag(TlvWriter* w);
// Bytes written so far: the offset of the write position from the buffer.
uint32_t tlvmsg_length(const TlvWriter* w);
// Fills table[i] from the record of tag i (i < entries); other tags are
// skipped. 0 on success; -1 when a record runs past `length` or the bytes
// end inside a record header. A reported value never reaches past `length`.
int tlv_info_parse(TlvEntry* table, int entries, const void* bytes, uint32_t length);

#ifdef __cplusplus
}
#endif
