// SPDX-License-Identifier: ISC
// LinkStatus: the daemon-wide record of link state and traffic counters that
// local API code 0 answers (one for the whole daemon; the per-chip counts are
// in each chip's LinkInfo and code 16's PerChipStatus). It is sent whole, as
// it lies in memory, to API clients, so its 140-byte layout is a wire format.
// Every word is a lock-free atomic: counters are bumped from several threads
// while another clears or copies the record.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "frame.h"

struct LinkStatus {
    using Word = std::atomic<std::uint32_t>;

    Word link_up;                         // 0-3
    Word tx_frames;                       // 4-7   every frame sent
    Word rx_frames;                       // 8-11  every frame with whole headers received
    std::array<Word, 2> peer_mac_words;   // 12-17 peer_mac in wire order, 18-19 unused
    Word unused_20;                       // 20-23
    Word hb_sent;                         // 24-27
    Word hb_received;                     // 28-31
    Word chip_tx_frames;                  // 32-35
    Word api_answers;                     // 36-39
    Word dropped_frames;                  // 40-43 accepted frames of a type no manager takes
    std::array<Word, 24> unused_44;       // 44-139

    static constexpr std::size_t SIZE = 140;

    static void bump(Word& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

    // At link-up: the chip's address, bytes 18-19 staying zero.
    void set_peer_mac(const MacAddr& mac);
    // At link-down: all 140 bytes zero, counters included.
    void clear();
    // The record as it lies in memory, word by word (a snapshot that may mix
    // values from before and after a concurrent increment).
    void copy_to(std::span<std::uint8_t, SIZE> out) const;
    MacAddr peer_mac() const;
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && alignof(std::atomic<std::uint32_t>) == 4);
static_assert(sizeof(LinkStatus) == LinkStatus::SIZE);

// Set once by main before anything is sent or received.
extern LinkStatus* link_status;
