// SPDX-License-Identifier: ISC
// The one way out for every frame.
#include "frame_sender.h"

#include "link_status.h"
#include "options.h"

L2Socket* l2_socket = nullptr;

namespace {
int transport_tx(std::span<const std::uint8_t> frame) {
    return send_pkt2(l2_socket, frame.data(), frame.size(), 0);
}
FrameTx frame_tx = transport_tx;
}  // namespace

void set_frame_tx(FrameTx tx) { frame_tx = tx ? tx : transport_tx; }

int send_frame(std::span<const std::uint8_t, MAC_LEN> dest, pktbuf* p, int free_after) {
    static constexpr MacAddr no_mac{};
    const std::span<const std::uint8_t, MAC_LEN> src(l2_socket ? l2_socket->own_mac : no_mac.data(), MAC_LEN);
    write_eth_header(pktbuf_push(p, ETH_HEADER_LEN), dest, src, static_cast<std::uint16_t>(ether_type));
    const int result = frame_tx(pktbuf_bytes(p));
    LinkStatus::bump(link_status->tx_frames);
    if (free_after) pktbuf_free(p);
    return result;
}
