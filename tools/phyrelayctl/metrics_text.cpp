// SPDX-License-Identifier: ISC
// Prometheus text: one writer for every family, so that each has its HELP
// and TYPE once, before its series.
#include "metrics_text.h"

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

#include "announcement_names.h"
#include "crc32.h"
#include "output.h"
#include "terminal_text.h"

namespace ctl {

namespace {

enum class Kind { Gauge, Counter };

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void family(std::string_view name, Kind kind, std::string_view help) {
        name_ = name;
        out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out_.append("# TYPE ").append(name).append(kind == Kind::Counter ? " counter\n" : " gauge\n");
    }
    // A series of the current family: `labels` as they go between the braces.
    void series(std::string_view labels, std::int64_t value) { series(labels, std::to_string(value)); }
    void series(std::string_view labels, std::string_view value) {
        out_.append(name_);
        if (!labels.empty()) out_.append("{").append(labels).append("}");
        out_.append(" ").append(value).append("\n");
    }

private:
    std::string& out_;
    std::string name_;
};

std::string chip_label(std::size_t chip) { return "chip=\"" + std::to_string(chip) + "\""; }

// A firmware entry's chip label: the chip's number, or "unknown" for the
// addresses that are no chip's.
std::string firmware_label(std::size_t entry) {
    return entry == FIRMWARE_UNKNOWN_ADDRESS ? "chip=\"unknown\"" : chip_label(entry);
}

// `text` as a label value between its quotes: what a terminal would act on
// as terminal_text shows it, bytes that are not UTF-8 as \xNN too (a parser
// refuses them), and the backslash and quote escaped as the format asks.
std::string label_value(std::string_view text) {
    const std::string shown = terminal_text(text, false);
    std::string out;
    for (std::size_t i = 0; i < shown.size();) {
        const std::size_t n = utf8_length(std::string_view(shown).substr(i));
        if (n == 0) {
            char esc[6];
            std::snprintf(esc, sizeof esc, "\\\\x%02x", static_cast<unsigned char>(shown[i]));
            out += esc;
            ++i;
            continue;
        }
        if (shown[i] == '\\' || shown[i] == '"') out += '\\';
        out.append(shown, i, n);
        i += n;
    }
    return out;
}

// A firmware entry that has a download recorded.
bool recorded(const FirmwareEntry& f) { return f.outcome != static_cast<std::uint32_t>(FirmwareOutcome::NONE); }

void firmware_families(Writer& w, const PerChipStatus& s) {
    w.family("phyrelay_firmware_info", Kind::Gauge,
             "The image of the last firmware download to the chip (\"unknown\": to an address that is no chip's), "
             "the CRC-32 of its bytes sent and its size; always 1.");
    for (std::size_t i = 0; i < s.firmware.size(); ++i) {
        const FirmwareEntry& f = s.firmware[i];
        if (!recorded(f)) continue;
        w.series(firmware_label(i) + ",image=\"" + label_value(f.image_path()) + "\",crc32=\"" + crc32_text(f.crc32) +
                     "\",size=\"" +
                     std::to_string(f.size) + "\"",
                 1);
    }
    w.family("phyrelay_firmware_downloads_total", Kind::Counter,
             "Firmware downloads to the chip by how they ended: completed, abandoned for a new request, refused "
             "(the image could not be used) or link_lost.");
    for (std::size_t i = 0; i < s.firmware.size(); ++i) {
        const FirmwareEntry& f = s.firmware[i];
        const std::pair<FirmwareOutcome, std::uint32_t> counts[] = {{FirmwareOutcome::COMPLETED, f.completed},
                                                                    {FirmwareOutcome::ABANDONED, f.abandoned},
                                                                    {FirmwareOutcome::REFUSED, f.refused},
                                                                    {FirmwareOutcome::LINK_LOST, f.link_lost}};
        for (const auto& [outcome, n] : counts)
            w.series(firmware_label(i) + ",outcome=\"" +
                         std::string(firmware_outcome_name(static_cast<std::uint32_t>(outcome))) + "\"",
                     n);
    }
    w.family("phyrelay_firmware_last_download_seconds", Kind::Gauge,
             "Seconds since the last firmware download to the chip started.");
    for (std::size_t i = 0; i < s.firmware.size(); ++i)
        if (recorded(s.firmware[i])) w.series(firmware_label(i), s.firmware[i].started_seconds);
    w.family("phyrelay_firmware_last_download_duration_seconds", Kind::Gauge,
             "How long the last firmware download to the chip took, or has taken so far while it runs.");
    for (std::size_t i = 0; i < s.firmware.size(); ++i)
        if (recorded(s.firmware[i])) w.series(firmware_label(i), thousandths_text(s.firmware[i].duration_ms));
}

// A per-chip family, its value taken from each chip's entry.
template <typename Get>
void per_chip(Writer& w, const PerChipStatus& s, std::string_view name, Kind kind, std::string_view help, Get get) {
    w.family(name, kind, help);
    for (std::size_t i = 0; i < s.chips.size(); ++i) w.series(chip_label(i), get(s.chips[i]));
}

}  // namespace

std::string metrics_text(const PerChipStatus* s, bool busy) {
    std::string out;
    Writer w(out);
    w.family("phyrelay_up", Kind::Gauge,
             "Whether phyrelayd answered for its status or was busy with another client (1); 0 comes alone, "
             "without the other families.");
    w.series("", s || busy ? 1 : 0);
    if (!s && !busy) return out;
    w.family("phyrelay_busy", Kind::Gauge,
             "Whether phyrelayd was busy with another client and gave no status in time (1); the chips' families "
             "are then left out.");
    w.series("", s ? 0 : 1);
    if (!s) return out;
    w.family("phyrelay_capture_enabled", Kind::Gauge, "Whether debug capture is on.");
    w.series("", s->capture != 0 ? 1 : 0);

    using E = const ChipEntry&;
    per_chip(w, *s, "phyrelay_link_up", Kind::Gauge, "Whether the chip's link is up.",
             [](E c) { return c.link_up != 0 ? 1 : 0; });
    per_chip(w, *s, "phyrelay_missed_heartbeats", Kind::Gauge,
             "Heartbeat ticks since the chip's last frame while its link is up.", [](E c) { return c.missed; });
    per_chip(w, *s, "phyrelay_frames_received_total", Kind::Counter, "Frames of the chip the daemon checked.",
             [](E c) { return c.checked_frames; });
    per_chip(w, *s, "phyrelay_frames_routed_total", Kind::Counter, "Frames of the chip handed on to a manager.",
             [](E c) { return c.routed_frames; });
    per_chip(w, *s, "phyrelay_frames_dropped_total", Kind::Counter,
             "Frames of the chip refused: another sender, link down or a type nobody takes.",
             [](E c) { return c.refused_frames; });
    if (s->version < 2) return out;

    per_chip(w, *s, "phyrelay_line_state", Kind::Gauge,
             "The DSL line state the chip last reported, as the daemon announces it (3 showtime, 1 training, "
             "0 idle); -1 before any.",
             [](E c) {
                 return c.history.line_state == LINE_STATE_NONE ? std::int64_t{-1}
                                                                : std::int64_t{c.history.line_state};
             });
    w.family("phyrelay_line_state_info", Kind::Gauge, "The chip's line state by name, always 1.");
    for (std::size_t i = 0; i < s->chips.size(); ++i) {
        const std::uint32_t state = s->chips[i].history.line_state;
        const std::string value = state == LINE_STATE_NONE ? "" : std::to_string(state);
        w.series(chip_label(i) + ",state=\"" + std::string(line_state_word(state)) + "\",value=\"" + value + "\"", 1);
    }
    per_chip(w, *s, "phyrelay_line_state_seconds", Kind::Gauge,
             "Seconds since the chip's line state began (since the daemon started, before any).",
             [](E c) { return c.history.line_state_seconds; });
    per_chip(w, *s, "phyrelay_line_state_changes_total", Kind::Counter,
             "Reports of a line state other than the chip's last.", [](E c) { return c.history.line_state_changes; });
    per_chip(w, *s, "phyrelay_link_ups_total", Kind::Counter, "Times the chip's link came up.",
             [](E c) { return c.history.link_ups; });
    per_chip(w, *s, "phyrelay_link_downs_total", Kind::Counter, "Times the chip's link went down.",
             [](E c) { return c.history.link_downs; });
    per_chip(w, *s, "phyrelay_link_state_seconds", Kind::Gauge,
             "Seconds since the chip's link last came up or went down (since the daemon started, before either).",
             [](E c) { return c.history.link_seconds; });
    if (s->version < 3) return out;

    firmware_families(w, *s);
    return out;
}

}  // namespace ctl
