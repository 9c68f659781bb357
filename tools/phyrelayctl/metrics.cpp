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

MetricsReading read_metrics(const Options& o) {
    std::optional<PerChipStatus> chips;
    MetricsReading r;
    try {
        ApiSession daemon(o.api_path, o.wait, o.daemon_user);
        chips = daemon.chip_status();
        if (!chips) r.why = "the daemon at " + o.api_path + " gives no per-chip status record (local code 16)";
    } catch (const NotTheDaemon& e) {
        // Whatever serves the path, the daemon does not: it is down for
        // the alerts, and nothing of the impostor's is published.
        r.why = e.what();
    } catch (const Failure& e) {
        // The daemon is there but serves another client for longer than
        // the wait: up, and busy rather than down, so that a client holding
        // the API for a while does not page anyone.
        r.busy = e.status == EXIT_NO_ANSWER;
        r.why = e.what();
    }
    r.text = metrics_text(chips ? &*chips : nullptr, r.busy);
    return r;
}

int run_metrics(const Options& o, Output&) {
    // Checked first: metrics that cannot be written safely are not fetched.
    Fd dir;
    if (o.textfile) {
        std::string why;
        dir = Fd(open_textfile_dir(*o.textfile, ::geteuid(), why));
        if (!dir) fail(why);
    }

    const MetricsReading m = read_metrics(o);
    if (dir) {
        std::string failed;
        if (!write_textfile(dir.get(), *o.textfile, m.text, failed)) fail(failed);
    } else if (std::fwrite(m.text.data(), 1, m.text.size(), stdout) != m.text.size()) {
        fail(std::string("cannot write the metrics: ") + std::strerror(errno));
    }
    // The metrics say what became of the daemon; the reason is for people.
    if (!m.why.empty())
        std::fprintf(stderr, "phyrelayctl: %s: %s\n", m.why.c_str(), m.busy ? "phyrelay_busy 1" : "phyrelay_up 0");
    return 0;
}

}  // namespace ctl
