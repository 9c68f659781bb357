// SPDX-License-Identifier: ISC
// The relay of the chips' API answers on arbitrary fragment sequences, link
// downs and the passing of time (a fake clock), against a small model of the
// relay rules: what the client receives is what the model sends, the
// fragments held are the model's, and every buffer comes back to the pool
// once the held ones are flushed.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <vector>

#include "byte_order.h"
#include "apimgr_internal.h"
#include "apimgr.h"
#include "clock.h"
#include "fuzz_support.h"
#include "link_status.h"
#include "linkmgr.h"
#include "wirepost_testing.h"

namespace {

using fuzz::Bytes;
using fuzz::check;

constexpr unsigned POOL = 600;  // the whole fragment table and some
constexpr auto TIMEOUT = std::chrono::seconds(5);

ClockTime fake_now{};
ClockTime read_fake_clock() { return fake_now; }

fuzz::ClientPair client;

// A chip's link going down as the link manager tells it: its link-down
// count stepped, then the API manager told.
void link_went_down(int chip) {
    link_info_by_chip(chip)->link_downs.fetch_add(1, std::memory_order_release);
    apimgr_chip_down(chip);
}

void set_up() {
    static LinkStatus status{};
    link_status = &status;
    pktbuf_init(POOL, 1514);
    set_now_source(read_fake_clock);
    fuzz::quiet_stdout();
    client.open_pair();
    apimgr_set_client(client.daemon_end);
}

// The relay rules as the API documents them.
struct Model {
    bool connected = true;
    std::array<std::uint32_t, 4> downs{};
    // The answer under reassembly.
    int chip = -1;
    int id = -1;
    std::array<Bytes, FRAG_TABLE_SIZE> held;
    std::bitset<FRAG_TABLE_SIZE> present;
    ClockTime last_seen{};
    std::uint32_t downs_at_start = 0;
    std::vector<Bytes> expected;  // what the client should have received

    void deliver(Bytes message) {
        if (connected) expected.push_back(std::move(message));
    }
    void drop() {
        chip = id = -1;
        present.reset();
    }
    void release_stale() {
        if (id != -1 && (downs[static_cast<std::size_t>(chip)] != downs_at_start || fake_now - last_seen >= TIMEOUT))
            drop();
    }
    void answer(std::span<const std::uint8_t> frame) {
        if (frame.size() < CHIP_HEADER_LEN) return;
        const Bytes payload(frame.begin() + CHIP_HEADER_LEN, frame.end());
        const std::size_t index = std::size_t{get_be16(frame, 2)};
        const std::size_t last = std::size_t{get_be16(frame, 4)};
        if (last == 0) {
            deliver(payload);
            drop();
            return;
        }
        if (index >= FRAG_TABLE_SIZE || last >= FRAG_TABLE_SIZE) return;
        release_stale();
        const int from = frame[0] >> 4 & 3;
        if (id != frame[1] || chip != from) {
            drop();
            id = frame[1];
            chip = from;
            downs_at_start = downs[static_cast<std::size_t>(chip)];
        }
        // One answer holds no more buffers than an inbox: a fragment beyond
        // releases it.
        if (!present.test(index) && present.count() == MAX_ANSWER_FRAGMENTS) {
            drop();
            return;
        }
        last_seen = fake_now;
        held[index] = payload;
        present.set(index);
        // All of 0 to last there: shifted out of the table, nothing is missing.
        if ((~present << (FRAG_TABLE_SIZE - 1 - last)).any()) return;
        Bytes joined;
        for (std::size_t i = 0; i <= last; ++i) joined.insert(joined.end(), held[i].begin(), held[i].end());
        deliver(std::move(joined));
        drop();
    }
};

void check_against(Model& model) {
    const std::vector<Bytes> got = client.receive_all();
    check(got == model.expected, "the client received other than the model's answers");
    model.expected.clear();
    check(apimgr_fragments_held() == model.present.count(), "other fragments held than the model's");
    check(apimgr_frag_id() == model.id && apimgr_frag_chip() == model.chip, "another answer under reassembly");
    check(pktbuf_free_count() + apimgr_fragments_held() == POOL, "a pool buffer went astray");
}

// A type-5 frame, data at its ChipHeader: the chip, answer id, fragment
// index and last fragment mostly small, so that answers come together.
Bytes answer_frame(fuzz::Reader& in) {
    const std::uint8_t ctl = in.byte();
    const std::uint8_t id = in.byte();
    const std::uint8_t small = in.byte();
    std::uint16_t index = small & 7;
    std::uint16_t last = small >> 3 & 7;
    if (ctl & 0x04) index = in.be16();
    if (ctl & 0x08) last = in.be16();
    const std::size_t length = ctl & 0x20 ? fuzz::length_from(in.byte()) : in.byte() % 16;
    const auto payload = in.take(length);
    ChipHeader header = ChipHeader::answer(ctl & 3, static_cast<std::uint8_t>(ctl & 0x10 ? id : id % 3), index, last);
    header.type_chip |= ctl & 0xc0;  // the bits above the chip id, which no chip sets
    return common::chip_message(header, payload);
}

void relay(const Bytes& frame) {
    pktbuf* p = pktbuf_get();
    check(p != nullptr, "the pool ran dry");
    pktbuf_reserve(p, ETH_HEADER_LEN);
    const std::size_t n = std::min(frame.size(), pktbuf_tailroom(p));
    std::copy_n(frame.begin(), n, pktbuf_put(p, n));
    relay_answer(p);
}

}  // namespace

// Each operation is an answer frame, a short frame, the clock moving on, a
// chip's link-down, the worker's look at a stale answer, the client leaving
// or coming back, or a whole answer in many fragments.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (set_up(), true);
    (void)ready;
    fuzz::Reader in(data, size);
    fuzz::reset_modules();
    apimgr_set_client(client.daemon_end);
    (void)client.receive_all();
    Model model;

    while (!in.empty()) {
        const std::uint8_t op = in.byte() % 13;
        if (op == 12) {
            // A whole answer at once: fragments 0 to count - 1 with one payload.
            const std::uint8_t chip = in.byte() % 4;
            const std::uint8_t id = in.byte();
            const unsigned count = std::min(in.byte() * 2u + 2, 512u);
            const auto payload = in.take(fuzz::length_from(in.byte()));
            for (unsigned i = 0; i < count; ++i) {
                const Bytes frame = common::chip_message(
                    ChipHeader::answer(chip, id, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count - 1)),
                    payload);
                model.answer(std::span<const std::uint8_t>(frame.data(), std::min<std::size_t>(frame.size(), 1500)));
                relay(frame);
            }
        } else if (op < 7) {
            const Bytes frame = answer_frame(in);
            model.answer(std::span<const std::uint8_t>(frame.data(), std::min<std::size_t>(frame.size(), 1500)));
            relay(frame);
        } else if (op == 7) {
            const Bytes frame(in.byte() % CHIP_HEADER_LEN, 0x05);
            model.answer(frame);
            relay(frame);
        } else if (op == 8) {
            fake_now += std::chrono::milliseconds(250) * (in.byte() % 32);
        } else if (op == 9) {
            const std::uint8_t chip = in.byte() % 4;
            ++model.downs[chip];
            link_went_down(chip);
        } else if (op == 10) {
            model.release_stale();
            release_stale_answer();
        } else {
            model.connected = !model.connected;
            apimgr_set_client(model.connected ? client.daemon_end : -1);
        }
        check_against(model);
    }
    flush_fragments();
    check(pktbuf_free_count() == POOL, "a pool buffer did not come back");
    return 0;
}
