// SPDX-License-Identifier: ISC
// A local client's message on its way to a chip, wrapped for the link.
#pragma once

#include "frame.h"
#include "wirepost.h"

// Sends a local client's message, received at `p`'s data with room for the
// headers in front and CLIENT_TRAILER_LEN bytes behind, to the chip named by
// its chip byte: with a host ChipHeader of `type` in front and an empty TLV
// record behind. The buffer is given up either way.
int send_wrapped_to_chip(pktbuf* p, MsgType type);
