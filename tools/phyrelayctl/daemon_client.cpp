// SPDX-License-Identifier: ISC
// The daemon's local sockets as a client sees them.
#include "daemon_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "client_message.h"
#include "failure.h"

namespace ctl {

namespace {

// The daemon's longest answer is 512 fragments of a whole frame each, 745 KiB.
constexpr std::size_t ANSWER_ROOM = 1 << 20;

int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

std::string ms_text(std::chrono::milliseconds wait) { return std::to_string(wait.count()) + " ms"; }

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        if (Clock::now() >= deadline) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, ms_left(deadline));
        // Any other failure: the call that follows finds out what is wrong.
        if (n != 0 && !(n < 0 && errno == EINTR)) return true;
    }
}

namespace {

[[noreturn]] void not_the_daemon(const std::string& path, const std::string& whose) {
    throw NotTheDaemon(path + " is " + whose + ", not the daemon");
}

// The server's own credentials, taken when it began to listen; its pid.
pid_t check_server(int fd, const std::string& path, const std::optional<tools::DaemonUser>& daemon_user) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
        fail("cannot tell who serves " + path + ": " + std::strerror(errno));
    if (!tools::trusted_daemon(peer.uid, daemon_user))
        not_the_daemon(path, "served by uid " + std::to_string(peer.uid));
    return peer.pid;
}

}  // namespace

Fd connect_local(const std::string& path, const std::optional<tools::DaemonUser>& daemon_user, pid_t* server_pid) {
    // Non-blocking: with the daemon's queue of waiting clients full, a
    // blocking connect would wait for as long as the client it serves stays.
    Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) fail(std::string("cannot create a socket: ") + std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        const pid_t pid = check_server(fd.get(), path, daemon_user);
        if (server_pid) *server_pid = pid;
        return fd;
    }
    const int err = errno;
    const std::string why = std::strerror(err);
    switch (err) {
    case ENOENT:
    case ECONNREFUSED: fail("no daemon at " + path + " (" + why + ")");
    case EACCES:
    case EPERM:
        fail("permission denied for " + path + " (the socket is mode 0660: run as root or as a member of its group)");
    case EAGAIN: {
        // No connection to ask: the socket file's owner is whoever bound it.
        // One gone or replaced meanwhile is no busy daemon either.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            fail("no daemon at " + path + " (it changed while connecting)");
        if (!tools::trusted_daemon(st.st_uid, daemon_user))
            not_the_daemon(path, "a socket of uid " + std::to_string(st.st_uid));
        fail_no_answer("the daemon at " + path + " is serving another client and its queue is full: try again later");
    }
    case EPROTOTYPE: fail(path + " is not a socket of the daemon (" + why + ")");
    default: fail("cannot connect to " + path + ": " + why);
    }
}

void send_message(int fd, std::span<const std::uint8_t> message, const std::string& path,
                  std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(message.size())) return;
        const int err = n < 0 ? errno : EIO;  // a packet goes whole or not at all
        if (err == EPIPE || err == ECONNRESET) fail("the daemon at " + path + " closed the connection");
        if (err != EAGAIN && err != EINTR)
            fail("cannot send " + std::to_string(message.size()) + " bytes to " + path + ": " + std::strerror(err));
        // The buffer towards the daemon is full: it is not reading.
        if (!wait_ready(fd, POLLOUT, deadline))
            fail_no_answer("could not send within " + ms_text(wait) + " to " + path +
                           ": the daemon may be serving another client");
    }
}

ApiSession::ApiSession(const std::string& path, std::chrono::milliseconds wait,
                       const std::optional<tools::DaemonUser>& daemon_user)
    : path_(path), wait_(wait), fd_(connect_local(path, daemon_user, &server_pid_)) {}

std::string ApiSession::no_answer_text() const { return "no answer within " + ms_text(wait_) + " from " + path_; }

std::optional<Bytes> ApiSession::receive(Clock::time_point deadline) {
    Bytes answer(ANSWER_ROOM);
    for (;;) {
        iovec iov{answer.data(), answer.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT);
        if (n > 0 && (msg.msg_flags & MSG_TRUNC))
            fail("an answer of more than " + std::to_string(ANSWER_ROOM) + " bytes from " + path_);
        if (n > 0) {
            answer.resize(static_cast<std::size_t>(n));
            return answer;
        }
        if (n == 0) fail("the daemon at " + path_ + " closed the connection without an answer");
        if (errno != EAGAIN && errno != EINTR) fail("cannot receive from " + path_ + ": " + std::strerror(errno));
        if (!wait_ready(fd_.get(), POLLIN, deadline)) return std::nullopt;
    }
}

ApiSession::LocalAnswer ApiSession::local(std::uint32_t code) {
    send(api_request({REQUEST_DIRECTION, KIND_LOCAL, 0, 0, code}));
    const auto deadline = Clock::now() + wait_;
    for (;;) {
        const auto message = receive(deadline);
        if (!message) fail_no_answer(no_answer_text() + ": the daemon may be serving another client");
        const auto header = ApiHeader::read(*message);
        // Anything else is a chip's late answer to an earlier client.
        if (!header || header->direction != ANSWER_DIRECTION || header->kind != KIND_LOCAL) continue;
        const auto data = answer_data(*message);
        if (!data) fail("a malformed answer to local code " + std::to_string(code) + " from " + path_);
        return {header->code, Bytes(data->begin(), data->end())};
    }
}

std::optional<PerChipStatus> ApiSession::chip_status() {
    const LocalAnswer a = local(CODE_CHIP_STATUS);
    if (a.code != 0) return std::nullopt;
    return decode_chip_status(a.data);
}

std::string ApiSession::no_chip_status_text() const {
    return "the daemon at " + path_ + " gives no per-chip status record (local code 16) that this tool reads";
}

std::optional<bool> ApiSession::chip_link_up(unsigned chip) {
    const auto s = chip_status();
    if (!s) return std::nullopt;
    return s->chips[chip].link_up != 0;
}

Bytes ApiSession::exchange(const Bytes& request, const std::string& why_none) {
    send(request);
    auto answer = receive(Clock::now() + wait_);
    if (!answer) fail_no_answer(why_none);
    return std::move(*answer);
}

void ApiSession::send(const Bytes& request) { send_message(fd_.get(), request, path_, wait_); }

}  // namespace ctl
