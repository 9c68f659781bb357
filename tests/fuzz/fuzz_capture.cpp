// SPDX-License-Identifier: ISC
// Debug capture on arbitrary debug output, capture hooks and starting
// states, with the logs below a scratch root: every log starts with its
// banner (the info log with its header behind it), the ring logs never grow
// past their pad end and their offsets stay within it, only the known
// dbg_shell commands run, and every buffer comes back to the pool.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "byte_order.h"
#include "client_message.h"
#include "dbgmgr_internal.h"
#include "clock.h"
#include "capture.h"
#include "dbgmgr.h"
#include "fuzz_support.h"
#include "command_runner.h"
#include "wirepost_testing.h"

namespace {

using fuzz::check;

constexpr unsigned POOL = 4;
constexpr std::uint32_t RING_LIMIT = 460799;
// The longest text a pool buffer carries: 1514 bytes less the Ethernet
// header, the ChipHeader and the tag-2 record's header.
constexpr std::uint32_t LONGEST_TEXT = 1514 - FRAME_HEADERS_LEN - 8;

struct Log {
    const char* file;
    std::string_view banner;
    std::uint32_t pad_end;  // 0: not a ring
    std::atomic<std::uint32_t>* offset;
};
const Log LOGS[] = {
    {"dsp_dbg_log_handshaking.tmp",
     "\n************** HANDSHAKING (/var/dsl/diagnose/dsp_dbg_log_handshaking.tmp) **************\n", 471040,
     &handshake_log_offset},
    {"dsp_dbg_log_showtime.tmp",
     "\n**************** SHOWTIME (/var/dsl/diagnose/dsp_dbg_log_showtime.tmp) **************\n", 464896,
     &showtime_log_offset},
    {"dsp_dbg_log_info.tmp", "\n************** LOG_INFO (/var/dsl/diagnose/dsp_dbg_log_info.tmp) **************\n", 0,
     nullptr},
};
constexpr std::string_view INFO_HEADER = "lineknob debug 99 info start:\n";

std::string log_dir;

// Capture steers the DSP with these and nothing else.
void check_command(const char* command) {
    static constexpr std::string_view KNOWN[] = {
        "dbg_shell -c cat -1 /proc/kmsg",
        "dbg_shell -c lineknob -1 deb -2 10",
        "dbg_shell -c lineknob -1 dbg -2 300",
        "dbg_shell -c lineknob -1 dbg -2 1500",
        "dbg_shell -c lineknob -1 deb -2 99",
        "dbg_shell -c lineknob -1 deb -2 100",
    };
    check(std::find(std::begin(KNOWN), std::end(KNOWN), command) != std::end(KNOWN), "an unknown capture command");
}
void no_pause(std::chrono::nanoseconds) {}

void set_up() {
    pktbuf_init(POOL, 1514);
    set_command_runner(check_command);
    set_sleeper(no_pause);
    fuzz::quiet_stdout();
    const std::string root = fuzz::scratch_dir();
    log_dir = root + "/var/dsl/diagnose/";
    std::filesystem::create_directories(log_dir);
    // Capture refuses a directory others may write, whatever the umask.
    std::filesystem::permissions(log_dir, std::filesystem::perms(0755));
    set_capture_root(root);
}

void check_logs() {
    for (const Log& log : LOGS) {
        std::FILE* f = std::fopen((log_dir + log.file).c_str(), "rbe");
        check(f != nullptr, "a capture log went missing");
        struct stat st {};
        fstat(fileno(f), &st);
        const auto size = static_cast<std::uint64_t>(st.st_size);
        char head[160] = {};
        const std::size_t n = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
        if (size == 0) continue;  // emptied, nothing written since
        const std::string_view start(head, n);
        check(start.substr(0, log.banner.size()) == log.banner, "a log's banner is broken");
        if (log.pad_end != 0) {
            check(size <= log.pad_end, "a ring log grew past its pad end");
            const std::uint32_t offset = log.offset->load();
            check(offset <= log.pad_end, "a ring log's offset past its pad end");
            check(offset == 0 || offset >= log.banner.size(), "a ring log's offset inside its banner");
        } else {
            check(start.substr(log.banner.size(), INFO_HEADER.size()) == INFO_HEADER,
                  "the info log's header is broken");
        }
    }
}

// A ring offset as capture can leave it: 0 (a fresh cycle), or near the end
// of a cycle, up to the limit plus the longest text.
std::uint32_t offset_from(std::uint8_t b) {
    if (b < 128) return 0;
    return RING_LIMIT - 3000 + (b - 128u) * (3000 + LONGEST_TEXT) / 127u;
}

// A type-11 frame, data at its ChipHeader: the text in tag 2, then maybe an
// end record, or the input's bytes as they are for a TLV message.
void debug_output(fuzz::Reader& in) {
    const std::uint8_t form = in.byte();
    auto text = in.take(fuzz::length_from(in.byte()));
    pktbuf* p = pktbuf_get();
    check(p != nullptr, "a buffer leaked");
    pktbuf_reserve(p, ETH_HEADER_LEN);
    const std::uint8_t header[6] = {static_cast<std::uint8_t>(0x0b | (form & 3) << 4), 0, 0, 0, 0, 0};
    std::copy_n(header, sizeof header, pktbuf_put(p, sizeof header));
    if (form & 0x80) {
        const std::size_t n = std::min(text.size(), pktbuf_tailroom(p));
        std::copy_n(text.begin(), n, pktbuf_put(p, n));
    } else {
        // The markers that end the dumps, now and then.
        static constexpr std::string_view MARKS[] = {"", "EndOfDebug99", "];", "EndOfDebug99 ];"};
        const std::string_view mark = MARKS[form >> 2 & 3];
        const bool end_record = form & 0x40;
        const std::size_t room = pktbuf_tailroom(p) - 8 - (end_record ? 8 : 0);
        text = text.first(std::min(text.size(), room - mark.size()));
        const auto length = static_cast<std::uint32_t>(text.size() + mark.size());
        std::uint8_t* at = pktbuf_put(p, 8 + length);
        put_be32(at, TAG_DATA);
        put_be32(at + 4, length);
        at += TLV_RECORD_HEADER_LEN;
        at = std::copy(text.begin(), text.end(), at);
        std::copy(mark.begin(), mark.end(), at);
        if (end_record) std::fill_n(pktbuf_put(p, 8), 8, 0);
    }
    write_debug_log(p);
}

}  // namespace

// A few bytes set the capture state as the hooks and earlier output could
// have left it; then each operation is debug output or a capture hook.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (set_up(), true);
    (void)ready;
    fuzz::Reader in(data, size);
    fuzz::reset_modules();
    check(capture_toggle() == 1, "capture did not come on");
    static constexpr int PHASES[] = {0, 1, 3, 2};
    capture_phase.store(PHASES[in.byte() % 4]);
    showtime_beats.store(in.byte() % 104);
    dbg99_state.store(in.byte() % 3);
    dbg100_state.store(in.byte() % 3);
    handshake_log_offset.store(offset_from(in.byte()));
    showtime_log_offset.store(offset_from(in.byte()));

    while (!in.empty()) {
        const std::uint8_t op = in.byte() % 8;
        switch (op) {
        case 0:
        case 1:
        case 2: debug_output(in); break;
        case 3: {
            static constexpr int STATES[] = {0, 1, 3, 2};
            capture_on_line_state(0, STATES[in.byte() % 4]);
            break;
        }
        case 4:
        case 5: capture_on_heartbeat_reply(0); break;
        case 6: capture_on_link_up(0); break;
        case 7:
            // Off and on again: the logs start over.
            capture_toggle();
            if (debug_capture.load() == 0) capture_toggle();
            break;
        }
        check_logs();
        check(pktbuf_free_count() == POOL, "a pool buffer did not come back");
    }
    return 0;
}
