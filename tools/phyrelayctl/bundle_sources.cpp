// SPDX-License-Identifier: ISC
// The parts of a support bundle that come from the system.
#include "bundle_sources.h"

#include <dirent.h>
#include <grp.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bundle_io.h"
#include "capture_logs.h"

#ifndef PHYRELAYD_INSTALLED_PATH
#error "PHYRELAYD_INSTALLED_PATH must be where the daemon is installed"
#endif

namespace ctl {

namespace {

constexpr auto VERSION_LIMIT = std::chrono::seconds(5);
constexpr auto LOG_COMMAND_LIMIT = std::chrono::seconds(20);
constexpr std::size_t SMALL_FILE = 64 << 10;
// The ring logs are about 460 KiB and the info log stops at 1 MiB.
constexpr std::size_t CAPTURE_LOG_LIMIT = 4 << 20;
constexpr std::size_t LOG_LINES = 300;
// What is read of a log to find the daemon's last lines in.
constexpr std::size_t LOG_READ_LIMIT = 16 << 20;
constexpr const char* DAEMON_WORD = "phyrelayd";

std::string first_line(std::string_view text) {
    return std::string(text.substr(0, text.find('\n')));
}

std::string size_text(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// "the last 300 lines of SOURCE that mention phyrelayd"; appended piece by
// piece, where g++ 12 takes a literal + std::string for an overlapping copy.
std::string last_lines_of(const std::string& source) {
    std::string what = "the last ";
    what += std::to_string(LOG_LINES);
    what += " lines of ";
    what += source;
    what += " that mention phyrelayd";
    return what;
}

}  // namespace

void BundleDir::put(const std::string& name, std::string_view content, const std::string& what) {
    std::string why;
    if (write_new_file(path_of(name), content, why)) index_.add(name, what);
    else index_.missing(name, why);
}

void collect_versions(BundleDir& dir) {
    std::string text = std::string("phyrelayctl ") + PHYRELAY_VERSION + "\n";
    const std::string daemon = PHYRELAYD_INSTALLED_PATH;
    if (!find_fixed({PHYRELAYD_INSTALLED_PATH})) {
        dir.missing("daemon version", daemon + " is not installed (no executable file there)");
    } else {
        const ProgramResult r = run_fixed({daemon, "--version"}, -1, SMALL_FILE, VERSION_LIMIT);
        if (r.out.empty()) {
            dir.missing("daemon version", daemon + " --version said nothing (" + r.end_text + ")");
        } else {
            text += "phyrelayd (" + daemon + " --version): " + first_line(r.out);
            if (r.status != 0) text += " (" + r.end_text + ")";
            text += "\n";
        }
    }
    dir.put("versions.txt", text, "the versions of phyrelayctl and of the installed daemon, " + daemon);
}

void collect_command_line(BundleDir& dir, pid_t pid) {
    // The kernel gives 0 for a server in a PID namespace this one cannot see.
    if (pid <= 0) {
        dir.missing("daemon's command line", "the daemon's process is not visible from here (another PID namespace)");
        return;
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string why;
    const auto cmdline = read_regular(proc + "/cmdline", SMALL_FILE, false, why);
    if (!cmdline || cmdline->data.empty()) {
        dir.missing("daemon's command line", proc + "/cmdline: " + (cmdline ? "empty (the daemon has ended)" : why));
        return;
    }
    std::string text = command_line_text(cmdline->data) + "\n";
    // A binary replaced since the daemon started shows as "(deleted)".
    char exe[4096];
    const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) text += "executable: " + std::string(exe, static_cast<std::size_t>(n)) + "\n";
    dir.put("daemon-cmdline.txt", text,
            "the daemon's options as it runs: the command line of pid " + std::to_string(pid) +
                " (the API socket's server), as shell words");
}

void collect_capture_logs(BundleDir& dir) {
    for (const char* file : CAPTURE_LOG_FILES) {
        const std::string path = std::string(CAPTURE_DIR) + "/" + file;
        std::string why;
        const auto log = read_regular(path, CAPTURE_LOG_LIMIT, false, why);
        if (!log) {
            dir.missing("capture log " + path, why);
            continue;
        }
        std::string what = "the capture log " + path + ", " + size_text(log->size);
        if (log->cut) what += ", of which the first " + size_text(log->data.size());
        dir.put(file, log->data, what);
    }
}

void collect_interface(BundleDir& dir, const std::string& if_name) {
    // The name comes from the daemon's record: nothing but a name.
    if (if_name.empty() || if_name.size() >= IFNAMSIZ || if_name == "." || if_name == ".." ||
        if_name.find('/') != std::string::npos) {
        dir.missing("chip link interface", "the daemon names no usable interface: '" + if_name + "'");
        return;
    }
    const std::string base = "/sys/class/net/" + if_name + "/";
    std::vector<std::string> names = {"operstate", "carrier", "mtu", "address"};
    if (DIR* stats = ::opendir((base + "statistics").c_str())) {
        std::vector<std::string> counters;
        while (const dirent* e = ::readdir(stats))
            if (e->d_name[0] != '.') counters.push_back(std::string("statistics/") + e->d_name);
        ::closedir(stats);
        std::sort(counters.begin(), counters.end());
        names.insert(names.end(), counters.begin(), counters.end());
    }
    std::string text;
    bool any = false;
    for (const auto& name : names) {
        std::string why;
        const auto value = read_regular(base + name, 256, false, why);
        any = any || value.has_value();
        text += name + ": " + (value ? first_line(value->data) : "(" + why + ")") + "\n";
    }
    if (!any) {
        dir.missing("chip link interface", base + ": no such interface here");
        return;
    }
    dir.put("interface.txt", text, "the state and counters of the chip link's interface " + if_name + ", from " + base);
}

namespace {

std::string type_text(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFSOCK: return "socket";
    case S_IFREG: return "regular file";
    case S_IFDIR: return "directory";
    case S_IFLNK: return "symbolic link";
    case S_IFIFO: return "pipe";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    default: return "unknown type";
    }
}

std::string user_text(uid_t uid) {
    std::string text = std::to_string(uid);
    if (const passwd* pw = ::getpwuid(uid)) text += std::string(" (") + pw->pw_name + ")";
    return text;
}

std::string group_text(gid_t gid) {
    std::string text = std::to_string(gid);
    if (const group* gr = ::getgrgid(gid)) text += std::string(" (") + gr->gr_name + ")";
    return text;
}

}  // namespace

void collect_socket_files(BundleDir& dir, const std::vector<std::string>& paths) {
    std::string text;
    for (const auto& path : paths) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            text += path + ": " + std::strerror(errno) + "\n";
            continue;
        }
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        text += path + ": " + type_text(st.st_mode) + ", mode " + mode + ", owner " + user_text(st.st_uid) +
                ", group " + group_text(st.st_gid) + "\n";
    }
    dir.put("socket-files.txt", text,
            "the type, mode and owners of the API socket, the debug-shell socket, the instance lock and the event "
            "socket");
}

namespace {

// Where systemd runs, as sd_booted() tells it.
bool systemd_runs() {
    struct stat st {};
    return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool from_journal(BundleDir& dir) {
    const auto journalctl = find_fixed({"/bin/journalctl", "/usr/bin/journalctl"});
    if (!journalctl) {
        dir.missing("journal", "journalctl is not installed");
        return false;
    }
    if (!systemd_runs()) {
        dir.missing("journal", "systemd is not running");
        return false;
    }
    const std::vector<std::string> argv = {*journalctl, "-u", DAEMON_WORD, "-n", std::to_string(LOG_LINES),
                                           "--no-pager", "-o", "short-iso"};
    const ProgramResult r = run_fixed(argv, -1, LOG_READ_LIMIT, LOG_COMMAND_LIMIT);
    if (r.status != 0) {
        dir.missing("journal", *journalctl + ": " + r.end_text + (r.err.empty() ? "" : ": " + first_line(r.err)));
        return false;
    }
    std::string what = "the daemon's last ";
    what += argv[4] + " journal lines (journalctl -u phyrelayd -n " + argv[4] + " --no-pager -o short-iso)";
    dir.put("daemon-log.txt", r.out, what);
    return true;
}

bool from_logread(BundleDir& dir) {
    const auto logread = find_fixed({"/sbin/logread", "/usr/sbin/logread", "/bin/logread", "/usr/bin/logread"});
    if (!logread) return false;
    const ProgramResult r = run_fixed({*logread}, -1, LOG_READ_LIMIT, LOG_COMMAND_LIMIT);
    if (r.status != 0) {
        dir.missing("logread", *logread + ": " + r.end_text + (r.err.empty() ? "" : ": " + first_line(r.err)));
        return false;
    }
    dir.put("daemon-log.txt", last_lines_with(r.out, DAEMON_WORD, LOG_LINES),
            last_lines_of("the system log (" + *logread + ")"));
    return true;
}

bool from_log_files(BundleDir& dir) {
    for (const char* path : {"/var/log/messages", "/var/log/syslog"}) {
        std::string why;
        const auto log = read_regular(path, LOG_READ_LIMIT, true, why);
        if (!log) continue;
        std::string what = last_lines_of(path);
        if (log->cut) what += " (in its last " + size_text(log->data.size()) + ")";
        dir.put("daemon-log.txt", last_lines_with(log->data, DAEMON_WORD, LOG_LINES), what);
        return true;
    }
    return false;
}

}  // namespace

void collect_daemon_log(BundleDir& dir) {
    if (from_journal(dir) || from_logread(dir) || from_log_files(dir)) return;
    dir.missing("daemon log", "no journal, no logread, and neither /var/log/messages nor /var/log/syslog");
}

}  // namespace ctl
