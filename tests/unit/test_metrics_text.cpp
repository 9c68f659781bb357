// SPDX-License-Identifier: ISC
// The metrics phyrelayctl makes of the per-chip record: which families come
// for which record, and the values that are not plain copies (a line state
// before any, the state's name, flags). promtool checks the format end to
// end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics_text.h"

namespace {

// The series lines of `text`, without HELP and TYPE.
std::vector<std::string> series(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (line.rfind('#', 0) != 0) lines.push_back(line);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

bool has(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsText, WithoutADaemonOnlyItsAbsence) {
    EXPECT_EQ(ctl::metrics_text(nullptr),
              "# HELP phyrelay_up Whether phyrelayd answered for its status or was busy with another client (1); 0 "
              "comes alone, without the other families.\n# TYPE phyrelay_up gauge\nphyrelay_up 0\n");
}

// A daemon that serves another client: there, and busy, without a record.
TEST(MetricsText, ABusyDaemonIsUpAndBusy) {
    const std::string busy = ctl::metrics_text(nullptr, true);
    EXPECT_EQ(series(busy), (std::vector<std::string>{"phyrelay_up 1", "phyrelay_busy 1"}));
    EXPECT_TRUE(has(busy, "# TYPE phyrelay_busy gauge")) << busy;
}

TEST(MetricsText, EachRecordGivesWhatItHolds) {
    PerChipStatus s;
    s.capture = 1;
    s.chips[0] = {1, 2, {}, 10, 8, 2, {3, 75, 4, 2, 1, 40}};
    s.chips[1].history.line_state = 30;

    const std::string v2 = ctl::metrics_text(&s);
    for (const char* line : {
             "phyrelay_up 1",
             "phyrelay_busy 0",
             "phyrelay_capture_enabled 1",
             "phyrelay_link_up{chip=\"0\"} 1",
             "phyrelay_missed_heartbeats{chip=\"0\"} 2",
             "phyrelay_frames_received_total{chip=\"0\"} 10",
             "phyrelay_frames_routed_total{chip=\"0\"} 8",
             "phyrelay_frames_dropped_total{chip=\"0\"} 2",
             "phyrelay_line_state{chip=\"0\"} 3",
             "phyrelay_line_state_info{chip=\"0\",state=\"showtime\",value=\"3\"} 1",
             "phyrelay_line_state_seconds{chip=\"0\"} 75",
             "phyrelay_line_state_changes_total{chip=\"0\"} 4",
             "phyrelay_link_ups_total{chip=\"0\"} 2",
             "phyrelay_link_downs_total{chip=\"0\"} 1",
             "phyrelay_link_state_seconds{chip=\"0\"} 40",
             "phyrelay_line_state_info{chip=\"1\",state=\"line-state\",value=\"30\"} 1",
             // A chip that has reported nothing yet.
             "phyrelay_line_state{chip=\"3\"} -1",
             "phyrelay_line_state_info{chip=\"3\",state=\"none\",value=\"\"} 1",
         })
        EXPECT_TRUE(has(v2, line)) << line << " not in:\n" << v2;
    EXPECT_EQ(series(v2).size(), 3 + 12 * 4u) << "each chip in each family, once";

    // An older daemon's record has no history: those families stay out.
    s.version = 1;
    const std::string v1 = ctl::metrics_text(&s);
    EXPECT_EQ(series(v1).size(), 3 + 5 * 4u);
    EXPECT_EQ(v1.find("phyrelay_line_state"), std::string::npos);
    EXPECT_EQ(v1, v2.substr(0, v1.size()));
}

}  // namespace
