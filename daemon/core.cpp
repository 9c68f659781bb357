// Daemon core: process-wide settings, log_verbose, the status record and the
// transmit path shared by every manager.
#include <sys/time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "../include/frame.h"
#include "../include/link_status.h"
#include "../include/settings.h"

std::atomic<int> stop_requested{0};
int verbose_mode = 0;
std::uint32_t ether_type = DEFAULT_ETHER_TYPE;
std::array<char, 16> if_name{};
std::array<char, 64> event_socket_path{};
std::atomic<std::int32_t> fw_frame_count{0};
L2Socket* l2_socket = nullptr;
LinkStatus* link_status = nullptr;

static_assert(decltype(stop_requested)::is_always_lock_free);
static_assert(decltype(fw_frame_count)::is_always_lock_free);

int log_verbose(const char* format, ...) {
    if (!verbose_mode) return -1;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::printf("[%8u.%-6u]", static_cast<unsigned>(tv.tv_sec), static_cast<unsigned>(tv.tv_usec));
    va_list args;
    va_start(args, format);
    const int n = std::vprintf(format, args);
    va_end(args);
    return n;
}

// ---- LinkStatus ----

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
        std::uint32_t w = 0;
        std::memcpy(&w, bytes.data() + 4 * i, 4);
        peer_mac_words[i].store(w, std::memory_order_relaxed);
    }
}

void LinkStatus::clear() {
    for (auto& w : words(*this)) w.store(0, std::memory_order_relaxed);
}

void LinkStatus::copy_to(std::span<std::uint8_t, SIZE> out) const {
    std::size_t at = 0;
    for (const auto& w : words(*this)) {
        const std::uint32_t v = w.load(std::memory_order_relaxed);
        std::memcpy(out.data() + at, &v, 4);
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

// ---- transmit ----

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
