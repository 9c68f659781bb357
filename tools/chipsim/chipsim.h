// SPDX-License-Identifier: ISC
// chipsim: plays the DSP chips' side of the layer-2 link for tests and for
// running the daemon without hardware. The library opens a raw endpoint on an
// interface, builds and sends any frame, and captures what arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame.h"
#include "hex.h"

namespace chipsim {

using Bytes = std::vector<std::uint8_t>;

// Parses "aa:bb:cc:dd:ee:ff".
std::optional<MacAddr> parse_mac(const std::string& text);
using tools::format_hex;
using tools::format_padded_mac;
using tools::parse_hex;

// A whole frame: Ethernet header, ChipHeader and payload.
Bytes build_frame(const MacAddr& dest, const MacAddr& src, std::uint16_t ether_type,
                  const ChipHeader& header, std::span<const std::uint8_t> payload = {});

// A raw layer-2 endpoint for one EtherType on one interface.
class Port {
public:
    // Nothing when the interface does not exist or raw sockets are not allowed.
    static std::optional<Port> open(const std::string& if_name, std::uint16_t ether_type);

    Port(Port&& other) noexcept;
    Port& operator=(Port&& other) noexcept;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    ~Port();

    const MacAddr& if_mac() const { return if_mac_; }
    std::uint16_t ether_type() const { return ether_type_; }
    int fd() const { return fd_; }

    bool send(std::span<const std::uint8_t> frame) const;
    // The next frame that arrives within `timeout`.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout) const;
    // Frames until `timeout` has passed since the call.
    std::vector<Bytes> capture(std::chrono::milliseconds timeout) const;

private:
    Port(int fd, const MacAddr& mac, std::uint16_t ether_type)
        : fd_(fd), if_mac_(mac), ether_type_(ether_type) {}
    int fd_ = -1;
    MacAddr if_mac_{};
    std::uint16_t ether_type_ = 0;
};

}  // namespace chipsim
