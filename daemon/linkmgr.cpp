// SPDX-License-Identifier: ISC
// Link manager: the link table, heartbeat supervision, link changes, and the
// two crossings between the chip links and the other managers.
#include "linkmgr.h"

#include <sys/select.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <array>
#include <cstdio>
#include <cstring>
#include <thread>

#include "announced_values.h"
#include "assert_report.h"
#include "inbox.h"
#include "link_status.h"
#include "mac_text.h"
#include "log.h"
#include "frame_sender.h"
#include "command_runner.h"
#include "capture.h"
#include "chip_sources.h"
#include "clock.h"
#include "linkmgr_internal.h"
#include "announcer.h"

namespace {

constexpr std::uint32_t DEFAULT_INTERVAL_S = 2;
constexpr std::uint32_t DEFAULT_MISSED_LIMIT = 2;
constexpr MacAddr HEARTBEAT_DEST{0x01, 0x10, 0xec, 0x00, 0x00, 0x02};
constexpr std::uint8_t HOST_BIT = 0x80;  // byte 15: the host's own heartbeat
constexpr const char* HBRG_COMMAND = "hbrg regwrite SCR 0x3677 1";

std::array<LinkInfo, CHIP_COUNT> links;
HeartbeatInterval hb_interval{DEFAULT_INTERVAL_S, 0};
std::uint32_t missed_limit = DEFAULT_MISSED_LIMIT;
std::uint8_t hb_seq = 0;
int tfd = -1;
Inbox inbox{LINKMGR_INBOX};
// Where the other managers are reached, handed in at start-up.
LinkWiring wiring{{pktbuf_free, pktbuf_free, pktbuf_free}, nullptr};

MacAddr source_of(std::span<const std::uint8_t> frame) {
    MacAddr mac{};
    std::copy_n(frame.begin() + FRAME_SRC_OFFSET, MAC_LEN, mac.begin());
    return mac;
}

void* thread_main(void*) {
    const int efd = inbox.wakeup_fd();
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(efd, &readable);
        FD_SET(tfd, &readable);
        if (select(std::max(efd, tfd) + 1, &readable, nullptr, nullptr, nullptr) == -1) {
            log_verbose("Linkmgr: Select Error\n");
            continue;
        }
        if (FD_ISSET(efd, &readable)) inbox.sweep(handle_heartbeat);
        if (FD_ISSET(tfd, &readable)) process_timeout();
    }
}

}  // namespace

// ---- LinkInfo ----

MacAddr LinkInfo::peer_mac() const {
    for (;;) {
        const std::uint32_t before = mac_seq.load(std::memory_order_acquire);
        if (before & 1) {
            // The writer is between its two stores: let it finish.
            std::this_thread::yield();
            continue;
        }
        // Acquire: the count is read again after the words, never before.
        const std::uint32_t w0 = mac_words[0].load(std::memory_order_acquire);
        const std::uint32_t w1 = mac_words[1].load(std::memory_order_acquire);
        if (mac_seq.load(std::memory_order_relaxed) != before) continue;
        MacAddr mac{};
        for (std::size_t i = 0; i < 4; ++i) mac[i] = static_cast<std::uint8_t>(w0 >> (8 * i));
        for (std::size_t i = 0; i < 2; ++i) mac[4 + i] = static_cast<std::uint8_t>(w1 >> (8 * i));
        return mac;
    }
}

void LinkInfo::set_peer_mac(const MacAddr& mac) {
    std::uint32_t w0 = 0;
    std::uint32_t w1 = 0;
    for (std::size_t i = 0; i < 4; ++i) w0 |= std::uint32_t{mac[i]} << (8 * i);
    for (std::size_t i = 0; i < 2; ++i) w1 |= std::uint32_t{mac[4 + i]} << (8 * i);
    // One writer: the link manager's worker (and the tests' reset). The
    // count is stepped by increments, so two writers could never both see
    // an even count and interleave unnoticed; an odd one here means they did.
    // Release stores: a reader that sees a new word also sees the odd count
    // stored before it, and one that sees the even count after them sees
    // both words.
    [[maybe_unused]] const std::uint32_t seq = mac_seq.fetch_add(1, std::memory_order_relaxed);
    assert((seq & 1) == 0 && "a second writer of the learned address");
    mac_words[0].store(w0, std::memory_order_release);
    mac_words[1].store(w1, std::memory_order_release);
    mac_seq.fetch_add(1, std::memory_order_release);
}

LinkInfo* link_info_by_chip(int chipid) {
    report_unless((chipid >= 0) && (chipid < CHIP_COUNT), "(chipid>=0)&&(chipid<4)", report_site::LINK_INFO_BY_CHIP);
    return &links[static_cast<std::size_t>(chipid)];
}

void linkmgr_note_line_state(int chip, std::uint32_t value) {
    if (chip < 0 || chip >= CHIP_COUNT) return;
    LinkInfo& info = links[static_cast<std::size_t>(chip)];
    if (info.line_state.load(std::memory_order_relaxed) == value) return;
    info.line_since.store(clock_seconds(), std::memory_order_relaxed);
    info.line_state.store(value, std::memory_order_relaxed);
    info.line_changes.fetch_add(1, std::memory_order_relaxed);
}

namespace {
// Both ages count from start-up until the first change.
void start_history() {
    const std::uint32_t now = clock_seconds();
    for (auto& info : links) {
        info.line_since.store(now, std::memory_order_relaxed);
        info.link_since.store(now, std::memory_order_relaxed);
    }
}
}  // namespace

int chip_link_up(int chip) {
    if (chip < 0 || chip >= CHIP_COUNT) return 0;
    return links[static_cast<std::size_t>(chip)].state.load(std::memory_order_acquire) == LINK_UP ? 1 : 0;
}

// ---- start-up ----

void linkmgr_configure(std::uint32_t interval_ms, std::uint32_t limit) {
    for (std::size_t i = 0; i < links.size(); ++i) links[i].chipid = static_cast<std::uint8_t>(i);
    if (limit != 0) missed_limit = limit;
    if (interval_ms != 0) hb_interval = {interval_ms / 1000, (interval_ms % 1000) * 1000000};
    start_history();
}

HeartbeatInterval linkmgr_interval() { return hb_interval; }
std::uint32_t linkmgr_missed_limit() { return missed_limit; }

void linkmgr_reset() {
    for (auto& info : links) {
        info.state.store(LINK_DOWN, std::memory_order_release);
        info.missed.store(0, std::memory_order_relaxed);
        info.set_peer_mac({});
        info.checked_frames.store(0, std::memory_order_relaxed);
        info.routed_frames.store(0, std::memory_order_relaxed);
        info.refused_frames.store(0, std::memory_order_relaxed);
        info.line_state.store(LINE_STATE_NONE, std::memory_order_relaxed);
        info.line_changes.store(0, std::memory_order_relaxed);
        info.link_ups.store(0, std::memory_order_relaxed);
        info.link_downs.store(0, std::memory_order_relaxed);
    }
    start_history();
    hb_interval = {DEFAULT_INTERVAL_S, 0};
    missed_limit = DEFAULT_MISSED_LIMIT;
    hb_seq = 0;
}

void arm_timer(int fd, std::uint32_t sec, std::uint32_t nsec) {
    timespec now{};
    int ret = monotonic_read(now);
    report_unless(ret >= 0, "ret >= 0", report_site::ARM_TIMER_NOW);
    itimerspec when{};
    when.it_value.tv_sec = now.tv_sec + static_cast<time_t>(sec) + (now.tv_nsec + static_cast<long>(nsec)) / 1000000000L;
    when.it_value.tv_nsec = (now.tv_nsec + static_cast<long>(nsec)) % 1000000000L;
    ret = timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr);
    report_unless(ret >= 0, "ret >= 0", report_site::ARM_TIMER_SET);
}

void linkmgr_set_wiring(const LinkWiring& to) { wiring = to; }

void linkmgr_init(std::uint32_t interval_ms, std::uint32_t limit, const LinkWiring& to) {
    linkmgr_set_wiring(to);
    linkmgr_configure(interval_ms, limit);
    inbox.init_lock();
    tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    report_unless(tfd > 0, "tfd > 0", report_site::LINKMGR_TIMER);
    // The first heartbeat goes out one interval after start-up.
    arm_timer(tfd, hb_interval.sec, hb_interval.nsec);
    inbox.init_wakeup();
    inbox.start_worker(thread_main, nullptr);
}

void linkmgr_enqueue(pktbuf* p) { inbox.post(p); }

// ---- heartbeats ----

void handle_heartbeat(pktbuf* p) {
    const auto frame = pktbuf_bytes(p);
    // Our own heartbeats, seen again on a shared segment, carry bit 7.
    if (frame.size() >= FRAME_HEADERS_LEN && !(frame[FRAME_TYPE_OFFSET + 1] & HOST_BIT)) {
        LinkInfo* info = link_info_by_chip(static_cast<int>(chip_bits(frame[FRAME_TYPE_OFFSET])));
        const MacAddr source = source_of(frame);
        info->checked_frames.fetch_add(1, std::memory_order_relaxed);
        if (info->state.load(std::memory_order_relaxed) == LINK_DOWN) {
            // Every later frame to the chip would go to this address: a group
            // would hand them to every host on the link.
            if (!chip_source_allowed(source)) {
                info->refused_frames.fetch_add(1, std::memory_order_relaxed);
                pktbuf_free(p);
                return;
            }
            info->set_peer_mac(source);
            info->missed.store(0, std::memory_order_relaxed);
            phy_link_change(info, 1);
        } else if (source == info->peer_mac()) {
            info->missed.store(0, std::memory_order_relaxed);
            capture_on_heartbeat_reply(info->chipid);
        } else {
            info->refused_frames.fetch_add(1, std::memory_order_relaxed);
        }
    }
    pktbuf_free(p);
}

void process_timeout() {
    std::uint64_t expirations = 0;
    if (read(tfd, &expirations, sizeof expirations) == -1) log_verbose("Linkmgr: read error\n");
    // One interval from now: ticks never catch up.
    arm_timer(tfd, hb_interval.sec, hb_interval.nsec);
    heartbeat_tick();
}

void heartbeat_tick() {
    if (pktbuf* p = pktbuf_get()) {
        pktbuf_reserve(p, ETH_HEADER_LEN);
        const ChipHeader beat = ChipHeader::host(MsgType::MSG_HEARTBEAT, static_cast<std::uint8_t>(HOST_BIT | (hb_seq & 7)));
        beat.write(std::span<std::uint8_t, CHIP_HEADER_LEN>(pktbuf_put(p, CHIP_HEADER_LEN), CHIP_HEADER_LEN));
        log_verbose("Linkmgr:timeup\n");
        const std::uint32_t sent = link_status->hb_sent.fetch_add(1, std::memory_order_relaxed) + 1;
        // No chip has answered for three ticks: the platform's register tool
        // gets its turn, at every tick until one answers.
        if (sent > 2 && link_status->hb_received.load(std::memory_order_relaxed) == 0) run_command(HBRG_COMMAND);
        send_frame(HEARTBEAT_DEST, p, 1);
        ++hb_seq;
    } else {
        // Without a buffer this tick sends nothing, but supervision goes on.
        log_verbose("Linkmgr: no buffer for the heartbeat\n");
    }

    for (auto& info : links) {
        if (info.state.load(std::memory_order_relaxed) != LINK_UP) continue;
        const std::uint32_t missed = info.missed.fetch_add(1, std::memory_order_relaxed) + 1;
        if (missed > missed_limit) phy_link_change(&info, 0);
    }
}

void phy_link_change(LinkInfo* info, int up) {
    // Release: a sender that reads LINK_UP also reads the learned address.
    info->state.store(up ? LINK_UP : LINK_DOWN, std::memory_order_release);
    info->link_since.store(clock_seconds(), std::memory_order_relaxed);
    // Release: the count stamps the API manager's fragments of the chip.
    (up ? info->link_ups : info->link_downs).fetch_add(1, std::memory_order_release);
    int value;
    if (up) {
        const MacAddr mac = info->peer_mac();
        char text[MAC_TEXT_SIZE];
        std::printf("remotephy link-up, partner is %s\n", format_mac(mac, text));
        link_status->link_up.store(1, std::memory_order_relaxed);
        capture_on_link_up(info->chipid);
        link_status->set_peer_mac(mac);
        char command[64];
        std::snprintf(command, sizeof command, "echo %02x %02x %02x %02x %02x %02x > /proc/veltrix/remote_atm_phy",
                      mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        run_command(command);
        value = ANNOUNCED_LINK_UP;
    } else {
        std::puts("remotephy link-down");
        link_status->clear();
        run_command("/bin/echo down > /proc/veltrix/atm_carrier");
        run_command("/bin/echo down > /proc/veltrix/ptm_carrier");
        value = ANNOUNCED_LINK_DOWN;
        if (wiring.link_down) wiring.link_down(info->chipid);
    }
    std::printf("[%s %u]Phy link change, newState=%d\n", report_site::LINK_CHANGE_LINE.source,
                report_site::LINK_CHANGE_LINE.line, value);
    notify_listener(value);
}

// ---- routing and sending ----

void route_chip_frame(pktbuf* p) { route_chip_frame_to(p, wiring.routes); }

void route_chip_frame_to(pktbuf* p, const ChipRoutes& routes) {
    const auto frame = pktbuf_bytes(p);
    if (frame.size() < FRAME_HEADERS_LEN) {
        pktbuf_free(p);
        return;
    }
    const MacAddr source = source_of(frame);
    const std::uint8_t byte0 = frame[FRAME_TYPE_OFFSET];
    pktbuf_pull(p, ETH_HEADER_LEN);

    LinkInfo* info = link_info_by_chip(static_cast<int>(chip_bits(byte0)));
    info->checked_frames.fetch_add(1, std::memory_order_relaxed);
    if (info->state.load(std::memory_order_acquire) != LINK_UP || source != info->peer_mac()) {
        info->refused_frames.fetch_add(1, std::memory_order_relaxed);
        pktbuf_free(p);
        return;
    }
    switch (static_cast<MsgType>(type_nibble(byte0))) {
    case MsgType::MSG_DSL_EVENT: routes.event(p); break;
    case MsgType::MSG_API_ANSWER:
        routes.api(p);
        if (link_status->link_up.load(std::memory_order_relaxed) != 0) LinkStatus::bump(link_status->api_answers);
        break;
    case MsgType::MSG_DEBUG_OUTPUT: routes.debug(p); break;
    default:
        LinkStatus::bump(link_status->dropped_frames);
        info->refused_frames.fetch_add(1, std::memory_order_relaxed);
        pktbuf_free(p);
        return;
    }
    info->routed_frames.fetch_add(1, std::memory_order_relaxed);
    // A frame the chip sent is as good a sign of life as a heartbeat.
    info->missed.store(0, std::memory_order_relaxed);
}

int send_to_chip(int chip, pktbuf* p, int free_after) {
    if (!chip_link_up(chip)) {
        if (free_after) pktbuf_free(p);
        return -1;
    }
    LinkStatus::bump(link_status->chip_tx_frames);
    return send_frame(link_info_by_chip(chip)->peer_mac(), p, free_after);
}
