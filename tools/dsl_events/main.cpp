// SPDX-License-Identifier: ISC
// dsl_events: the local listener of the daemon's announcements. Binds the
// event socket path and prints every value that root or the daemon's user
// sends there.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "client_message.h"
#include "daemon_user.h"
#include "listener.h"

namespace {

constexpr const char* TOOL = "dsl_events";
constexpr const char* USAGE =
    "usage: dsl_events [--daemon-user USER] [PATH]\n"
    "  PATH                the event socket to bind (default /var/tmp/dsl_event); a\n"
    "                      file an earlier listener left is replaced, but not the\n"
    "                      socket of a listener that is still there\n"
    "  --daemon-user USER  hear a daemon of USER, a name or uid, beside root: the\n"
    "                      socket is given to USER's group\n"
    "  -h, --help          print this and exit\n"
    "  --version           print the version and exit\n"
    "Prints \"dsl_events: VALUE\" for each announcement until SIGINT or SIGTERM,\n"
    "bytes other than printable ASCII as \\xNN; what others send is ignored.\n"
    "Exit status: 0 stopped by a signal, 1 PATH cannot be bound, 2 a wrong\n"
    "command line.";

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int fail(const std::string& text) { return tools::failure(TOOL, text); }

// Bytes other than printable ASCII, and the backslash, as \xNN: a sender's
// bytes must not steer the terminal, nor pass for an escape.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || c == '\\') {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> operands;
    std::optional<tools::DaemonUser> daemon_user;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            if (arg == "-h" || arg == "--help") return tools::print_help(TOOL, USAGE);
            if (arg == "--version") return tools::print_version(TOOL);
            const std::string user_option = "--daemon-user";
            if (arg == user_option || arg.rfind(user_option + "=", 0) == 0) {
                std::string value;
                if (arg.size() > user_option.size()) {
                    value = arg.substr(user_option.size() + 1);
                } else if (i + 1 < argc) {
                    value = argv[++i];
                } else {
                    return tools::usage_error(TOOL, "option --daemon-user needs a value");
                }
                daemon_user = tools::parse_daemon_user(value);
                if (!daemon_user) return tools::usage_error(TOOL, "--daemon-user wants a user name or uid: " + value);
                continue;
            }
            return tools::usage_error(TOOL, "unknown option " + arg);
        } else {
            operands.push_back(arg);
        }
    }
    if (operands.size() > 1) return tools::usage_error(TOOL, "one PATH at most: " + operands[1]);
    const std::string path = operands.empty() ? DEFAULT_EVENT_SOCKET_PATH : operands[0];
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return tools::usage_error(TOOL, "the socket path must have 1 to " + std::to_string(sizeof addr.sun_path - 1) +
                                            " bytes: " + path);

    if (const auto why = tools::free_listener_path(path)) return fail(*why);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("cannot create a socket: ") + std::strerror(errno));
    struct stat bound {};
    if (const auto why = tools::bind_listener(fd, path, daemon_user, bound)) return fail(*why);

    // The stop signals are let through only inside ppoll, so one that comes
    // between the check of g_stop and the wait still ends the wait.
    sigset_t stop_signals, waiting_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, &waiting_mask);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::printf("dsl_events: listening on %s\n", path.c_str());
    int status = 0;
    char text[64];
    tools::Throttle ignored;
    while (!g_stop) {
        pollfd p{fd, POLLIN, 0};
        if (::ppoll(&p, 1, nullptr, &waiting_mask) < 0) {
            if (errno == EINTR) continue;
            status = fail("cannot wait on " + path + ": " + std::strerror(errno));
            break;
        }
        // A longer datagram is cut to the buffer; announcements are short.
        const auto got = tools::receive_datagram(fd, text, sizeof text);
        if (!got) {
            if (errno == EAGAIN || errno == EINTR) continue;
            status = fail("cannot receive on " + path + ": " + std::strerror(errno));
            break;
        }
        if (!got->sender || !tools::trusted_daemon(*got->sender, daemon_user)) {
            if (ignored.allow(std::chrono::steady_clock::now()))
                std::fprintf(stderr, "%s: %s\n", TOOL, tools::ignored_sender(got->sender).c_str());
            continue;
        }
        std::string_view value(text, std::min(got->length, sizeof text));
        if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
        std::printf("dsl_events: %s\n", printable(value).c_str());
    }
    // The file goes with the listener, unless another has replaced it since.
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == bound.st_dev && now.st_ino == bound.st_ino)
        ::unlink(path.c_str());
    ::close(fd);
    return status;
}
