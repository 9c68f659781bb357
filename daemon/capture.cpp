// SPDX-License-Identifier: ISC
// Debug capture: the chips' debug output written into three ring log files,
// steered by dbg_shell commands at fixed points of line training and
// showtime. Reaches only the shell runner, the clock and the files.
#include "capture.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "clock.h"
#include "frame.h"
#include "settings.h"
#include "shell.h"

std::atomic<int> debug_capture{0};
std::atomic<int> capture_phase{PHASE_IDLE};
std::atomic<std::uint32_t> showtime_beats{0};
std::atomic<std::uint8_t> dbg99_state{DUMP_IDLE};
std::atomic<std::uint8_t> dbg100_state{DUMP_IDLE};
std::atomic<std::uint32_t> handshake_log_offset{0};
std::atomic<std::uint32_t> showtime_log_offset{0};
std::atomic<std::uint32_t> info_log_offset{0};

namespace {

constexpr std::uint32_t BEATS_MAX = 100;
constexpr std::uint32_t RING_LIMIT = 460799;  // a write past this ends the cycle
constexpr auto DUMP_SPACING = std::chrono::milliseconds(200);
constexpr std::string_view INFO_HEADER = "lineknob debug 99 info start:\n";

struct RingLog {
    const char* path;
    const char* name;  // in the failure message
    std::string_view banner;
    std::uint32_t pad_end;
    bool newline_at_cycle_end;
    std::atomic<std::uint32_t>& offset;
};

RingLog handshake_log{"/var/dsl/diagnose/dsp_dbg_log_handshaking.tmp", "HANDSHAKING",
                      "\n************** HANDSHAKING (/var/dsl/diagnose/dsp_dbg_log_handshaking.tmp) **************\n",
                      471040, false, handshake_log_offset};
RingLog showtime_log{"/var/dsl/diagnose/dsp_dbg_log_showtime.tmp", "SHOWTIME",
                     "\n**************** SHOWTIME (/var/dsl/diagnose/dsp_dbg_log_showtime.tmp) **************\n",
                     464896, true, showtime_log_offset};
constexpr const char* INFO_LOG_PATH = "/var/dsl/diagnose/dsp_dbg_log_info.tmp";
constexpr std::string_view INFO_BANNER =
    "\n************** LOG_INFO (/var/dsl/diagnose/dsp_dbg_log_info.tmp) **************\n";

// Empty on a real system; a test's scratch directory otherwise. A root too
// long to keep opens nothing rather than the system's files.
std::array<char, 256> capture_root{};
bool capture_root_too_long = false;

// A log's path below the root; empty (no file opens) when it would not fit.
struct LogPath {
    std::array<char, 512> text{};
    const char* c_str() const { return text.data(); }
};
LogPath log_path(const char* path) {
    LogPath p;
    const int n = std::snprintf(p.text.data(), p.text.size(), "%s%s", capture_root.data(), path);
    if (capture_root_too_long || n < 0 || static_cast<std::size_t>(n) >= p.text.size()) p.text[0] = '\0';
    return p;
}

bool holds(std::span<const std::uint8_t> text, std::string_view mark) {
    return std::search(text.begin(), text.end(), mark.begin(), mark.end()) != text.end();
}

// The text up to its first zero byte: what goes into a file.
std::span<const std::uint8_t> printable(std::span<const std::uint8_t> text) {
    return text.first(static_cast<std::size_t>(std::find(text.begin(), text.end(), 0) - text.begin()));
}

void write_bytes(std::FILE* f, std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);  // an empty text may have no address
}
void write_bytes(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

// True when the write ended the log's cycle.
bool ring_write(RingLog& log, std::span<const std::uint8_t> text) {
    std::FILE* f = std::fopen(log_path(log.path).c_str(), "r+e");
    if (!f) {
        std::printf("C_dbgmgr: Write %s Log failed\n", log.name);
        return false;
    }
    write_bytes(f, log.banner);
    // Text goes behind the banner, never under it.
    auto offset = std::max<std::uint32_t>(log.offset.load(std::memory_order_relaxed),
                                          static_cast<std::uint32_t>(log.banner.size()));
    std::fseek(f, offset, SEEK_SET);
    const auto length = static_cast<std::uint32_t>(text.size());
    write_bytes(f, printable(text));
    offset += length;
    if (offset - length <= RING_LIMIT) {
        log.offset.store(offset, std::memory_order_relaxed);
        std::fclose(f);
        return false;
    }
    // The end of the cycle: blanks up to the pad end, then from the start.
    std::fseek(f, offset, SEEK_SET);
    if (log.newline_at_cycle_end) {
        std::fputc('\n', f);
        ++offset;
    }
    static constexpr std::array<char, 4096> blanks = [] {
        std::array<char, 4096> b{};
        b.fill(' ');
        return b;
    }();
    while (offset < log.pad_end) {
        const std::uint32_t n = std::min<std::uint32_t>(log.pad_end - offset, blanks.size());
        std::fwrite(blanks.data(), 1, n, f);
        offset += n;
    }
    log.offset.store(0, std::memory_order_relaxed);
    std::fclose(f);
    return true;
}

void info_write(std::span<const std::uint8_t> text) {
    std::FILE* f = std::fopen(log_path(INFO_LOG_PATH).c_str(), "r+e");
    if (!f) {
        std::puts("C_dbgmgr: Write INFO Log failed");
        return;
    }
    write_bytes(f, INFO_BANNER);
    std::uint32_t offset = info_log_offset.load(std::memory_order_relaxed);
    if (offset == 0) {
        // The header line follows the banner, not under it.
        offset = static_cast<std::uint32_t>(INFO_BANNER.size());
        std::fseek(f, offset, SEEK_SET);
        write_bytes(f, INFO_HEADER);
        offset += static_cast<std::uint32_t>(INFO_HEADER.size());
    } else {
        std::fseek(f, offset, SEEK_SET);
    }
    info_log_offset.store(offset + static_cast<std::uint32_t>(text.size()), std::memory_order_relaxed);
    if (dbg99_state.load(std::memory_order_relaxed) == DUMP_RUNNING && holds(text, "EndOfDebug99")) {
        dbg99_state.store(DUMP_IDLE, std::memory_order_relaxed);
        dbg100_state.store(DUMP_DUE, std::memory_order_relaxed);
    } else if (dbg100_state.load(std::memory_order_relaxed) == DUMP_RUNNING && holds(text, "];")) {
        dbg100_state.store(DUMP_IDLE, std::memory_order_relaxed);
    }
    write_bytes(f, printable(text));
    std::fclose(f);
}

}  // namespace

int reset_debug_logs() {
    for (const char* path : {handshake_log.path, showtime_log.path, INFO_LOG_PATH}) {
        if (std::FILE* f = std::fopen(log_path(path).c_str(), "we")) {
            std::fclose(f);
        } else {
            std::printf("Phyrelayd : open %s is failed\n", path);
        }
    }
    return 0;
}

int capture_toggle() {
    if (debug_capture.load(std::memory_order_relaxed) == 1) {
        debug_capture.store(0, std::memory_order_relaxed);
        return 0;
    }
    debug_capture.store(1, std::memory_order_relaxed);
    handshake_log_offset.store(0, std::memory_order_relaxed);
    showtime_log_offset.store(0, std::memory_order_relaxed);
    info_log_offset.store(0, std::memory_order_relaxed);
    reset_debug_logs();
    run_shell("dbg_shell -c cat -1 /proc/kmsg");
    return 1;
}

void capture_on_link_up() {
    if (debug_capture.load(std::memory_order_relaxed) == 1) run_shell("dbg_shell -c cat -1 /proc/kmsg");
}

void capture_on_line_state(int state) {
    if (debug_capture.load(std::memory_order_relaxed) != 1) return;
    switch (state) {
    case 1:
        capture_phase.store(PHASE_TRAINING, std::memory_order_relaxed);
        run_shell("dbg_shell -c lineknob -1 deb -2 10");
        break;
    case 3: capture_phase.store(PHASE_SHOWTIME, std::memory_order_relaxed); break;
    case 0:
        if (capture_phase.load(std::memory_order_relaxed) == PHASE_SHOWTIME) {
            capture_phase.store(PHASE_IDLE, std::memory_order_relaxed);
            showtime_beats.store(0, std::memory_order_relaxed);
        }
        break;
    default: break;
    }
}

void capture_on_heartbeat_reply() {
    if (debug_capture.load(std::memory_order_relaxed) == 0 ||
        capture_phase.load(std::memory_order_relaxed) != PHASE_SHOWTIME)
        return;
    const std::uint32_t beats = showtime_beats.load(std::memory_order_relaxed);
    if (beats == 1) {
        run_shell("dbg_shell -c lineknob -1 dbg -2 300");
        clock_sleep(DUMP_SPACING);
        run_shell("dbg_shell -c lineknob -1 dbg -2 1500");
        clock_sleep(DUMP_SPACING);
        // Set before the dump starts, so its first output finds it.
        dbg99_state.store(DUMP_RUNNING, std::memory_order_relaxed);
        run_shell("dbg_shell -c lineknob -1 deb -2 99");
    }
    if (dbg100_state.load(std::memory_order_relaxed) == DUMP_DUE) {
        dbg100_state.store(DUMP_RUNNING, std::memory_order_relaxed);
        run_shell("dbg_shell -c lineknob -1 deb -2 100");
    }
    // Counted on from what it is now: a line-down during the commands above
    // has reset it, and that reset stands.
    std::uint32_t now = showtime_beats.load(std::memory_order_relaxed);
    while (now < BEATS_MAX && !showtime_beats.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) {
    }
}

void write_debug_log(pktbuf* pkt) {
    const auto frame = pktbuf_bytes(pkt);
    if (frame.size() < CHIP_HEADER_LEN) {
        pktbuf_free(pkt);
        return;
    }
    pktbuf_pull(pkt, CHIP_HEADER_LEN);
    const auto message = pktbuf_bytes(pkt);
    std::array<TlvEntry, 3> table{};
    if (tlv_info_parse(table.data(), static_cast<int>(table.size()), message.data(),
                       static_cast<std::uint32_t>(message.size())) != 0) {
        log_verbose("C_dbgmgr: tlv_info_parse Error\n");
        pktbuf_free(pkt);
        return;
    }
    // The parser keeps a value inside the message; its length is the text's.
    const std::span<const std::uint8_t> text =
        table[2].value ? std::span<const std::uint8_t>(table[2].value, table[2].length) : std::span<const std::uint8_t>{};
    if (debug_capture.load(std::memory_order_relaxed) == 1) {
        const int phase = capture_phase.load(std::memory_order_relaxed);
        const std::uint32_t beats = showtime_beats.load(std::memory_order_relaxed);
        bool done = false;
        if (phase != PHASE_IDLE && beats <= 2) done = ring_write(handshake_log, text);
        if (!done && phase == PHASE_SHOWTIME && beats >= 2 && dbg99_state.load(std::memory_order_relaxed) == DUMP_IDLE &&
            dbg100_state.load(std::memory_order_relaxed) == DUMP_IDLE)
            done = ring_write(showtime_log, text);
        if (!done && (dbg99_state.load(std::memory_order_relaxed) == DUMP_RUNNING || dbg100_state.load(std::memory_order_relaxed) == DUMP_RUNNING))
            info_write(text);
    }
    pktbuf_free(pkt);
}

void set_capture_root(const std::string& root) {
    capture_root.fill('\0');
    capture_root_too_long = root.size() >= capture_root.size();
    if (!capture_root_too_long) std::copy(root.begin(), root.end(), capture_root.begin());
}

void capture_reset() {
    debug_capture.store(0);
    capture_phase.store(PHASE_IDLE);
    showtime_beats.store(0);
    dbg99_state.store(DUMP_IDLE);
    dbg100_state.store(DUMP_IDLE);
    handshake_log_offset.store(0);
    showtime_log_offset.store(0);
    info_log_offset.store(0);
}
