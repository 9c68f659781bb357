// SPDX-License-Identifier: ISC
// Simulated chips: heartbeats answered, line states reported, arrivals recorded.
#include "chip.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>

#include "byte_order.h"
#include "client_message.h"
#include "control_message.h"

namespace chipsim {

namespace {

constexpr std::size_t MIN_FRAME_LEN = 60;  // Ethernet's minimum, checksum left out
constexpr MacAddr BROADCAST{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Long enough for a loopback frame at lo's 64 KiB MTU.
constexpr std::size_t RX_BUFFER_LEN = 65536 + ETH_HEADER_LEN;
// How long the receive thread may block before it looks at stop_ again.
constexpr int POLL_MS = 50;
// How long a sent frame is expected to come back on loopback. On a real
// interface it never does, and the record of it simply expires.
constexpr auto ECHO_WINDOW = std::chrono::seconds(2);

constexpr std::uint8_t HB_FROM_HOST = 0x80;  // byte 15: set by the daemon, clear from chips
constexpr std::uint32_t FIRMWARE_WINDOW = 32;  // data frames between acknowledgements in chip mode

bool is_heartbeat(const Bytes& f) {
    return f.size() >= FRAME_TYPE_OFFSET + 2 &&
           type_nibble(f[FRAME_TYPE_OFFSET]) == static_cast<std::uint8_t>(MsgType::MSG_HEARTBEAT);
}

MacAddr source_of(const Bytes& f) {
    MacAddr mac{};
    std::copy_n(f.begin() + FRAME_SRC_OFFSET, MAC_LEN, mac.begin());
    return mac;
}

void pad_to_minimum(Bytes& f) {
    if (f.size() < MIN_FRAME_LEN) f.resize(MIN_FRAME_LEN, 0);
}

}  // namespace

ChipSet::ChipSet(Port port, std::vector<ChipConfig> chips)
    : port_(std::move(port)), chips_(std::move(chips)), silent_(chips_.size()) {
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        if (chips_[i].id > 3) throw std::invalid_argument("chip id out of range 0-3: " + std::to_string(chips_[i].id));
        for (std::size_t j = 0; j < i; ++j) {
            if (chips_[j].id == chips_[i].id)
                throw std::invalid_argument("chip id given twice: " + std::to_string(chips_[i].id));
        }
    }
    thread_ = std::thread([this] { run(); });
}

ChipSet::~ChipSet() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

const ChipConfig* ChipSet::find(unsigned id) const {
    for (const auto& c : chips_) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

bool ChipSet::is_own_mac(const MacAddr& mac) const {
    return std::any_of(chips_.begin(), chips_.end(), [&](const ChipConfig& c) { return c.mac == mac; });
}

void ChipSet::set_silent(unsigned id, bool silent) {
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        if (chips_[i].id == id) silent_[i].store(silent);
    }
}

MacAddr ChipSet::destination() const {
    return daemon_mac().value_or(BROADCAST);
}

bool ChipSet::transmit(const Bytes& frame) {
    {
        // Noted before sending so that the loopback copy cannot overtake it.
        const std::lock_guard<std::mutex> hold(echo_lock_);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(echoes_, [&](const Echo& e) { return now - e.sent > ECHO_WINDOW; });
        echoes_.push_back(Echo{now, frame});
    }
    return port_.send(frame);
}

bool ChipSet::is_echo(const Bytes& frame) {
    const std::lock_guard<std::mutex> hold(echo_lock_);
    const auto it = std::find_if(echoes_.begin(), echoes_.end(), [&](const Echo& e) { return e.frame == frame; });
    if (it == echoes_.end()) return false;
    echoes_.erase(it);
    return true;
}

bool ChipSet::send_heartbeat(unsigned id, std::uint8_t byte15, std::optional<MacAddr> src) {
    const ChipConfig* chip = find(id);
    if (!chip) return false;
    const auto header = ChipHeader::from_chip(MsgType::MSG_HEARTBEAT, id, byte15);
    Bytes f = build_frame(destination(), src.value_or(chip->mac), port_.ether_type(), header);
    pad_to_minimum(f);
    return transmit(f);
}

bool ChipSet::send_line_state(unsigned id, int state) {
    const std::string text = std::to_string(state);
    Bytes payload(text.begin(), text.end());
    payload.push_back(0);
    return send_frame(id, static_cast<std::uint8_t>(MsgType::MSG_DSL_EVENT), 0, payload);
}

bool ChipSet::send_frame(unsigned id, std::uint8_t type, std::uint8_t info, std::span<const std::uint8_t> payload,
                         bool pad, std::optional<MacAddr> src) {
    const ChipConfig* chip = find(id);
    if (!chip) return false;
    const auto header = ChipHeader::from_chip(type, id, info);
    Bytes f = build_frame(destination(), src.value_or(chip->mac), port_.ether_type(), header, payload);
    if (pad) pad_to_minimum(f);
    return transmit(f);
}

bool ChipSet::send_raw(std::span<const std::uint8_t> frame) {
    return transmit(Bytes(frame.begin(), frame.end()));
}

std::optional<MacAddr> ChipSet::daemon_mac() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return daemon_mac_;
}

std::vector<Received> ChipSet::received() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return received_;
}

std::size_t ChipSet::received_count() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return received_.size();
}

std::optional<Received> ChipSet::wait_for(const std::function<bool(const Bytes&)>& match,
                                          std::chrono::milliseconds timeout, std::size_t from) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t next = from;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        while (next < received_.size()) {
            // Matched outside the lock, so that `match` may call back into the set.
            Received candidate = received_[next++];
            hold.unlock();
            const bool hit = match(candidate.frame);
            hold.lock();
            if (hit) return candidate;
        }
        if (!arrived_.wait_until(hold, deadline, [&] { return received_.size() > next; })) return std::nullopt;
    }
}

void ChipSet::answer_heartbeat(const Bytes& beat) {
    const MacAddr dest = source_of(beat);
    const std::uint8_t sequence = beat[FRAME_TYPE_OFFSET + 1] & 0x07;
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        if (silent_[i].load()) continue;
        const auto header = ChipHeader::from_chip(MsgType::MSG_HEARTBEAT, chips_[i].id, sequence);
        Bytes f = build_frame(dest, chips_[i].mac, port_.ether_type(), header);
        pad_to_minimum(f);
        transmit(f);
    }
}

bool ChipSet::send_answer(unsigned id, std::uint8_t answer_id, std::uint16_t frag_index, std::uint16_t frag_last,
                          std::span<const std::uint8_t> payload) {
    const ChipConfig* chip = find(id);
    if (!chip) return false;
    const auto header = ChipHeader::answer(id, answer_id, frag_index, frag_last);
    Bytes f = build_frame(destination(), chip->mac, port_.ether_type(), header, payload);
    pad_to_minimum(f);
    return transmit(f);
}

void ChipSet::auto_answer(unsigned id, unsigned fragments, std::uint8_t answer_id) {
    const std::lock_guard<std::mutex> hold(answer_lock_);
    auto_answers_.resize(chips_.size());
    for (std::size_t i = 0; i < chips_.size(); ++i)
        if (chips_[i].id == id) auto_answers_[i] = AutoAnswer{fragments, answer_id};
}

void ChipSet::answer_request(const Bytes& request) {
    if (request.size() < FRAME_HEADERS_LEN ||
        type_nibble(request[FRAME_TYPE_OFFSET]) != static_cast<std::uint8_t>(MsgType::MSG_API_REQUEST))
        return;
    MacAddr dest{};
    std::copy_n(request.begin(), MAC_LEN, dest.begin());
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        if (chips_[i].mac != dest) continue;
        AutoAnswer plan;
        {
            const std::lock_guard<std::mutex> hold(answer_lock_);
            if (i < auto_answers_.size()) plan = auto_answers_[i];
        }
        if (plan.fragments == 0) return;
        // The client's message, without the 8-byte trailer the daemon added.
        const auto message = std::span(request).subspan(FRAME_HEADERS_LEN);
        const auto echoed = message.first(message.size() >= 8 ? message.size() - 8 : 0);
        const std::vector<std::size_t> pieces = answer_pieces(echoed.size(), plan.fragments);
        std::vector<std::size_t> starts(pieces.size());
        for (std::size_t k = 1; k < pieces.size(); ++k) starts[k] = starts[k - 1] + pieces[k - 1];
        const auto last = static_cast<std::uint16_t>(pieces.size() - 1);
        for (std::size_t k = pieces.size(); k-- > 0;) {
            send_answer(chips_[i].id, plan.answer_id, static_cast<std::uint16_t>(k), last,
                        echoed.subspan(starts[k], pieces[k]));
        }
        return;
    }
}

std::vector<std::size_t> answer_pieces(std::size_t length, unsigned fragments) {
    if (fragments == 0) return {};
    const std::size_t n = std::clamp<std::size_t>(length / MIN_ANSWER_PIECE, 1, fragments);
    // The first pieces take one byte of the remainder each.
    std::vector<std::size_t> pieces(n, length / n);
    for (std::size_t k = 0; k < length % n; ++k) ++pieces[k];
    return pieces;
}

bool ChipSet::send_debug_text(unsigned id, const std::string& text) {
    Bytes value(text.begin(), text.end());
    value.push_back(0);
    Bytes payload;
    append_tlv(payload, TAG_DATA, value);
    append_tlv(payload, TAG_END, {});
    return send_frame(id, static_cast<std::uint8_t>(MsgType::MSG_DEBUG_OUTPUT), 0, payload);
}

bool ChipSet::request_firmware(unsigned id) {
    {
        // The image that answers this comes in one go, unacknowledged.
        const std::lock_guard<std::mutex> hold(lock_);
        firmware_.resize(chips_.size());
        for (std::size_t i = 0; i < chips_.size(); ++i)
            if (chips_[i].id == id) firmware_[i].requested = true;
    }
    return send_frame(id, static_cast<std::uint8_t>(MsgType::MSG_FIRMWARE), 0x80, {});
}

bool ChipSet::send_firmware_report(unsigned id, std::uint8_t status) {
    if (status == 0) {
        // An acknowledgement ends the window on this side too.
        const std::lock_guard<std::mutex> hold(lock_);
        firmware_.resize(chips_.size());
        for (std::size_t i = 0; i < chips_.size(); ++i) {
            if (chips_[i].id != id) continue;
            firmware_[i].window_acked = true;
            firmware_[i].ack_due.reset();
        }
    }
    const Bytes payload{0, 0, 0, 0, status};
    return send_frame(id, static_cast<std::uint8_t>(MsgType::MSG_FIRMWARE), 0x00, payload);
}

void ChipSet::set_firmware_acks(unsigned id, bool on) {
    const std::lock_guard<std::mutex> hold(lock_);
    firmware_.resize(chips_.size());
    for (std::size_t i = 0; i < chips_.size(); ++i)
        if (chips_[i].id == id) firmware_[i].acks = on;
}

FirmwareImage ChipSet::firmware(unsigned id) const {
    const std::lock_guard<std::mutex> hold(lock_);
    for (std::size_t i = 0; i < chips_.size() && i < firmware_.size(); ++i)
        if (chips_[i].id == id) return firmware_[i].image;
    return {};
}

bool ChipSet::wait_firmware(unsigned id, const std::function<bool(const FirmwareImage&)>& done,
                            std::chrono::milliseconds timeout) const {
    std::size_t i = 0;
    while (i < chips_.size() && chips_[i].id != id) ++i;
    if (i == chips_.size()) return false;
    // Looked at in place: copying a large image at every frame would hold
    // up the receiving thread.
    std::unique_lock<std::mutex> hold(lock_);
    return arrived_.wait_for(hold, timeout, [&] { return i < firmware_.size() ? done(firmware_[i].image) : done({}); });
}

void ChipSet::take_firmware(const Bytes& frame) {
    constexpr std::size_t SEQ_AT = FRAME_HEADERS_LEN;
    constexpr std::size_t DATA_AT = SEQ_AT + 4;
    if (frame.size() < DATA_AT || type_nibble(frame[FRAME_TYPE_OFFSET]) != static_cast<std::uint8_t>(MsgType::MSG_FIRMWARE))
        return;
    MacAddr dest{};
    std::copy_n(frame.begin(), MAC_LEN, dest.begin());
    constexpr MacAddr FIRMWARE_GROUP{0x01, 0x10, 0xec, 0x00, 0x00, 0x01};
    std::size_t i = 0;
    while (i < chips_.size() && chips_[i].mac != dest) ++i;
    if (i == chips_.size()) {
        if (dest != FIRMWARE_GROUP || chips_.empty()) return;
        i = 0;
    }
    const std::uint32_t seq = get_be32(frame, SEQ_AT);
    bool ack = false;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        firmware_.resize(chips_.size());
        FirmwareRx& rx = firmware_[i];
        FirmwareImage& image = rx.image;
        if (seq == 0 && frame.size() >= DATA_AT + 8 && frame[DATA_AT] == 0x11) {
            image.size = get_be32(frame, DATA_AT + 4);
            image.data.clear();
            image.seqs.clear();
            image.data_frames = 0;
            ++image.headers;
            rx.window_start = 0;
            rx.window_acked = true;
            rx.address_mode = std::exchange(rx.requested, false);
            rx.ack_due.reset();
        } else if (seq > 0) {
            // The sender did not stop at the window's end.
            rx.ack_due.reset();
            // Only a download to the chip's address numbers on past a window.
            if (seq > FIRMWARE_WINDOW) rx.address_mode = true;
            // Frames carry no offset: a window starts again at number 1,
            // over the last one when that was not acknowledged.
            if (seq == 1) {
                // Without a header frame since the chip's request, the
                // download under way goes on to the chip's address now.
                if (std::exchange(rx.requested, false)) rx.address_mode = true;
                if (rx.window_acked) {
                    rx.window_start = image.data.size();
                } else {
                    image.data.resize(rx.window_start);
                }
                rx.window_acked = false;
            }
            const std::size_t room = image.size ? *image.size - std::min<std::size_t>(*image.size, image.data.size()) : 0;
            const std::size_t n = std::min(room, frame.size() - DATA_AT);
            image.data.insert(image.data.end(), frame.begin() + static_cast<long>(DATA_AT),
                              frame.begin() + static_cast<long>(DATA_AT + n));
            image.seqs.push_back(seq);
            ++image.data_frames;
            if (seq == FIRMWARE_WINDOW && rx.acks && !image.complete()) {
                if (rx.address_mode) {
                    rx.ack_due = std::chrono::steady_clock::now() + LATE_ACK_AFTER;
                } else {
                    rx.window_acked = true;
                    ++image.acks_sent;
                    ack = true;
                }
            }
        }
    }
    if (ack) send_firmware_report(chips_[i].id, 0);  // marks the window acknowledged again: harmless
}

void ChipSet::send_late_acks() {
    std::vector<unsigned> ids;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < firmware_.size(); ++i) {
            FirmwareRx& rx = firmware_[i];
            if (!rx.ack_due || now < *rx.ack_due) continue;
            // The sender waits: this download is in acknowledged windows,
            // and the chip's request went unanswered.
            rx.ack_due.reset();
            rx.address_mode = false;
            if (!rx.acks || rx.image.complete()) continue;
            rx.window_acked = true;
            ++rx.image.acks_sent;
            ids.push_back(chips_[i].id);
        }
    }
    if (ids.empty()) return;
    arrived_.notify_all();  // acks_sent changed
    for (const unsigned id : ids) send_firmware_report(id, 0);
}

namespace {

// When the frame reached the socket, on the steady clock: a reader that
// lags (a loaded machine, a sanitizer) must not make the daemon look late.
// The kernel's stamp is wall-clock time; without one, the time it is read.
std::chrono::steady_clock::time_point arrival(msghdr& message) {
    const auto now = std::chrono::steady_clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = next_control_message(message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        const auto since_epoch = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
        const std::chrono::system_clock::time_point wall(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
        const auto waited = std::chrono::system_clock::now() - wall;
        if (waited <= std::chrono::system_clock::duration::zero()) return now;
        return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(waited);
    }
    return now;
}

}  // namespace

void ChipSet::run() {
    Bytes buffer(RX_BUFFER_LEN);
    while (!stop_.load()) {
        pollfd p{port_.fd(), POLLIN, 0};
        if (::poll(&p, 1, POLL_MS) <= 0) {
            // Only with nothing waiting: a frame still to be read could be
            // the one that makes an acknowledgement wrong.
            send_late_acks();
            continue;
        }
        // Also reached on POLLERR: the read takes the pending error off the socket.
        iovec piece{buffer.data(), buffer.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t n = ::recvmsg(port_.fd(), &message, MSG_DONTWAIT);
        if (n < static_cast<ssize_t>(ETH_HEADER_LEN)) continue;
        const auto at = arrival(message);
        Bytes frame(buffer.begin(), buffer.begin() + n);

        // On loopback every frame the chips send comes back as incoming.
        if (is_echo(frame) || is_own_mac(source_of(frame))) continue;
        if (is_heartbeat(frame) && !(frame[FRAME_TYPE_OFFSET + 1] & HB_FROM_HOST)) continue;

        // Answered before it is recorded: whoever sees the heartbeat in the
        // record can count on the answers being on the wire already.
        if (is_heartbeat(frame)) answer_heartbeat(frame);
        answer_request(frame);
        take_firmware(frame);

        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (!daemon_mac_) daemon_mac_ = source_of(frame);
            received_.push_back(Received{at, std::move(frame)});
        }
        arrived_.notify_all();
    }
}

}  // namespace chipsim
