// SPDX-License-Identifier: ISC
// The one way out for every frame.
#include "frame_sender.h"

#include <algorithm>
#include <cstring>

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
    std::uint8_t* eth = pktbuf_push(p, ETH_HEADER_LEN);
    std::copy(dest.begin(), dest.end(), eth);
    static constexpr MacAddr no_mac{};
    std::memcpy(eth + MAC_LEN, l2_socket ? l2_socket->own_mac : no_mac.data(), MAC_LEN);
    eth[12] = static_cast<std::uint8_t>(ether_type >> 8);
    eth[13] = static_cast<std::uint8_t>(ether_type);
    const int result = frame_tx(pktbuf_bytes(p));
    LinkStatus::bump(link_status->tx_frames);
    if (free_after) pktbuf_free(p);
    return result;
}
