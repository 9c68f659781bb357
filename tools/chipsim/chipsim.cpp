// SPDX-License-Identifier: ISC
// chipsim's raw endpoint: building, sending and capturing chip link frames.
#include "chipsim.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "wirepost.h"

namespace chipsim {

std::optional<MacAddr> parse_mac(const std::string& text) {
    const auto bytes = parse_hex(text);
    if (!bytes || bytes->size() != MAC_LEN || std::count(text.begin(), text.end(), ':') != 5)
        return std::nullopt;
    MacAddr mac{};
    std::copy(bytes->begin(), bytes->end(), mac.begin());
    return mac;
}

Bytes build_frame(const MacAddr& dest, const MacAddr& src, std::uint16_t ether_type,
                  const ChipHeader& header, std::span<const std::uint8_t> payload) {
    Bytes f(FRAME_HEADERS_LEN + payload.size());
    write_eth_header(f.data(), dest, src, ether_type);
    header.write(std::span<std::uint8_t, CHIP_HEADER_LEN>(f.data() + ETH_HEADER_LEN, CHIP_HEADER_LEN));
    std::copy(payload.begin(), payload.end(), f.begin() + FRAME_HEADERS_LEN);
    return f;
}

std::optional<Port> Port::open(const std::string& if_name, std::uint16_t ether_type) {
    L2Socket ctx{};
    const int fd = get_socket(ether_type, if_name.c_str(), &ctx);
    if (fd < 0) return std::nullopt;
    // Room for a whole firmware image in flight, should the reader lag.
    const int buffer = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The kernel notes when each frame arrived: the record's times are then
    // the wire's, however far behind the reader is.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    MacAddr mac{};
    std::copy(std::begin(ctx.own_mac), std::end(ctx.own_mac), mac.begin());
    return Port(fd, mac, ether_type);
}

Port::Port(Port&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), if_mac_(other.if_mac_), ether_type_(other.ether_type_) {}

Port& Port::operator=(Port&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        if_mac_ = other.if_mac_;
        ether_type_ = other.ether_type_;
    }
    return *this;
}

Port::~Port() {
    if (fd_ >= 0) ::close(fd_);
}

bool Port::send(std::span<const std::uint8_t> frame) const {
    return ::send(fd_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
}

std::optional<Bytes> Port::receive(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes frame(2048);
    const ssize_t n = ::recv(fd_, frame.data(), frame.size(), 0);
    if (n < 0) return std::nullopt;
    frame.resize(static_cast<std::size_t>(n));
    return frame;
}

std::vector<Bytes> Port::capture(std::chrono::milliseconds timeout) const {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    std::vector<Bytes> frames;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) break;
        if (auto f = receive(left)) frames.push_back(std::move(*f));
    }
    return frames;
}

}  // namespace chipsim
