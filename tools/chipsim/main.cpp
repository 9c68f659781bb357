// chipsim: the chips' side of the layer-2 link, on the command line.
#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chipsim.h"

namespace {

void usage() {
    std::puts(
        "usage: chipsim [-i IF] [-T TYPE] [-s HEX]... [-c SECONDS]\n"
        "  -i IF       interface of the chip link (default lo)\n"
        "  -T TYPE     EtherType in hexadecimal (default 8899)\n"
        "  -s HEX      send one whole frame, given as hexadecimal bytes, in order\n"
        "  -c SECONDS  then print every frame that arrives for that long, as hex");
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string if_name = "lo";
    unsigned long ether_type = 0x8899;
    std::vector<chipsim::Bytes> to_send;
    double capture_s = 0;

    for (int opt; (opt = getopt(argc, argv, "i:T:s:c:h")) != -1;) {
        switch (opt) {
        case 'i': if_name = optarg; break;
        case 'T': ether_type = std::strtoul(optarg, nullptr, 16); break;
        case 's': {
            auto bytes = chipsim::parse_hex(optarg);
            if (!bytes) {
                std::fprintf(stderr, "chipsim: not hexadecimal bytes: %s\n", optarg);
                return 2;
            }
            to_send.push_back(std::move(*bytes));
            break;
        }
        case 'c': capture_s = std::strtod(optarg, nullptr); break;
        case 'h': usage(); return 0;
        default: usage(); return 2;
        }
    }

    auto port = chipsim::Port::open(if_name, static_cast<std::uint16_t>(ether_type));
    if (!port) {
        std::fprintf(stderr, "chipsim: cannot open a raw socket on %s\n", if_name.c_str());
        return 1;
    }
    std::printf("chipsim: %s %s ethertype 0x%04lx\n", if_name.c_str(),
                chipsim::format_mac(port->if_mac()).c_str(), ether_type & 0xffff);
    for (const auto& frame : to_send) {
        if (!port->send(frame)) std::fprintf(stderr, "chipsim: send failed\n");
    }
    if (capture_s > 0) {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::duration<double>(capture_s);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (auto frame = port->receive(left)) {
                const std::chrono::duration<double> at = std::chrono::steady_clock::now() - start;
                std::printf("%9.6f %4zu %s\n", at.count(), frame->size(), chipsim::format_hex(*frame).c_str());
            }
        }
    }
    return 0;
}
