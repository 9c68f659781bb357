// SPDX-License-Identifier: ISC
// API manager: local API clients, forwarding of their requests to the chips,
// and the relay of the chips' answers.
#include "apimgr.h"

#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "assert_report.h"
#include "byte_order.h"
#include "chip_status.h"
#include "client_creds.h"
#include "client_message.h"
#include "clock.h"
#include "inbox.h"
#include "l2xfmgr.h"
#include "link_status.h"
#include "linkmgr.h"
#include "log.h"
#include "options.h"
#include "capture.h"
#include "client_forward.h"
#include "local_socket.h"
#include "apimgr_internal.h"

namespace {

enum ConnState { CONN_NONE = 0, CONN_CONNECTED = 1 };

constexpr int SEND_FLAGS = MSG_DONTWAIT | MSG_NOSIGNAL;
constexpr auto ANSWER_TIMEOUT = std::chrono::seconds(5);
constexpr std::size_t MAX_FRAME_LEN = 1514;  // Ethernet, without its checksum
// Every fragment a whole frame's payload.
constexpr std::size_t MAX_ANSWER_LEN = MAX_ANSWER_FRAGMENTS * (MAX_FRAME_LEN - FRAME_HEADERS_LEN);

int apifd = -1;
int connfd = -1;
ConnState conn_state = CONN_NONE;
// Who the connected client is, as the kernel saw it connect: the files it
// names are opened with these rights.
ClientCreds client_creds;
std::array<pktbuf*, FRAG_TABLE_SIZE> frag_table{};
int frag_id = -1;
// The answer under reassembly belongs to one chip, and lives only while that
// chip's link stays up and its fragments keep coming.
int frag_chip = -1;
std::uint32_t frag_link_downs = 0;  // the chip's link-down count when it began
ClockTime frag_last_seen{};
Inbox inbox{APIMGR_INBOX};
constexpr std::size_t SESSION_STAMP_LEN = sizeof(std::uint32_t);

// A chip's link-downs, the link table's own count: it stamps the fragments
// as they are routed and the answer under reassembly when it begins.
std::uint32_t link_downs_of(std::size_t chip) {
    return link_info_by_chip(static_cast<int>(chip))->link_downs.load(std::memory_order_acquire);
}
// Wakes the worker to look at the link-downs.
std::atomic<int> down_efd{-1};  // written at start-up, while the link manager already runs

[[noreturn]] void bind_failed() {
    std::perror("API:Failed to bind/listen UNIX socket\n");
    close(apifd);
    std::exit(-1);
}

void send_to_client(std::span<const std::uint8_t> message) {
    if (conn_state == CONN_CONNECTED) (void)send(connfd, message.data(), message.size(), SEND_FLAGS);
}

void firmware_request(pktbuf* pbuf) {
    const auto request = pktbuf_bytes(pbuf);
    // No byte 12, or a path that cannot end inside the 64-byte buffer: the
    // request names no image it could be trusted to mean.
    if (request.size() < FW_PATH_OFFSET) {
        log_verbose("C_Apimgr: firmware request of %zu bytes has no path\n", request.size());
        pktbuf_free(pbuf);
        return;
    }
    const int chip = request[CLIENT_CHIP_OFFSET];
    const auto payload = request.subspan(FW_PATH_OFFSET);
    const auto path_end = std::find(payload.begin(), payload.end(), std::uint8_t{0});
    const auto path_len = static_cast<std::size_t>(path_end - payload.begin());
    std::array<char, FW_PATH_ROOM> path{};
    if (path_len >= path.size()) {
        log_verbose("C_Apimgr: firmware path of %zu bytes is too long\n", path_len);
        pktbuf_free(pbuf);
        return;
    }
    std::copy_n(payload.begin(), path_len, path.begin());
    send_fw(chip, path.data(), client_creds);
    pktbuf_free(pbuf);
}

// How long the worker may wait before the answer under reassembly goes
// stale; false when none is held.
bool answer_wait(timeval& left) {
    if (frag_id == -1) return false;
    const auto rest = frag_last_seen + ANSWER_TIMEOUT - clock_now();
    // Rounded up, so that the wait never ends just before the time-out.
    const auto us = std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::microseconds>(rest).count());
    left = {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    return true;
}

// An answer frame as apimgr_enqueue queued it, behind its session stamp.
void relay_routed(pktbuf* pkt) {
    const std::uint32_t session = get_host32(pkt->data);
    pktbuf_pull(pkt, SESSION_STAMP_LEN);
    relay_answer(pkt, session);
}

void* thread_main(void*) {
    conn_state = CONN_NONE;
    const int efd = inbox.wakeup_fd();
    const int downs = down_efd.load();
    for (;;) {
        const bool was_connected = conn_state == CONN_CONNECTED;
        timeval until_stale{};
        const bool holding = answer_wait(until_stale);
        const auto readable = wait_readable({efd, downs, was_connected ? connfd : apifd}, holding ? &until_stale : nullptr);
        if (!readable) {
            log_verbose("C_Apimgr: Select Error\n");
            continue;
        }
        if (FD_ISSET(downs, &*readable)) {
            // Only the wake-up counts, not the number.
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t taken = read(downs, &count, sizeof count);
        }
        release_stale_answer();
        if (FD_ISSET(efd, &*readable)) apimgr_sweep();
        if (!was_connected && FD_ISSET(apifd, &*readable)) {
            log_verbose("C_Apimgr: Evt=NewConn\n");
            const int fd = accept_client(apifd);
            if (fd > 0) apimgr_set_client(fd);
        }
        if (was_connected && conn_state == CONN_CONNECTED && FD_ISSET(connfd, &*readable)) {
            log_verbose("C_Apimgr: Evt=RecvReq\n");
            serve_request();
        }
    }
}

}  // namespace

// ---- requests ----

void apimgr_set_client(int fd) {
    connfd = fd;
    conn_state = fd >= 0 ? CONN_CONNECTED : CONN_NONE;
    client_creds = fd >= 0 ? peer_creds(fd) : ClientCreds{};
    if (fd < 0) return;
    // A joined answer leaves in one message, and a socket takes no message
    // larger than its send buffer: make room for the largest answer, beyond
    // the system's default limit where the daemon may.
    const int room = static_cast<int>(MAX_ANSWER_LEN);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
}

bool apimgr_connected() { return conn_state == CONN_CONNECTED; }

void serve_request() {
    // Room is kept for the trailer that a forwarded request gets.
    const auto [pbuf, n] = receive_client_message(connfd, FRAME_HEADERS_LEN, CLIENT_TRAILER_LEN);
    if (n < static_cast<ssize_t>(API_HEADER_LEN)) {
        log_verbose("C_Apimgr: Recvfrom=%d,errno=%d\n", static_cast<int>(n), errno);
        close(connfd);
        if (pbuf) pktbuf_free(pbuf);
        apimgr_set_client(-1);
        return;
    }
    if (!pbuf) {
        std::puts("C_Apimgr: no buffer, request dropped");
        return;
    }
    switch (pktbuf_bytes(pbuf)[1]) {
    case KIND_LOCAL: process_local(pbuf); break;
    case KIND_FIRMWARE: firmware_request(pbuf); break;
    default: forward_client_message(pbuf, ApiRequestFrame::TYPE); break;
    }
}

namespace {

static_assert(CHIP_STATUS_CHIPS == CHIP_COUNT, "the record has an entry for each chip of the link table");

// A chip's link, missed beats, learned address, counters and history, from
// its record in the link table; `now` by clock_seconds().
ChipEntry chip_entry(const LinkInfo& info, std::uint32_t now) {
    ChipEntry e;
    e.link_up = info.state.load(std::memory_order_acquire) == LINK_UP ? 1 : 0;
    e.missed = info.missed.load(std::memory_order_relaxed);
    e.peer_mac = info.peer_mac();
    e.checked_frames = info.checked_frames.load(std::memory_order_relaxed);
    e.routed_frames = info.routed_frames.load(std::memory_order_relaxed);
    e.refused_frames = info.refused_frames.load(std::memory_order_relaxed);
    ChipHistory& h = e.history;
    h.line_state = info.line_state.load(std::memory_order_relaxed);
    h.line_state_seconds = now - info.line_since.load(std::memory_order_relaxed);
    h.line_state_changes = info.line_changes.load(std::memory_order_relaxed);
    h.link_ups = info.link_ups.load(std::memory_order_relaxed);
    h.link_downs = info.link_downs.load(std::memory_order_relaxed);
    h.link_seconds = now - info.link_since.load(std::memory_order_relaxed);
    return e;
}

}  // namespace

void chip_status_record(std::span<std::uint8_t, CHIP_STATUS_LEN> out) {
    PerChipStatus s;
    s.capture = debug_capture.load(std::memory_order_relaxed) != 0 ? 1 : 0;
    s.ether_type = ether_type & 0xffff;
    // A snapshot, chip by chip.
    const std::uint32_t now = clock_seconds();
    for (int chip = 0; chip < CHIP_COUNT; ++chip)
        s.chips[static_cast<std::size_t>(chip)] = chip_entry(*link_info_by_chip(chip), now);
    // What the firmware manager offers; it never waits for a download.
    firmware_inventory(s.firmware);
    encode_chip_status(s, out);
    // Put straight into the record: the daemon builds no strings.
    put_chip_status_if_name(out, {if_name.data(), strnlen(if_name.data(), if_name.size())});
}

void process_local(pktbuf* pbuf) {
    pktbuf* obuf = pktbuf_get();
    if (!obuf) {
        std::puts("C_Apimgr: no buffer for the answer, request dropped");
        pktbuf_free(pbuf);
        return;
    }
    ApiHeader answer = ApiHeader::read(pktbuf_bytes(pbuf)).value_or(ApiHeader{});
    answer.direction = ANSWER_DIRECTION;
    std::uint8_t* header = pktbuf_put(obuf, API_HEADER_LEN);
    std::uint32_t code = answer.code;

    TlvWriter w;
    tlvmsg_init(&w, obuf->tail, static_cast<std::uint32_t>(pktbuf_tailroom(obuf)));
    tlvmsg_opentag(&w, TAG_DATA);
    switch (code) {
    case CODE_STATUS: {
        std::array<std::uint8_t, LinkStatus::SIZE> status{};
        link_status->copy_to(status);
        tlvmsg_put_data(&w, status.data(), status.size());
        break;
    }
    case CODE_ACCEPT: code = 0; break;
    case CODE_CHIP_STATUS: {
        std::array<std::uint8_t, CHIP_STATUS_LEN> record{};
        chip_status_record(record);
        tlvmsg_put_data(&w, record.data(), record.size());
        code = 0;
        break;
    }
    case CODE_CAPTURE: {
        const std::int32_t capture = capture_toggle();
        tlvmsg_put_data(&w, &capture, sizeof capture);
        code = 0;
        break;
    }
    default: break;
    }
    answer.code = code;
    answer.write(std::span<std::uint8_t, API_HEADER_LEN>(header, API_HEADER_LEN));
    tlvmsg_closetag(&w);
    tlvmsg_opentag(&w, TAG_END);
    tlvmsg_closetag(&w);
    pktbuf_put(obuf, tlvmsg_length(&w));

    (void)send(connfd, obuf->data, pktbuf_datalen(obuf), SEND_FLAGS);
    pktbuf_free(pbuf);
    pktbuf_free(obuf);
}

// ---- answers ----

void relay_answer(pktbuf* pkt) { relay_answer(pkt, std::nullopt); }

void relay_answer(pktbuf* pkt, std::optional<std::uint32_t> session) {
    log_verbose("C_Apimgr: process %p\n", static_cast<void*>(pkt));
    const auto hdr = ChipHeader::read(pktbuf_bytes(pkt));
    if (!hdr) {
        pktbuf_free(pkt);
        return;
    }
    pktbuf_pull(pkt, CHIP_HEADER_LEN);
    if (hdr->frag_last() == 0) {
        send_to_client(pktbuf_bytes(pkt));
        flush_fragments();
        pktbuf_free(pkt);
        return;
    }
    collect_fragment(pkt, *hdr, session);
}

void collect_fragment(pktbuf* pkt, const ChipHeader& hdr, std::optional<std::uint32_t> session) {
    const std::size_t index = hdr.frag_index();
    const std::size_t last = hdr.frag_last();
    if (index >= FRAG_TABLE_SIZE || last >= FRAG_TABLE_SIZE) {
        pktbuf_free(pkt);
        return;
    }
    release_stale_answer();
    const int answer_id = hdr.info;
    const int chip = static_cast<int>(hdr.chip());
    const std::uint32_t downs = link_downs_of(static_cast<std::size_t>(chip));
    if (session && *session != downs) {
        // It waited here while its chip's link went down: whatever it was
        // part of ended with that link, and a chip that came back numbers
        // its answers afresh.
        log_verbose("C_Apimgr: fragment of answer %d of chip%d released, its link went down\n", answer_id, chip);
        pktbuf_free(pkt);
        return;
    }
    const bool new_answer = frag_id != answer_id || frag_chip != chip;
    if (new_answer) {
        flush_fragments();  // an earlier answer is abandoned
        frag_id = answer_id;
        frag_chip = chip;
        frag_link_downs = downs;
    }
    if (!frag_table[index] && apimgr_fragments_held() == MAX_ANSWER_FRAGMENTS) {
        // No more than an inbox holds: the pool stays for the other managers
        // and the clients' requests.
        log_verbose("C_Apimgr: answer %d of chip%d released, more than %zu fragments\n", answer_id, chip,
                    MAX_ANSWER_FRAGMENTS);
        flush_fragments();
        pktbuf_free(pkt);
        return;
    }
    // Only a fragment not held yet keeps the answer alive: a chip that
    // repeats one must not hold the buffers for ever.
    if (new_answer || !frag_table[index]) frag_last_seen = clock_now();
    if (frag_table[index]) pktbuf_free(frag_table[index]);
    frag_table[index] = pkt;

    for (std::size_t i = 0; i <= last; ++i)
        if (!frag_table[i]) return;

    if (conn_state == CONN_CONNECTED) {
        // One message of the socket, each piece straight from its buffer.
        std::array<iovec, FRAG_TABLE_SIZE> pieces;
        for (std::size_t i = 0; i <= last; ++i) pieces[i] = {frag_table[i]->data, pktbuf_datalen(frag_table[i])};
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = last + 1;
        (void)sendmsg(connfd, &message, SEND_FLAGS);
    }
    flush_fragments();
}

void release_stale_answer() {
    if (frag_id == -1) return;
    if (link_downs_of(static_cast<std::size_t>(frag_chip)) != frag_link_downs) {
        log_verbose("C_Apimgr: answer %d of chip%d released, its link went down\n", frag_id, frag_chip);
        flush_fragments();
    } else if (clock_now() - frag_last_seen >= ANSWER_TIMEOUT) {
        log_verbose("C_Apimgr: answer %d of chip%d released, no fragment for 5 s\n", frag_id, frag_chip);
        flush_fragments();
    }
}

void flush_fragments() {
    if (frag_id == -1) return;
    frag_id = -1;
    frag_chip = -1;
    for (pktbuf*& held : frag_table) {
        if (held) pktbuf_free(std::exchange(held, nullptr));
    }
}

int apimgr_frag_id() { return frag_id; }
int apimgr_frag_chip() { return frag_chip; }

void apimgr_chip_down(int chip) {
    if (chip < 0 || chip >= CHIP_COUNT) return;
    if (const int fd = down_efd.load(); fd >= 0) {
        // It fails only with the counter full, and the worker wakes then too.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t added = write(fd, &one, sizeof one);
    }
}

std::size_t apimgr_fragments_held() {
    return static_cast<std::size_t>(std::count_if(frag_table.begin(), frag_table.end(), [](pktbuf* p) { return p; }));
}

// ---- start-up ----

int apimgr_init() {
    inbox.init_lock();
    inbox.init_wakeup();
    down_efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    report_unless(down_efd.load() > 0, "down_efd > 0", report_site::APIMGR_DOWN_WAKEUP);
    apifd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    report_unless(apifd > 0, "apifd > 0", report_site::APIMGR_SOCKET);

    if (!listen_local(apifd, API_SOCKET_PATH)) bind_failed();

    inbox.start_worker(thread_main, nullptr);
    return 0;
}

void apimgr_enqueue(pktbuf* p) {
    // Stamped with its chip's link session as it is routed: by the time the
    // worker looks at it, the link may have gone down and come back.
    const auto frame = pktbuf_bytes(p);
    const std::size_t chip = frame.empty() ? 0 : chip_bits(frame[0]);
    const std::uint32_t session = link_downs_of(chip);
    put_host32(pktbuf_push(p, SESSION_STAMP_LEN), session);
    inbox.post(p);
}

void apimgr_sweep() { inbox.sweep(relay_routed); }
