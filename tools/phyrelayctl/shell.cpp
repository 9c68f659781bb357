// SPDX-License-Identifier: ISC
// shell: a chip's debug shell. Typed lines go to the chip through the
// daemon's debug socket, on which nothing ever comes back; the chip's debug
// output is read off the chip link itself, where the daemon receives it.
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "byte_order.h"
#include "commands.h"
#include "daemon_client.h"
#include "failure.h"
#include "terminal_text.h"

namespace ctl {

namespace {

// A line's message: bytes 0-1 zero, byte 2 the chip, then the text and a
// zero byte, the text as the chip's debug output carries its own.
constexpr std::size_t SHELL_HEADER_LEN = MIN_DEBUG_MESSAGE;
constexpr std::size_t LONGEST_LINE = LONGEST_CLIENT_MESSAGE - SHELL_HEADER_LEN - 1;
// Room for any frame, a loopback one included.
constexpr std::size_t FRAME_ROOM = 65536 + ETH_HEADER_LEN;

void say(const std::string& text) { std::fprintf(stderr, "phyrelayctl: %s\n", text.c_str()); }

Bytes shell_message(unsigned chip, std::string_view line) {
    Bytes m(SHELL_HEADER_LEN, 0);
    m[CLIENT_CHIP_OFFSET] = static_cast<std::uint8_t>(chip);
    m.insert(m.end(), line.begin(), line.end());
    m.push_back(0);
    return m;
}

// The text of chip `chip`'s debug output in `frame` (Ethernet header
// first): its tag-2 record up to the first zero byte. Nothing for any
// other frame, or a record that reaches past the frame.
std::optional<std::string> debug_text(std::span<const std::uint8_t> frame, unsigned chip) {
    if (frame.size() < FRAME_HEADERS_LEN) return std::nullopt;
    const std::uint8_t type = frame[FRAME_TYPE_OFFSET];
    if (type_nibble(type) != static_cast<std::uint8_t>(MsgType::MSG_DEBUG_OUTPUT) || chip_bits(type) != chip)
        return std::nullopt;
    for (std::size_t at = FRAME_HEADERS_LEN; frame.size() - at >= TLV_RECORD_HEADER_LEN;) {
        const std::uint32_t tag = get_be32(frame, at);
        const std::uint32_t length = get_be32(frame, at + 4);
        at += TLV_RECORD_HEADER_LEN;
        if (length > frame.size() - at || tag == TAG_END) return std::nullopt;
        if (tag == TAG_DATA) {
            const auto value = frame.subspan(at, length);
            const auto* text = reinterpret_cast<const char*>(value.data());
            return std::string(text, strnlen(text, value.size()));
        }
        at += length;
    }
    return std::nullopt;
}

// A raw socket on the daemon's interface for its EtherType, or an invalid
// one with `why` set.
Fd open_chip_link(const std::string& if_name, std::uint32_t ether_type, std::string& why) {
    const unsigned index = ::if_nametoindex(if_name.c_str());
    const std::string shown = terminal_text(if_name, false);
    if (index == 0) {
        why = "no interface " + shown + " here";
        return Fd();
    }
    const auto protocol = htons(static_cast<std::uint16_t>(ether_type));
    Fd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
    if (!fd) {
        why = errno == EPERM || errno == EACCES
                  ? "no permission to listen on " + shown + " (a raw socket needs CAP_NET_RAW)"
                  : "cannot listen on " + shown + ": " + std::strerror(errno);
        return Fd();
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = protocol;
    addr.sll_ifindex = static_cast<int>(index);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        why = "cannot listen on " + shown + ": " + std::strerror(errno);
        return Fd();
    }
    return fd;
}

// Until the daemon has read all that was sent on `fd`; false when it has
// not by `deadline`. The queue the kernel reports is what the peer has not
// read yet.
bool wait_taken(int fd, Clock::time_point deadline) {
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class Shell {
public:
    Shell(const Options& o, Output& out, unsigned chip) : o_(o), out_(out), chip_(chip) {}

    int run() {
        listen();
        connect();
        const bool interactive = ::isatty(STDIN_FILENO) == 1;
        if (interactive) say("connected to " + name() + "'s debug shell; Ctrl-D ends");
        bool input_open = true;
        Clock::time_point quiet_until{};
        for (;;) {
            if (!input_open && (!link_ || Clock::now() >= quiet_until)) break;
            pollfd p[3] = {{input_open ? STDIN_FILENO : -1, POLLIN, 0},
                           {link_ ? link_.get() : -1, POLLIN, 0},
                           {shell_.get(), POLLIN, 0}};
            const int wait_ms = input_open ? -1 : ms_until(quiet_until);
            if (::poll(p, 3, wait_ms) < 0) {
                if (errno == EINTR) continue;
                fail(std::string("cannot wait for input: ") + std::strerror(errno));
            }
            // Nothing ever comes on the debug socket but its end.
            if (p[2].revents) fail("the daemon at " + o_.debug_path + " closed the connection");
            if (p[1].revents && drain_link()) quiet_until = Clock::now() + o_.wait;
            if (p[0].revents && !read_input()) {
                input_open = false;
                if (!pending_.empty()) send_line(std::exchange(pending_, {}));
                if (interactive) break;
                // From a pipe: the answers to the last lines are still to come.
                wait_taken(shell_.get(), Clock::now() + o_.wait);
                quiet_until = Clock::now() + o_.wait;
            }
        }
        // A carriage return that no line feed followed.
        if (held_return_) print(terminal_text("\r", true));
        // The prompt or last line of the chip's output may not have ended.
        if (line_open_) std::fputc('\n', stdout);
        out_.finish();
        return 0;
    }

private:
    std::string name() const { return "chip " + std::to_string(chip_); }

    static int ms_until(Clock::time_point t) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }

    // The chip's output is read where it arrives, on the daemon's interface
    // for its EtherType, which the daemon reports (local code 16).
    void listen() {
        const std::string unseen = ": sending only, " + name() + "'s output is not shown";
        try {
            ApiSession daemon(o_.api_path, o_.wait, o_.daemon_user);
            const auto s = daemon.chip_status();
            if (!s) {
                say("the daemon at " + o_.api_path + " names no interface (local code 16)" + unseen);
                return;
            }
            if (!s->chips[chip_].link_up) say(name() + "'s link is down: the daemon drops what is sent to it");
            std::string why;
            link_ = open_chip_link(s->if_name, s->ether_type, why);
            if (!link_) say(why + unseen);
        } catch (const NotTheDaemon&) {
            throw;
        } catch (const Failure& f) {
            say(f.what() + unseen);
        }
    }

    void connect() {
        shell_ = connect_local(o_.debug_path, o_.daemon_user);
        // A message too short to name a chip, which the daemon reads and
        // drops: once it is read, the daemon serves this client and no other.
        const std::uint8_t probe[1] = {0};
        send_message(shell_.get(), probe, o_.debug_path, o_.wait);
        if (!wait_taken(shell_.get(), Clock::now() + o_.wait))
            fail_no_answer("the debug shell at " + o_.debug_path + " took nothing within " +
                           std::to_string(o_.wait.count()) + " ms: it may be serving another client");
    }

    // False at the end of input.
    bool read_input() {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        // EIO: the terminal has gone.
        if (n < 0 && errno != EIO) fail(std::string("cannot read standard input: ") + std::strerror(errno));
        if (n <= 0) return false;
        pending_.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            send_line(std::move(line));
        }
        return true;
    }

    void send_line(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > LONGEST_LINE) {
            say("a line of " + std::to_string(line.size()) + " bytes is not sent; the daemon takes " +
                std::to_string(LONGEST_LINE) + " at most");
            return;
        }
        send_message(shell_.get(), shell_message(chip_, line), o_.debug_path, o_.wait);
    }

    // Prints the chip's output among the frames waiting; true when there was some.
    bool drain_link() {
        bool shown = false;
        Bytes frame(FRAME_ROOM);
        for (;;) {
            sockaddr_ll from{};
            socklen_t from_len = sizeof from;
            const ssize_t n =
                ::recvfrom(link_.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) return shown;
                say("cannot listen on the chip link any more: " + std::string(std::strerror(errno)));
                link_ = Fd();
                return shown;
            }
            // The daemon's own frames, and the copies of sent ones on loopback.
            if (from.sll_pkttype == PACKET_OUTGOING) continue;
            const auto text = debug_text(std::span(frame).first(static_cast<std::size_t>(n)), chip_);
            if (!text) continue;
            show(*text);
            shown = true;
        }
    }

    void show(const std::string& text) {
        if (o_.json) {
            out_.row();
            out_.field("chip", "chip", Value::number(chip_));
            out_.field("text", "text", Value::string(text));
            out_.end();
        } else {
            // A stream of text rather than records: the chip ends its lines.
            // A carriage return at the end waits for the next piece, which
            // tells whether it ends a line or would rewrite the one shown.
            std::string piece = (held_return_ ? "\r" : "") + text;
            held_return_ = !piece.empty() && piece.back() == '\r';
            if (held_return_) piece.pop_back();
            print(terminal_text(piece, true));
        }
        if (std::ferror(stdout)) fail(std::string("cannot write to standard output: ") + std::strerror(errno));
    }

    void print(const std::string& shown) {
        std::fwrite(shown.data(), 1, shown.size(), stdout);
        std::fflush(stdout);
        if (!shown.empty()) line_open_ = shown.back() != '\n';
    }

    const Options& o_;
    Output& out_;
    unsigned chip_;
    Fd link_;
    Fd shell_;
    std::string pending_;
    bool line_open_ = false;     // the output shown last did not end its line
    bool held_return_ = false;   // the output's last byte, a carriage return, not shown yet
};

}  // namespace

int run_shell(const Options& o, Output& out) {
    const unsigned chip = parse_chip(o.operands[0]);
    return Shell(o, out, chip).run();
}

}  // namespace ctl
