// SPDX-License-Identifier: ISC
// A local client's message on its way to a chip, wrapped for the link.
#pragma once

#include "client_message.h"
#include "frame.h"
#include "wirepost.h"

// The frame that a local client's message of n bytes becomes:
//
//    0  Ethernet header (14), filled in by send_to_chip
//   14  ChipHeader as the host builds it, of message type `Type`
//   20  the client's message, n bytes, unchanged
//   20 + n  an empty TLV record (8 bytes)
//
// API requests and debug-shell messages are wrapped alike; only the type
// differs.
template <MsgType Type>
struct ClientRequestFrame {
    static constexpr MsgType TYPE = Type;
};
using ApiRequestFrame = ClientRequestFrame<MsgType::MSG_API_REQUEST>;
using DebugRequestFrame = ClientRequestFrame<MsgType::MSG_DEBUG_REQUEST>;

// Sends a local client's message, received at `p`'s data with room for the
// headers in front and CLIENT_TRAILER_LEN bytes behind, to the chip named by
// its chip byte, as a frame of `type` laid out as above. The buffer is given
// up either way; the result is send_to_chip's.
int forward_client_message(pktbuf* p, MsgType type);
