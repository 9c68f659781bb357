// SPDX-License-Identifier: ISC
// metrics: the daemon's per-chip record (local code 16) as Prometheus text,
// on standard output or into a node exporter's textfile directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "daemon_client.h"
#include "failure.h"
#include "metrics_text.h"

namespace ctl {

namespace {

constexpr const char* TEXTFILE_NAME = "phyrelayd.prom";

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// `text` as DIR/phyrelayd.prom, all of it or nothing: a file of its own in
// DIR (a name the collector skips), then renamed over the old one, so the
// collector never reads half a file.
void write_textfile(const std::string& dir, const std::string& text) {
    const std::string target = dir + "/" + TEXTFILE_NAME;
    std::string name = dir + "/." + TEXTFILE_NAME + ".XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    Fd fd(mkostemp(buffer.data(), O_CLOEXEC));
    if (fd.get() < 0) fail(system_error("cannot write in " + dir));
    name = buffer.data();
    const auto give_up = [&](const std::string& why) {
        unlink(name.c_str());
        fail(why);
    };
    // The collector runs as another user.
    if (fchmod(fd.get(), 0644) != 0) give_up(system_error("cannot make " + name + " readable"));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) give_up(system_error("cannot write " + name));
        done += static_cast<std::size_t>(n);
    }
    if (close(fd.release()) != 0) give_up(system_error("cannot write " + name));
    if (rename(name.c_str(), target.c_str()) != 0) give_up(system_error("cannot rename " + name + " to " + target));
}

}  // namespace

int run_metrics(const Options& o, Output&) {
    std::optional<ChipStatus> chips;
    std::string why;
    try {
        ApiSession daemon(o.api_path, o.wait);
        chips = daemon.chip_status();
        if (!chips) why = "the daemon at " + o.api_path + " gives no per-chip status record (local code 16)";
    } catch (const Failure& e) {
        why = e.what();
    }
    const std::string text = metrics_text(chips ? &*chips : nullptr);
    if (o.textfile) {
        write_textfile(*o.textfile, text);
    } else if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        fail(system_error("cannot write the metrics"));
    }
    // The metrics say the daemon is down; the reason is for people.
    if (!why.empty()) std::fprintf(stderr, "phyrelayctl: %s: phyrelay_up 0\n", why.c_str());
    return 0;
}

}  // namespace ctl
