// SPDX-License-Identifier: ISC
// The command line.
#include <arpa/inet.h>
#include <getopt.h>
#include <pwd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "options.h"

#include "capture.h"
#include "client_message.h"
#include "chip_sources.h"
#include "log.h"
#include "mac_text.h"

std::uint32_t ether_type = DEFAULT_ETHER_TYPE;
std::array<char, 16> if_name{};
std::array<char, 64> event_socket_path{};
uid_t listener_user = NO_LISTENER_USER;

namespace {

constexpr const char* SHORT_OPTIONS = "t:e:hvVi:T:s:D";
// Long-only options: codes no short option can have.
constexpr int OPT_LISTENER_USER = 0x100;
constexpr int OPT_CHIP_MAC = 0x101;

constexpr option LONG_OPTIONS[] = {
    {"timeout", required_argument, nullptr, 't'},
    {"sip", required_argument, nullptr, 'e'},
    {"help", no_argument, nullptr, 'h'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"debug", no_argument, nullptr, 'D'},
    {"listener-user", required_argument, nullptr, OPT_LISTENER_USER},
    {"chip-mac", required_argument, nullptr, OPT_CHIP_MAC},
    {nullptr, 0, nullptr, 0},
};

// Copies text into a fixed buffer, cut so that a zero byte always ends it.
template <std::size_t N>
void store_cut(std::array<char, N>& field, const char* text) {
    field.fill('\0');
    const std::size_t n = strnlen(text, N - 1);
    std::copy_n(text, n, field.begin());
}

// Hexadecimal with an optional 0x prefix; false when no digit leads the text.
bool parse_hex(const char* text, std::uint32_t& out) {
    const char* s = text;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    std::uint32_t value = 0;
    const char* p = s;
    for (; *p; ++p) {
        const char c = *p;
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else break;
        value = value << 4 | digit;
    }
    if (p == s) return false;
    out = value;
    return true;
}

void set_ether_type(const char* text) {
    std::uint32_t value = 0;
    if (!parse_hex(text, value)) return;
    if (value < 0x0600) {
        std::printf("The input Ethernet type is %x, less than 0x0600, set to default \"0x8899\"\n", value);
        value = DEFAULT_ETHER_TYPE;
    } else if (value > 0xffff) {
        // The wire has 16 bits for it: the low ones alone would name another
        // EtherType, and the daemon would hear nothing.
        std::fprintf(stderr, "phyrelayd: EtherType %x is wider than 16 bits, default 0x8899 kept\n", value);
        value = DEFAULT_ETHER_TYPE;
    }
    ether_type = value;
}

void check_sip(const char* text) {
    in_addr addr{};
    std::printf(inet_pton(AF_INET, text, &addr) == 1 ? "%s : Valid\n" : "%s : Invalid\n", text);
}

// A user name, or a numeric uid whether or not the system knows it.
bool parse_user(const char* text, uid_t& out) {
    if (text[0] >= '0' && text[0] <= '9' && std::strspn(text, "0123456789") == std::strlen(text)) {
        unsigned long long n = 0;
        for (const char* p = text; *p && n <= UINT_MAX; ++p) n = n * 10 + static_cast<unsigned>(*p - '0');
        // (uid_t)-1 means no user to the system calls.
        if (n >= UINT_MAX) return false;
        out = static_cast<uid_t>(n);
        return true;
    }
    const passwd* pw = getpwnam(text);
    if (!pw) return false;
    out = pw->pw_uid;
    return true;
}

// The cause, on standard error: standard output keeps its fixed text.
// `arg` is the word getopt stopped at.
void report_invalid_option(const char* arg) {
    if (arg && arg[0] == '-' && arg[1] == '-') {
        const int name_len = static_cast<int>(std::strcspn(arg, "="));
        if (optopt == 0) std::fprintf(stderr, "phyrelayd: unknown option %.*s\n", name_len, arg);
        else std::fprintf(stderr, "phyrelayd: option %.*s needs a value\n", name_len, arg);
    } else if (optopt != 0 && std::strchr(SHORT_OPTIONS, optopt) != nullptr) {
        std::fprintf(stderr, "phyrelayd: option -%c needs a value\n", optopt);
    } else {
        std::fprintf(stderr, "phyrelayd: unknown option -%c\n", optopt);
    }
}

// One more address of the allow-list; false, with the cause, when it is no
// unicast address or the list is full.
bool add_chip_mac(const char* text) {
    MacAddr mac{};
    if (!parse_mac(text, mac) || !unicast_source(mac)) {
        std::fprintf(stderr, "phyrelayd: option --chip-mac needs a unicast address such as 02:00:00:00:00:10, not %s\n",
                     text);
        return false;
    }
    if (!allow_chip_mac(mac)) {
        std::fprintf(stderr, "phyrelayd: option --chip-mac given more than %zu times\n", MAX_CHIP_MACS);
        return false;
    }
    return true;
}

// -D's fresh capture logs, for a command line that ends here.
void empty_logs_if_capturing() {
    if (debug_capture.load(std::memory_order_relaxed) == 1) reset_debug_logs();
}

}  // namespace

void set_default_options() {
    verbose_mode = 0;
    ether_type = DEFAULT_ETHER_TYPE;
    store_cut(if_name, DEFAULT_IF_NAME);
    store_cut(event_socket_path, DEFAULT_EVENT_SOCKET_PATH);
    listener_user = NO_LISTENER_USER;
    debug_capture.store(0, std::memory_order_relaxed);
    clear_chip_macs();
}

Startup parse_command_line(int argc, char** argv) {
    bool help = false;
    bool version = false;
    optind = 0;  // a fresh scan, also when called again
    opterr = 0;  // the cause is told below, in one line of our own
    for (;;) {
        const int opt = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        if (opt == -1) break;
        switch (opt) {
        case 't': break;
        case 'e': check_sip(optarg); break;
        case 'h': help = true; break;
        case 'v': verbose_mode = 1; break;
        case 'V': version = true; break;
        case 'i': store_cut(if_name, optarg); break;
        case 'T': set_ether_type(optarg); break;
        case 's': store_cut(event_socket_path, optarg); break;
        case 'D': debug_capture.store(1, std::memory_order_relaxed); break;
        case OPT_LISTENER_USER:
            if (parse_user(optarg, listener_user)) break;
            // Ends like any invalid option: a daemon that would trust no
            // listener it was told to must not run.
            empty_logs_if_capturing();
            std::puts("Invalid option, please try again!");
            std::fprintf(stderr, "phyrelayd: unknown user %s for --listener-user\n", optarg);
            return Startup::EXIT_INVALID;
        case OPT_CHIP_MAC:
            if (add_chip_mac(optarg)) break;
            empty_logs_if_capturing();
            std::puts("Invalid option, please try again!");
            return Startup::EXIT_INVALID;
        default:
            empty_logs_if_capturing();
            std::puts("Invalid option, please try again!");
            report_invalid_option(optind > 0 && optind <= argc ? argv[optind - 1] : nullptr);
            return Startup::EXIT_INVALID;
        }
    }
    // A daemon that goes on to run empties them once it knows it is the
    // only one.
    if (help || version) empty_logs_if_capturing();
    if (help) {
        std::puts("\nphyrelayd [opt]");
        return Startup::EXIT_HELP;
    }
    if (version) {
        std::puts("Version 0.0.1");
        return Startup::EXIT_VERSION;
    }
    return Startup::RUN;
}
