// SPDX-License-Identifier: ISC
// Event manager: the chips' DSL line state reports, translated, announced
// without repeats, and acknowledged to chip 0.
#include "eventmgr.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "announced_values.h"
#include "frame.h"
#include "inbox.h"
#include "report_sites.h"
#include "linkmgr.h"
#include "log.h"
#include "capture.h"
#include "eventmgr_internal.h"
#include "announcer.h"

namespace {

constexpr std::size_t ACK_TRAILER_LEN = 8;
constexpr std::uint8_t ACK_BIT = 0x80;

int last_state = 0;
Inbox inbox{EVENTMGR_INBOX};

// Values announced every time they come, and that never hide the next one.
constexpr bool always_announced(int value) { return value == 4 || value == 6 || value == 30; }

void* thread_main(void*) {
    for (;;)
        if (inbox.wait()) inbox.sweep(handle_event_frame);
}

// "<prefix><n>" in a 7-byte name: at most 6 characters.
std::array<char, 7> short_name(const char* prefix, int n) {
    char full[24];
    std::snprintf(full, sizeof full, "%s%d", prefix, n);
    std::array<char, 7> name{};
    std::copy_n(full, strnlen(full, name.size() - 1), name.begin());
    return name;
}

bool is_space(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int parse_state_number(std::span<const std::uint8_t> payload) {
    std::size_t i = 0;
    while (i < payload.size() && is_space(payload[i])) ++i;
    bool negative = false;
    if (i < payload.size() && (payload[i] == '+' || payload[i] == '-')) negative = payload[i++] == '-';
    if (i == payload.size() || payload[i] < '0' || payload[i] > '9') return -1;
    constexpr std::int64_t LIMIT = std::numeric_limits<std::int32_t>::max();
    std::int64_t value = 0;
    for (; i < payload.size() && payload[i] >= '0' && payload[i] <= '9'; ++i)
        value = std::min(value * 10 + (payload[i] - '0'), LIMIT + 1);
    if (negative) return static_cast<int>(-std::min(value, LIMIT + 1));
    return static_cast<int>(std::min(value, LIMIT));
}

int notify_dsl_state(int chip, int port, int state) {
    if (port < 0 || chip < 0) return 0;
    const auto chip_name = short_name("chip", chip);
    const auto port_name = short_name("port", port);
    if (static_cast<std::uint32_t>(state) >= 1000) return 0;
    const std::optional<int> value = translate_line_state(state);
    if (!value) return 0;
    linkmgr_note_line_state(chip, static_cast<std::uint32_t>(*value));
    // Capture follows every report, repeats included.
    if (*value == ANNOUNCED_IDLE || *value == ANNOUNCED_TRAINING || *value == ANNOUNCED_SHOWTIME)
        capture_on_line_state(chip, *value);
    if (*value == last_state && *value != 30) return 0;
    if (!always_announced(*value)) last_state = *value;
    std::printf("[%s %u]%s, %s, newState=%d\n", report_site::LINE_STATE_LINE.source, report_site::LINE_STATE_LINE.line,
                chip_name.data(), port_name.data(), *value);
    notify_listener(*value);
    return 0;
}

void handle_event_frame(pktbuf* p) {
    const auto frame = pktbuf_bytes(p);
    if (frame.size() < CHIP_HEADER_LEN) {
        pktbuf_free(p);
        return;
    }
    const int chip = static_cast<int>(chip_bits(frame[0]));
    pktbuf_pull(p, CHIP_HEADER_LEN);
    notify_dsl_state(chip, 0, parse_state_number(pktbuf_bytes(p)));

    // The acknowledgement is the event itself, 8 bytes longer; a frame that
    // fills its buffer leaves no room for them and goes unacknowledged.
    if (pktbuf_tailroom(p) < ACK_TRAILER_LEN) {
        log_verbose("Eventmgr: no room to acknowledge the event of chip%d\n", chip);
        pktbuf_free(p);
        return;
    }
    const auto trailer = pktbuf_put(p, ACK_TRAILER_LEN);
    std::fill_n(trailer, ACK_TRAILER_LEN, 0);
    std::uint8_t* header = pktbuf_push(p, CHIP_HEADER_LEN);
    header[1] |= ACK_BIT;
    send_to_chip(0, p, 0);
    pktbuf_free(p);
}

void eventmgr_reset() { last_state = 0; }

void eventmgr_init() {
    inbox.init_lock();
    inbox.init_wakeup();
    inbox.start_worker(thread_main, nullptr);
}

void eventmgr_enqueue(pktbuf* p) { inbox.post(p); }
