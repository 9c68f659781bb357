// SPDX-License-Identifier: ISC
// chipsim: the chips' side of the layer-2 link, on the command line.
#include <getopt.h>
#include <net/if.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "byte_order.h"
#include "chip.h"
#include "chipsim.h"
#include "cli.h"
#include "script.h"

namespace {

volatile std::sig_atomic_t g_signalled = 0;

void on_signal(int) { g_signalled = 1; }

constexpr const char* TOOL = "chipsim";
constexpr const char* USAGE =
    "usage: chipsim [-i IF] [-T TYPE] [-s HEX]... [-c SECONDS] [-C ID=MAC]...\n"
    "               [-f FILE] [-k]\n"
    "  -i IF       interface of the chip link (default lo)\n"
    "  -T TYPE     EtherType in hexadecimal (default 8899)\n"
    "  -s HEX      send one whole frame, given as hexadecimal bytes, in order\n"
    "  -c SECONDS  then print every frame that arrives for that long, as hex;\n"
    "              with -C: stop after that long at the latest\n"
    "  -C ID=MAC   play chip ID (0-3) with address MAC, e.g. -C 0=02:00:00:00:00:10;\n"
    "              the chips answer the daemon's heartbeats until end of input,\n"
    "              quit, SIGINT or SIGTERM; every frame that arrives is printed as\n"
    "              \"SECONDS rx LENGTH HEX\", and commands are read from standard input\n"
    "  -f FILE     with -C: play the scenario FILE, its commands one a line, in place\n"
    "              of standard input; it is checked whole before anything is sent,\n"
    "              each line is printed as \"SECONDS line N: COMMAND\" when played,\n"
    "              and chipsim ends after the last one (-f -: standard input, as\n"
    "              without -f)\n"
    "  -k          with -C: keep playing after the end of the scenario or of standard\n"
    "              input, until quit, SIGINT, SIGTERM or the time given with -c\n"
    "  -h, --help  print this and exit\n"
    "  --version   print the version and exit\n"
    "Commands; blank lines and '#' comments (at the start or behind a blank) are\n"
    "skipped, and debug takes its whole line:\n"
    "  state ID N    chip ID reports DSL line state N\n"
    "  train ID      chip ID reports a training, then showtime (1, 7)\n"
    "  silent ID     chip ID stops answering heartbeats\n"
    "  talk ID       chip ID answers heartbeats again\n"
    "  beat ID       chip ID sends one heartbeat now\n"
    "  answer ID N   chip ID echoes each API request in up to N fragments of at\n"
    "                least 40 bytes (last first; 0: no answers)\n"
    "  fwreq ID      chip ID asks for its firmware image\n"
    "  noacks ID     chip ID stops acknowledging firmware windows\n"
    "  acks ID       chip ID acknowledges them again\n"
    "  debug ID TEXT chip ID sends TEXT as debug output\n"
    "  send HEX      send a whole frame\n"
    "  wait SECONDS  do nothing for that long (fractions allowed: 0.5)\n"
    "  wait-link ID [LIMIT]      until chip ID has answered a heartbeat of the\n"
    "                            daemon since the start or its last talk (default\n"
    "                            limit 10 s)\n"
    "  wait-beats N [LIMIT]      until N more heartbeats of the daemon have come\n"
    "                            (default limit 5 s each)\n"
    "  wait-firmware ID [LIMIT]  until chip ID holds a whole image begun after its\n"
    "                            last fwreq or wait-firmware (default limit 60 s)\n"
    "  quit          stop\n"
    "A wrong line is reported and skipped on standard input; in a scenario it is\n"
    "reported with the file and line, and nothing is played. A wait that runs out\n"
    "or a frame that cannot be sent ends a scenario.\n"
    "Exit status: 0 done, 1 the interface cannot be opened or a scenario failed,\n"
    "2 a wrong command line or scenario.";

using Clock = std::chrono::steady_clock;
using chipsim::Command;

Clock::duration in_seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}
using chipsim::Verb;

// How long a wait looks before it checks for a signal and the time limit.
constexpr auto SLICE = std::chrono::milliseconds(100);
// The daemon takes a link up in its link manager's thread, a moment after
// the chip's heartbeat arrived; a chip frame routed before then is dropped.
constexpr auto LINK_SETTLE = std::chrono::milliseconds(200);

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

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

// Carries out commands for the chips; waits end early at a signal or at the
// time limit.
class Player {
public:
    enum class Outcome { DONE, QUIT, FAILED, STOPPED };

    Player(chipsim::ChipSet& chips, Clock::time_point deadline) : chips_(chips), deadline_(deadline) {}

    // FAILED with the reason in `error`.
    Outcome run(const Command& c, std::string& error);

    bool stopped() const { return g_signalled || Clock::now() >= deadline_; }
    // False when a signal or the time limit came first.
    bool sleep_until(Clock::time_point until) const {
        while (!stopped()) {
            const auto now = Clock::now();
            if (now >= until) return true;
            std::this_thread::sleep_for(std::min<Clock::duration>(until - now, SLICE));
        }
        return false;
    }

private:
    Outcome wait_link(const Command& c, std::string& error);
    Outcome wait_beats(const Command& c, std::string& error);
    Outcome wait_firmware(const Command& c, std::string& error);

    // Runs `look` (one slice at most, true when done) until the command's
    // limit, which ends it as FAILED.
    template <typename Look>
    Outcome until_limit(const Command& c, Look look) const {
        const auto limit = Clock::now() + in_seconds(c.seconds);
        while (!stopped()) {
            const auto left = limit - Clock::now();
            if (left <= Clock::duration::zero()) return Outcome::FAILED;
            if (look(std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(left, SLICE))))
                return Outcome::DONE;
        }
        return Outcome::STOPPED;
    }

    // Hands `match` each recorded frame from `next` on, in order, until it
    // says yes or `slice` has passed; `next` moves on past the frames seen.
    bool scan(std::size_t& next, const std::function<bool(const chipsim::Bytes&)>& match,
              std::chrono::milliseconds slice) const {
        return chips_.wait_for([&](const chipsim::Bytes& f) { ++next; return match(f); }, slice, next).has_value();
    }

    chipsim::ChipSet& chips_;
    Clock::time_point deadline_;
    // Per chip: where the record of frames is next looked at for a
    // heartbeat of the daemon that it answered, and whether one was seen.
    std::array<std::size_t, 4> link_from_{};
    std::array<bool, 4> linked_{};
    // Per chip: the image header frames before the image waited for.
    std::array<unsigned, 4> images_before_{};
};

Player::Outcome Player::run(const Command& c, std::string& error) {
    errno = 0;
    bool sent = true;
    switch (c.verb) {
    case Verb::STATE: sent = chips_.send_line_state(c.id, c.number); break;
    case Verb::TRAIN: sent = chips_.send_line_state(c.id, 1) && chips_.send_line_state(c.id, 7); break;
    case Verb::SILENT:
        chips_.set_silent(c.id, true);
        linked_[c.id] = false;
        break;
    case Verb::TALK:
        chips_.set_silent(c.id, false);
        linked_[c.id] = false;
        link_from_[c.id] = chips_.received_count();
        break;
    case Verb::BEAT: sent = chips_.send_heartbeat(c.id); break;
    case Verb::ANSWER: chips_.auto_answer(c.id, static_cast<unsigned>(c.number), 1); break;
    case Verb::FWREQ:
        images_before_[c.id] = chips_.firmware(c.id).headers;
        sent = chips_.request_firmware(c.id);
        break;
    case Verb::ACKS:
    case Verb::NOACKS: chips_.set_firmware_acks(c.id, c.verb == Verb::ACKS); break;
    case Verb::DEBUG: sent = chips_.send_debug_text(c.id, c.text); break;
    case Verb::SEND: sent = chips_.send_raw(c.frame); break;
    case Verb::QUIT: return Outcome::QUIT;
    case Verb::WAIT:
        return sleep_until(Clock::now() + in_seconds(c.seconds)) ? Outcome::DONE : Outcome::STOPPED;
    case Verb::WAIT_LINK: return wait_link(c, error);
    case Verb::WAIT_BEATS: return wait_beats(c, error);
    case Verb::WAIT_FIRMWARE: return wait_firmware(c, error);
    }
    if (sent) return Outcome::DONE;
    error = c.source + ": send failed" + (errno ? std::string(": ") + std::strerror(errno) : std::string());
    return Outcome::FAILED;
}

Player::Outcome Player::wait_link(const Command& c, std::string& error) {
    if (linked_[c.id]) return Outcome::DONE;
    const auto outcome = until_limit(
        c, [&](std::chrono::milliseconds slice) { return scan(link_from_[c.id], is_host_heartbeat, slice); });
    if (outcome == Outcome::FAILED)
        error = c.source + ": no heartbeat of the daemon to answer within " + seconds_text(c.seconds);
    if (outcome != Outcome::DONE) return outcome;
    linked_[c.id] = true;
    return sleep_until(Clock::now() + LINK_SETTLE) ? Outcome::DONE : Outcome::STOPPED;
}

Player::Outcome Player::wait_beats(const Command& c, std::string& error) {
    std::size_t next = chips_.received_count();
    int seen = 0;
    const auto count = [&](const chipsim::Bytes& f) { return is_host_heartbeat(f) && ++seen == c.number; };
    const auto outcome = until_limit(c, [&](std::chrono::milliseconds slice) { return scan(next, count, slice); });
    if (outcome == Outcome::FAILED)
        error = c.source + ": " + std::to_string(seen) + " heartbeats of the daemon within " + seconds_text(c.seconds);
    return outcome;
}

Player::Outcome Player::wait_firmware(const Command& c, std::string& error) {
    const unsigned before = images_before_[c.id];
    unsigned headers = 0;
    const auto whole = [&](const chipsim::FirmwareImage& i) {
        headers = i.headers;
        return i.headers > before && i.complete();
    };
    const auto outcome =
        until_limit(c, [&](std::chrono::milliseconds slice) { return chips_.wait_firmware(c.id, whole, slice); });
    if (outcome == Outcome::FAILED) error = c.source + ": no whole image within " + seconds_text(c.seconds);
    if (outcome == Outcome::DONE) images_before_[c.id] = headers;
    return outcome;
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

// A scenario file, parsed whole.
struct Scenario {
    std::string name;
    std::vector<chipsim::Step> steps;
};

// Plays the scenario's steps in order: 0 at its end, 1 when one failed.
int play_scenario(Player& player, const Scenario& scenario, Clock::time_point start, bool& quit) {
    for (const auto& step : scenario.steps) {
        if (player.stopped()) break;
        const std::chrono::duration<double> at = Clock::now() - start;
        std::printf("%.3f line %u: %s\n", at.count(), step.line, step.command.source.c_str());
        std::string error;
        switch (player.run(step.command, error)) {
        case Player::Outcome::DONE: break;
        case Player::Outcome::FAILED:
            std::fprintf(stderr, "chipsim: %s:%u: %s\n", scenario.name.c_str(), step.line, error.c_str());
            return tools::EXIT_FAILED;
        case Player::Outcome::QUIT: quit = true; return 0;
        case Player::Outcome::STOPPED: return 0;
        }
    }
    return 0;
}

// Plays the lines of standard input as they come, until its end or quit; a
// wrong line, or one that cannot be carried out, is reported and skipped.
void play_input(Player& player, chipsim::ScriptParser& parser, bool& quit) {
    const auto one = [&](const std::string& line) {
        auto [command, error] = parser.parse(line);
        if (command) {
            const auto outcome = player.run(*command, error);
            if (outcome == Player::Outcome::QUIT) quit = true;
            if (outcome == Player::Outcome::QUIT || outcome == Player::Outcome::STOPPED) return false;
        }
        if (!error.empty()) std::fprintf(stderr, "chipsim: %s\n", error.c_str());
        return true;
    };
    std::string pending;
    char buffer[4096];
    while (!player.stopped()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);  // short, so that a signal or the time limit is seen soon
        if (ready <= 0) continue;
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // A last line without its newline still counts.
            if (!pending.empty()) one(pending);
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!one(line)) return;
        }
    }
}

// Plays the chips until the scenario or standard input ends (with `keep`:
// until quit), a signal or the time limit.
int play(chipsim::Port port, std::vector<chipsim::ChipConfig> played, const std::vector<chipsim::Bytes>& to_send,
         double limit_s, const std::optional<Scenario>& scenario, bool keep) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a signal must end a blocked poll()
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const auto start = Clock::now();
    const auto deadline = limit_s > 0 ? start + in_seconds(limit_s) : Clock::time_point::max();
    std::vector<unsigned> played_ids;
    for (const auto& c : played) played_ids.push_back(c.id);
    chipsim::ChipSet chips(std::move(port), std::move(played));
    for (const auto& frame : to_send) {
        if (!chips.send_raw(frame)) std::fprintf(stderr, "chipsim: send failed\n");
    }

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
                                static_cast<unsigned>(get_be32(f, 20)), f.size() - 24);
                } else {
                    std::printf("%.3f rx %zu %s\n", at.count(), f.size(), chipsim::format_hex(f).c_str());
                }
                report_firmware(chips, played_ids);
            }
            if (last_round) break;
        }
    });

    Player player(chips, deadline);
    bool quit = false;
    int status = 0;
    if (scenario) {
        status = play_scenario(player, *scenario, start, quit);
    } else {
        chipsim::ScriptParser parser(played_ids);
        play_input(player, parser, quit);
    }
    if (keep && !quit && status == 0) player.sleep_until(Clock::time_point::max());
    done.store(true);
    printer.join();
    return status;
}

// Reads and checks a scenario file: nothing, with the reason given, when it
// cannot be read or has a wrong line.
std::optional<Scenario> load_scenario(const std::string& path, const std::vector<chipsim::ChipConfig>& chips) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "chipsim: cannot open scenario %s: %s\n", path.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    std::vector<unsigned> ids;
    for (const auto& c : chips) ids.push_back(c.id);
    chipsim::Script script = chipsim::parse_script(in, path, ids);
    if (!script.error.empty()) {
        std::fprintf(stderr, "chipsim: %s\n", script.error.c_str());
        return std::nullopt;
    }
    return Scenario{path, std::move(script.steps)};
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string if_name = "lo";
    unsigned long ether_type = 0x8899;
    std::vector<chipsim::Bytes> to_send;
    std::vector<chipsim::ChipConfig> chips;
    double capture_s = 0;
    std::optional<std::string> scenario_path;
    bool keep = false;

    enum { VERSION = 1000 };
    const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, VERSION},
                                   {nullptr, 0, nullptr, 0}};
    opterr = 0;  // the reasons are given here, with the hint
    for (int opt; (opt = getopt_long(argc, argv, ":i:T:s:c:C:f:kh", long_options, nullptr)) != -1;) {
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
        case 'f':
            if (scenario_path) return usage_error("-f given twice");
            scenario_path = optarg;
            if (scenario_path->empty()) return usage_error("-f wants a scenario file, or - for standard input");
            break;
        case 'k': keep = true; break;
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
    if (chips.empty() && (scenario_path || keep))
        return usage_error(std::string(scenario_path ? "-f" : "-k") + " needs chips to play (-C)");
    // Checked whole before the interface is opened: a wrong line sends nothing.
    std::optional<Scenario> scenario;
    if (scenario_path && *scenario_path != "-") {
        scenario = load_scenario(*scenario_path, chips);
        if (!scenario) return tools::EXIT_USAGE;
    }

    errno = 0;
    auto port = chipsim::Port::open(if_name, static_cast<std::uint16_t>(ether_type));
    if (!port) {
        // The open leaves the failed call's errno behind.
        return tools::failure(TOOL, "cannot open interface " + if_name + ": " +
                                        (errno ? std::strerror(errno) : "unknown reason"));
    }
    std::string chip_list;
    for (const auto& c : chips) chip_list += " " + std::to_string(c.id) + "=" + chipsim::format_padded_mac(c.mac);
    std::printf("chipsim: %s %s ethertype 0x%04lx%s%s\n", if_name.c_str(), chipsim::format_padded_mac(port->if_mac()).c_str(),
                ether_type & 0xffff, chips.empty() ? "" : " chips", chip_list.c_str());

    if (!chips.empty()) return play(std::move(*port), std::move(chips), to_send, capture_s, scenario, keep);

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
