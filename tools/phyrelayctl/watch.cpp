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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "announcement_names.h"
#include "commands.h"
#include "daemon_client.h"
#include "failure.h"
#include "listener.h"
#include "watch_exec.h"
#include "watch_exec_queue.h"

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

// The time left until `when`, for ppoll; none to wait without a limit.
const timespec* time_until(const std::optional<ProgramRun::Clock::time_point>& when, timespec& ts) {
    if (!when) return nullptr;
    const auto left = std::max(*when - ProgramRun::Clock::now(), ProgramRun::Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    return &ts;
}

std::optional<ProgramRun::Clock::time_point> earlier(std::optional<ProgramRun::Clock::time_point> a,
                                                     std::optional<ProgramRun::Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

int run_watch(const Options& o, Output& out) {
    if (const auto why = tools::free_listener_path(o.event_path)) fail(*why);
    Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) fail(std::string("cannot create a socket: ") + std::strerror(errno));
    struct stat bound_state {};
    if (const auto why = tools::bind_listener(fd.get(), o.event_path, o.daemon_user, bound_state)) fail(*why);
    const BoundPath bound{o.event_path, bound_state};

    // The stop signals are let through only inside ppoll, so one that comes
    // between the check of g_stop and the wait still ends the wait.
    // SIGCHLD likewise, for the end of a program.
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

    const auto limit = o.exec_timeout.value_or(DEFAULT_EXEC_LIMIT);
    // The socket is read while a program runs, so that the daemon never
    // waits for room; the values wait here instead, for their run in turn.
    WaitingValues waiting;
    std::optional<ProgramRun> run;
    tools::Throttle ignored;
    std::fprintf(stderr, "phyrelayctl: listening on %s\n", o.event_path.c_str());
    while (!g_stop) {
        const auto now = ProgramRun::Clock::now();
        if (run && run->advance(now, false)) run.reset();
        while (!run) {
            const auto next = waiting.pop();
            if (!next) break;
            run = ProgramRun::start(o.exec, *next, limit);
        }
        if (const auto dropped = waiting.report_due(now))
            std::fprintf(stderr, "phyrelayctl: %zu announcements waiting for the program, %llu dropped\n",
                         waiting.size(), static_cast<unsigned long long>(*dropped));

        const auto wake = earlier(run ? run->deadline() : std::nullopt, waiting.next_report());
        timespec ts{};
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::ppoll(&p, 1, time_until(wake, ts), &waiting_mask);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail("cannot wait on " + o.event_path + ": " + std::strerror(errno));
        }
        if (ready == 0) continue;
        // What has come, but a bounded batch, so that a run is still looked
        // after in a flood.
        for (std::size_t taken = 0; taken < WaitingValues::LIMIT && !g_stop; ++taken) {
            // Announcements are a few digits; a longer datagram is no announcement.
            char text[32];
            const auto got = tools::receive_datagram(fd.get(), text, sizeof text);
            if (!got) {
                if (errno == EAGAIN || errno == EINTR) break;
                fail("cannot receive on " + o.event_path + ": " + std::strerror(errno));
            }
            if (!got->sender || !tools::trusted_daemon(*got->sender, o.daemon_user)) {
                if (ignored.allow(ProgramRun::Clock::now()))
                    std::fprintf(stderr, "phyrelayctl: %s\n", tools::ignored_sender(got->sender).c_str());
                continue;
            }
            timespec arrival{};
            ::clock_gettime(CLOCK_REALTIME, &arrival);
            const std::string_view datagram(text, std::min(got->length, sizeof text));
            const auto value = got->length <= sizeof text ? parse_announcement(datagram) : std::nullopt;
            if (!value) {
                std::fprintf(stderr, "phyrelayctl: not an announcement: %s\n", json_string(datagram).c_str());
                continue;
            }
            const auto name = announcement_meaning(*value);
            out.row();
            out.field("time", "time", time_value(arrival));
            out.field("value", "value", Value::number(static_cast<unsigned>(*value)));
            out.field("meaning", "meaning", name ? Value::string(*name) : Value::none("line state"));
            out.end();
            if (std::ferror(stdout)) fail(std::string("cannot write to standard output: ") + std::strerror(errno));
            if (!o.exec.empty()) waiting.push(*value);
        }
    }
    // A stop ends the running program, and what it started, as a time-out
    // would; the values still waiting go with the watcher.
    while (run && !run->advance(ProgramRun::Clock::now(), true)) {
        timespec ts{};
        ::ppoll(nullptr, 0, time_until(run->deadline(), ts), &waiting_mask);
    }
    return 0;
}

}  // namespace ctl
