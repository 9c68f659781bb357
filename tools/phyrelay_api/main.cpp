// phyrelay_api: a local API client of the daemon, for people and scripts.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "client_message.h"
#include "hex.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void usage() {
    std::puts(
        "usage: phyrelay_api [-p PATH] [-w MS] COMMAND\n"
        "  status      print the link status and counters (local code 0)\n"
        "  capture     switch debug capture over and print the new state (code 3)\n"
        "  code N      send local code N and print the answer\n"
        "  firmware CHIP PATH   download the image at PATH to chip CHIP (no answer)\n"
        "  send HEX    send one message given as hexadecimal bytes and print the\n"
        "              answer as hex, if one comes within -w milliseconds (1000)\n"
        "  -p PATH     the API socket (default /tmp/wirpost_d)");
}

Bytes local_request(std::uint32_t code) { return api_request({REQUEST_DIRECTION, KIND_LOCAL, 0, 0, code}); }

std::uint32_t word(std::span<const std::uint8_t> b, std::size_t at) {
    std::uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = "/tmp/wirpost_d";
    int wait_ms = 1000;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string opt = argv[i];
        if ((opt == "-p" || opt == "-w") && i + 1 < argc) {
            if (opt == "-p") path = argv[++i];
            else wait_ms = std::atoi(argv[++i]);
        } else {
            usage();
            return opt == "-h" ? 0 : 2;
        }
    }
    if (i >= argc) {
        usage();
        return 2;
    }
    const std::string command = argv[i++];
    Bytes message;
    bool expect_answer = true;
    if (command == "status" && i == argc) {
        message = local_request(0);
    } else if (command == "capture" && i == argc) {
        message = local_request(3);
    } else if (command == "code" && i + 1 == argc) {
        message = local_request(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 0)));
    } else if (command == "firmware" && i + 2 == argc) {
        message = firmware_request(static_cast<std::uint8_t>(std::atoi(argv[i])), argv[i + 1]);
        expect_answer = false;
    } else if (command == "send" && i + 1 == argc) {
        auto bytes = tools::parse_hex(argv[i]);
        if (!bytes) {
            std::fprintf(stderr, "phyrelay_api: not hexadecimal bytes: %s\n", argv[i]);
            return 2;
        }
        message = *bytes;
    } else {
        usage();
        return 2;
    }

    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        send(fd, message.data(), message.size(), 0) != static_cast<ssize_t>(message.size())) {
        std::perror(("phyrelay_api: " + path).c_str());
        return 1;
    }
    if (!expect_answer) return 0;
    pollfd p{fd, POLLIN, 0};
    Bytes answer(70000);
    if (poll(&p, 1, wait_ms) <= 0) {
        std::fprintf(stderr, "phyrelay_api: no answer\n");
        return 1;
    }
    const ssize_t n = recv(fd, answer.data(), answer.size(), 0);
    if (n <= 0) {
        std::fprintf(stderr, "phyrelay_api: connection closed\n");
        return 1;
    }
    answer.resize(static_cast<std::size_t>(n));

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
    return 0;
}
