// SPDX-License-Identifier: ISC
// The parts of a support bundle that come from the system rather than from
// the daemon's socket: versions, the daemon's command line and log, the
// capture logs, the chip link's interface and the socket files. Each part
// goes into the bundle's directory, or into its index as missing, with why;
// none is fatal.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "bundle_text.h"

namespace ctl {

// The bundle's directory as it fills: each file with its line in the index.
class BundleDir {
public:
    BundleDir(std::string path, BundleIndex& index) : path_(std::move(path)), index_(index) {}
    // Writes the file `name` and lists it with `what`; one that cannot be
    // written is noted as missing.
    void put(const std::string& name, std::string_view content, const std::string& what);
    void missing(std::string what, std::string why) { index_.missing(std::move(what), std::move(why)); }
    void listed(std::string name, std::string what) { index_.add(std::move(name), std::move(what)); }
    std::string path_of(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    BundleIndex& index_;
};

// phyrelayctl's version and the installed daemon's (its --version).
void collect_versions(BundleDir& dir);
// The command line of the daemon `pid`, from /proc.
void collect_command_line(BundleDir& dir, pid_t pid);
// The capture ring logs, each at most a few MiB.
void collect_capture_logs(BundleDir& dir);
// The state and counters of the interface `if_name` from /sys/class/net.
void collect_interface(BundleDir& dir, const std::string& if_name);
// The type, mode and owners of each of `paths`, not following links.
void collect_socket_files(BundleDir& dir, const std::vector<std::string>& paths);
// The daemon's last log lines: the journal where systemd runs, else
// logread, else the system log files.
void collect_daemon_log(BundleDir& dir);

}  // namespace ctl
