// SPDX-License-Identifier: ISC
// Line state reports on arbitrary payloads, with the announcements caught by
// a listener and checked against a model of the translation and repeat
// rules; every report is acknowledged to chip 0 as it came, with bit 7 of
// its byte 1 set and 8 zero bytes behind, exactly while chip 0's link is up;
// and every buffer comes back to the pool.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "eventmgr_internal.h"
#include "announcer.h"
#include "clock.h"
#include "fuzz_support.h"
#include "link_status.h"
#include "linkmgr.h"
#include "command_runner.h"
#include "wirepost_testing.h"

namespace {

using fuzz::Bytes;
using fuzz::check;

constexpr unsigned POOL = 8;

std::vector<Bytes> sent;
int record_tx(std::span<const std::uint8_t> frame) {
    sent.emplace_back(frame.begin(), frame.end());
    return static_cast<int>(frame.size());
}
unsigned retries = 0;
void count_pause(std::chrono::nanoseconds) { ++retries; }

int listener = -1;

void set_up() {
    fuzz::start_core(POOL, record_tx, [](const char*) {}, count_pause);

    const std::string path = std::string(fuzz::scratch_dir()) + "/ev";
    listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fuzz::fail("bind");
    event_socket_open(&announcer_socket(), path.c_str());
}

std::vector<std::string> announced() {
    announcer_deliver_pending();
    std::vector<std::string> got;
    char text[64];
    for (ssize_t n; (n = recv(listener, text, sizeof text, MSG_DONTWAIT)) >= 0;)
        got.emplace_back(text, static_cast<std::size_t>(n));
    return got;
}

// The state a payload reports, read as "%d" reads it; -1 without a number.
int reported_state(std::span<const std::uint8_t> payload) {
    const std::string text(payload.begin(), payload.end());
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str()) return -1;
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

std::optional<int> announced_as(int state) {
    switch (state) {
    case 0:
    case 9:
    case 10: return 0;
    case 1: return 1;
    case 2:
    case 4:
    case 5:
    case 6: return state;
    case 7:
    case 8: return 3;
    case 11: return 30;
    case 100:
    case 101: return state;
    default: return std::nullopt;
    }
}

struct Model {
    int last = 0;
    std::vector<std::string> expected;
    void announce(int value) { expected.push_back(std::to_string(value) + "\n"); }
    void report(int state) {
        const std::optional<int> value = announced_as(state);
        if (!value) return;
        const bool always = *value == 4 || *value == 6 || *value == 30;
        if (*value == last && !always) return;
        if (!always) last = *value;
        announce(*value);
    }
};

void set_link(Model& model, unsigned chip, bool up) {
    if (fuzz::set_link(chip, up)) model.announce(up ? 21 : 20);
}

// A state report's text: mostly a number near the known states, with white
// space, a sign or other bytes around it; or the input's bytes as they are.
Bytes state_text(fuzz::Reader& in) {
    const std::uint8_t form = in.byte();
    if (form & 0x80) {
        const auto raw = in.take(fuzz::length_from(in.byte()));
        return Bytes(raw.begin(), raw.end());
    }
    std::string text;
    if (form & 0x01) text += " \t\n\v\f\r"[in.byte() % 6];
    if (form & 0x02) text += "+-"[in.byte() % 2];
    const std::uint8_t n = in.byte();
    const long number = form & 0x04 ? 100 + n % 4 : form & 0x08 ? n * 4321L : n % 14;
    text += std::to_string(number);
    if (form & 0x10) text += '\0';
    if (form & 0x20) text += "x7"[in.byte() % 2];
    return Bytes(text.begin(), text.end());
}

}  // namespace

// One byte brings chip 0 up or not; then each operation is a state report
// of some chip or a link change.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (set_up(), true);
    (void)ready;
    fuzz::Reader in(data, size);
    fuzz::reset_modules();
    (void)announced();
    Model model;
    set_link(model, 0, in.byte() & 1);

    while (!in.empty()) {
        sent.clear();
        retries = 0;
        const std::uint8_t op = in.byte();
        if (op % 8 == 7) {
            const unsigned chip = in.byte() % CHIP_COUNT;
            set_link(model, chip, chip_link_up(static_cast<int>(chip)) == 0);
            check(sent.empty(), "a frame went out for a link change");
        } else {
            // The ChipHeader: type 2 of chip (op bits 4-5), bits 6-7 as they come, byte 1 from the input.
            const Bytes text = state_text(in);
            Bytes frame{static_cast<std::uint8_t>(0x02 | (op & 0xf0)), in.byte(), 0, 0, 0, 0};
            frame.insert(frame.end(), text.begin(), text.end());
            pktbuf* p = pktbuf_get();
            check(p != nullptr, "a buffer leaked");
            pktbuf_reserve(p, ETH_HEADER_LEN);
            const std::size_t n = std::min(frame.size(), pktbuf_tailroom(p));
            frame.resize(n);
            std::copy(frame.begin(), frame.end(), pktbuf_put(p, n));
            const bool room_for_ack = pktbuf_tailroom(p) >= 8;
            handle_event_frame(p);
            model.report(reported_state(std::span<const std::uint8_t>(frame).subspan(CHIP_HEADER_LEN)));

            if (chip_link_up(0) == 1 && room_for_ack) {
                check(sent.size() == 1, "a report not acknowledged once to chip 0");
                Bytes ack(fuzz::CHIP_MAC[0].begin(), fuzz::CHIP_MAC[0].end());
                ack.insert(ack.end(), fuzz::OWN_MAC.begin(), fuzz::OWN_MAC.end());
                ack.push_back(0x88);
                ack.push_back(0x99);
                ack.insert(ack.end(), frame.begin(), frame.end());
                ack[ETH_HEADER_LEN + 1] |= 0x80;
                ack.insert(ack.end(), 8, 0);
                check(sent[0] == ack, "the acknowledgement is not the report with bit 7 and 8 zero bytes");
            } else {
                check(sent.empty(), "an acknowledgement without chip 0's link or room for it");
            }
        }
        check(announced() == model.expected, "the announcements differ from the model's");
        model.expected.clear();
        check(retries == 0, "an announcement was retried with the listener there");
        check(pktbuf_free_count() == POOL, "a pool buffer did not come back");
    }
    return 0;
}
