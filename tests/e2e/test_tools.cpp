// SPDX-License-Identifier: ISC
// The user tools on their own, without a daemon: what they say and how they
// exit when there is nobody to talk to, or somebody else is in the way.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "harness.h"

#ifndef PHYRELAY_VERSION
#error "PHYRELAY_VERSION comes with the tools' common library"
#endif

namespace e2e {
namespace {

class Tools : public DaemonTest {};

// Runs the tool `args[0]` of the build tree to its end (killed after 10 s),
// as user and group 65534 without supplementary groups when `as_nobody`.
Ran run_tool(std::vector<std::string> args, bool as_nobody) {
    std::string bin = std::string(PROJECT_BUILD_DIR) + "/tools/" + args[0] + "/" + args[0];
    if (as_nobody) {
        // The build tree need not be open to that user; this /tmp is.
        const std::string copy = "/tmp/" + args[0];
        std::filesystem::copy_file(bin, copy, std::filesystem::copy_options::overwrite_existing);
        ::chmod(copy.c_str(), 0755);
        bin = copy;
    }
    args[0] = bin;
    return run_program(args, {}, as_nobody);
}

int bound_socket(int type, const std::string& path) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path << ": " << std::strerror(errno);
    return fd;
}

// A server that never accepts, `queued` clients already waiting on it: what
// the daemon looks like to a client while it serves another one.
std::vector<int> never_accepting(const std::string& path, int backlog, int queued) {
    std::vector<int> fds{bound_socket(SOCK_SEQPACKET, path)};
    EXPECT_EQ(::listen(fds[0], backlog), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    for (int i = 0; i < queued; ++i) {
        fds.push_back(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(fds.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    }
    return fds;
}

TEST_F(Tools, ErrorsHelpAndVersion) {
    using Fds = std::vector<int>;
    const struct {
        const char* what;
        std::function<Fds()> setup;  // what the tool meets; held open while it runs
        std::vector<std::string> args;
        bool as_nobody;
        int status;
        std::string out;  // in standard output; none at all when empty
        std::string err;  // likewise in standard error
    } cases[] = {
        {"no socket file", [] { return Fds{}; }, {"phyrelayctl", "-p", "/tmp/api-none", "status"}, false, 1, "",
         "phyrelayctl: no daemon at /tmp/api-none"},
        {"stale socket file", [] { ::close(bound_socket(SOCK_SEQPACKET, "/tmp/api-stale")); return Fds{}; },
         {"phyrelayctl", "-p", "/tmp/api-stale", "status"}, false, 1, "",
         "phyrelayctl: no daemon at /tmp/api-stale"},
        {"queued behind another client", [] { return never_accepting("/tmp/api-busy", 1, 1); },
         {"phyrelayctl", "-p", "/tmp/api-busy", "-t", "300", "status"}, false, 3, "",
         "phyrelayctl: no answer within 300 ms from /tmp/api-busy: the daemon may be serving another client\n"},
        {"queue full", [] { return never_accepting("/tmp/api-full", 0, 1); },
         {"phyrelayctl", "-p", "/tmp/api-full", "capture", "on"}, false, 3, "",
         "phyrelayctl: the daemon at /tmp/api-full is serving another client"},
        {"no permission",
         [] {
             const Fds fds = never_accepting("/tmp/api-root", 1, 0);
             ::chmod("/tmp/api-root", 0600);
             return fds;
         },
         {"phyrelayctl", "-p", "/tmp/api-root", "status"}, true, 1, "",
         "phyrelayctl: permission denied for /tmp/api-root (the socket is mode 0660"},
        {"debug shell busy", [] { return never_accepting("/tmp/debug-busy", 1, 1); },
         {"phyrelayctl", "-p", "/tmp/api-none", "-d", "/tmp/debug-busy", "-t", "300", "shell", "0"}, false, 3, "",
         "phyrelayctl: the debug shell at /tmp/debug-busy took nothing within 300 ms"},
        {"another listener", [] { return Fds{bound_socket(SOCK_DGRAM, "/tmp/events-ctl")}; },
         {"phyrelayctl", "-e", "/tmp/events-ctl", "watch"}, false, 1, "",
         "phyrelayctl: another listener is bound at /tmp/events-ctl\n"},
        {"no image", [] { return Fds{}; }, {"phyrelayctl", "firmware", "0", "/tmp/none.img"}, false, 1, "",
         "phyrelayctl: cannot use /tmp/none.img: No such file or directory\n"},
        {"image not a file", [] { return Fds{}; }, {"phyrelayctl", "firmware", "0", "/tmp"}, false, 1, "",
         "phyrelayctl: /tmp is not a regular file"},
        {"image of 2 GiB",
         [] {
             ::close(::open("/tmp/big.img", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
             EXPECT_EQ(::truncate("/tmp/big.img", off_t{1} << 31), 0) << std::strerror(errno);
             return Fds{};
         },
         {"phyrelayctl", "firmware", "0", "/tmp/big.img"}, false, 1, "", "phyrelayctl: /tmp/big.img has 2 GiB or more"},
        {"image path relative", [] { return Fds{}; }, {"phyrelayctl", "firmware", "0", "vm.img"}, false, 2, "",
         "phyrelayctl: the firmware path must be absolute: vm.img\n"},
        {"image path too long", [] { return Fds{}; }, {"phyrelayctl", "firmware", "1", "/" + std::string(63, 'x')},
         false, 2, "", "phyrelayctl: the firmware path must have at most 63 characters"},
        {"chip out of range", [] { return Fds{}; }, {"phyrelayctl", "request", "4", "00"}, false, 2, "",
         "phyrelayctl: a chip is 0, 1, 2 or 3: 4\n"},
        {"not hex", [] { return Fds{}; }, {"phyrelayctl", "request", "0", "0g"}, false, 2, "",
         "phyrelayctl: not hexadecimal bytes: 0g\n"},
        {"payload too long", [] { return Fds{}; }, {"phyrelayctl", "request", "0", std::string(2 * 1475, 'a')}, false,
         2, "", "phyrelayctl: a payload of 1475 bytes; the daemon takes 1474 at most\n"},
        {"firmware kind", [] { return Fds{}; }, {"phyrelayctl", "request", "0", "00", "--kind", "3"}, false, 2, "",
         "phyrelayctl: kind 3 is a firmware request: use the firmware command\n"},
        {"kind without request", [] { return Fds{}; }, {"phyrelayctl", "--kind=2", "status"}, false, 2, "",
         "phyrelayctl: --kind and --code go with request only\n"},
        {"exec without a program", [] { return Fds{}; }, {"phyrelayctl", "watch", "--exec"}, false, 2, "",
         "phyrelayctl: --exec needs a program to run\ntry 'phyrelayctl --help'"},
        {"exec without watch", [] { return Fds{}; }, {"phyrelayctl", "status", "--exec", "/bin/true"}, false, 2, "",
         "phyrelayctl: --exec and --exec-timeout go with watch only\n"},
        {"metrics without a daemon", [] { return Fds{}; }, {"phyrelayctl", "-p", "/tmp/api-none", "metrics"}, false, 0,
         "\nphyrelay_up 0\n", "phyrelayctl: no daemon at /tmp/api-none (No such file or directory): phyrelay_up 0\n"},
        {"textfile directory missing", [] { return Fds{}; },
         {"phyrelayctl", "-p", "/tmp/api-none", "metrics", "--textfile", "/tmp/no-dir"}, false, 1, "",
         "phyrelayctl: cannot write in /tmp/no-dir: No such file or directory\n"},
        {"textfile without metrics", [] { return Fds{}; }, {"phyrelayctl", "status", "--textfile", "/tmp"}, false, 2,
         "", "phyrelayctl: --textfile goes with metrics only\n"},
        {"metrics in JSON", [] { return Fds{}; }, {"phyrelayctl", "-j", "metrics"}, false, 2, "",
         "phyrelayctl: metrics writes Prometheus text, not JSON\n"},
        {"bundle over an existing file", [] { write_file("/tmp/old.tar.gz", "old"); return Fds{}; },
         {"phyrelayctl", "-p", "/tmp/api-none", "bundle", "-o", "/tmp/old.tar.gz"}, false, 1, "",
         "phyrelayctl: cannot create /tmp/old.tar.gz: File exists\n"},
        {"bundle through a link", [] { EXPECT_EQ(::symlink("/tmp/elsewhere", "/tmp/link.tar.gz"), 0); return Fds{}; },
         {"phyrelayctl", "-p", "/tmp/api-none", "bundle", "-o", "/tmp/link.tar.gz"}, false, 1, "",
         "phyrelayctl: cannot create /tmp/link.tar.gz: File exists\n"},
        {"capture of no time", [] { return Fds{}; }, {"phyrelayctl", "bundle", "--capture", "0"}, false, 2, "",
         "phyrelayctl: --capture wants a number of seconds from 1 to 3600: 0\n"},
        {"capture over an hour", [] { return Fds{}; }, {"phyrelayctl", "bundle", "--capture=3601"}, false, 2, "",
         "phyrelayctl: --capture wants a number of seconds from 1 to 3600: 3601\n"},
        {"capture not a number", [] { return Fds{}; }, {"phyrelayctl", "bundle", "--capture", "2s"}, false, 2, "",
         "phyrelayctl: --capture wants a number of seconds from 1 to 3600: 2s\n"},
        {"capture without bundle", [] { return Fds{}; }, {"phyrelayctl", "status", "--capture", "2"}, false, 2, "",
         "phyrelayctl: -o and --capture go with bundle only\n"},
        {"bundle in JSON", [] { return Fds{}; }, {"phyrelayctl", "--json", "bundle"}, false, 2, "",
         "phyrelayctl: bundle writes an archive, not JSON\n"},
        {"capture what", [] { return Fds{}; }, {"phyrelayctl", "capture", "maybe"}, false, 2, "",
         "phyrelayctl: capture wants on, off or status: maybe\n"},
        {"operand missing", [] { return Fds{}; }, {"phyrelayctl", "request", "0"}, false, 2, "",
         "phyrelayctl: usage: phyrelayctl request CHIP HEX"},
        {"unknown command", [] { return Fds{}; }, {"phyrelayctl", "reboot"}, false, 2, "",
         "phyrelayctl: unknown command reboot\n"},
        {"another listener", [] { return Fds{bound_socket(SOCK_DGRAM, "/tmp/events")}; },
         {"dsl_events", "/tmp/events"}, false, 1, "", "dsl_events: another listener is bound at /tmp/events\n"},
        {"no interface", [] { return Fds{}; }, {"chipsim", "-i", "nosuch0"}, false, 1, "",
         "chipsim: cannot open interface nosuch0: No such device\n"},
        {"unknown option", [] { return Fds{}; }, {"phyrelayctl", "-x", "status"}, false, 2, "",
         "phyrelayctl: unknown option -x\ntry 'phyrelayctl --help'\n"},
        {"two paths", [] { return Fds{}; }, {"dsl_events", "/tmp/a", "/tmp/b"}, false, 2, "",
         "try 'dsl_events --help'\n"},
        {"unknown daemon user", [] { return Fds{}; }, {"dsl_events", "--daemon-user=no-such-user"}, false, 2, "",
         "dsl_events: --daemon-user wants a user name or uid: no-such-user\ntry 'dsl_events --help'\n"},
        {"daemon user missing", [] { return Fds{}; }, {"dsl_events", "--daemon-user"}, false, 2, "",
         "dsl_events: option --daemon-user needs a value\n"},
        {"daemon user's group not the caller's", [] { return Fds{}; },
         {"dsl_events", "--daemon-user", "4242", "/tmp/events-4242"}, true, 1, "",
         "dsl_events: cannot give /tmp/events-4242 to group 4242: Operation not permitted\n"},
        {"unknown option", [] { return Fds{}; }, {"chipsim", "--bogus"}, false, 2, "",
         "chipsim: unknown option --bogus\ntry 'chipsim --help'\n"},
        {"help", [] { return Fds{}; }, {"phyrelayctl", "--help"}, false, 0, "usage: phyrelayctl", ""},
        {"help", [] { return Fds{}; }, {"dsl_events", "--help"}, false, 0, "usage: dsl_events", ""},
        {"help", [] { return Fds{}; }, {"chipsim", "--help"}, false, 0, "usage: chipsim", ""},
        {"version", [] { return Fds{}; }, {"phyrelayctl", "--version"}, false, 0,
         "phyrelayctl " PHYRELAY_VERSION "\n", ""},
        {"version", [] { return Fds{}; }, {"dsl_events", "--version"}, false, 0,
         "dsl_events " PHYRELAY_VERSION "\n", ""},
        {"version", [] { return Fds{}; }, {"chipsim", "--version"}, false, 0, "chipsim " PHYRELAY_VERSION "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + ": " + c.what);
        const Fds held = c.setup();
        const Ran r = run_tool(c.args, c.as_nobody);
        for (const int fd : held) ::close(fd);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(c.out.empty() ? r.out.empty() : r.out.find(c.out) != std::string::npos) << r.out;
        EXPECT_TRUE(c.err.empty() ? r.err.empty() : r.err.find(c.err) != std::string::npos) << r.err;
        // No wait of a tool's may outlast its limit by much, nor hang.
        EXPECT_LT(r.took, 2s);
    }
}

}  // namespace
}  // namespace e2e
