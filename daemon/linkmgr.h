// SPDX-License-Identifier: ISC
// Link manager: the link table (one LinkInfo per chip), supervision of the
// chip links, and the two crossings between the chip links and the other
// managers: the router of the chips' frames and the way to a chip. It
// reaches the managers above it only through the LinkWiring main hands in.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "frame.h"
#include "line_state.h"
#include "wirepost.h"

inline constexpr int CHIP_COUNT = 4;

enum LinkState : std::uint32_t { LINK_DOWN = 0, LINK_UP = 1 };

// One chip's link: the live record of a chip in the link table. Its state,
// address and missed beats are written by the link manager's worker, except
// that the main thread resets `missed` when it routes the chip's frame; the
// counters and the history below say who writes them. The address is written
// only while the link is down and published by the release store of
// `state`, so a thread that reads LINK_UP (acquire) also reads the address
// that brought it up.
//
// The address lies in two 32-bit words, the widest atomic a 32-bit router
// processor has without a lock, behind a sequence count: a reader that met
// a relearn under way (odd count, or a count that changed) reads again, so
// it never takes half of one address and half of another.
struct LinkInfo {
    std::atomic<std::uint32_t> mac_seq{0};
    std::array<std::atomic<std::uint32_t>, 2> mac_words{};  // bytes 0-3, 4-5 (wire order)
    std::uint8_t chipid = 0;
    std::atomic<std::uint32_t> missed{0};
    std::atomic<std::uint32_t> state{LINK_DOWN};
    // Frames naming this chip that were checked: all of them, those handed
    // on to a manager, those refused. Written by the threads that check
    // them, read by the API manager; never cleared. Not LinkStatus's
    // rx_frames and dropped_frames, which count for the whole daemon.
    std::atomic<std::uint32_t> checked_frames{0};
    std::atomic<std::uint32_t> routed_frames{0};
    std::atomic<std::uint32_t> refused_frames{0};
    // The chip's history, for the per-chip status: its last translated line
    // state, since when (clock_seconds) and how often it changed, written by
    // the event manager's worker; its link-ups and link-downs (the count
    // that also stamps the API manager's fragments of the chip) and when the
    // link last changed, by the link manager's. Never cleared.
    std::atomic<std::uint32_t> line_state{LINE_STATE_NONE};
    std::atomic<std::uint32_t> line_since{0};
    std::atomic<std::uint32_t> line_changes{0};
    std::atomic<std::uint32_t> link_ups{0};
    std::atomic<std::uint32_t> link_downs{0};
    std::atomic<std::uint32_t> link_since{0};

    MacAddr peer_mac() const;
    void set_peer_mac(const MacAddr& mac);
};

// Where route_chip_frame delivers accepted frames, by type.
struct ChipRoutes {
    void (*event)(pktbuf*);
    void (*api)(pktbuf*);
    void (*debug)(pktbuf*);
};

// The link manager's ways to the managers above it, which main builds.
struct LinkWiring {
    ChipRoutes routes;
    // Called in the link manager's thread with the chip id whenever a link
    // goes down, for what other managers hold on the chip's behalf.
    void (*link_down)(int chip);
};

// interval_ms 0 keeps the 2-second tick, missed_limit 0 the limit of 2.
// Link changes are announced through the announcer, which must be started.
void linkmgr_init(std::uint32_t interval_ms, std::uint32_t missed_limit, const LinkWiring& wiring);
void linkmgr_enqueue(pktbuf* p);

// The record of chip 0-3; any other id ends the process with its report.
LinkInfo* link_info_by_chip(int chipid);
// 1 while the chip's link is up; 0 otherwise, also for ids outside 0-3.
int chip_link_up(int chip);
// A chip's line state as the event manager translated its report, for the
// chip's history; ignored for ids outside 0-3. The event manager's worker
// only.
void linkmgr_note_line_state(int chip, std::uint32_t value);

// Sets the timer's one expiry to now (CLOCK_MONOTONIC) plus sec and nsec.
void arm_timer(int tfd, std::uint32_t sec, std::uint32_t nsec);
// One tick of the heartbeat timer.
void process_timeout();
// Applies a link change (up 1 or 0): the chip's state and history, its
// messages, platform commands, the code-0 record, capture's link-up hook or
// the link-down hook main handed in, and the announcement.
void phy_link_change(LinkInfo* info, int up);

// Takes over a received frame whose type is neither heartbeat nor firmware,
// data at the Ethernet header: delivers it to its manager by the routes given
// at start-up, data at the ChipHeader, if it comes from an up chip's learned
// address, else frees it.
void route_chip_frame(pktbuf* p);

// Sends a frame whose data starts at its ChipHeader to a chip's learned
// address; -1 (and nothing sent) while the chip's link is down. With
// free_after non-zero the buffer is given up in either case.
int send_to_chip(int chip, pktbuf* p, int free_after);

