// SPDX-License-Identifier: ISC
// Debug capture: the chips' debug output written into three ring log files,
// steered by dbg_shell commands at fixed points of line training and
// showtime. Reaches only the command runner, the clock and the files.
#include "capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <utility>

#include "capture_logs.h"
#include "clock.h"
#include "frame.h"
#include "log.h"
#include "command_runner.h"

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
// The info log does not wrap: a dump that never ends must not fill the
// file system (a RAM disk on the router).
constexpr std::size_t INFO_LOG_LIMIT = 1024 * 1024;

struct RingLog {
    const char* path;  // in the messages
    const char* file;  // in the capture directory
    const char* name;  // in the failure message
    std::string_view banner;
    std::uint32_t pad_end;
    bool newline_at_cycle_end;
    std::atomic<std::uint32_t>& offset;
};

#define LOG_PATH(file) PHYRELAY_CAPTURE_DIR "/" file
RingLog handshake_log{LOG_PATH(PHYRELAY_HANDSHAKING_LOG), PHYRELAY_HANDSHAKING_LOG, "HANDSHAKING",
                      "\n************** HANDSHAKING (" LOG_PATH(PHYRELAY_HANDSHAKING_LOG) ") **************\n",
                      471040, false, handshake_log_offset};
RingLog showtime_log{LOG_PATH(PHYRELAY_SHOWTIME_LOG), PHYRELAY_SHOWTIME_LOG, "SHOWTIME",
                     "\n**************** SHOWTIME (" LOG_PATH(PHYRELAY_SHOWTIME_LOG) ") **************\n",
                     464896, true, showtime_log_offset};
constexpr const char* INFO_LOG_PATH = LOG_PATH(PHYRELAY_INFO_LOG);
constexpr const char* INFO_LOG_FILE = PHYRELAY_INFO_LOG;
constexpr std::string_view INFO_BANNER =
    "\n************** LOG_INFO (" LOG_PATH(PHYRELAY_INFO_LOG) ") **************\n";
#undef LOG_PATH

// Set when the info log reached its limit and the line saying so is out;
// cleared when the logs are emptied. Written by the debug manager's worker
// (set) and whoever empties the logs.
std::atomic<bool> info_log_full{false};

// Empty on a real system; a test's scratch directory otherwise. A root too
// long to keep opens nothing rather than the system's files.
std::array<char, 256> capture_root{};
bool capture_root_too_long = false;

// A path below the root; empty (nothing opens) when it would not fit.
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

// ---- the files ----
//
// The capture directory may lie where other accounts can write (/var is
// /tmp on some routers): whoever owns it, or can write into it without the
// sticky bit, could put a link, a pipe or another's file where a log
// belongs. So the directory is trusted only as ours, and in it only our own
// single-link regular files are written, never through a link and never
// waiting on a pipe.

constexpr int LOG_OPEN_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

int open_capture_dir() {
    const LogPath path = log_path(CAPTURE_DIR);
    if (path.text[0] == '\0') return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The capture directory for one series of opens (one frame's writes, one
// reset), opened when first needed and checked once.
class CaptureDir {
public:
    CaptureDir() = default;
    CaptureDir(const CaptureDir&) = delete;
    CaptureDir& operator=(const CaptureDir&) = delete;
    ~CaptureDir() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() {
        if (!opened_) {
            opened_ = true;
            fd_ = open_capture_dir();
        }
        return fd_;
    }

private:
    int fd_ = -1;
    bool opened_ = false;
};

bool ours(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// An existing log, for reading and writing; -1 when it is missing or not ours.
int open_log(CaptureDir& dir, const char* file) {
    if (dir.fd() < 0) return -1;
    const int fd = ::openat(dir.fd(), file, O_RDWR | LOG_OPEN_FLAGS);
    if (fd >= 0 && !ours(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Creates a log, mode 0640 whatever the umask, or empties our own.
bool reset_log(CaptureDir& dir, const char* file) {
    if (dir.fd() < 0) return false;
    int fd = ::openat(dir.fd(), file, O_WRONLY | O_CREAT | O_EXCL | LOG_OPEN_FLAGS, 0640);
    if (fd >= 0) {
        const bool ok = ::fchmod(fd, 0640) == 0;
        ::close(fd);
        return ok;
    }
    if (errno != EEXIST) return false;
    // Emptied only once it is known to be ours.
    fd = ::openat(dir.fd(), file, O_WRONLY | LOG_OPEN_FLAGS);
    if (fd < 0) return false;
    const bool ok = ours(fd) && ::ftruncate(fd, 0) == 0;
    ::close(fd);
    return ok;
}

// Writes all of `bytes` at `offset`, or what the file takes.
void write_at(int fd, std::span<const std::uint8_t> bytes, std::uint32_t offset) {
    off_t at = offset;
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        at += n;
    }
}
void write_at(int fd, std::string_view text, std::uint32_t offset) {
    write_at(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), offset);
}

// ---- platform commands ----
//
// While capture is on, a chip's reports run dbg_shell commands. A chip (or
// whoever sends as one) that reports without end must not start a process
// each time: each chip has an allowance per command, a burst that refills
// at one a second.

enum CaptureCommand : std::size_t { CMD_KMSG, CMD_DEB10, CMD_DBG300, CMD_DBG1500, CMD_DEB99, CMD_DEB100, CMD_COUNT };
constexpr std::uint32_t COMMAND_BURST = 10;
constexpr auto COMMAND_REFILL = std::chrono::seconds(1);
constexpr std::size_t CHIP_SLOTS = 5;  // chips 0-3; any other id shares the last

struct Allowance {
    std::uint32_t left = COMMAND_BURST;
    ClockTime refilled{};  // when the last whole refill was counted
    bool started = false;
};
// Each command's allowances are used by the one thread that runs it (deb 10
// the event manager's worker, the others the link manager's).
std::array<std::array<Allowance, CMD_COUNT>, CHIP_SLOTS> allowances{};

bool take_allowance(Allowance& a) {
    const ClockTime now = clock_now();
    if (!a.started) {
        a = Allowance{};
        a.started = true;
        a.refilled = now;
    } else if (now > a.refilled) {
        const auto refills = (now - a.refilled) / COMMAND_REFILL;
        if (a.left + static_cast<std::uint64_t>(refills) >= COMMAND_BURST) {
            a.left = COMMAND_BURST;
            a.refilled = now;
        } else {
            a.left += static_cast<std::uint32_t>(refills);
            a.refilled += refills * COMMAND_REFILL;
        }
    }
    if (a.left == 0) return false;
    --a.left;
    return true;
}

// Runs a command a chip's report calls for, if the chip's allowance for it
// has room; true when it ran.
bool run_for_chip(int chip, CaptureCommand command, const char* text) {
    const std::size_t slot = chip >= 0 && static_cast<std::size_t>(chip) < CHIP_SLOTS - 1 ? static_cast<std::size_t>(chip)
                                                                                          : CHIP_SLOTS - 1;
    if (!take_allowance(allowances[slot][command])) return false;
    run_command(text);
    return true;
}

// ---- the writes ----

bool holds(std::span<const std::uint8_t> text, std::string_view mark) {
    return std::search(text.begin(), text.end(), mark.begin(), mark.end()) != text.end();
}

// The text up to its first zero byte: what goes into a file.
std::span<const std::uint8_t> printable(std::span<const std::uint8_t> text) {
    return text.first(static_cast<std::size_t>(std::find(text.begin(), text.end(), 0) - text.begin()));
}

// True when the write ended the log's cycle.
bool ring_write(RingLog& log, CaptureDir& dir, std::span<const std::uint8_t> text) {
    const int fd = open_log(dir, log.file);
    if (fd < 0) {
        std::printf("C_dbgmgr: Write %s Log failed\n", log.name);
        return false;
    }
    write_at(fd, log.banner, 0);
    // Text goes behind the banner, never under it.
    auto offset = std::max<std::uint32_t>(log.offset.load(std::memory_order_relaxed),
                                          static_cast<std::uint32_t>(log.banner.size()));
    const auto length = static_cast<std::uint32_t>(text.size());
    write_at(fd, printable(text), offset);
    offset += length;
    if (offset - length <= RING_LIMIT) {
        log.offset.store(offset, std::memory_order_relaxed);
        ::close(fd);
        return false;
    }
    // The end of the cycle: blanks up to the pad end, then from the start.
    if (log.newline_at_cycle_end) {
        write_at(fd, "\n", offset);
        ++offset;
    }
    static constexpr std::array<char, 4096> blanks = [] {
        std::array<char, 4096> b{};
        b.fill(' ');
        return b;
    }();
    while (offset < log.pad_end) {
        const std::uint32_t n = std::min<std::uint32_t>(log.pad_end - offset, blanks.size());
        write_at(fd, std::string_view(blanks.data(), n), offset);
        offset += n;
    }
    log.offset.store(0, std::memory_order_relaxed);
    ::close(fd);
    return true;
}

// The dumps' end marks, looked for in every text the info log takes.
void note_dump_end(std::span<const std::uint8_t> text) {
    if (dbg99_state.load(std::memory_order_relaxed) == DUMP_RUNNING && holds(text, "EndOfDebug99")) {
        dbg99_state.store(DUMP_IDLE, std::memory_order_relaxed);
        dbg100_state.store(DUMP_DUE, std::memory_order_relaxed);
    } else if (dbg100_state.load(std::memory_order_relaxed) == DUMP_RUNNING && holds(text, "];")) {
        dbg100_state.store(DUMP_IDLE, std::memory_order_relaxed);
    }
}

void info_write(CaptureDir& dir, std::span<const std::uint8_t> text) {
    std::uint32_t offset = info_log_offset.load(std::memory_order_relaxed);
    const bool first = offset == 0;
    // The header line follows the banner, not under it; the text follows
    // the header.
    if (first) offset = static_cast<std::uint32_t>(INFO_BANNER.size() + INFO_HEADER.size());
    if (info_log_full.load(std::memory_order_relaxed) || offset + text.size() > INFO_LOG_LIMIT) {
        if (!info_log_full.exchange(true, std::memory_order_relaxed))
            std::puts("C_dbgmgr: INFO log full, no more writes to it until the next reset");
        // The dumps still end, so the other logs go on.
        note_dump_end(text);
        return;
    }
    const int fd = open_log(dir, INFO_LOG_FILE);
    if (fd < 0) {
        std::puts("C_dbgmgr: Write INFO Log failed");
        return;
    }
    write_at(fd, INFO_BANNER, 0);
    if (first) write_at(fd, INFO_HEADER, static_cast<std::uint32_t>(INFO_BANNER.size()));
    info_log_offset.store(offset + static_cast<std::uint32_t>(text.size()), std::memory_order_relaxed);
    note_dump_end(text);
    write_at(fd, printable(text), offset);
    ::close(fd);
}

}  // namespace

int reset_debug_logs() {
    CaptureDir dir;
    for (const auto& [path, file] : {std::pair{handshake_log.path, handshake_log.file},
                                     std::pair{showtime_log.path, showtime_log.file},
                                     std::pair{INFO_LOG_PATH, INFO_LOG_FILE}}) {
        if (!reset_log(dir, file)) std::printf("Phyrelayd : open %s is failed\n", path);
    }
    info_log_full.store(false, std::memory_order_relaxed);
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
    // The operator's own action: not counted against any chip.
    run_command("dbg_shell -c cat -1 /proc/kmsg");
    return 1;
}

void capture_on_link_up(int chip) {
    if (debug_capture.load(std::memory_order_relaxed) == 1) run_for_chip(chip, CMD_KMSG, "dbg_shell -c cat -1 /proc/kmsg");
}

void capture_on_line_state(int chip, int state) {
    if (debug_capture.load(std::memory_order_relaxed) != 1) return;
    switch (state) {
    case 1:
        capture_phase.store(PHASE_TRAINING, std::memory_order_relaxed);
        run_for_chip(chip, CMD_DEB10, "dbg_shell -c lineknob -1 deb -2 10");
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

void capture_on_heartbeat_reply(int chip) {
    if (debug_capture.load(std::memory_order_relaxed) == 0 ||
        capture_phase.load(std::memory_order_relaxed) != PHASE_SHOWTIME)
        return;
    const std::uint32_t beats = showtime_beats.load(std::memory_order_relaxed);
    if (beats == 1) {
        // The pause gives the DSP time for the command that ran; after one
        // that did not run there is nothing to wait for.
        if (run_for_chip(chip, CMD_DBG300, "dbg_shell -c lineknob -1 dbg -2 300")) clock_sleep(DUMP_SPACING);
        if (run_for_chip(chip, CMD_DBG1500, "dbg_shell -c lineknob -1 dbg -2 1500")) clock_sleep(DUMP_SPACING);
        // Set before the dump starts, so its first output finds it.
        dbg99_state.store(DUMP_RUNNING, std::memory_order_relaxed);
        run_for_chip(chip, CMD_DEB99, "dbg_shell -c lineknob -1 deb -2 99");
    }
    if (dbg100_state.load(std::memory_order_relaxed) == DUMP_DUE) {
        dbg100_state.store(DUMP_RUNNING, std::memory_order_relaxed);
        run_for_chip(chip, CMD_DEB100, "dbg_shell -c lineknob -1 deb -2 100");
    }
    // Counted on from what it is now: a line-down during the commands above
    // has reset it, and that reset stands.
    std::uint32_t now = showtime_beats.load(std::memory_order_relaxed);
    while (now < BEATS_MAX && !showtime_beats.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) {
    }
}

std::span<const std::uint8_t> capture_text(std::span<const std::uint8_t> message, const TlvEntry& entry) {
    if (!entry.value || message.empty()) return {};
    // Compared as numbers: the parser's pointer may not point into the
    // message at all.
    const auto begin = reinterpret_cast<std::uintptr_t>(message.data());
    const auto end = begin + message.size();
    const auto at = reinterpret_cast<std::uintptr_t>(entry.value);
    if (at < begin || at > end) return {};
    return message.subspan(at - begin, std::min<std::size_t>(entry.length, end - at));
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
    // Cut to the frame here, whatever the parser reported.
    const std::span<const std::uint8_t> text = capture_text(message, table[2]);
    if (debug_capture.load(std::memory_order_relaxed) == 1) {
        CaptureDir dir;
        const int phase = capture_phase.load(std::memory_order_relaxed);
        const std::uint32_t beats = showtime_beats.load(std::memory_order_relaxed);
        bool done = false;
        if (phase != PHASE_IDLE && beats <= 2) done = ring_write(handshake_log, dir, text);
        if (!done && phase == PHASE_SHOWTIME && beats >= 2 && dbg99_state.load(std::memory_order_relaxed) == DUMP_IDLE &&
            dbg100_state.load(std::memory_order_relaxed) == DUMP_IDLE)
            done = ring_write(showtime_log, dir, text);
        if (!done && (dbg99_state.load(std::memory_order_relaxed) == DUMP_RUNNING || dbg100_state.load(std::memory_order_relaxed) == DUMP_RUNNING))
            info_write(dir, text);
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
    info_log_full.store(false);
    allowances = {};
}
