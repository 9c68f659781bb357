// SPDX-License-Identifier: ISC
// The debug shell on arbitrary client messages while chip links come and
// go: a message of 3 bytes or more goes out as the message with a type-10
// ChipHeader in front and 8 zero bytes behind, to the chip of its byte 2
// and only while that chip's link is up; nothing else goes out, a message
// that finds no buffer is dropped rather than left waiting, and every buffer
// comes back to the pool.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "capture.h"
#include "dbgmgr_internal.h"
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
// What a buffer holds of a message: its size less the two headers in front
// and the 8 bytes kept for the trailer.
constexpr std::size_t MESSAGE_ROOM = 1514 - FRAME_HEADERS_LEN - 8;

std::vector<Bytes> sent;
int record_tx(std::span<const std::uint8_t> frame) {
    sent.emplace_back(frame.begin(), frame.end());
    return static_cast<int>(frame.size());
}

fuzz::ClientPair client;

void connect_client() {
    client.open_pair();
    dbgmgr_set_client(client.daemon_end);
}

void set_up() {
    fuzz::start_core(POOL, record_tx);
    connect_client();
}

// After the daemon closed its end, the client connects again.
void reconnect_if_dropped() {
    if (dbgmgr_client_state() != 0) return;
    close(client.client_end);
    connect_client();
}

void check_forwarded(std::span<const std::uint8_t> message) {
    if (message.empty()) {
        check(dbgmgr_client_state() == 0, "an empty message (the client's close) kept the client");
        check(sent.empty(), "a frame for an empty message");
        return;
    }
    check(dbgmgr_client_state() != 0, "a message dropped the client");
    const auto kept = message.first(std::min(message.size(), MESSAGE_ROOM));
    if (kept.size() < 3 || kept[2] >= CHIP_COUNT || chip_link_up(kept[2]) == 0) {
        check(sent.empty(), "a message went out without a chip whose link is up");
        return;
    }
    check(sent.size() == 1, "a message went out other than once");
    const Bytes& f = sent[0];
    check(f.size() == FRAME_HEADERS_LEN + kept.size() + 8, "forwarded frame's size");
    const MacAddr& dest = fuzz::CHIP_MAC[kept[2]];
    check(std::equal(dest.begin(), dest.end(), f.begin()), "forwarded to another address than the chip's");
    check(std::equal(fuzz::OWN_MAC.begin(), fuzz::OWN_MAC.end(), f.begin() + 6), "source address");
    check(f[12] == 0x88 && f[13] == 0x99, "EtherType");
    static constexpr std::uint8_t HEADER[] = {0x0a, 0, 0, 0, 0, 0};
    check(std::equal(std::begin(HEADER), std::end(HEADER), f.begin() + 14), "not a type-10 host ChipHeader");
    check(std::equal(kept.begin(), kept.end(), f.begin() + FRAME_HEADERS_LEN), "the message changed on its way");
    check(std::all_of(f.end() - 8, f.end(), [](std::uint8_t b) { return b == 0; }), "trailer not 8 zero bytes");
}

}  // namespace

// One byte sets the links; then each operation is a client message (served
// with or without a buffer to take), a link change or a client that leaves.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (set_up(), true);
    (void)ready;
    fuzz::Reader in(data, size);
    fuzz::reset_modules();
    const std::uint8_t up = in.byte();
    for (unsigned chip = 0; chip < CHIP_COUNT; ++chip) fuzz::set_link(chip, up >> chip & 1);

    while (!in.empty()) {
        sent.clear();
        const std::uint8_t op = in.byte() % 8;
        if (op < 5) {
            const auto message = in.take(fuzz::length_from(in.byte()));
            if (send(client.client_end, message.data(), message.size(), MSG_DONTWAIT) < 0) fuzz::fail("send");
            // Now and then the pool is empty when the message comes.
            const bool starve = op == 4;
            std::vector<pktbuf*> taken;
            if (starve)
                while (pktbuf* p = pktbuf_get()) taken.push_back(p);
            serve_debug_client();
            for (pktbuf* p : taken) pktbuf_free(p);
            if (starve) {
                check(sent.empty(), "a frame went out without a buffer");
                check(message.empty() == (dbgmgr_client_state() == 0),
                      "the client's close not seen, or a message taken for one");
                if (dbgmgr_client_state() != 0) {
                    std::uint8_t b;
                    check(recv(client.daemon_end, &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0, "a dropped message still waits");
                }
            } else {
                check_forwarded(message);
            }
            reconnect_if_dropped();
        } else if (op < 7) {
            const unsigned chip = in.byte() % CHIP_COUNT;
            fuzz::set_link(chip, chip_link_up(static_cast<int>(chip)) == 0);
        } else {
            close(client.client_end);
            serve_debug_client();
            check(dbgmgr_client_state() == 0, "a client that left is still served");
            check(sent.empty(), "a frame for a client that left");
            connect_client();
        }
        check(pktbuf_free_count() == POOL, "a pool buffer did not come back");
    }
    return 0;
}
