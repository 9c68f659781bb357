// SPDX-License-Identifier: ISC
// bundle: one archive for a support case. Its files are made in a private
// directory, listed in an index with what could not be had, and packed by
// the system's tar into a file created anew.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bundle_io.h"
#include "bundle_sources.h"
#include "bundle_text.h"
#include "commands.h"
#include "daemon_client.h"
#include "failure.h"
#include "link_capture.h"
#include "output.h"
#include "watch_exec.h"

namespace ctl {

namespace {

constexpr auto TAR_LIMIT = std::chrono::seconds(600);

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

// A signal ends the capture early; at any other time it gives the bundle up.
class StopSignals {
public:
    StopSignals() {
        struct sigaction sa {};
        sa.sa_handler = on_stop;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < SIGNALS.size(); ++i) ::sigaction(SIGNALS[i], &sa, &saved_[i]);
    }
    ~StopSignals() {
        for (std::size_t i = 0; i < SIGNALS.size(); ++i) ::sigaction(SIGNALS[i], &saved_[i], nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    static void check() {
        if (stop_requested) fail("stopped by a signal: no bundle written");
    }

private:
    static constexpr std::array<int, 3> SIGNALS = {SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, 3> saved_{};
};

// The archive's file: created anew (never an existing one) and removed
// again unless kept, if it is still the one created.
class OutputFile {
public:
    explicit OutputFile(std::string path) : path_(std::move(path)) {
        fd_ = Fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
        if (!fd_) fail("cannot create " + path_ + ": " + std::strerror(errno));
        ::fchmod(fd_.get(), 0600);
    }
    ~OutputFile() {
        if (kept_) return;
        struct stat mine {}, now {};
        if (::fstat(fd_.get(), &mine) == 0 && ::lstat(path_.c_str(), &now) == 0 && mine.st_dev == now.st_dev &&
            mine.st_ino == now.st_ino)
            ::unlink(path_.c_str());
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    int fd() const { return fd_.get(); }
    void keep() { kept_ = true; }

private:
    std::string path_;
    Fd fd_;
    bool kept_ = false;
};

std::string host_name() {
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// What the daemon's socket tells: its pid and its per-chip record.
struct DaemonFacts {
    pid_t pid = 0;
    std::optional<PerChipStatus> chips;
};

std::optional<DaemonFacts> ask_daemon(const Options& o, BundleDir& dir) {
    try {
        ApiSession daemon(o.api_path, o.wait, o.daemon_user);
        DaemonFacts facts;
        facts.pid = daemon.server_pid();
        facts.chips = daemon.chip_status();
        if (!facts.chips) dir.missing("daemon's per-chip record", daemon.no_chip_status_text());
        return facts;
    } catch (const Failure& e) {
        dir.missing("daemon answer", e.what());
        return std::nullopt;
    }
}

void collect_status(const Options& o, BundleDir& dir) {
    std::string json;
    try {
        const auto out = Output::create(true, &json);
        run_status(o, *out);
        dir.put("status.json", json, "phyrelayctl --json status");
    } catch (const Failure& e) {
        // A daemon without the per-chip record still gives the link record.
        if (!json.empty()) dir.put("status.json", json, "phyrelayctl --json status, without the per-chip record");
        else dir.missing("status", e.what());
    }
}

void collect_metrics(const Options& o, BundleDir& dir) {
    const MetricsReading m = read_metrics(o);
    std::string what = "phyrelayctl metrics";
    if (!m.why.empty()) what += std::string(" (") + (m.busy ? "phyrelay_busy 1" : "phyrelay_up 0") + ": " + m.why + ")";
    dir.put("metrics.prom", m.text, what);
}

void collect_capture(const Options& o, const std::optional<DaemonFacts>& facts, BundleDir& dir) {
    const std::string name = "capture.pcapng";
    if (!link_capture_built()) {
        dir.missing("capture", "not in this build (built without libpcap)");
        return;
    }
    if (!facts || !facts->chips) {
        dir.missing("capture", "the chip link's interface is not known without the daemon's per-chip record");
        return;
    }
    const std::string if_name = facts->chips->if_name;
    const auto ether_type = static_cast<std::uint16_t>(facts->chips->ether_type);
    const LinkCapture c = capture_link(if_name, ether_type, *o.capture_seconds, dir.path_of(name), stop_requested);
    // The capture's early end is not the bundle's.
    stop_requested = 0;
    if (!c.done) {
        dir.missing("capture", c.why);
        return;
    }
    std::string what = "the chip link " + if_name + "'s frames of EtherType " + ether_type_text(ether_type) + " for " +
                       std::to_string(c.seconds) + " of " + std::to_string(*o.capture_seconds) + " s, " +
                       std::to_string(c.frames) + " frames (pcapng)";
    for (const auto& note : c.notes) what += "; " + note;
    dir.listed(name, what);
}

}  // namespace

int run_bundle(const Options& o, Output&) {
    const std::time_t now = std::time(nullptr);
    const std::string host = host_name();
    const std::string top = bundle_name(host, now);
    // Checked first: nothing is gathered for an archive that cannot be made.
    OutputFile archive(o.bundle_file ? *o.bundle_file : top + ".tar.gz");
    const auto tar = find_fixed({"/bin/tar", "/usr/bin/tar"});
    if (!tar) fail("no tar at /bin/tar or /usr/bin/tar to pack the bundle with");
    StopSignals signals;
    close_inherited_on_exec();

    TempDir temp("/tmp/phyrelayctl-bundle.XXXXXX");
    const std::string top_path = temp.path() + "/" + top;
    if (::mkdir(top_path.c_str(), 0700) != 0) fail("cannot make " + top_path + ": " + std::strerror(errno));
    BundleIndex index;
    index.add("INDEX.txt", "this list: every file of the bundle, and what could not be had");
    BundleDir dir(top_path, index);

    collect_versions(dir);
    StopSignals::check();
    const auto facts = ask_daemon(o, dir);
    if (facts) {
        collect_status(o, dir);
        collect_command_line(dir, facts->pid);
    }
    collect_metrics(o, dir);
    if (facts && facts->chips) collect_interface(dir, facts->chips->if_name);
    else dir.missing("chip link interface", "not known without the daemon's per-chip record");
    StopSignals::check();
    if (o.capture_seconds) collect_capture(o, facts, dir);
    collect_capture_logs(dir);
    collect_socket_files(dir, {o.api_path, o.debug_path, INSTANCE_LOCK_PATH, o.event_path});
    collect_daemon_log(dir);
    StopSignals::check();

    char made[32];
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(made, sizeof made, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string why;
    if (!write_new_file(dir.path_of("INDEX.txt"),
                        index.text(std::string("phyrelayd support bundle of ") + (host.empty() ? "an unnamed host" : host) +
                                   ", made " + made + " by phyrelayctl " + PHYRELAY_VERSION),
                        why))
        fail(why);

    const ProgramResult packed = run_fixed({*tar, "-czf", "-", "-C", temp.path(), top}, archive.fd(), 0, TAR_LIMIT);
    if (packed.status != 0)
        fail(*tar + " could not pack the bundle (" + packed.end_text + ")" +
             (packed.err.empty() ? "" : ": " + packed.err.substr(0, packed.err.find('\n'))));
    StopSignals::check();
    archive.keep();
    std::printf("%s\n", (o.bundle_file ? *o.bundle_file : top + ".tar.gz").c_str());
    return 0;
}

}  // namespace ctl
