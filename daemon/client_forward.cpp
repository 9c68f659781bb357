// SPDX-License-Identifier: ISC
// A local client's message on its way to a chip.
#include "client_forward.h"

#include "linkmgr.h"

int forward_client_message(pktbuf* p, MsgType type) {
    const int chip = pktbuf_bytes(p)[CLIENT_CHIP_OFFSET];
    ChipHeader::host(type).write(std::span<std::uint8_t, CHIP_HEADER_LEN>(pktbuf_push(p, CHIP_HEADER_LEN), CHIP_HEADER_LEN));
    TlvWriter w;
    tlvmsg_init(&w, p->tail, CLIENT_TRAILER_LEN);
    tlvmsg_opentag(&w, TAG_END);
    tlvmsg_closetag(&w);
    pktbuf_put(p, CLIENT_TRAILER_LEN);
    return send_to_chip(chip, p, 1);
}
