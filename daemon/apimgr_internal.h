// SPDX-License-Identifier: ISC
// The API manager's logic below its worker, for the tests that drive it
// with a socket pair in place of an accepted client.
#pragma once

#include <cstddef>

#include <optional>
#include <span>

#include "chip_status.h"
#include "frame.h"
#include "inbox.h"
#include "wirepost.h"

inline constexpr std::size_t FRAG_TABLE_SIZE = 512;
// The most buffers one answer under reassembly holds, an inbox's bound; a
// fragment beyond releases the answer.
inline constexpr std::size_t MAX_ANSWER_FRAGMENTS = INBOX_LIMIT;

// Makes `fd` the connected client, or no client when fd is negative.
void apimgr_set_client(int fd);
bool apimgr_connected();

// Receives and handles one request of the connected client.
void serve_request();
void process_local(pktbuf* pbuf);
// The answer data of local code 16.
void chip_status_record(std::span<std::uint8_t, CHIP_STATUS_LEN> out);

// One answer frame from a chip, data at its ChipHeader; takes the buffer.
// With a session (its chip's link-down count when the frame was routed), a
// fragment whose chip's link went down since then is released unfiled.
void relay_answer(pktbuf* pkt);
void relay_answer(pktbuf* pkt, std::optional<std::uint32_t> session);
void collect_fragment(pktbuf* pkt, const ChipHeader& hdr, std::optional<std::uint32_t> session = std::nullopt);
// The worker's sweep of its inbox: every frame apimgr_enqueue queued.
void apimgr_sweep();
void flush_fragments();
// Releases the answer under reassembly when its chip's link went down or no
// new fragment of it came for 5 seconds (by clock_now()); a repeated one
// does not count.
void release_stale_answer();
// The answer id of the held fragments, -1 when none are held.
int apimgr_frag_id();
// The chip of the held fragments, -1 when none are held.
int apimgr_frag_chip();
std::size_t apimgr_fragments_held();
