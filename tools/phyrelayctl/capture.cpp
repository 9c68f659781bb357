// SPDX-License-Identifier: ISC
// capture: the daemon's debug capture switch (local code 3), and its state
// as the per-chip record (local code 16) tells it.
#include <cstring>

#include "commands.h"
#include "daemon_client.h"
#include "failure.h"

namespace ctl {

int run_capture(const Options& o, Output& out) {
    const std::string& op = o.operands[0];
    if (op != "on" && op != "off" && op != "status") usage_error("capture wants on, off or status: " + op);
    ApiSession daemon(o.api_path, o.wait, o.daemon_user);
    const auto chips = daemon.chip_status();
    if (!chips) fail(daemon.no_chip_status_text());
    bool on = chips->capture != 0;
    bool changed = false;
    // Code 3 only switches over, so the state is read first. No other client
    // can switch it between the two requests: the daemon serves one at a time.
    if (op != "status" && on != (op == "on")) {
        const auto toggled = daemon.local(CODE_CAPTURE);
        if (toggled.data.size() != 4)
            fail("a capture state of " + std::to_string(toggled.data.size()) + " bytes from " + o.api_path);
        std::uint32_t state = 0;
        std::memcpy(&state, toggled.data.data(), sizeof state);
        on = state != 0;
        changed = true;
        if (on != (op == "on")) fail("the daemon at " + o.api_path + " left capture " + (on ? "on" : "off"));
    }
    out.field("capture", "capture", Value::flag(on, "on", "off"));
    if (op != "status") out.field("changed", "changed", Value::flag(changed));
    out.finish();
    return 0;
}

}  // namespace ctl
