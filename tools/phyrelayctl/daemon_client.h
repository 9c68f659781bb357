// SPDX-License-Identifier: ISC
// The daemon's local sockets as a client sees them: connecting with a clear
// reason when that fails, and one request after another on the API socket,
// each wait bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chip_status.h"
#include "client_message.h"
#include "daemon_user.h"

namespace ctl {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The longest message the daemon takes whole on either socket: its buffer
// of 1514 bytes, less 20 bytes kept in front for the chip frame's headers
// and 8 behind for the trailer. The socket cuts a longer one.
inline constexpr std::size_t LONGEST_CLIENT_MESSAGE = 1514 - FRAME_HEADERS_LEN - CLIENT_TRAILER_LEN;
// Where a request's payload starts; bytes 8-11 are not examined.
inline constexpr std::size_t REQUEST_PAYLOAD_OFFSET = 12;

// A descriptor closed with its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// False once `deadline` has passed without `fd` becoming ready for `events`.
bool wait_ready(int fd, short events, Clock::time_point deadline);

// A non-blocking sequenced-packet socket connected to the server at `path`;
// Failure when there is none, saying why (no daemon, permission, full queue),
// and NotTheDaemon when the server is neither root nor `daemon_user`: the
// socket files lie where any user may have bound one first. The server's
// pid, as the kernel took it when the server began to listen, into
// `server_pid` when given.
Fd connect_local(const std::string& path, const std::optional<tools::DaemonUser>& daemon_user,
                 pid_t* server_pid = nullptr);

// Sends `message` whole on `fd`, waiting until `deadline` for room.
void send_message(int fd, std::span<const std::uint8_t> message, const std::string& path,
                  std::chrono::milliseconds wait);

// One connection to the API socket. The daemon serves one client at a time
// and answers each request before it reads the next, so a sequence of
// requests in one session is not interleaved with another client's.
class ApiSession {
public:
    ApiSession(const std::string& path, std::chrono::milliseconds wait,
               const std::optional<tools::DaemonUser>& daemon_user);

    struct LocalAnswer {
        std::uint32_t code;
        Bytes data;
    };
    // A local request (kind 0) and the daemon's answer to it.
    LocalAnswer local(std::uint32_t code);
    // Local code 16; nothing when the daemon has no record of a version
    // this tool reads (an older daemon echoes the code without data).
    std::optional<PerChipStatus> chip_status();
    // Why chip_status() gave nothing, for the operator.
    std::string no_chip_status_text() const;
    // What the daemon knows of chip `chip`'s link; nothing from an older
    // daemon.
    std::optional<bool> chip_link_up(unsigned chip);
    // Sends `request` and gives the next message back whole, or fails with
    // EXIT_NO_ANSWER and `why_none` when none comes within the wait limit.
    Bytes exchange(const Bytes& request, const std::string& why_none);
    // Sends `request`, which has no answer.
    void send(const Bytes& request);

    const std::string& path() const { return path_; }
    // The pid of the daemon serving the socket.
    pid_t server_pid() const { return server_pid_; }
    // "no answer within N ms from PATH"
    std::string no_answer_text() const;

private:
    std::optional<Bytes> receive(Clock::time_point deadline);

    std::string path_;
    std::chrono::milliseconds wait_;
    pid_t server_pid_ = 0;
    Fd fd_;
};

}  // namespace ctl
