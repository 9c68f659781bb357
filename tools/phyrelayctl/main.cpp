// SPDX-License-Identifier: ISC
// phyrelayctl: the operator's tool for phyrelayd. Reads the daemon's status,
// switches capture, sends requests and firmware to chips, watches the
// daemon's announcements and opens a chip's debug shell.
#include <sys/un.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>

#include "commands.h"
#include "failure.h"

namespace {

constexpr const char* TOOL = "phyrelayctl";
// bundle --capture: an hour at most.
constexpr unsigned long MAX_CAPTURE_SECONDS = 3600;
constexpr const char* USAGE =
    "usage: phyrelayctl [OPTION]... COMMAND [ARG]...\n"
    "  status                print the daemon's link record and its chips\n"
    "  watch                 listen for the daemon's announcements and print each\n"
    "                        with its time and meaning, until SIGINT or SIGTERM\n"
    "  watch --exec PROGRAM [ARG]...\n"
    "                        the same, and run PROGRAM for each announcement, one at\n"
    "                        a time, with PHYRELAY_EVENT (the value) and\n"
    "                        PHYRELAY_EVENT_NAME (its name) in its environment;\n"
    "                        everything after --exec goes to PROGRAM\n"
    "  metrics               print the daemon's per-chip status as Prometheus metrics\n"
    "                        (text format 0.0.4); phyrelay_up 0 alone when the daemon\n"
    "                        does not serve its socket, phyrelay_busy 1 when it is\n"
    "                        busy with another client\n"
    "  dsl-metrics           print the line's state as one JSON object, as OpenWrt's\n"
    "                        ubus object dsl answers its method metrics; a daemon\n"
    "                        that does not answer is a state too (exit status 0)\n"
    "  capture on|off|status switch debug capture on or off, or print its state\n"
    "  request CHIP HEX      send HEX as the payload of a request to chip CHIP (0-3)\n"
    "                        and print the answer as hex\n"
    "  firmware CHIP PATH    check the image at PATH, then have the daemon download\n"
    "                        it to chip CHIP\n"
    "  shell CHIP            send lines of standard input to chip CHIP's debug shell\n"
    "                        and print the chip's debug output, until end of input\n"
    "  bundle                write a support bundle (.tar.gz): versions, status,\n"
    "                        metrics, the daemon's command line and log, the capture\n"
    "                        logs, the chip link's state and the socket files, with\n"
    "                        an index; prints the archive's name\n"
    "options, anywhere before --:\n"
    "  -p PATH               the API socket (default /tmp/wirpost_d)\n"
    "  -d PATH               the debug-shell socket (default /tmp/phyrelay_debug_s)\n"
    "  -e PATH               the event socket to listen on (default /var/tmp/dsl_event)\n"
    "  -j, --json            JSON for scripts: one object, or one a line (watch, shell)\n"
    "  -t, --timeout MS      the limit of each wait for the daemon or a chip, in\n"
    "                        milliseconds (default 1000)\n"
    "  --exec-timeout SEC    watch --exec: how long PROGRAM may run, in seconds,\n"
    "                        before it is stopped (default 10)\n"
    "  --textfile DIR        metrics: write them to DIR/phyrelayd.prom, whole or not\n"
    "                        at all, for a node exporter's textfile collector; DIR\n"
    "                        must be root's or the caller's, not a symbolic link,\n"
    "                        and not writable by others unless sticky\n"
    "  --line-chip N         dsl-metrics: the chip (0-3) that carries the line\n"
    "                        (default 0)\n"
    "  --daemon-user USER    trust a daemon (and its announcements) of USER, a name\n"
    "                        or uid, beside root; a socket served by anyone else is\n"
    "                        not the daemon, and nothing is sent to it\n"
    "  -o FILE               bundle: the archive to create (default\n"
    "                        phyrelayd-bundle-HOST-TIME.tar.gz here); never replaced\n"
    "  --capture SECONDS     bundle: also capture the chip link's frames for SECONDS\n"
    "                        (1 to 3600) into a pcapng file; needs root\n"
    "  --kind K, --code C    request: the request's kind (default 1; 0 is a local\n"
    "                        request) and 32-bit code (default 0)\n"
    "  -h, --help            print this and exit\n"
    "  --version             print the version and exit\n"
    "Exit status: 0 done, 1 failed (not the daemon at a socket included), 2 a wrong\n"
    "command line, 3 no answer in time or the daemon busy with another client;\n"
    "metrics: 0 whenever the metrics were written; dsl-metrics: 0 whenever its\n"
    "object was written.";

struct Command {
    const char* name;
    std::size_t operands;
    const char* synopsis;
    int (*run)(const ctl::Options&, ctl::Output&);
};
constexpr Command COMMANDS[] = {
    {"status", 0, "status", ctl::run_status},
    {"metrics", 0, "metrics [--textfile DIR]", ctl::run_metrics},
    {"dsl-metrics", 0, "dsl-metrics [--line-chip N]", ctl::run_dsl_metrics},
    {"watch", 0, "watch [--exec-timeout SECONDS] [--exec PROGRAM [ARG]...]", ctl::run_watch},
    {"capture", 1, "capture on|off|status", ctl::run_capture},
    {"request", 2, "request CHIP HEX [--kind K] [--code C]", ctl::run_request},
    {"firmware", 2, "firmware CHIP PATH", ctl::run_firmware},
    {"shell", 1, "shell CHIP", ctl::run_shell},
    {"bundle", 0, "bundle [-o FILE] [--capture SECONDS]", ctl::run_bundle},
};

using ctl::usage_error;

std::string socket_path(const std::string& option, const std::string& value) {
    if (value.empty() || value.size() >= sizeof(sockaddr_un::sun_path))
        usage_error(option + " wants a socket path of 1 to " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                    " bytes: " + value);
    return value;
}

unsigned long number(const std::string& option, const std::string& value, unsigned long max, int base) {
    const auto n = tools::parse_number(value, max, base);
    if (!n) usage_error(option + " wants a number from 0 to " + std::to_string(max) + ": " + value);
    return *n;
}

// A time of 1 second to `max` (a day unless said).
unsigned long seconds(const std::string& option, const std::string& value, unsigned long max = 86400) {
    const auto n = tools::parse_number(value, max);
    if (!n || *n == 0) usage_error(option + " wants a number of seconds from 1 to " + std::to_string(max) + ": " + value);
    return *n;
}

// A path that is not empty: `what` in the usage error.
std::string path(const std::string& option, const std::string& value, const char* what) {
    if (value.empty()) usage_error(option + " wants " + what);
    return value;
}

tools::DaemonUser daemon_user(const std::string& option, const std::string& value) {
    const auto user = tools::parse_daemon_user(value);
    if (!user) usage_error(option + " wants a user name or uid: " + value);
    return *user;
}

// The command line; nothing when --help or --version has been answered
// with `status`.
std::optional<ctl::Options> parse(int argc, char** argv, int& status) {
    ctl::Options o;
    std::vector<std::string> positional;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            status = tools::print_help(TOOL, USAGE);
            return std::nullopt;
        }
        if (arg == "--version") {
            status = tools::print_version(TOOL);
            return std::nullopt;
        }
        if (arg == "-j" || arg == "--json") {
            o.json = true;
            continue;
        }
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        // The program and its arguments take the rest of the command line.
        if (arg == "--exec") {
            if (value) o.exec.push_back(*value);
            o.exec.insert(o.exec.end(), argv + i + 1, argv + argc);
            if (o.exec.empty() || o.exec.front().empty()) usage_error("--exec needs a program to run");
            break;
        }
        static const std::string WITH_VALUE[] = {"-p", "-d", "-e", "-t", "--timeout", "--kind", "--code",
                                                 "--exec-timeout", "--textfile", "--daemon-user", "--line-chip",
                                                 "-o", "--capture"};
        if (std::find(std::begin(WITH_VALUE), std::end(WITH_VALUE), arg) == std::end(WITH_VALUE))
            usage_error("unknown option " + arg);
        if (!value) {
            if (i + 1 >= argc) usage_error("option " + arg + " needs a value");
            value = argv[++i];
        }
        if (arg == "-p") o.api_path = socket_path(arg, *value);
        else if (arg == "-d") o.debug_path = socket_path(arg, *value);
        else if (arg == "-e") o.event_path = socket_path(arg, *value);
        else if (arg == "-t" || arg == "--timeout") o.wait = std::chrono::milliseconds(number(arg, *value, INT_MAX, 10));
        else if (arg == "--textfile") o.textfile = path(arg, *value, "a directory");
        else if (arg == "--daemon-user") o.daemon_user = daemon_user(arg, *value);
        else if (arg == "--line-chip") o.line_chip = static_cast<unsigned>(number(arg, *value, 3, 10));
        else if (arg == "-o") o.bundle_file = path(arg, *value, "a file name");
        else if (arg == "--capture") o.capture_seconds = static_cast<unsigned>(seconds(arg, *value, MAX_CAPTURE_SECONDS));
        else if (arg == "--exec-timeout") o.exec_timeout = std::chrono::seconds(seconds(arg, *value));
        else if (arg == "--kind") o.kind = static_cast<std::uint8_t>(number(arg, *value, UINT8_MAX, 0));
        else o.code = static_cast<std::uint32_t>(number(arg, *value, UINT32_MAX, 0));
    }
    if (positional.empty()) usage_error("no command given");
    o.command = positional.front();
    o.operands.assign(positional.begin() + 1, positional.end());
    return o;
}

}  // namespace

unsigned ctl::parse_chip(const std::string& text) {
    const auto chip = tools::parse_number(text, 3);
    if (!chip) usage_error("a chip is 0, 1, 2 or 3: " + text);
    return static_cast<unsigned>(*chip);
}

int main(int argc, char** argv) {
    try {
        int status = 0;
        const auto o = parse(argc, argv, status);
        if (!o) return status;
        const Command* c = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                        [&](const Command& k) { return o->command == k.name; });
        if (c == std::end(COMMANDS)) usage_error("unknown command " + o->command);
        if (o->operands.size() != c->operands) usage_error(std::string("usage: phyrelayctl ") + c->synopsis);
        if ((o->kind || o->code) && o->command != "request") usage_error("--kind and --code go with request only");
        if ((!o->exec.empty() || o->exec_timeout) && o->command != "watch")
            usage_error("--exec and --exec-timeout go with watch only");
        if (o->textfile && o->command != "metrics") usage_error("--textfile goes with metrics only");
        if (o->json && o->command == "metrics") usage_error("metrics writes Prometheus text, not JSON");
        if (o->line_chip && o->command != "dsl-metrics") usage_error("--line-chip goes with dsl-metrics only");
        if ((o->bundle_file || o->capture_seconds) && o->command != "bundle")
            usage_error("-o and --capture go with bundle only");
        if (o->json && o->command == "bundle") usage_error("bundle writes an archive, not JSON");
        // dsl-metrics answers for OpenWrt's ubus, in JSON only.
        const auto out = ctl::Output::create(o->json || o->command == "dsl-metrics");
        return tools::finish_output(TOOL, c->run(*o, *out));
    } catch (const ctl::UsageError& e) {
        return tools::usage_error(TOOL, e.what());
    } catch (const ctl::Failure& e) {
        std::fflush(stdout);
        tools::failure(TOOL, e.what());
        return e.status;
    } catch (const std::bad_alloc&) {
        return tools::failure(TOOL, "out of memory");
    }
}
