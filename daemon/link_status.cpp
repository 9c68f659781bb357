// SPDX-License-Identifier: ISC
// The code-0 record (LinkStatus): the daemon's one instance, its layout
// checked word by word, and whole-record operations.
#include "link_status.h"

#include <algorithm>
#include <type_traits>

#include "byte_order.h"

LinkStatus* link_status = nullptr;

static_assert(std::is_standard_layout_v<LinkStatus>);
static_assert(offsetof(LinkStatus, link_up) == 0);
static_assert(offsetof(LinkStatus, tx_frames) == 4);
static_assert(offsetof(LinkStatus, rx_frames) == 8);
static_assert(offsetof(LinkStatus, peer_mac_words) == 12);
static_assert(offsetof(LinkStatus, unused_20) == 20);
static_assert(offsetof(LinkStatus, hb_sent) == 24);
static_assert(offsetof(LinkStatus, hb_received) == 28);
static_assert(offsetof(LinkStatus, chip_tx_frames) == 32);
static_assert(offsetof(LinkStatus, api_answers) == 36);
static_assert(offsetof(LinkStatus, dropped_frames) == 40);
static_assert(offsetof(LinkStatus, unused_44) == 44);

namespace {
constexpr std::size_t WORDS = LinkStatus::SIZE / 4;

// The record seen as its 35 words, for clearing and copying it whole.
std::span<LinkStatus::Word, WORDS> words(LinkStatus& s) {
    return std::span<LinkStatus::Word, WORDS>(&s.link_up, WORDS);
}
std::span<const LinkStatus::Word, WORDS> words(const LinkStatus& s) {
    return std::span<const LinkStatus::Word, WORDS>(&s.link_up, WORDS);
}
}  // namespace

void LinkStatus::set_peer_mac(const MacAddr& mac) {
    // peer_mac spans two words; they hold the address bytes in wire order
    // followed by the two unused bytes, which stay zero.
    std::array<std::uint8_t, 8> bytes{};
    std::copy(mac.begin(), mac.end(), bytes.begin());
    for (std::size_t i = 0; i < peer_mac_words.size(); ++i) {
        peer_mac_words[i].store(get_host32(bytes.data() + 4 * i), std::memory_order_relaxed);
    }
}

void LinkStatus::clear() {
    for (auto& w : words(*this)) w.store(0, std::memory_order_relaxed);
}

void LinkStatus::copy_to(std::span<std::uint8_t, SIZE> out) const {
    std::size_t at = 0;
    for (const auto& w : words(*this)) {
        const std::uint32_t v = w.load(std::memory_order_relaxed);
        put_host32(out, at, v);
        at += 4;
    }
}

MacAddr LinkStatus::peer_mac() const {
    std::array<std::uint8_t, SIZE> all{};
    copy_to(all);
    MacAddr mac{};
    std::copy_n(all.begin() + offsetof(LinkStatus, peer_mac_words), MAC_LEN, mac.begin());
    return mac;
}
