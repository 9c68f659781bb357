// SPDX-License-Identifier: ISC
// dsl_events: the local listener of the daemon's announcements. Binds the
// event socket path and prints every value that arrives.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "listener.h"

namespace {

constexpr const char* TOOL = "dsl_events";
constexpr const char* USAGE =
    "usage: dsl_events [PATH]\n"
    "  PATH        the event socket to bind (default /var/tmp/dsl_event); a file\n"
    "              an earlier listener left is replaced, but not the socket of a\n"
    "              listener that is still there\n"
    "  -h, --help  print this and exit\n"
    "  --version   print the version and exit\n"
    "Prints \"dsl_events: VALUE\" for each announcement until SIGINT or SIGTERM.\n"
    "Exit status: 0 stopped by a signal, 1 PATH cannot be bound, 2 a wrong\n"
    "command line.";

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int fail(const std::string& text) { return tools::failure(TOOL, text); }

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> operands;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            if (arg == "-h" || arg == "--help") return tools::print_help(TOOL, USAGE);
            if (arg == "--version") return tools::print_version(TOOL);
            return tools::usage_error(TOOL, "unknown option " + arg);
        } else {
            operands.push_back(arg);
        }
    }
    if (operands.size() > 1) return tools::usage_error(TOOL, "one PATH at most: " + operands[1]);
    const std::string path = operands.empty() ? "/var/tmp/dsl_event" : operands[0];
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return tools::usage_error(TOOL, "the socket path must have 1 to " + std::to_string(sizeof addr.sun_path - 1) +
                                            " bytes: " + path);
    path.copy(addr.sun_path, path.size());

    if (const auto why = tools::free_listener_path(path)) return fail(*why);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("cannot create a socket: ") + std::strerror(errno));
    struct stat bound {};
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::lstat(path.c_str(), &bound) != 0)
        return fail("cannot bind " + path + ": " + std::strerror(errno));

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
    while (!g_stop) {
        pollfd p{fd, POLLIN, 0};
        if (::ppoll(&p, 1, nullptr, &waiting_mask) < 0) {
            if (errno == EINTR) continue;
            status = fail("cannot wait on " + path + ": " + std::strerror(errno));
            break;
        }
        // A longer datagram is cut to the buffer; announcements are short.
        const ssize_t n = ::recv(fd, text, sizeof text, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            status = fail("cannot receive on " + path + ": " + std::strerror(errno));
            break;
        }
        std::string value(text, static_cast<std::size_t>(n));
        if (!value.empty() && value.back() == '\n') value.pop_back();
        std::printf("dsl_events: %s\n", value.c_str());
    }
    // The file goes with the listener, unless another has replaced it since.
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == bound.st_dev && now.st_ino == bound.st_ino)
        ::unlink(path.c_str());
    ::close(fd);
    return status;
}
