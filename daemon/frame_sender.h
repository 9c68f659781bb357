// SPDX-License-Identifier: ISC
// The frame sender: the one way out for every frame, over the raw socket.
#pragma once

#include <cstdint>
#include <span>

#include "frame.h"
#include "wirepost.h"

extern L2Socket* l2_socket;  // the raw socket context, set by main

// Prepends the Ethernet header (dest, own MAC, EtherType) into the 14 bytes of
// headroom in front of `p`'s ChipHeader and sends the frame. With free_after
// non-zero the buffer is returned to the pool; otherwise the caller keeps it,
// its data now at the Ethernet header. Returns the transport's send result.
int send_frame(std::span<const std::uint8_t, MAC_LEN> dest, pktbuf* p, int free_after);

// Where complete frames go. The daemon sends through the transport library;
// tests replace it to see the bytes. Not for use while frames are being sent.
using FrameTx = int (*)(std::span<const std::uint8_t> frame);
void set_frame_tx(FrameTx tx);
