// chipsim: the chips' side of the layer-2 link, on the command line.
#include <getopt.h>
#include <net/if.h>

#include <algorithm>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chip.h"
#include "chipsim.h"
#include "cli.h"

namespace {

volatile std::sig_atomic_t g_signalled = 0;

void on_signal(int) { g_signalled = 1; }

constexpr const char* TOOL = "chipsim";
constexpr const char* USAGE =
    "usage: chipsim [-i IF] [-T TYPE] [-s HEX]... [-c SECONDS] [-C ID=MAC]...\n"
    "  -i IF       interface of the chip link (default lo)\n"
    "  -T TYPE     EtherType in hexadecimal (default 8899)\n"
    "  -s HEX      send one whole frame, given as hexadecimal bytes, in order\n"
    "  -c SECONDS  then print every frame that arrives for that long, as hex;\n"
    "              with -C: stop after that long at the latest\n"
    "  -C ID=MAC   play chip ID (0-3) with address MAC, e.g. -C 0=02:00:00:00:00:10;\n"
    "              the chips answer the daemon's heartbeats until end of input,\n"
    "              quit, SIGINT or SIGTERM; every frame that arrives is printed as\n"
    "              \"SECONDS rx LENGTH HEX\", and commands are read from standard input:\n"
    "                state ID N    chip ID reports DSL line state N\n"
    "                silent ID     chip ID stops answering heartbeats\n"
    "                talk ID       chip ID answers heartbeats again\n"
    "                beat ID       chip ID sends one heartbeat now\n"
    "                answer ID N   chip ID echoes each API request in N fragments\n"
    "                              (last first; 0: no answers)\n"
    "                fwreq ID      chip ID asks for its firmware image\n"
    "                train ID      chip ID reports a training, then showtime (1, 7)\n"
    "                debug ID TEXT chip ID sends TEXT as debug output\n"
    "                noacks ID     chip ID stops acknowledging firmware windows\n"
    "                acks ID       chip ID acknowledges them again\n"
    "                send HEX      send a whole frame\n"
    "                quit          stop\n"
    "  -h, --help  print this and exit\n"
    "  --version   print the version and exit\n"
    "Exit status: 0 done, 1 the interface cannot be opened, 2 a wrong command\n"
        "line.";

int usage_error(const std::string& reason) { return tools::usage_error(TOOL, reason); }

std::optional<unsigned> parse_id(const std::string& text) {
    if (text.size() != 1 || text[0] < '0' || text[0] > '3') return std::nullopt;
    return static_cast<unsigned>(text[0] - '0');
}

std::optional<chipsim::ChipConfig> parse_chip(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const auto id = parse_id(text.substr(0, eq));
    const auto mac = chipsim::parse_mac(text.substr(eq + 1));
    if (!id || !mac) return std::nullopt;
    return chipsim::ChipConfig{*id, *mac};
}

std::optional<int> parse_int(const std::string& text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(v);
}

enum class Next { go_on, quit };

// One line of standard input; problems go to stderr and the tool carries on.
Next run_command(chipsim::ChipSet& chips, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    if (!(in >> verb)) return Next::go_on;  // blank line

    if (verb == "quit") return Next::quit;
    if (verb == "debug") {
        // debug ID TEXT: the rest of the line is the text.
        std::string id_text, text;
        in >> id_text;
        std::getline(in, text);
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        const auto id = parse_id(id_text);
        if (!id || !chips.send_debug_text(*id, text))
            std::fprintf(stderr, "chipsim: usage: debug ID TEXT (a chip played here)\n");
        return Next::go_on;
    }
    if (verb == "send") {
        std::string rest;
        std::getline(in, rest);
        const auto bytes = chipsim::parse_hex(rest);
        if (!bytes || bytes->empty()) {
            std::fprintf(stderr, "chipsim: send: not hexadecimal bytes:%s\n", rest.c_str());
        } else if (!chips.send_raw(*bytes)) {
            std::fprintf(stderr, "chipsim: send failed\n");
        }
        return Next::go_on;
    }

    const bool takes_id =
        verb == "state" || verb == "silent" || verb == "talk" || verb == "beat" || verb == "answer" ||
        verb == "fwreq" || verb == "acks" || verb == "noacks" || verb == "train";
    if (!takes_id) {
        std::fprintf(stderr, "chipsim: unknown command: %s\n", verb.c_str());
        return Next::go_on;
    }
    std::string id_text, arg, extra;
    in >> id_text >> arg >> extra;
    const auto id = parse_id(id_text);
    if (!id) {
        std::fprintf(stderr, "chipsim: %s: not a chip id (0-3): %s\n", verb.c_str(), id_text.c_str());
        return Next::go_on;
    }
    const bool wants_arg = verb == "state" || verb == "answer";
    if (!extra.empty() || wants_arg == arg.empty()) {
        std::fprintf(stderr, "chipsim: usage: %s\n", wants_arg ? (verb + " ID N").c_str() : (verb + " ID").c_str());
        return Next::go_on;
    }

    bool ok = true;
    if (verb == "state") {
        const auto state = parse_int(arg);
        if (!state) {
            std::fprintf(stderr, "chipsim: state: not a number: %s\n", arg.c_str());
            return Next::go_on;
        }
        ok = chips.send_line_state(*id, *state);
    } else if (verb == "answer") {
        const auto fragments = parse_int(arg);
        if (!fragments || *fragments < 0 || *fragments > 512) {
            std::fprintf(stderr, "chipsim: answer: fragments 0-512: %s\n", arg.c_str());
            return Next::go_on;
        }
        chips.auto_answer(*id, static_cast<unsigned>(*fragments), 1);
    } else if (verb == "beat") {
        ok = chips.send_heartbeat(*id);
    } else if (verb == "train") {
        ok = chips.send_line_state(*id, 1) && chips.send_line_state(*id, 7);
    } else if (verb == "fwreq") {
        ok = chips.request_firmware(*id);
    } else if (verb == "acks" || verb == "noacks") {
        chips.set_firmware_acks(*id, verb == "acks");
    } else {
        chips.set_silent(*id, verb == "silent");
    }
    if (!ok) std::fprintf(stderr, "chipsim: %s: chip %u not played here or send failed\n", verb.c_str(), *id);
    return Next::go_on;
}

// Prints each image that a chip has received whole, once.
void report_firmware(const chipsim::ChipSet& chips, const std::vector<unsigned>& ids) {
    static std::vector<std::pair<unsigned, unsigned>> reported;  // chip, header count
    for (const unsigned id : ids) {
        const chipsim::FirmwareImage image = chips.firmware(id);
        if (!image.complete() || image.headers == 0) continue;
        const std::pair<unsigned, unsigned> key{id, image.headers};
        if (std::find(reported.begin(), reported.end(), key) != reported.end()) continue;
        reported.push_back(key);
        std::printf("chipsim: chip %u firmware complete: %zu bytes in %u frames, crc32 %08x\n", id, image.data.size(),
                    image.data_frames, chipsim::crc32(image.data));
    }
}

// Plays the chips until end of input, quit, a signal or the time limit.
int play(chipsim::Port port, std::vector<chipsim::ChipConfig> played, const std::vector<chipsim::Bytes>& to_send,
         double limit_s) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a signal must end a blocked poll()
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = limit_s > 0 ? start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                    std::chrono::duration<double>(limit_s))
                                      : std::chrono::steady_clock::time_point::max();
    const std::vector<chipsim::ChipConfig> played_config = played;
    chipsim::ChipSet chips(std::move(port), std::move(played));
    for (const auto& frame : to_send) {
        if (!chips.send_raw(frame)) std::fprintf(stderr, "chipsim: send failed\n");
    }

    std::vector<unsigned> played_ids;
    for (const auto& c : played_config) played_ids.push_back(c.id);
    std::atomic<bool> done{false};
    std::thread printer([&] {
        const auto any = [](const chipsim::Bytes&) { return true; };
        std::size_t printed = 0;
        // Drains what has arrived even after `done`, so no frame goes unprinted.
        for (;;) {
            const bool last_round = done.load();
            while (auto r = chips.wait_for(any, std::chrono::milliseconds(last_round ? 0 : 100), printed)) {
                ++printed;
                const std::chrono::duration<double> at = r->at - start;
                const chipsim::Bytes& f = r->frame;
                if (f.size() > 24 && (f[14] & 0x0f) == 3 && (f[20] | f[21] | f[22] | f[23])) {
                    // Firmware data: the number and size, not the image in hex.
                    std::printf("%.3f rx firmware frame %u, %zu bytes\n", at.count(),
                                static_cast<unsigned>(f[20] << 24 | f[21] << 16 | f[22] << 8 | f[23]), f.size() - 24);
                } else {
                    std::printf("%.3f rx %zu %s\n", at.count(), f.size(), chipsim::format_hex(f).c_str());
                }
                report_firmware(chips, played_ids);
            }
            if (last_round) break;
        }
    });

    std::string pending;
    char buffer[4096];
    for (;;) {
        if (g_signalled || std::chrono::steady_clock::now() >= deadline) break;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);  // short, so that a signal or the time limit is seen soon
        if (ready <= 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // A last line without its newline still counts.
            if (!pending.empty()) run_command(chips, pending);
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        bool quit = false;
        for (std::size_t eol; !quit && (eol = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            quit = run_command(chips, line) == Next::quit;
        }
        if (quit) break;
    }
    done.store(true);
    printer.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string if_name = "lo";
    unsigned long ether_type = 0x8899;
    std::vector<chipsim::Bytes> to_send;
    std::vector<chipsim::ChipConfig> chips;
    double capture_s = 0;

    enum { VERSION = 1000 };
    const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, VERSION},
                                   {nullptr, 0, nullptr, 0}};
    opterr = 0;  // the reasons are given here, with the hint
    for (int opt; (opt = getopt_long(argc, argv, ":i:T:s:c:C:h", long_options, nullptr)) != -1;) {
        switch (opt) {
        case 'i':
            if_name = optarg;
            if (if_name.empty() || if_name.size() >= IF_NAMESIZE)
                return usage_error("-i wants an interface name of 1 to " + std::to_string(IF_NAMESIZE - 1) +
                                   " bytes: " + if_name);
            break;
        case 'T': {
            const auto type = tools::parse_number(optarg, 0xffff, 16);
            if (!type) return usage_error(std::string("-T wants an EtherType in hexadecimal, up to ffff: ") + optarg);
            ether_type = *type;
            break;
        }
        case 's': {
            auto bytes = chipsim::parse_hex(optarg);
            if (!bytes) return usage_error(std::string("not hexadecimal bytes: ") + optarg);
            to_send.push_back(std::move(*bytes));
            break;
        }
        case 'c': {
            char* end = nullptr;
            capture_s = std::strtod(optarg, &end);
            if (end == optarg || *end != '\0' || !std::isfinite(capture_s) || capture_s < 0)
                return usage_error(std::string("-c wants seconds, 0 or more: ") + optarg);
            break;
        }
        case 'C': {
            const auto chip = parse_chip(optarg);
            if (!chip)
                return usage_error(std::string("-C wants ID=MAC with ID 0-3, e.g. 0=02:00:00:00:00:10: ") + optarg);
            for (const auto& c : chips) {
                if (c.id == chip->id) return usage_error("chip " + std::to_string(c.id) + " given twice");
            }
            chips.push_back(*chip);
            break;
        }
        case 'h': return tools::print_help(TOOL, USAGE);
        case VERSION: return tools::print_version(TOOL);
        case ':': return usage_error(std::string("option -") + static_cast<char>(optopt) + " needs a value");
        default: {
            // A long option is named by its word; a short one, perhaps in a
            // cluster, by optopt.
            const std::string given = argv[optind - 1];
            return usage_error("unknown option " +
                               (given.starts_with("--") ? given : std::string("-") + static_cast<char>(optopt)));
        }
        }
    }
    if (optind < argc) return usage_error(std::string("unexpected argument ") + argv[optind]);

    errno = 0;
    auto port = chipsim::Port::open(if_name, static_cast<std::uint16_t>(ether_type));
    if (!port) {
        // The open leaves the failed call's errno behind.
        return tools::failure(TOOL, "cannot open interface " + if_name + ": " +
                                        (errno ? std::strerror(errno) : "unknown reason"));
    }
    std::string chip_list;
    for (const auto& c : chips) chip_list += " " + std::to_string(c.id) + "=" + chipsim::format_mac(c.mac);
    std::printf("chipsim: %s %s ethertype 0x%04lx%s%s\n", if_name.c_str(), chipsim::format_mac(port->if_mac()).c_str(),
                ether_type & 0xffff, chips.empty() ? "" : " chips", chip_list.c_str());

    if (!chips.empty()) return play(std::move(*port), std::move(chips), to_send, capture_s);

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
