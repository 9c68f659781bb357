// SPDX-License-Identifier: ISC
// Soak driver: starts the daemon, plays four chips on the far end of its link
// and keeps it busy with every kind of chip frame and local client for a long
// while. Every 10 seconds it samples the daemon's memory, descriptors and
// threads; at the end it checks that the daemon still answers, still beats
// and still stops cleanly. bench/soak runs it in private namespaces with
// /tmp, /var/tmp and the platform tools' stand-ins prepared.
//
//   soak_driver [--seconds N] [--rate FRAMES_PER_S] [--seed N] --log FILE -- DAEMON ARGS...
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chip.h"
#include "chipsim.h"
#include "client_message.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using chipsim::Bytes;
using Rng = std::mt19937_64;

constexpr std::uint16_t ETHER_TYPE = 0x8899;
constexpr const char* WORK_DIR = "/tmp/soak";
constexpr const char* IMAGE = "/tmp/soak/vm.img";
constexpr const char* MISSING_IMAGE = "/tmp/soak/missing.img";
constexpr std::size_t IMAGE_SIZE = 64 * 1024;
constexpr std::size_t STATUS_ANSWER_LEN = 164;  // 8 header bytes, tag 2 with 140 bytes, empty tag 0
constexpr auto SAMPLE_PERIOD = 10s;
constexpr auto SETTLE = 6s;
constexpr auto STATUS_WAIT = 3s;
constexpr auto BEAT_WINDOW = 10s;
constexpr auto MAX_BEAT_GAP = 2600ms;
constexpr auto STOP_WAIT = 7s;
// The chip set keeps every frame the daemon sends; a fresh one now and then
// keeps the driver's own memory bounded over a long run.
constexpr auto CHIPSET_LIFETIME = 15s;

const std::array<chipsim::ChipConfig, 4> CHIPS{{
    {0, {0x02, 0x00, 0x00, 0x00, 0x00, 0x10}},
    {1, {0x02, 0x00, 0x00, 0x00, 0x00, 0x11}},
    {2, {0x02, 0x00, 0x00, 0x00, 0x00, 0x12}},
    {3, {0x02, 0x00, 0x00, 0x00, 0x00, 0x13}},
}};

std::atomic<bool> flooding{true};    // chip frames and clients
std::atomic<bool> finishing{false};  // the listener reads steadily from now on
std::atomic<bool> listening{true};   // the listener thread runs

struct Counters {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> send_failures{0};
    std::atomic<std::uint64_t> api_connections{0};
    std::atomic<std::uint64_t> api_connect_failures{0};
    std::atomic<std::uint64_t> api_requests{0};
    std::atomic<std::uint64_t> api_messages_received{0};
    std::atomic<std::uint64_t> api_status_answers{0};
    std::atomic<std::uint64_t> api_waits_unanswered{0};
    std::atomic<std::uint64_t> debug_connections{0};
    std::atomic<std::uint64_t> debug_connect_failures{0};
    std::atomic<std::uint64_t> debug_messages{0};
    std::atomic<std::uint64_t> events_received{0};
    std::atomic<std::uint64_t> listener_cycles{0};
    std::atomic<std::uint64_t> chipset_renewals{0};
};
Counters counters;

enum FrameKind : std::size_t {
    K_HEARTBEAT,
    K_LINE_STATE,
    K_API_ANSWER,
    K_FIRMWARE,
    K_DEBUG,
    K_UNKNOWN_TYPE,
    K_GARBAGE,
    K_FOREIGN_SOURCE,
    K_KINDS
};
constexpr std::array<const char*, K_KINDS> KIND_NAMES{"heartbeat", "line state", "api answer", "firmware",
                                                      "debug output", "unknown type", "short/garbage",
                                                      "foreign source"};
// Shares of the flood, in percent.
constexpr std::array<unsigned, K_KINDS> KIND_WEIGHTS{10, 4, 30, 2, 24, 10, 12, 8};
std::array<std::atomic<std::uint64_t>, K_KINDS> frames_by_kind{};

template <std::size_t N>
std::size_t pick(Rng& rng, const std::array<unsigned, N>& weights) {
    unsigned total = 0;
    for (unsigned w : weights) total += w;
    unsigned r = static_cast<unsigned>(rng() % total);
    for (std::size_t i = 0; i < N; ++i) {
        if (r < weights[i]) return i;
        r -= weights[i];
    }
    return N - 1;
}

unsigned below(Rng& rng, unsigned n) { return static_cast<unsigned>(rng() % n); }

Bytes random_bytes(Rng& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

void sleep_while_flooding(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (flooding.load() && Clock::now() < until) std::this_thread::sleep_for(std::min(d, 50ms));
}

// ---- the chips ----

class Chips {
public:
    explicit Chips(std::string if_name) : if_name_(std::move(if_name)) {}

    // A new set on a new endpoint takes over; the old one ends once no
    // sender holds it any more.
    bool renew() {
        auto port = chipsim::Port::open(if_name_, ETHER_TYPE);
        if (!port) return false;
        auto set = std::make_shared<chipsim::ChipSet>(std::move(*port),
                                                      std::vector<chipsim::ChipConfig>(CHIPS.begin(), CHIPS.end()));
        // Chips 0-2 answer forwarded requests, in 1, 3 and 2 fragments;
        // chip 3 never does.
        set->auto_answer(0, 1, 0x21);
        set->auto_answer(1, 3, 0x22);
        set->auto_answer(2, 2, 0x23);
        std::shared_ptr<chipsim::ChipSet> old;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            old = std::exchange(set_, std::move(set));
        }
        counters.chipset_renewals.fetch_add(1);
        return true;
    }

    std::shared_ptr<chipsim::ChipSet> get() {
        const std::lock_guard<std::mutex> hold(lock_);
        return set_;
    }

    void drop() {
        std::shared_ptr<chipsim::ChipSet> old;
        const std::lock_guard<std::mutex> hold(lock_);
        old = std::exchange(set_, nullptr);
    }

private:
    std::string if_name_;
    std::mutex lock_;
    std::shared_ptr<chipsim::ChipSet> set_;
};

struct Flooder {
    chipsim::ChipSet& set;
    Rng& rng;
    MacAddr daemon_mac;
    std::atomic<unsigned>& line_cursor;

    std::uint64_t sent = 0;
    std::uint64_t attempts = 0;
    void count(bool ok) {
        ++attempts;
        if (ok) ++sent;
        else counters.send_failures.fetch_add(1);
    }
    unsigned chip() { return below(rng, 4); }
    MacAddr foreign_mac() {
        MacAddr m{};
        for (auto& x : m) x = static_cast<std::uint8_t>(rng());
        m[0] = static_cast<std::uint8_t>((m[0] & 0xfe) | 0x02);  // local unicast, never a chip's
        m[5] |= 0x80;
        return m;
    }

    void heartbeat() {
        // Mostly the chips' own beats, unasked; now and then one with the
        // host's bit set, which no chip should send.
        const std::uint8_t byte15 = below(rng, 10) == 0 ? static_cast<std::uint8_t>(0x80 | below(rng, 8))
                                                          : static_cast<std::uint8_t>(below(rng, 8));
        count(set.send_heartbeat(chip(), byte15));
    }

    void line_state() {
        static constexpr std::array<int, 15> STATES{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 100, 101};
        static const std::array<std::string, 12> JUNK{"",   "-1", "13",         "99",   "102", "1000",
                                                      "4294967297", "abc", " 7x", "+2", "\x01\x02\x03", "7.5"};
        const unsigned k = line_cursor.fetch_add(1);
        if (k % 16 < STATES.size()) {
            count(set.send_line_state(chip(), STATES[k % 16]));
            return;
        }
        if (below(rng, 3) == 0) {
            const Bytes junk = random_bytes(rng, below(rng, 64));
            count(set.send_frame(chip(), 2, static_cast<std::uint8_t>(rng()), junk));
            return;
        }
        const std::string& text = JUNK[below(rng, JUNK.size())];
        Bytes payload(text.begin(), text.end());
        if (below(rng, 2)) payload.push_back(0);
        count(set.send_frame(chip(), 2, 0, payload, below(rng, 4) != 0));
    }

    void api_answer() {
        const unsigned id = chip();
        const auto answer_id = static_cast<std::uint8_t>(rng());
        switch (below(rng, 5)) {
        case 0:
        case 1:  // a whole answer in one frame
            count(set.send_answer(id, answer_id, 0, 0, random_bytes(rng, below(rng, 1400))));
            break;
        case 2: {  // a complete series, in a shuffled order
            const unsigned n = 2 + below(rng, 5);
            std::vector<std::uint16_t> order(n);
            for (unsigned i = 0; i < n; ++i) order[i] = static_cast<std::uint16_t>(i);
            std::shuffle(order.begin(), order.end(), rng);
            for (const auto index : order)
                count(set.send_answer(id, answer_id, index, static_cast<std::uint16_t>(n - 1),
                                      random_bytes(rng, below(rng, 1400))));
            break;
        }
        case 3: {  // a series that never completes
            const unsigned last = 1 + below(rng, 40);
            const unsigned n = 1 + below(rng, last);
            for (unsigned i = 0; i < n; ++i)
                count(set.send_answer(id, answer_id, static_cast<std::uint16_t>(below(rng, last)),
                                      static_cast<std::uint16_t>(last), random_bytes(rng, below(rng, 400))));
            break;
        }
        default:  // any index, any last
            count(set.send_answer(id, answer_id, static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng()),
                                  random_bytes(rng, below(rng, 200))));
            break;
        }
    }

    void firmware() {
        const unsigned id = chip();
        switch (below(rng, 4)) {
        case 0: count(set.request_firmware(id)); break;
        case 1: count(set.send_firmware_report(id, 0)); break;
        case 2: count(set.send_firmware_report(id, static_cast<std::uint8_t>(1 + below(rng, 255)))); break;
        default:
            count(set.send_frame(id, 3, static_cast<std::uint8_t>(rng()), random_bytes(rng, below(rng, 64))));
            break;
        }
    }

    void debug_output() {
        static const std::array<std::string, 6> TEXTS{
            "lineknob debug 99 info", "EndOfDebug99", "];", "showtime snr margin 6.1 dB",
            "training phase R-REVERB1", "deb 100 dump ["};
        switch (below(rng, 5)) {
        case 0: {  // long text, up to a full frame
            std::string text(100 + below(rng, 1300), 'x');
            for (auto& c : text) c = static_cast<char>('a' + below(rng, 26));
            count(set.send_debug_text(chip(), text));
            break;
        }
        case 1:  // not a TLV message
            count(set.send_frame(chip(), 11, 0, random_bytes(rng, below(rng, 300))));
            break;
        default: count(set.send_debug_text(chip(), TEXTS[below(rng, TEXTS.size())])); break;
        }
    }

    void unknown_type() {
        static constexpr std::array<std::uint8_t, 11> TYPES{0, 4, 6, 7, 8, 9, 10, 12, 13, 14, 15};
        count(set.send_frame(chip(), TYPES[below(rng, TYPES.size())], static_cast<std::uint8_t>(rng()),
                             random_bytes(rng, below(rng, 300)), below(rng, 2) != 0));
    }

    void garbage() {
        const MacAddr src = below(rng, 2) ? CHIPS[chip()].mac : foreign_mac();
        std::size_t tail = 0;
        const unsigned variant = below(rng, 3);
        switch (variant) {
        case 0: tail = below(rng, 6); break;     // less than a ChipHeader
        case 1: tail = below(rng, 1501); break;  // anything, up to the longest frame
        default: tail = 1500; break;             // a full-size frame of a chip's type
        }
        Bytes f = random_bytes(rng, ETH_HEADER_LEN + tail);
        write_eth_header(f.data(), daemon_mac, src, ETHER_TYPE);
        if (variant == 2) f[ETH_HEADER_LEN] = static_cast<std::uint8_t>((f[ETH_HEADER_LEN] & 0x0f) | chip() << 4);
        count(set.send_raw(f));
    }

    void foreign_source() {
        // A chip's frame from an address it was not learned under. Never a
        // heartbeat: that would teach the daemon the wrong address.
        static constexpr std::array<std::uint8_t, 4> TYPES{2, 3, 5, 11};
        Bytes payload = random_bytes(rng, below(rng, 100));
        count(set.send_frame(chip(), TYPES[below(rng, TYPES.size())], 0, payload, true, foreign_mac()));
    }

    void one(FrameKind kind) {
        const std::uint64_t before = sent;
        switch (kind) {
        case K_HEARTBEAT: heartbeat(); break;
        case K_LINE_STATE: line_state(); break;
        case K_API_ANSWER: api_answer(); break;
        case K_FIRMWARE: firmware(); break;
        case K_DEBUG: debug_output(); break;
        case K_UNKNOWN_TYPE: unknown_type(); break;
        case K_GARBAGE: garbage(); break;
        case K_FOREIGN_SOURCE: foreign_source(); break;
        case K_KINDS: break;
        }
        frames_by_kind[kind].fetch_add(sent - before);
        counters.frames.fetch_add(sent - before);
    }
};

void flood(Chips& chips, MacAddr daemon_mac, double rate, std::uint64_t seed) {
    Rng rng(seed);
    std::atomic<unsigned> line_cursor{0};
    constexpr auto SLOT = 5ms;
    const double per_slot = rate * std::chrono::duration<double>(SLOT).count();
    double owed = 0;
    auto next = Clock::now();
    while (flooding.load()) {
        const auto set = chips.get();
        if (!set) break;
        Flooder f{*set, rng, daemon_mac, line_cursor};
        owed += per_slot;
        // Counted by frames, not kinds: a fragment series is several frames.
        while (owed >= 1 && flooding.load()) {
            const std::uint64_t before = f.attempts;
            f.one(static_cast<FrameKind>(pick(rng, KIND_WEIGHTS)));
            owed -= static_cast<double>(std::max<std::uint64_t>(1, f.attempts - before));
        }
        next += SLOT;
        const auto now = Clock::now();
        // Behind by more than a second: start afresh rather than burst.
        if (now - next > 1s) next = now;
        std::this_thread::sleep_until(next);
    }
}

void renew_chips(Chips& chips) {
    while (flooding.load()) {
        sleep_while_flooding(std::chrono::duration_cast<std::chrono::milliseconds>(CHIPSET_LIFETIME));
        if (flooding.load() && !chips.renew()) std::printf("soak: could not open a new chip endpoint\n");
    }
}

// ---- local clients ----

int connect_local(const char* path, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        // A full backlog (the daemon serves one client at a time), or no
        // socket yet: try again shortly.
        if ((errno != EAGAIN && errno != ECONNREFUSED && errno != ENOENT) || Clock::now() > deadline) break;
        std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
    return -1;
}

std::optional<Bytes> receive(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes message(70000);
    const ssize_t n = ::recv(fd, message.data(), message.size(), MSG_DONTWAIT);
    if (n <= 0) return std::nullopt;
    message.resize(static_cast<std::size_t>(n));
    return message;
}

Bytes request_of(std::uint8_t kind, std::uint8_t chip, std::uint32_t code, const Bytes& payload = {}) {
    return api_request({REQUEST_DIRECTION, kind, chip, 0, code}, payload);
}

// A firmware request; without `terminated`, its path lacks the ending zero.
Bytes firmware_request_of(std::uint8_t chip, const std::string& path, bool terminated) {
    Bytes r = firmware_request(chip, path);
    if (!terminated) r.pop_back();
    return r;
}

bool is_status_answer(const Bytes& m) {
    return m.size() == STATUS_ANSWER_LEN && m[0] == ANSWER_DIRECTION && m[1] == KIND_LOCAL;
}

// One request of a random sort, and whether an answer may come.
std::pair<Bytes, bool> random_request(Rng& rng) {
    enum { STATUS, CAPTURE, LOCAL_OTHER, FORWARD, FIRMWARE, SHORT, SORTS };
    static constexpr std::array<unsigned, SORTS> WEIGHTS{25, 3, 7, 40, 10, 5};
    const auto chip = static_cast<std::uint8_t>(below(rng, 10) == 0 ? below(rng, 256) : below(rng, 4));
    switch (pick(rng, WEIGHTS)) {
    case STATUS: return {request_of(KIND_LOCAL, 0, CODE_STATUS), true};
    case CAPTURE: return {request_of(KIND_LOCAL, 0, CODE_CAPTURE), true};
    case LOCAL_OTHER: {
        static constexpr std::array<std::uint32_t, 5> CODES{1, 2, 4, 0xffffffffu, 0x12345678u};
        return {request_of(KIND_LOCAL, chip, CODES[below(rng, CODES.size())], random_bytes(rng, below(rng, 32))), true};
    }
    case FORWARD: {
        // Kind 1 mostly; any other kind is forwarded the same way. Now and
        // then longer than a frame can carry.
        std::uint8_t kind = 1;
        if (below(rng, 4) == 0) do kind = static_cast<std::uint8_t>(rng()); while (kind == KIND_LOCAL || kind == KIND_FIRMWARE);
        const std::size_t length = below(rng, 20) == 0 ? 1500 + below(rng, 3000) : below(rng, 1400);
        return {request_of(kind, chip, static_cast<std::uint32_t>(rng()), random_bytes(rng, length)), chip < 3};
    }
    case FIRMWARE: {
        switch (below(rng, 6)) {
        case 0:
        case 1: return {firmware_request(static_cast<std::uint8_t>(below(rng, 4)), "/dev/zero"), false};
        case 2: return {firmware_request(static_cast<std::uint8_t>(below(rng, 4)), MISSING_IMAGE), false};
        case 3: return {firmware_request_of(static_cast<std::uint8_t>(below(rng, 4)), IMAGE, below(rng, 2) != 0), false};
        case 4: return {firmware_request(chip, "/tmp/" + std::string(70, 'p')), false};
        default: return {request_of(KIND_FIRMWARE, chip, 0, random_bytes(rng, below(rng, 4))), false};  // no path
        }
    }
    default: return {random_bytes(rng, below(rng, 8)), false};
    }
}

// A client's connection, counted as made or failed; after a failure, a
// pause before the next try.
int connect_counted(const char* path, std::atomic<std::uint64_t>& failures, std::atomic<std::uint64_t>& made) {
    const int fd = connect_local(path, 500ms);
    if (fd < 0) {
        failures.fetch_add(1);
        sleep_while_flooding(20ms);
        return -1;
    }
    made.fetch_add(1);
    return fd;
}

void api_client(std::uint64_t seed) {
    Rng rng(seed);
    while (flooding.load()) {
        const int fd = connect_counted(API_SOCKET_PATH, counters.api_connect_failures, counters.api_connections);
        if (fd < 0) continue;
        enum { READ, VANISH, LINGER, SILENT };
        static constexpr std::array<unsigned, 4> WEIGHTS{50, 30, 15, 5};
        const std::size_t behaviour = pick(rng, WEIGHTS);
        if (behaviour != SILENT) {
            const unsigned requests = below(rng, 5) == 0 ? 2 + below(rng, 3) : 1;
            for (unsigned i = 0; i < requests && flooding.load(); ++i) {
                const auto [message, answered] = random_request(rng);
                if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
                counters.api_requests.fetch_add(1);
                if (behaviour != READ || !answered) continue;
                // Answers of the flood's own API answer frames may come
                // first; take what is there.
                const auto got = receive(fd, 1000ms);
                if (!got) {
                    counters.api_waits_unanswered.fetch_add(1);
                    continue;
                }
                counters.api_messages_received.fetch_add(1);
                if (is_status_answer(*got)) counters.api_status_answers.fetch_add(1);
            }
            if (behaviour == LINGER) sleep_while_flooding(std::chrono::milliseconds(below(rng, 300)));
        }
        ::close(fd);
        sleep_while_flooding(std::chrono::milliseconds(below(rng, 10)));
    }
}

void debug_client(std::uint64_t seed) {
    Rng rng(seed);
    while (flooding.load()) {
        const int fd =
            connect_counted(DEBUG_SOCKET_PATH, counters.debug_connect_failures, counters.debug_connections);
        if (fd < 0) continue;
        const unsigned messages = below(rng, 5);  // none: connect and vanish
        for (unsigned i = 0; i < messages; ++i) {
            Bytes m = random_bytes(rng, below(rng, 10) == 0 ? below(rng, 3) : below(rng, 300));
            if (m.size() > 2) m[2] = static_cast<std::uint8_t>(below(rng, 6));
            if (::send(fd, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
            counters.debug_messages.fetch_add(1);
        }
        ::close(fd);
        sleep_while_flooding(std::chrono::milliseconds(20 + below(rng, 30)));
    }
}

// ---- the event listener ----

int bind_listener() {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, DEFAULT_EVENT_SOCKET_PATH, sizeof addr.sun_path - 1);
    ::unlink(DEFAULT_EVENT_SOCKET_PATH);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::printf("soak: cannot bind %s: %s\n", DEFAULT_EVENT_SOCKET_PATH, std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

void unbind_listener(int& fd) {
    if (fd < 0) return;
    ::close(fd);
    ::unlink(DEFAULT_EVENT_SOCKET_PATH);
    fd = -1;
}

void drain(int fd, std::chrono::milliseconds for_how_long) {
    const auto until = Clock::now() + for_how_long;
    char text[64];
    while (listening.load() && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd, text, sizeof text, MSG_DONTWAIT) >= 0)
            counters.events_received.fetch_add(1);
    }
}

// Reads for a while, stops reading for a while (the queue fills), then is
// gone for a while, in cycles; once the flood ends it reads steadily.
void event_listener() {
    constexpr auto READING = 15s;
    constexpr auto STALLED = 5s;
    constexpr auto GONE = 5s;
    int fd = -1;
    const auto idle = [](std::chrono::milliseconds d) {
        const auto until = Clock::now() + d;
        while (listening.load() && !finishing.load() && Clock::now() < until) std::this_thread::sleep_for(50ms);
    };
    while (listening.load() && !finishing.load()) {
        counters.listener_cycles.fetch_add(1);
        fd = bind_listener();
        if (fd < 0) return;
        const auto until = Clock::now() + READING;
        while (listening.load() && !finishing.load() && Clock::now() < until) drain(fd, 200ms);
        idle(STALLED);
        if (finishing.load()) break;
        unbind_listener(fd);
        idle(GONE);
    }
    if (fd < 0) fd = bind_listener();
    if (fd < 0) return;
    while (listening.load()) drain(fd, 200ms);
    unbind_listener(fd);
}

// ---- the daemon ----

struct Daemon {
    pid_t pid = -1;
    std::optional<int> status;  // exit status, or minus the signal

    bool start(const std::vector<std::string>& args, const std::string& log) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) {
            std::printf("soak: cannot write %s: %s\n", log.c_str(), std::strerror(errno));
            return false;
        }
        std::vector<std::string> text(args);
        std::vector<char*> argv;
        for (auto& a : text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here: other threads run.
            // Ends with the driver, whatever ends it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out);
        return pid > 0;
    }

    bool alive() {
        if (status) return false;
        int wstatus = 0;
        if (::waitpid(pid, &wstatus, WNOHANG) != pid) return true;
        status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
        return false;
    }

    bool wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (alive()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

std::string describe_exit(int status) {
    if (status >= 0) return "exit status " + std::to_string(status);
    const char* name = sigabbrev_np(-status);
    return "killed by signal " + std::to_string(-status) + (name ? std::string(" (SIG") + name + ")" : "");
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The log's lines grouped by their shape (digits and addresses left out),
// most frequent first: what the daemon kept saying.
void print_log_digest(const std::string& log) {
    std::map<std::string, std::uint64_t> shapes;
    for (const auto& line : lines_of(read_text(log))) {
        std::string shape;
        for (char c : line.substr(0, 60)) {
            if (std::isdigit(static_cast<unsigned char>(c))) {
                if (shape.empty() || shape.back() != '#') shape += '#';
            } else {
                shape += c;
            }
        }
        ++shapes[shape];
    }
    std::vector<std::pair<std::uint64_t, std::string>> ranked;
    for (const auto& [shape, n] : shapes) ranked.emplace_back(n, shape);
    std::sort(ranked.rbegin(), ranked.rend());
    std::printf("daemon log, lines by kind (%zu kinds):\n", ranked.size());
    for (std::size_t i = 0; i < ranked.size() && i < 15; ++i)
        std::printf("  %8llu  %s\n", static_cast<unsigned long long>(ranked[i].first), ranked[i].second.c_str());
}

void print_log_tail(const std::string& log, std::size_t n) {
    const auto lines = lines_of(read_text(log));
    std::printf("last %zu lines of the daemon log:\n", std::min(n, lines.size()));
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
        std::printf("  | %s\n", lines[i].c_str());
}

// ---- samples ----

struct Sample {
    double at_s = 0;
    long rss_kb = -1;
    long fds = -1;
    long threads = -1;
    std::string label;
};

long count_entries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    long n = 0;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    ::closedir(d);
    return n;
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

Sample sample(pid_t pid, double at_s, std::string label) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return {at_s, rss_kb(pid), count_entries(proc + "/fd"), count_entries(proc + "/task"), std::move(label)};
}

void print_sample(const Sample& s) {
    std::printf("%-8s t=%5.0f s  rss %6ld kB  fds %3ld  threads %3ld  frames %10llu  clients %8llu\n",
                s.label.c_str(), s.at_s, s.rss_kb, s.fds, s.threads,
                static_cast<unsigned long long>(counters.frames.load()),
                static_cast<unsigned long long>(counters.api_connections.load() + counters.debug_connections.load()));
}

// ---- final checks ----

bool check_status() {
    const auto start = Clock::now();
    const int fd = connect_local(API_SOCKET_PATH, std::chrono::duration_cast<std::chrono::milliseconds>(STATUS_WAIT));
    if (fd < 0) {
        std::printf("FAIL status answer: cannot connect to %s\n", API_SOCKET_PATH);
        return false;
    }
    const Bytes request = request_of(KIND_LOCAL, 0, CODE_STATUS);
    std::optional<Bytes> got;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        // Anything else the daemon still had for a client is passed over.
        while (!got || !is_status_answer(*got)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(STATUS_WAIT - (Clock::now() - start));
            if (left.count() <= 0) break;
            got = receive(fd, left);
            if (!got) break;
        }
    }
    ::close(fd);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (got && is_status_answer(*got)) {
        std::printf("PASS status answer: %zu bytes in %.0f ms\n", got->size(), ms);
        return true;
    }
    if (got) std::printf("FAIL status answer: %zu bytes instead of %zu\n", got->size(), STATUS_ANSWER_LEN);
    else std::printf("FAIL status answer: none within %lld s\n", static_cast<long long>(STATUS_WAIT / 1s));
    return false;
}

bool check_heartbeats(chipsim::ChipSet& set) {
    const std::size_t from = set.received_count();
    const auto start = Clock::now();
    std::this_thread::sleep_for(BEAT_WINDOW);
    const auto end = Clock::now();
    auto previous = start;
    auto longest = Clock::duration::zero();
    unsigned beats = 0;
    const auto received = set.received();
    for (std::size_t i = from; i < received.size(); ++i) {
        const auto& r = received[i];
        if (!is_host_heartbeat(r.frame) || r.at < start || r.at > end) continue;
        ++beats;
        longest = std::max(longest, r.at - previous);
        previous = r.at;
    }
    longest = std::max(longest, end - previous);
    const double gap_s = std::chrono::duration<double>(longest).count();
    const bool ok = longest <= MAX_BEAT_GAP;
    std::printf("%s heartbeats: %u in %lld s, longest gap %.2f s (at most %.1f s)\n", ok ? "PASS" : "FAIL", beats,
                static_cast<long long>(BEAT_WINDOW / 1s), gap_s, std::chrono::duration<double>(MAX_BEAT_GAP).count());
    return ok;
}

bool check_stop(Daemon& daemon, const std::string& log) {
    if (!daemon.alive()) {
        std::printf("FAIL clean stop: the daemon was already gone (%s)\n", describe_exit(*daemon.status).c_str());
        return false;
    }
    const auto start = Clock::now();
    ::kill(daemon.pid, SIGTERM);
    const bool exited = daemon.wait_exit(STOP_WAIT);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!exited) {
        std::printf("FAIL clean stop: still running %lld s after SIGTERM; killed\n",
                    static_cast<long long>(STOP_WAIT / 1s));
        ::kill(daemon.pid, SIGKILL);
        daemon.wait_exit(5s);
        return false;
    }
    const bool said_end = read_text(log).find("End of phyrelayd") != std::string::npos;
    const bool ok = *daemon.status == 0 && said_end;
    std::printf("%s clean stop: %s after %.0f ms, %s\n", ok ? "PASS" : "FAIL", describe_exit(*daemon.status).c_str(),
                ms, said_end ? "printed \"End of phyrelayd\"" : "\"End of phyrelayd\" missing");
    return ok;
}

struct Flatness {
    const char* name;
    long first, last, max, baseline;
    long margin;
    bool flat() const { return first >= 0 && last >= 0 && last <= baseline + margin; }
};

bool print_summary(const std::vector<Sample>& samples, double warmup_s) {
    if (samples.empty()) {
        std::printf("FAIL resources: no samples\n");
        return false;
    }
    // The first sample after warm-up is the reference; the last one is
    // taken after the flood has settled.
    const Sample* base = &samples.front();
    for (const auto& s : samples)
        if (s.at_s >= warmup_s) {
            base = &s;
            break;
        }
    const Sample& first = samples.front();
    const Sample& last = samples.back();
    const auto max_of = [&](long Sample::*field) {
        long m = -1;
        for (const auto& s : samples) m = std::max(m, s.*field);
        return m;
    };
    const std::array<Flatness, 3> rows{{
        {"rss kB", first.rss_kb, last.rss_kb, max_of(&Sample::rss_kb), base->rss_kb,
         std::max(512L, base->rss_kb / 10)},
        {"fds", first.fds, last.fds, max_of(&Sample::fds), base->fds, 2},
        {"threads", first.threads, last.threads, max_of(&Sample::threads), base->threads, 1},
    }};
    bool all_flat = true;
    std::printf("resources (reference: the sample at t=%.0f s; flat = last at most reference + margin):\n",
                base->at_s);
    for (const auto& r : rows) {
        std::printf("  %-8s first %7ld  last %7ld  max %7ld  reference %7ld  margin %5ld  %s\n", r.name, r.first,
                    r.last, r.max, r.baseline, r.margin, r.flat() ? "flat" : "GREW");
        all_flat = all_flat && r.flat();
    }
    std::printf("%s resources flat\n", all_flat ? "PASS" : "FAIL");
    return all_flat;
}

void print_traffic() {
    const auto n = [](const std::atomic<std::uint64_t>& c) { return static_cast<unsigned long long>(c.load()); };
    std::printf("traffic: %llu frames sent (%llu sends failed), chip sets %llu, driver rss %ld kB\n",
                n(counters.frames), n(counters.send_failures), n(counters.chipset_renewals), rss_kb(::getpid()));
    for (std::size_t k = 0; k < K_KINDS; ++k) std::printf("  %-15s %10llu\n", KIND_NAMES[k], n(frames_by_kind[k]));
    std::printf("  api clients: %llu connections (%llu could not connect), %llu requests, %llu messages back "
                "(%llu status answers), %llu waits without answer\n",
                n(counters.api_connections), n(counters.api_connect_failures), n(counters.api_requests),
                n(counters.api_messages_received), n(counters.api_status_answers), n(counters.api_waits_unanswered));
    std::printf("  debug-shell clients: %llu connections (%llu could not connect), %llu messages\n",
                n(counters.debug_connections), n(counters.debug_connect_failures), n(counters.debug_messages));
    std::printf("  event listener: %llu cycles, %llu announcements read\n", n(counters.listener_cycles),
                n(counters.events_received));
}

bool write_image() {
    ::mkdir(WORK_DIR, 0755);
    Rng rng(IMAGE_SIZE);
    const Bytes image = random_bytes(rng, IMAGE_SIZE);
    std::ofstream out(IMAGE, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    ::unlink(MISSING_IMAGE);
    return static_cast<bool>(out);
}

void usage() {
    std::puts(
        "usage: soak_driver [--seconds N] [--rate FRAMES_PER_S] [--seed N] [--chip-if IF] [--daemon-if IF]\n"
        "                   --log FILE -- DAEMON [ARGS...]");
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGPIPE, SIG_IGN);

    double seconds = 600;
    double rate = 2000;
    std::uint64_t seed = 1;
    std::string chip_if = "ph1";
    std::string daemon_if = "ph0";
    std::string log;
    std::vector<std::string> daemon_args;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--") {
            daemon_args.assign(argv + i + 1, argv + argc);
            break;
        }
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const std::string value = argv[++i];
        if (opt == "--seconds") seconds = std::strtod(value.c_str(), nullptr);
        else if (opt == "--rate") rate = std::strtod(value.c_str(), nullptr);
        else if (opt == "--seed") seed = std::strtoull(value.c_str(), nullptr, 0);
        else if (opt == "--chip-if") chip_if = value;
        else if (opt == "--daemon-if") daemon_if = value;
        else if (opt == "--log") log = value;
        else {
            usage();
            return 2;
        }
    }
    if (daemon_args.empty() || log.empty() || seconds <= 0 || rate <= 0) {
        usage();
        return 2;
    }

    if (!write_image()) {
        std::printf("soak: cannot write %s\n", IMAGE);
        return 1;
    }
    MacAddr daemon_mac{};
    {
        const auto side = chipsim::Port::open(daemon_if, ETHER_TYPE);
        if (!side) {
            std::printf("soak: no raw endpoint on %s\n", daemon_if.c_str());
            return 1;
        }
        daemon_mac = side->if_mac();
    }
    // The listener is there before the daemon's first announcement.
    std::thread listener(event_listener);

    Daemon daemon;
    if (!daemon.start(daemon_args, log)) {
        listening.store(false);
        listener.join();
        return 1;
    }
    std::printf("soak: daemon pid %d, log %s\n", static_cast<int>(daemon.pid), log.c_str());

    Chips chips(chip_if);
    if (!chips.renew()) {
        std::printf("soak: no raw endpoint on %s\n", chip_if.c_str());
        ::kill(daemon.pid, SIGKILL);
        daemon.wait_exit(5s);
        listening.store(false);
        listener.join();
        return 1;
    }
    // The chips answer the daemon's first heartbeat and so teach it their
    // addresses before any frame from a foreign one comes.
    const bool beating = chips.get()->wait_for(is_host_heartbeat, 5s).has_value();
    std::this_thread::sleep_for(300ms);
    if (!beating) std::printf("soak: no heartbeat from the daemon within 5 s\n");
    if (const int probe = connect_local(API_SOCKET_PATH, 5s); probe >= 0) ::close(probe);
    else std::printf("soak: %s did not appear within 5 s\n", API_SOCKET_PATH);

    std::printf("soak: %.0f s at %.0f frames/s (seed %llu), 4 chips on %s, daemon on %s\n", seconds, rate,
                static_cast<unsigned long long>(seed), chip_if.c_str(), daemon_if.c_str());
    const auto t0 = Clock::now();
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    std::array<std::thread, 5> workers{
        std::thread(flood, std::ref(chips), daemon_mac, rate, seed),
        std::thread(renew_chips, std::ref(chips)),
        std::thread(api_client, seed + 101),
        std::thread(api_client, seed + 102),
        std::thread(debug_client, seed + 201),
    };

    std::vector<Sample> samples;
    samples.push_back(sample(daemon.pid, 0, "start"));
    print_sample(samples.back());
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next_sample = t0 + SAMPLE_PERIOD;
    bool died = false;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        if (!daemon.alive()) {
            died = true;
            break;
        }
        if (Clock::now() >= next_sample) {
            samples.push_back(sample(daemon.pid, since(), "sample"));
            print_sample(samples.back());
            next_sample += SAMPLE_PERIOD;
        }
    }

    flooding.store(false);
    finishing.store(true);
    for (auto& w : workers) w.join();
    const double flood_s = since();
    std::printf("soak: flood stopped at t=%.0f s\n", flood_s);
    bool ok = true;
    if (died) {
        std::printf("FAIL the daemon died during the flood at t=%.0f s: %s\n", flood_s,
                    describe_exit(*daemon.status).c_str());
        print_log_tail(log, 30);
        ok = false;
    } else {
        // A fresh set, so that the heartbeat window is judged on a clean record.
        chips.renew();
        std::this_thread::sleep_for(SETTLE);
        if (daemon.alive()) {
            samples.push_back(sample(daemon.pid, since(), "settled"));
            print_sample(samples.back());
        }
    }

    print_traffic();
    // Warm-up spans at least one whole cycle of the event listener.
    const double warmup_s = std::clamp(seconds / 5, 30.0, 60.0);
    if (!died) {
        ok = check_status() && ok;
        if (auto set = chips.get()) ok = check_heartbeats(*set) && ok;
        ok = check_stop(daemon, log) && ok;
        ok = print_summary(samples, warmup_s) && ok;
    } else {
        std::printf("FAIL status answer: not tried, the daemon is gone\n");
        std::printf("FAIL heartbeats: not tried, the daemon is gone\n");
        std::printf("FAIL clean stop: the daemon ended with %s before SIGTERM\n", describe_exit(*daemon.status).c_str());
        print_summary(samples, warmup_s);
    }
    chips.drop();
    listening.store(false);
    listener.join();
    print_log_digest(log);
    std::printf("daemon log: %s\n", log.c_str());
    std::printf("%s\n", ok ? "SOAK PASSED" : "SOAK FAILED");
    return ok ? 0 : 1;
}
