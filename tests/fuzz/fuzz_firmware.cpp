// SPDX-License-Identifier: ISC
// The firmware download on arbitrary type-3 frames, wake-ups and client
// calls, with small images in a scratch directory: every frame sent is a
// header or a data frame of the image in use, each data frame carries the
// bytes of the image at its window's start plus 1400 per sequence number,
// nothing goes out for a path that is refused or missing, and every buffer
// comes back to the pool.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "byte_order.h"
#include "rxloop.h"
#include "l2xfmgr_internal.h"
#include "announcer.h"
#include "clock.h"
#include "fuzz_support.h"
#include "l2xfmgr.h"
#include "link_status.h"
#include "linkmgr.h"
#include "command_runner.h"
#include "wirepost_testing.h"

// The 500-microsecond pause after every data frame would make each input
// take milliseconds; the pacing is not what is looked at here, nor any other
// sleep.
extern "C" int __wrap_nanosleep(const void*, void*) { return 0; }

namespace {

using fuzz::Bytes;
using fuzz::check;

constexpr unsigned POOL = 8;
constexpr std::size_t WINDOW_BYTES = FW_CHUNK * FW_WINDOW;
constexpr MacAddr DEFAULT_DEST{0x01, 0x10, 0xec, 0x00, 0x00, 0x01};
constexpr MacAddr REQUESTER[2] = {{0x02, 0, 0, 0, 0, 0x77}, {0x02, 0, 0, 0, 0, 0x78}};

enum class Kind { IMAGE, REFUSED, MISSING };

struct Path {
    std::string name;
    Kind kind;
    Bytes content;  // of an image
};
std::vector<Path> paths;

std::vector<Bytes> sent;
int record_tx(std::span<const std::uint8_t> frame) {
    sent.emplace_back(frame.begin(), frame.end());
    return static_cast<int>(frame.size());
}


void add_image(const std::string& name, std::size_t size) {
    static std::mt19937 random(3);
    Bytes content(size);
    for (auto& b : content) b = static_cast<std::uint8_t>(random());
    const std::string path = std::string(fuzz::scratch_dir()) + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                static_cast<std::streamsize>(content.size()));
    paths.push_back({path, Kind::IMAGE, std::move(content)});
}

void set_up() {
    fuzz::start_core(POOL, record_tx);

    // Around the chunk and window sizes, and one of three windows.
    add_image("empty.img", 0);
    add_image("one.img", 1);
    add_image("chunk.img", FW_CHUNK);
    add_image("chunk1.img", FW_CHUNK + 1);
    add_image("small.img", 3000);
    add_image("window.img", WINDOW_BYTES);
    add_image("big.img", 2 * WINDOW_BYTES + 700);
    const std::string dir = fuzz::scratch_dir();
    if (mkfifo((dir + "/fifo").c_str(), 0600) != 0) fuzz::fail("mkfifo");
    paths.push_back({dir + "/fifo", Kind::REFUSED, {}});
    paths.push_back({"/dev/zero", Kind::REFUSED, {}});
    paths.push_back({dir, Kind::REFUSED, {}});
    paths.push_back({dir + "/missing.img", Kind::MISSING, {}});
    paths.push_back({"", Kind::REFUSED, {}});
    paths.push_back({dir + "/" + std::string(70, 'x'), Kind::REFUSED, {}});  // longer than 63
}

// What the harness knows without looking inside the transfer.
struct Model {
    std::size_t adopted = 0;  // index in paths of the image path in use
    MacAddr dest = DEFAULT_DEST;
    // The last window of a chip-mode transfer: which image, where it began and ended.
    int window_image = -1;
    std::size_t window_start = 0;
    std::size_t window_end = 0;
};

// The window start at which `payload` is the image's bytes, if any.
std::optional<std::size_t> window_of(const Bytes& image, std::span<const std::uint8_t> payload) {
    for (std::size_t w = 0; w < image.size(); w += WINDOW_BYTES) {
        if (image.size() - w >= payload.size() &&
            std::equal(payload.begin(), payload.end(), image.begin() + static_cast<std::ptrdiff_t>(w)))
            return w;
    }
    return std::nullopt;
}

// Checks the frames of one call that used image `which` (none when
// negative), and notes where a chip's window ended.
void check_call(Model& model, int which) {
    if (which < 0) {
        check(sent.empty(), "a frame went out for a refused or missing image");
        return;
    }
    if (sent.empty()) return;
    const Bytes& image = paths[static_cast<std::size_t>(which)].content;
    const int target = firmware_state().fw_target;
    check(target < CHIP_COUNT, "frames went to a chip that does not exist");
    const MacAddr dest = target >= 0 ? fuzz::CHIP_MAC[target] : model.dest;
    if (target >= 0) check(chip_link_up(target) == 1, "frames went to a chip whose link is down");

    std::size_t data_frames = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    bool header = false;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Bytes& f = sent[i];
        check(f.size() >= 24 && f.size() <= 1514, "frame size");
        check(std::equal(dest.begin(), dest.end(), f.begin()), "frame to another destination");
        check(std::equal(fuzz::OWN_MAC.begin(), fuzz::OWN_MAC.end(), f.begin() + 6), "source address");
        check(f[14] == 0x03 && f[15] == 0 && f[16] == 0 && f[17] == 0 && f[18] == 0 && f[19] == 0,
              "not a host firmware ChipHeader");
        const std::uint32_t seq = get_be32(f, 20);
        const std::span<const std::uint8_t> payload(f.data() + 24, f.size() - 24);
        if (seq == 0) {
            check(i == 0, "a header frame behind other frames");
            check(f.size() == 32 && f[24] == 0x11 && f[25] == 0x00 && f[26] == FW_CHUNK >> 8 &&
                      f[27] == (FW_CHUNK & 0xff),
                  "header frame layout");
            check(get_be32(f, 28) == image.size(), "header frame's image size");
            header = true;
            continue;
        }
        ++data_frames;
        check(seq == data_frames, "data frames not numbered on from 1");
        if (data_frames == 1) {
            const auto w = window_of(image, payload);
            check(w.has_value(), "a transfer that does not start at a window of the image");
            start = *w;
        }
        const std::size_t offset = start + (seq - 1) * FW_CHUNK;
        check(offset < image.size(), "a data frame past the image's end");
        check(payload.size() == std::min(FW_CHUNK, image.size() - offset), "a data frame's length");
        check(std::equal(payload.begin(), payload.end(), image.begin() + static_cast<std::ptrdiff_t>(offset)),
              "a data frame's payload is not the image's bytes at its sequence");
        end = offset + payload.size();
    }
    if (data_frames == 0) return;
    if (header) check(start == 0, "a transfer with a header frame not starting at the image's start");
    if (target >= 0) {
        check(data_frames <= FW_WINDOW, "more than a window to a chip in one go");
    } else {
        check(end == image.size(), "an address-mode transfer that stopped short of the image's end");
    }
    // A transfer goes on where it stopped, sends its last window again, or starts over.
    const bool same = model.window_image == which;
    check(start == 0 || (same && (start == model.window_start || start == model.window_end)),
          "a transfer resumed at neither its last window nor its end");
}

// Where the transfer stands after a call, frames sent or not (a window for a
// chip whose link is down goes nowhere but counts as sent).
void note_progress(Model& model) {
    const FirmwareState state = firmware_state();
    const bool image = paths[model.adopted].kind == Kind::IMAGE;
    model.window_image = state.pos_curr == 0 || !image ? -1 : static_cast<int>(model.adopted);
    model.window_start = static_cast<std::size_t>(state.pos_next);
    model.window_end = static_cast<std::size_t>(state.pos_curr);
}

// The image a call with `path` (null: the one in use) sends, updating the
// path in use as the daemon is documented to: an image is taken on, what is
// refused or cannot be opened is not.
int image_for_call(Model& model, const Path* path) {
    if (!path) {
        const Path& in_use = paths[model.adopted];
        return in_use.kind == Kind::IMAGE ? static_cast<int>(model.adopted) : -1;
    }
    const auto index = static_cast<std::size_t>(path - paths.data());
    if (path->kind != Kind::IMAGE) return -1;
    model.adopted = index;
    return static_cast<int>(index);
}

FirmwareWakeup pending;

void firmware_sink(pktbuf* p) { classify_firmware_frame(p, pending); }
const RxSinks SINKS{pktbuf_free, firmware_sink, pktbuf_free};

}  // namespace

// A few bytes choose the image path in use and the chips that are up; then
// each operation is a type-3 frame, a wake-up, a client's call or a link
// change.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (set_up(), true);
    (void)ready;
    fuzz::Reader in(data, size);
    Model model;
    model.adopted = in.byte() % 12;  // not the one over 63 characters: a reset cuts it
    fuzz::reset_modules(paths[model.adopted].name.c_str());
    set_pace_interval(std::chrono::nanoseconds(0));
    pending = {};
    const std::uint8_t up = in.byte();
    for (unsigned chip = 0; chip < CHIP_COUNT; ++chip) fuzz::set_link(chip, up >> chip & 1);

    for (int ops = 0; ops < 48 && !in.empty(); ++ops) {
        sent.clear();
        switch (in.byte() % 4) {
        case 0: {
            // A type-3 frame from a chip or another station.
            const std::uint8_t source = in.byte() % 6;
            const MacAddr src = source < 4 ? fuzz::CHIP_MAC[source] : REQUESTER[source - 4];
            std::uint8_t rest[48] = {static_cast<std::uint8_t>(0x03 | (source & 3) << 4)};
            rest[1] = in.byte();   // byte 15
            rest[10] = in.byte();  // byte 24
            const std::size_t n = in.byte() % sizeof rest;
            pktbuf* p = pktbuf_get();
            check(p != nullptr, "a buffer leaked");
            // What the frame is, by the documented bits, and what it must do.
            // (Shorter than both headers it carries no message at all.)
            const std::size_t length =
                common::write_chip_frame(p->tail, pktbuf_tailroom(p), src, std::span<const std::uint8_t>(rest, n));
            const bool message = length >= FRAME_HEADERS_LEN;
            const bool request = message && (rest[1] & 0x80) && (rest[1] & 0x07) == 0;
            const bool ack = message && length > 24 && !(rest[1] & 0x80) && rest[10] == 0;
            FirmwareWakeup expected = pending;
            if (request) {
                ++expected.requests;
                expected.last_requester = src;
            }
            expected.acknowledged |= ack;
            const std::int32_t count = fw_frame_count.load();
            deliver_frame(p, static_cast<ssize_t>(length), SINKS);
            check(pending.requests == expected.requests && pending.acknowledged == expected.acknowledged &&
                      pending.last_requester == expected.last_requester,
                  "a type-3 frame taken for what it is not");
            check(fw_frame_count.load() == count + (message && !ack ? 1 : 0), "firmware frames miscounted");
            break;
        }
        case 1: {
            if (pending.requests > 0) model.dest = pending.last_requester;
            firmware_wakeup(pending);
            pending = {};
            const int which = image_for_call(model, nullptr);
            check_call(model, which);
            note_progress(model);
            break;
        }
        case 2: {
            const int chip = in.byte() % 5;  // 4: no such chip
            const std::uint8_t choice = in.byte() % (paths.size() + 1);
            const Path* path = choice < paths.size() ? &paths[choice] : nullptr;
            send_fw(chip, path ? path->name.c_str() : nullptr);
            const int which = image_for_call(model, path);
            check_call(model, which);
            note_progress(model);
            break;
        }
        case 3: {
            const unsigned chip = in.byte() % CHIP_COUNT;
            fuzz::set_link(chip, chip_link_up(static_cast<int>(chip)) == 0);
            break;
        }
        }
        check(pktbuf_free_count() == POOL, "a pool buffer did not come back");
    }
    return 0;
}
