// SPDX-License-Identifier: ISC
// dsl-metrics: the line as OpenWrt's ubus object "dsl" reports it from its
// method "metrics" (the rpcd plugin of dist/openwrt runs this command), read
// from the daemon's per-chip record (local code 16). Always one JSON object:
// for the router's web interface a daemon that does not answer is a state
// of the line like any other, not an error.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "announced_values.h"
#include "announcement_names.h"
#include "commands.h"
#include "daemon_client.h"
#include "failure.h"
#include "status_values.h"

namespace ctl {

namespace {

constexpr const char* NO_LINE_STATE = "No line state yet";
constexpr const char* NOT_ANSWERING = "phyrelayd not answering";

// The firmware entry `entry` of the record (chips 0-3, then the
// unknown-address entry), as `status --json` writes it.
void write_firmware(Output& out, std::string_view key, const PerChipStatus* record, std::size_t entry) {
    write_chip_firmware(out, record && record->version >= 3 ? &record->firmware[entry] : nullptr, key);
}

// The project's own keys: whether the daemon answered, the chip that
// carries the line, and each chip's link and line.
void write_chips(Output& out, const PerChipStatus* record, unsigned line_chip) {
    out.group("phyrelayd", "phyrelayd");
    out.field("answering", "answering", Value::flag(record != nullptr));
    out.field("line_chip", "line_chip", Value::number(line_chip));
    out.list("chips", "chips");
    for (std::size_t i = 0; record && i < record->chips.size(); ++i) {
        const ChipEntry& c = record->chips[i];
        LineStateValues line = line_state_values(record->version >= 2 ? &c.history : nullptr);
        out.row();
        out.field("chip", "chip", Value::number(i));
        out.field("link_up", "link_up", Value::flag(c.link_up != 0));
        out.field("line_state", "line_state", std::move(line.state));
        out.field("line_state_name", "line_state_name", std::move(line.name));
        out.field("line_state_seconds", "line_state_seconds", std::move(line.seconds));
        write_firmware(out, "firmware", record, i);
        out.end();
    }
    out.end();
    write_firmware(out, "firmware_unknown_address", record, FIRMWARE_UNKNOWN_ADDRESS);
    out.end();
}

}  // namespace

int run_dsl_metrics(const Options& o, Output& out) {
    const unsigned line_chip = o.line_chip.value_or(0);
    std::optional<PerChipStatus> record;
    std::string why;
    try {
        ApiSession daemon(o.api_path, o.wait, o.daemon_user);
        record = daemon.chip_status();
        if (!record) why = daemon.no_chip_status_text();
    } catch (const Failure& e) {
        // No daemon, one busy with another client, or a socket that is not
        // the daemon's (nothing of it is shown): the line's state is not
        // known.
        why = e.what();
    }

    const ChipHistory* h = record && record->version >= 2 ? &record->chips[line_chip].history : nullptr;
    const bool known = h && h->line_state != LINE_STATE_NONE;
    std::string state = !record ? NOT_ANSWERING : known ? std::string(line_state_word(h->line_state)) : NO_LINE_STATE;
    // The record keeps a chip's last line state after its link went down;
    // the line is up only while its chip still reports.
    const bool up = known && h->line_state == ANNOUNCED_SHOWTIME && record->chips[line_chip].link_up != 0;
    out.field("state", "state", Value::string(state));
    out.field("state_num", "state_num", known ? Value::number(h->line_state) : Value::integer(-1));
    out.field("up", "up", Value::flag(up));
    out.field("uptime", "uptime", Value::number(known ? h->line_state_seconds : 0));
    write_chips(out, record ? &*record : nullptr, line_chip);
    out.finish();
    // The object says what became of the daemon; the reason is for people.
    if (!why.empty()) std::fprintf(stderr, "phyrelayctl: %s: %s\n", why.c_str(), state.c_str());
    return 0;
}

}  // namespace ctl
