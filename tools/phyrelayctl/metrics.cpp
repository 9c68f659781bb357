// SPDX-License-Identifier: ISC
// metrics: the daemon's per-chip record (local code 16) as Prometheus text,
// on standard output or into a node exporter's textfile directory.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "daemon_client.h"
#include "failure.h"
#include "metrics_text.h"
#include "metrics_textfile.h"

namespace ctl {

int run_metrics(const Options& o, Output&) {
    // Checked first: metrics that cannot be written safely are not fetched.
    Fd dir;
    if (o.textfile) {
        std::string why;
        dir = Fd(open_textfile_dir(*o.textfile, ::geteuid(), why));
        if (!dir) fail(why);
    }

    std::optional<PerChipStatus> chips;
    bool busy = false;
    std::string why;
    try {
        ApiSession daemon(o.api_path, o.wait, o.daemon_user);
        chips = daemon.chip_status();
        if (!chips) why = "the daemon at " + o.api_path + " gives no per-chip status record (local code 16)";
    } catch (const NotTheDaemon& e) {
        // Whatever serves the path, the daemon does not: it is down for
        // the alerts, and nothing of the impostor's is published.
        why = e.what();
    } catch (const Failure& e) {
        // The daemon is there but serves another client for longer than
        // the wait: up, and busy rather than down, so that a client holding
        // the API for a while does not page anyone.
        busy = e.status == EXIT_NO_ANSWER;
        why = e.what();
    }
    const std::string text = metrics_text(chips ? &*chips : nullptr, busy);
    if (dir) {
        std::string failed;
        if (!write_textfile(dir.get(), *o.textfile, text, failed)) fail(failed);
    } else if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        fail(std::string("cannot write the metrics: ") + std::strerror(errno));
    }
    // The metrics say what became of the daemon; the reason is for people.
    if (!why.empty())
        std::fprintf(stderr, "phyrelayctl: %s: %s\n", why.c_str(), busy ? "phyrelay_busy 1" : "phyrelay_up 0");
    return 0;
}

}  // namespace ctl
