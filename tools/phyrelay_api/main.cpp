// phyrelay_api: a local API client of the daemon, for people and scripts.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "client_message.h"
#include "hex.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char* TOOL = "phyrelay_api";
// The daemon's longest answer is 512 fragments of a whole frame each, 745 KiB.
constexpr std::size_t ANSWER_ROOM = 1 << 20;

constexpr const char* USAGE =
    "usage: phyrelay_api [-p PATH] [-w MS] COMMAND\n"
    "  status      print the link status and counters (local code 0)\n"
    "  capture     switch debug capture over and print the new state (code 3)\n"
    "  code N      send local code N and print the answer\n"
    "  firmware CHIP PATH   download the image at PATH to chip CHIP (no answer)\n"
    "  send HEX    send one message given as hexadecimal bytes and print the\n"
    "              answer as hex, if one comes within -w milliseconds (1000)\n"
    "  -p PATH     the API socket (default /tmp/wirpost_d)\n"
    "  -w MS       how long to wait for the daemon to take the request and\n"
    "              to answer it, in milliseconds (default 1000)\n"
    "  -h, --help  print this and exit\n"
    "  --version   print the version and exit\n"
    "The daemon serves one client at a time; the next one waits unanswered.\n"
    "Exit status: 0 done, 1 no daemon, no answer or no permission, 2 a wrong\n"
    "command line.";

struct Command {
    const char* name;
    std::size_t operands;
    const char* synopsis;
};
constexpr Command COMMANDS[] = {
    {"status", 0, "status"}, {"capture", 0, "capture"}, {"code", 1, "code N"},
    {"firmware", 2, "firmware CHIP PATH"}, {"send", 1, "send HEX"},
};

int usage_error(const std::string& reason) { return tools::usage_error(TOOL, reason); }
int fail(const std::string& text) { return tools::failure(TOOL, text); }

Bytes local_request(std::uint32_t code) { return api_request({REQUEST_DIRECTION, KIND_LOCAL, 0, 0, code}); }

std::uint32_t word(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}

int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// False once `deadline` has passed without `fd` becoming ready for `events`.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        if (Clock::now() >= deadline) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, ms_left(deadline));
        // Any other failure: the call that follows finds out what is wrong.
        if (n != 0 && !(n < 0 && errno == EINTR)) return true;
    }
}

std::string no_answer(const std::string& path, int wait_ms, bool for_chip) {
    return "no answer within " + std::to_string(wait_ms) + " ms from " + path +
           ": the daemon may be serving another client" + (for_chip ? ", or the chip's link may be down" : "");
}

// A connected socket, or -1 after saying why there is none.
int connect_daemon(const std::string& path) {
    // Non-blocking: with the daemon's queue of waiting clients full, a
    // blocking connect would wait for as long as the client it serves stays.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail(std::string("cannot create a socket: ") + std::strerror(errno));
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    ::close(fd);
    const std::string why = std::strerror(err);
    switch (err) {
    case ENOENT:
    case ECONNREFUSED: fail("no daemon at " + path + " (" + why + ")"); break;
    case EACCES:
    case EPERM:
        fail("permission denied for " + path +
             " (the socket is mode 0660: run as root or as a member of its group)");
        break;
    case EAGAIN:
        fail("the daemon at " + path + " is serving another client and its queue is full: try again later");
        break;
    case EPROTOTYPE: fail(path + " is not the daemon's API socket (" + why + ")"); break;
    default: fail("cannot connect to " + path + ": " + why); break;
    }
    return -1;
}

// False after saying why, when `message` could not go out within `wait_ms`.
bool send_request(int fd, const Bytes& message, const std::string& path, int wait_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(message.size())) return true;
        const int err = n < 0 ? errno : EIO;  // a packet goes whole or not at all
        if (err == EPIPE || err == ECONNRESET) {
            fail("the daemon at " + path + " closed the connection");
            return false;
        }
        if (err != EAGAIN && err != EINTR) {
            fail("cannot send " + std::to_string(message.size()) + " bytes to " + path + ": " + std::strerror(err));
            return false;
        }
        // The buffer towards the daemon is full: it is not reading.
        if (!wait_ready(fd, POLLOUT, deadline)) {
            fail("could not send within " + std::to_string(wait_ms) + " ms to " + path +
                 ": the daemon may be serving another client");
            return false;
        }
    }
}

// The answer, or nothing after saying why none came within `wait_ms`. A
// request `for_chip` goes on to a chip, whose answer may not come either.
std::optional<Bytes> receive_answer(int fd, const std::string& path, int wait_ms, bool for_chip) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    Bytes answer(ANSWER_ROOM);
    for (;;) {
        iovec iov{answer.data(), answer.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n > 0 && (msg.msg_flags & MSG_TRUNC)) {
            fail("an answer of more than " + std::to_string(ANSWER_ROOM) + " bytes from " + path);
            return std::nullopt;
        }
        if (n > 0) {
            answer.resize(static_cast<std::size_t>(n));
            return answer;
        }
        if (n == 0) {
            fail("the daemon at " + path + " closed the connection without an answer");
            return std::nullopt;
        }
        if (errno != EAGAIN && errno != EINTR) {
            fail("cannot receive from " + path + ": " + std::strerror(errno));
            return std::nullopt;
        }
        if (!wait_ready(fd, POLLIN, deadline)) {
            fail(no_answer(path, wait_ms, for_chip));
            return std::nullopt;
        }
    }
}

void print_answer(const std::string& command, const Bytes& answer) {
    const auto value = answer_data(answer);
    if (command == "status" && value && value->size() == 140) {
        const std::span<const std::uint8_t> s = *value;
        std::printf("link_up         %u\n", word(s, 0));
        std::printf("peer_mac        %02x:%02x:%02x:%02x:%02x:%02x\n", s[12], s[13], s[14], s[15], s[16], s[17]);
        const struct {
            const char* name;
            std::size_t offset;
        } counters[] = {{"tx_frames", 4},       {"rx_frames", 8},       {"hb_sent", 24},       {"hb_received", 28},
                        {"chip_tx_frames", 32}, {"api_answers", 36},   {"dropped_frames", 40}};
        for (const auto& c : counters) std::printf("%-15s %u\n", c.name, word(s, c.offset));
    } else if (command == "capture" && value && value->size() == 4) {
        std::printf("capture %s\n", word(*value, 0) ? "on" : "off");
    } else {
        std::printf("%s\n", tools::format_hex(answer).c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = "/tmp/wirpost_d";
    int wait_ms = 1000;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--") {
            ++i;
            break;
        }
        if (opt.size() < 2 || opt[0] != '-') break;
        if (opt == "-h" || opt == "--help") return tools::print_help(TOOL, USAGE);
        if (opt == "--version") return tools::print_version(TOOL);
        if (opt != "-p" && opt != "-w") return usage_error("unknown option " + opt);
        if (i + 1 >= argc) return usage_error("option " + opt + " needs a value");
        const std::string value = argv[++i];
        if (opt == "-p") {
            path = value;
            continue;
        }
        const auto ms = tools::parse_number(value, INT_MAX);
        if (!ms) return usage_error("-w wants milliseconds, 0 or more: " + value);
        wait_ms = static_cast<int>(*ms);
    }
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path))
        return usage_error("the socket path must have 1 to " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                           " bytes: " + path);
    if (i >= argc) return usage_error("no command given");

    const std::string command = argv[i++];
    const std::vector<std::string> args(argv + i, argv + argc);
    const Command* known = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                        [&](const Command& c) { return command == c.name; });
    if (known == std::end(COMMANDS)) return usage_error("unknown command " + command);
    if (args.size() != known->operands)
        return usage_error(std::string("usage: phyrelay_api [-p PATH] [-w MS] ") + known->synopsis);

    Bytes message;
    bool expect_answer = true;
    if (command == "status") {
        message = local_request(CODE_STATUS);
    } else if (command == "capture") {
        message = local_request(CODE_CAPTURE);
    } else if (command == "code") {
        const auto code = tools::parse_number(args[0], UINT32_MAX, 0);
        if (!code) return usage_error("code wants a number from 0 to 0xffffffff: " + args[0]);
        message = local_request(static_cast<std::uint32_t>(*code));
    } else if (command == "firmware") {
        const auto chip = tools::parse_number(args[0], UINT8_MAX, 0);
        if (!chip) return usage_error("firmware wants a chip number from 0 to 255: " + args[0]);
        // The daemon drops a path that does not fit its buffer, unannounced.
        if (args[1].size() >= FW_PATH_ROOM)
            return usage_error("the firmware path must be shorter than " + std::to_string(FW_PATH_ROOM) +
                               " bytes: " + args[1]);
        message = firmware_request(static_cast<std::uint8_t>(*chip), args[1]);
        expect_answer = false;
    } else {
        auto bytes = tools::parse_hex(args[0]);
        if (!bytes) return usage_error("not hexadecimal bytes: " + args[0]);
        message = std::move(*bytes);
    }

    const int fd = connect_daemon(path);
    if (fd < 0) return tools::EXIT_FAILED;
    const bool sent = send_request(fd, message, path, wait_ms);
    const bool for_chip = message.size() > 1 && message[1] != KIND_LOCAL;
    const auto answer = sent && expect_answer ? receive_answer(fd, path, wait_ms, for_chip) : std::nullopt;
    ::close(fd);
    if (!sent) return tools::EXIT_FAILED;
    if (!expect_answer) return 0;
    if (!answer) return tools::EXIT_FAILED;
    print_answer(command, *answer);
    return tools::finish_output(TOOL, 0);
}
