// SPDX-License-Identifier: ISC
// Simulated chips on one interface: they answer the daemon's heartbeats with
// their own, report DSL line states, send any frame, and record everything
// that arrives from the daemon.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "chipsim.h"
#include "crc32.h"

namespace chipsim {

struct ChipConfig {
    unsigned id;  // 0-3: the chip bits of its frames
    MacAddr mac;  // its own address, the source of its frames
};

// A firmware image as a chip receives it.
struct FirmwareImage {
    std::optional<std::uint32_t> size;  // from the last header frame
    Bytes data;                         // the image so far, in file order
    unsigned headers = 0;               // header frames received
    unsigned data_frames = 0;           // data frames received since the last header
    unsigned acks_sent = 0;             // windows acknowledged
    std::vector<std::uint32_t> seqs;    // sequence numbers of the data frames
    bool complete() const { return size && data.size() == *size; }
};

// CRC-32 (IEEE), to tell images apart in reports.
using ::crc32;

// The fewest payload bytes of an answer frame that needs no padding: 60
// bytes of Ethernet's minimum frame less the Ethernet header and ChipHeader.
// The daemon relays a frame's whole payload, padding included, so a shorter
// piece reaches the client with zeros behind it.
inline constexpr std::size_t MIN_ANSWER_PIECE = 40;

// The sizes, in order, of the pieces that an answer of `length` bytes is
// sent in when `fragments` are asked for: as equal as can be and none below
// MIN_ANSWER_PIECE, so fewer pieces when the answer is too short for that;
// one piece for an answer shorter than MIN_ANSWER_PIECE (which no split can
// keep from padding), none for 0 fragments.
std::vector<std::size_t> answer_pieces(std::size_t length, unsigned fragments);

struct Received {
    std::chrono::steady_clock::time_point at;
    Bytes frame;  // whole, Ethernet header first
};

class ChipSet {
public:
    // Starts a thread that receives on `port` and answers for the chips.
    ChipSet(Port port, std::vector<ChipConfig> chips);
    ~ChipSet();
    ChipSet(const ChipSet&) = delete;
    ChipSet& operator=(const ChipSet&) = delete;

    // A silent chip answers no heartbeat (all answer at first).
    void set_silent(unsigned id, bool silent);

    // Sends chip `id`'s heartbeat now, unasked, to `dest` (default: the
    // daemon's address once known, else the broadcast address), with byte 15
    // as given and, if set, another source address than the chip's own.
    bool send_heartbeat(unsigned id, std::uint8_t byte15 = 0x00, std::optional<MacAddr> src = std::nullopt);
    // A type-2 frame of chip `id` whose payload is the decimal text of
    // `state`, a zero byte, and zero padding up to the 60-byte minimum frame.
    bool send_line_state(unsigned id, int state);
    // A frame of chip `id`: type nibble `type`, `info` in byte 15, the
    // payload, padded with zeros to 60 bytes unless `pad` is false.
    bool send_frame(unsigned id, std::uint8_t type, std::uint8_t info, std::span<const std::uint8_t> payload,
                    bool pad = true, std::optional<MacAddr> src = std::nullopt);
    bool send_raw(std::span<const std::uint8_t> frame);
    // One API answer frame of chip `id`: type 5, the answer id in byte 15,
    // frag_index and frag_last big-endian in bytes 16-19.
    bool send_answer(unsigned id, std::uint8_t answer_id, std::uint16_t frag_index, std::uint16_t frag_last,
                     std::span<const std::uint8_t> payload);
    // From now on chip `id` answers every API request sent to its address by
    // itself: the request's payload (the client's message) comes back in
    // the pieces answer_pieces() gives for `fragments`, the last one first,
    // with `answer_id`. 0 fragments: no answers.
    void auto_answer(unsigned id, unsigned fragments, std::uint8_t answer_id);

    // Debug output of chip `id`: a type-11 frame whose TLV message holds
    // `text` and a zero byte in tag 2, then the empty tag 0.
    bool send_debug_text(unsigned id, const std::string& text);

    // Firmware: chip `id` asks for its image. The download that answers it
    // goes to the chip's address in one go and is not acknowledged; on the
    // wire its frames look like those of a download in acknowledged windows
    // (chip mode), so the chip takes the next header frame, or a window that
    // goes on without one, for the answer. Should the request have gone
    // unanswered (no image, say) and that download be one in windows after
    // all, the sender falls silent after a window's 32nd frame: after
    // LATE_ACK_AFTER without a further frame the chip acknowledges it and
    // the windows that follow at once.
    bool request_firmware(unsigned id);
    static constexpr auto LATE_ACK_AFTER = std::chrono::seconds(1);
    // A firmware report of chip `id`; status 0 is an acknowledgement.
    bool send_firmware_report(unsigned id, std::uint8_t status);
    // Whether chip `id` acknowledges each full window of 32 frames that does
    // not end the image, in chip mode (it does at first).
    void set_firmware_acks(unsigned id, bool on);
    // What chip `id` has received of firmware frames sent to its address or
    // to the default firmware group address (the set's first chip).
    FirmwareImage firmware(unsigned id) const;
    // Waits until chip `id`'s image satisfies `done`.
    bool wait_firmware(unsigned id, const std::function<bool(const FirmwareImage&)>& done,
                       std::chrono::milliseconds timeout) const;

    // The daemon's address, learned from the first frame it sent.
    std::optional<MacAddr> daemon_mac() const;
    // Every frame received so far, in arrival order.
    std::vector<Received> received() const;
    // Waits for a frame at index `from` or later that satisfies `match`.
    std::optional<Received> wait_for(const std::function<bool(const Bytes&)>& match,
                                     std::chrono::milliseconds timeout, std::size_t from = 0) const;
    std::size_t received_count() const;

private:
    // A frame this set sent, waiting for its loopback copy.
    struct Echo {
        std::chrono::steady_clock::time_point sent;
        Bytes frame;
    };

    void run();
    void answer_heartbeat(const Bytes& beat);
    void answer_request(const Bytes& request);
    void take_firmware(const Bytes& frame);
    void send_late_acks();
    bool transmit(const Bytes& frame);
    bool is_echo(const Bytes& frame);
    const ChipConfig* find(unsigned id) const;
    bool is_own_mac(const MacAddr& mac) const;
    MacAddr destination() const;

    Port port_;
    std::vector<ChipConfig> chips_;
    std::vector<std::atomic<bool>> silent_;
    struct AutoAnswer {
        unsigned fragments = 0;
        std::uint8_t answer_id = 0;
    };
    std::mutex answer_lock_;
    std::vector<AutoAnswer> auto_answers_;
    struct FirmwareRx {
        FirmwareImage image;
        std::size_t window_start = 0;
        bool window_acked = true;
        bool acks = true;
        bool requested = false;     // asked for an image, none arrived yet
        bool address_mode = false;  // the image under way was asked for
        // A window of the image asked for ended; unless it goes on by then,
        // it was a window of chip mode, to be acknowledged.
        std::optional<std::chrono::steady_clock::time_point> ack_due;
    };
    std::vector<FirmwareRx> firmware_;  // guarded by lock_
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<Received> received_;
    std::optional<MacAddr> daemon_mac_;
    std::mutex echo_lock_;
    std::vector<Echo> echoes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace chipsim
