// Debug manager: the debug shell socket, whose messages go to the chips, and
// the capture of the chips' debug output into three ring log files, steered
// by dbg_shell commands at fixed points of line training and showtime.
#include "../include/dbgmgr.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "../include/assert_report.h"
#include "../include/clock.h"
#include "../include/frame.h"
#include "../include/inbox.h"
#include "../include/linkmgr.h"
#include "../include/local_socket.h"
#include "../include/settings.h"
#include "../include/shell.h"
#include "dbgmgr_internal.h"

std::atomic<int> debug_capture{0};
std::atomic<int> capture_phase{0};
std::atomic<std::uint32_t> showtime_beats{0};
std::atomic<std::uint8_t> dbg99_state{0};
std::atomic<std::uint8_t> dbg100_state{0};
std::atomic<std::uint32_t> handshake_log_offset{0};
std::atomic<std::uint32_t> showtime_log_offset{0};
std::atomic<std::uint32_t> info_log_offset{0};

namespace {

constexpr const char* DEBUG_SOCKET_PATH = "/tmp/phyrelay_debug_s";
constexpr std::size_t TRAILER_LEN = 8;
constexpr std::size_t MIN_MESSAGE = 3;  // byte 2 names the chip
constexpr int PHASE_IDLE = 0;
constexpr int PHASE_TRAINING = 1;
constexpr int PHASE_SHOWTIME = 3;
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

std::string capture_root;  // empty on a real system

std::string log_path(const char* path) { return capture_root + path; }

int dbgfd = -1;
int dbg_client_fd = -1;
int dbg_client_state = 0;
Inbox inbox{DBGMGR_INBOX};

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
    if (dbg99_state.load(std::memory_order_relaxed) == 2 && holds(text, "EndOfDebug99")) {
        dbg99_state.store(0, std::memory_order_relaxed);
        dbg100_state.store(1, std::memory_order_relaxed);
    } else if (dbg100_state.load(std::memory_order_relaxed) == 2 && holds(text, "];")) {
        dbg100_state.store(0, std::memory_order_relaxed);
    }
    write_bytes(f, printable(text));
    std::fclose(f);
}

[[noreturn]] void bind_failed() {
    std::perror("DBG_SHELL:Failed to bind/listen UNIX socket\n");
    close(dbgfd);
    std::exit(-1);
}

void* thread_main(void*) {
    dbg_client_state = 0;
    const int efd = inbox.wakeup_fd();
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(efd, &readable);
        int watched = -1;
        if (dbg_client_state == 0) watched = dbgfd;
        else if (dbg_client_state == 1 || dbg_client_state == 2) watched = dbg_client_fd;
        if (watched >= 0) FD_SET(watched, &readable);
        if (select(std::max(efd, watched) + 1, &readable, nullptr, nullptr, nullptr) == -1) {
            // The set says nothing after a failed wait; look again.
            log_verbose("C_dbgmgr: Select Error\n");
            continue;
        }
        if (FD_ISSET(efd, &readable)) inbox.sweep(write_debug_log);
        if (watched == dbgfd && FD_ISSET(dbgfd, &readable)) {
            log_verbose("C_dbgmgr: Evt=NewConn\n");
            dbg_client_fd = accept4(dbgfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (dbg_client_fd > 0) dbg_client_state = 1;
        } else if (watched >= 0 && watched == dbg_client_fd && FD_ISSET(dbg_client_fd, &readable)) {
            log_verbose("C_dbgmgr: Evt=RecvReq\n");
            serve_debug_client();
        }
    }
}

}  // namespace

// ---- the debug shell ----

void dbgmgr_set_client(int fd) {
    dbg_client_fd = fd;
    dbg_client_state = fd >= 0 ? 1 : 0;
}

int dbgmgr_client_state() { return dbg_client_state; }

void serve_debug_client() {
    if (dbg_client_state != 1 && dbg_client_state != 2) {
        std::printf("C_dbgmgr: BUG(%d)\n", 345);
        return;
    }
    pktbuf* pbuf = pktbuf_get();
    if (!pbuf) {
        // Read and dropped, so that it is not read again and again; the pool
        // comes back as chips' frames are handled.
        std::uint8_t head = 0;
        const ssize_t n = recv(dbg_client_fd, &head, sizeof head, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 1) {
            log_verbose("C_dbgmgr: Recvfrom=%d,errno=%d\n", static_cast<int>(n), errno);
            close(dbg_client_fd);
            dbg_client_state = 0;
            return;
        }
        std::puts("C_dbgmgr: no buffer, message dropped");
        return;
    }
    pktbuf_reserve(pbuf, FRAME_HEADERS_LEN);
    sockaddr_un peer{};
    socklen_t peer_len = sizeof peer;
    const ssize_t n = recvfrom(dbg_client_fd, pbuf->tail, pktbuf_tailroom(pbuf) - TRAILER_LEN, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (n < 1) {
        log_verbose("C_dbgmgr: Recvfrom=%d,errno=%d\n", static_cast<int>(n), errno);
        close(dbg_client_fd);
        pktbuf_free(pbuf);
        dbg_client_state = 0;
        return;
    }
    if (static_cast<std::size_t>(n) < MIN_MESSAGE) {
        // No byte 2, no chip to send it to.
        log_verbose("C_dbgmgr: message of %d bytes names no chip\n", static_cast<int>(n));
        pktbuf_free(pbuf);
        return;
    }
    forward_debug_request(pbuf, static_cast<std::size_t>(n));
    dbg_client_state = 2;
}

void forward_debug_request(pktbuf* pkt, std::size_t n) {
    pktbuf_put(pkt, n);
    send_wrapped_to_chip(pkt, MsgType::MSG_DEBUG_REQUEST);
}

// ---- capture ----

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
        dbg99_state.store(2, std::memory_order_relaxed);
        run_shell("dbg_shell -c lineknob -1 deb -2 99");
    }
    if (dbg100_state.load(std::memory_order_relaxed) == 1) {
        dbg100_state.store(2, std::memory_order_relaxed);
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
        if (!done && phase == PHASE_SHOWTIME && beats >= 2 && dbg99_state.load(std::memory_order_relaxed) == 0 &&
            dbg100_state.load(std::memory_order_relaxed) == 0)
            done = ring_write(showtime_log, text);
        if (!done && (dbg99_state.load(std::memory_order_relaxed) == 2 || dbg100_state.load(std::memory_order_relaxed) == 2))
            info_write(text);
    }
    pktbuf_free(pkt);
}

void set_capture_root(const std::string& root) { capture_root = root; }

void capture_reset() {
    debug_capture.store(0);
    capture_phase.store(0);
    showtime_beats.store(0);
    dbg99_state.store(0);
    dbg100_state.store(0);
    handshake_log_offset.store(0);
    showtime_log_offset.store(0);
    info_log_offset.store(0);
}

// ---- start-up ----

void dbgmgr_init() {
    inbox.init_lock();
    inbox.init_wakeup();
    dbgfd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    report_unless(dbgfd > 0, "dbgfd > 0", "dbgmgr", 378, "dbgmgr_init");

    if (!listen_local(dbgfd, DEBUG_SOCKET_PATH)) bind_failed();
    inbox.start_worker(thread_main, nullptr);
}

void dbgmgr_enqueue(pktbuf* p) { inbox.post(p); }
