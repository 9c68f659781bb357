// SPDX-License-Identifier: ISC
// watch: the daemon's event listener, printing each announcement with its
// time and meaning, and running a program for it when asked, until a stop
// signal.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "daemon_client.h"
#include "events.h"
#include "exec.h"
#include "failure.h"
#include "listener.h"

namespace ctl {

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

// Only there so that a program's end interrupts the wait for it.
void on_child(int) {}

// How long a program may run for one announcement unless told otherwise.
constexpr std::chrono::seconds DEFAULT_EXEC_LIMIT{10};

// The local time as people read it and in ISO 8601 for scripts.
Value time_value(const timespec& now) {
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char date[32], zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                  now.tv_nsec / 1000000);
    // "+0100" becomes "+01:00", as ISO 8601 has it.
    const std::string offset = std::strlen(zone) == 5 ? std::string(zone, 3) + ":" + (zone + 3) : zone;
    return Value::string(std::string(date) + "T" + clock + offset, std::string(date) + " " + clock);
}

// Removes the socket file when it is still the one bound here.
struct BoundPath {
    std::string path;
    struct stat bound {};
    ~BoundPath() {
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && now.st_dev == bound.st_dev && now.st_ino == bound.st_ino)
            ::unlink(path.c_str());
    }
};

}  // namespace

int run_watch(const Options& o, Output& out) {
    if (const auto why = tools::free_listener_path(o.event_path)) fail(*why);
    Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) fail(std::string("cannot create a socket: ") + std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    o.event_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        fail("cannot bind " + o.event_path + ": " + std::strerror(errno));
    BoundPath bound{o.event_path};
    if (::lstat(o.event_path.c_str(), &bound.bound) != 0)
        fail("cannot bind " + o.event_path + ": " + std::strerror(errno));

    // The stop signals are let through only inside ppoll, so one that comes
    // between the check of g_stop and the wait still ends the wait.
    // SIGCHLD likewise, for the wait for a program.
    sigset_t stops, waiting_mask;
    sigemptyset(&stops);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stops, s);
    sigprocmask(SIG_BLOCK, &stops, &waiting_mask);
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    sa.sa_handler = on_child;
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    if (!o.exec.empty()) close_inherited_on_exec();
    // A reader that has gone ends the loop through the write's error, so
    // that the socket file is still removed.
    std::signal(SIGPIPE, SIG_IGN);

    std::fprintf(stderr, "phyrelayctl: listening on %s\n", o.event_path.c_str());
    while (!g_stop) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::ppoll(&p, 1, nullptr, &waiting_mask) < 0) {
            if (errno == EINTR) continue;
            fail("cannot wait on " + o.event_path + ": " + std::strerror(errno));
        }
        // Announcements are a few digits; a longer datagram is no announcement.
        char text[32];
        const ssize_t n = ::recv(fd.get(), text, sizeof text, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            fail("cannot receive on " + o.event_path + ": " + std::strerror(errno));
        }
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::string_view datagram(text, std::min(static_cast<std::size_t>(n), sizeof text));
        const auto value = static_cast<std::size_t>(n) <= sizeof text ? parse_event(datagram) : std::nullopt;
        if (!value) {
            std::fprintf(stderr, "phyrelayctl: not an announcement: %s\n", json_string(datagram).c_str());
            continue;
        }
        const auto name = event_name(*value);
        out.row();
        out.field("time", "time", time_value(now));
        out.field("value", "value", Value::number(static_cast<unsigned>(*value)));
        out.field("meaning", "meaning", name ? Value::string(*name) : Value::none("line state"));
        out.end();
        if (std::ferror(stdout)) fail(std::string("cannot write to standard output: ") + std::strerror(errno));
        // Announcements that come meanwhile wait in the socket's queue, and
        // the daemon waits for room there.
        if (!o.exec.empty()) run_program(o.exec, o.exec_timeout.value_or(DEFAULT_EXEC_LIMIT), *value, waiting_mask, g_stop);
    }
    return 0;
}

}  // namespace ctl
