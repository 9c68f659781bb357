// SPDX-License-Identifier: ISC
// Prometheus text: one writer for every family, so that each has its HELP
// and TYPE once, before its series.
#include "metrics_text.h"

#include <cstdint>
#include <string_view>

#include "announcement_names.h"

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
    void series(std::string_view labels, std::int64_t value) {
        out_.append(name_);
        if (!labels.empty()) out_.append("{").append(labels).append("}");
        out_.append(" ").append(std::to_string(value)).append("\n");
    }

private:
    std::string& out_;
    std::string name_;
};

std::string chip_label(std::size_t chip) { return "chip=\"" + std::to_string(chip) + "\""; }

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
    return out;
}

}  // namespace ctl
