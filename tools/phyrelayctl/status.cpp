// SPDX-License-Identifier: ISC
// status: the daemon's shared record (local code 0) and its per-chip record
// (local code 16), the firmware inventory included.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "announcement_names.h"
#include "byte_order.h"
#include "commands.h"
#include "crc32.h"
#include "daemon_client.h"
#include "failure.h"
#include "hex.h"
#include "link_status.h"
#include "status_values.h"
#include "terminal_text.h"

namespace ctl {

namespace {

std::uint32_t word(std::span<const std::uint8_t> b, std::size_t at) {
    return at + 4 <= b.size() ? get_host32(b, at) : 0;
}

// An address, or null while none is known (all zero).
Value mac_value(std::span<const std::uint8_t, MAC_LEN> mac) {
    if (std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; })) return Value::none();
    return Value::string(tools::format_padded_mac(mac));
}

Value up_value(std::uint32_t link) { return Value::flag(link != 0, "up", "down"); }

Value seconds_value(std::uint32_t n) { return Value::number(n, std::to_string(n) + "s"); }

void write_link(Output& out, std::span<const std::uint8_t> record) {
    out.group("link", "link");
    out.field("up", "state", up_value(word(record, 0)));
    out.field("peer", "peer", mac_value(record.subspan<12, MAC_LEN>()));
    static constexpr struct {
        const char* name;
        std::size_t offset;
    } counters[] = {{"tx_frames", 4},       {"rx_frames", 8},      {"hb_sent", 24},       {"hb_received", 28},
                    {"chip_tx_frames", 32}, {"api_answers", 36},   {"dropped_frames", 40}};
    for (const auto& c : counters) out.field(c.name, c.name, Value::number(word(record, c.offset)));
    out.end();
}

// A chip's line and link history; null fields from a daemon whose record
// has none.
void write_history(Output& out, const ChipHistory* h) {
    const Value none = Value::none();
    LineStateValues line = line_state_values(h);
    const struct {
        const char* key;
        const char* label;
        Value value;
    } fields[] = {
        {"line_state", "line", std::move(line.state)},
        {"line_state_name", "name", std::move(line.name)},
        {"line_state_seconds", "line_for", std::move(line.seconds)},
        {"line_state_changes", "changes", h ? Value::number(h->line_state_changes) : none},
        {"link_ups", "ups", h ? Value::number(h->link_ups) : none},
        {"link_downs", "downs", h ? Value::number(h->link_downs) : none},
        {"link_seconds", "link_for", h ? seconds_value(h->link_seconds) : none},
    };
    for (const auto& f : fields) out.field(f.key, f.label, f.value);
}

// The fields of a firmware entry: its last download and the counts.
void write_firmware_fields(Output& out, const FirmwareEntry& f) {
    const std::string image(f.image_path());
    out.field("outcome", "outcome", Value::string(std::string(firmware_outcome_name(f.outcome))));
    out.field("mode", "mode", Value::string(std::string(firmware_mode_name(f.mode))));
    out.field("address", "address", mac_value(f.address));
    out.field("size", "size", Value::number(f.size));
    out.field("crc32", "crc32", Value::string(crc32_text(f.crc32)));
    out.field("bytes_sent", "sent", Value::number(f.crc_bytes));
    out.field("started_seconds", "started", Value::number(f.started_seconds, std::to_string(f.started_seconds) + "s"));
    out.field("duration_seconds", "took", Value::thousandths(f.duration_ms, "s"));
    out.field("completed", "completed", Value::number(f.completed));
    out.field("abandoned", "abandoned", Value::number(f.abandoned));
    out.field("refused", "refused", Value::number(f.refused));
    out.field("link_lost", "link_lost", Value::number(f.link_lost));
    out.field("image", "image", Value::string(image, image.empty() ? "-" : terminal_text(image, false)));
}

}  // namespace

void write_chip_firmware(Output& out, const FirmwareEntry* f, std::string_view key) {
    if (!f) {
        out.field(key, "firmware", Value::none());
        return;
    }
    out.group(key, "firmware");
    write_firmware_fields(out, *f);
    out.end();
}

namespace {

// The firmware inventory behind the chips: in JSON, the unknown-address
// entry (the chips' are in their objects); for people, a table of all.
void write_firmware(Output& out, const std::optional<PerChipStatus>& s) {
    const bool has = s && s->version >= 3;
    if (out.json() || !has) {
        write_chip_firmware(out, has ? &s->firmware[FIRMWARE_UNKNOWN_ADDRESS] : nullptr, "firmware_unknown_address");
        return;
    }
    out.list("firmware", "firmware");
    for (std::size_t i = 0; i < s->firmware.size(); ++i) {
        out.row();
        out.field("chip", "chip", i == FIRMWARE_UNKNOWN_ADDRESS ? Value::string("unknown") : Value::number(i));
        write_firmware_fields(out, s->firmware[i]);
        out.end();
    }
    out.end();
}

void write_chips(Output& out, const std::optional<PerChipStatus>& s) {
    if (!s) {
        for (const char* key : {"capture", "interface", "ether_type", "chips"}) out.field(key, key, Value::none());
        write_firmware(out, s);
        return;
    }
    out.field("capture", "capture", Value::flag(s->capture != 0, "on", "off"));
    out.field("interface", "interface", Value::string(s->if_name, terminal_text(s->if_name, false)));
    out.field("ether_type", "ether_type",
              Value::number(s->ether_type, ether_type_text(static_cast<std::uint16_t>(s->ether_type))));
    out.list("chips", "chips");
    for (std::size_t i = 0; i < s->chips.size(); ++i) {
        const ChipEntry& c = s->chips[i];
        out.row();
        out.field("chip", "chip", Value::number(i));
        out.field("up", "link", up_value(c.link_up));
        out.field("missed", "missed", Value::number(c.missed));
        out.field("address", "address", mac_value(c.peer_mac));
        out.field("rx_frames", "rx", Value::number(c.checked_frames));
        out.field("routed_frames", "routed", Value::number(c.routed_frames));
        out.field("dropped_frames", "dropped", Value::number(c.refused_frames));
        write_history(out, s->version >= 2 ? &c.history : nullptr);
        if (out.json()) write_chip_firmware(out, s->version >= 3 ? &s->firmware[i] : nullptr, "firmware");
        out.end();
    }
    out.end();
    write_firmware(out, s);
}

}  // namespace

LineStateValues line_state_values(const ChipHistory* h) {
    if (!h) return {Value::none(), Value::none(), Value::none()};
    return {h->line_state == LINE_STATE_NONE ? Value::none() : Value::number(h->line_state),
            Value::string(std::string(line_state_word(h->line_state))), seconds_value(h->line_state_seconds)};
}

int run_status(const Options& o, Output& out) {
    ApiSession daemon(o.api_path, o.wait, o.daemon_user);
    const auto status = daemon.local(CODE_STATUS);
    if (status.data.size() != LinkStatus::SIZE)
        fail("a status record of " + std::to_string(status.data.size()) + " bytes from " + o.api_path + ", not " +
             std::to_string(LinkStatus::SIZE));
    const auto chips = daemon.chip_status();
    write_link(out, status.data);
    write_chips(out, chips);
    out.finish();
    if (!chips) fail(daemon.no_chip_status_text());
    return 0;
}

}  // namespace ctl
