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
    s.version = 2;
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

// The firmware inventory of a version-3 record: the info, last-download and
// duration series only for entries with a download, every count for each;
// an image path made a label value that neither a parser nor a terminal
// takes for anything but text.
TEST(MetricsText, FirmwareFamiliesFromVersion3) {
    PerChipStatus s;
    FirmwareEntry& chip0 = s.firmware[0];
    chip0.outcome = static_cast<std::uint32_t>(FirmwareOutcome::COMPLETED);
    chip0.size = 200000;
    chip0.crc32 = 0x0badf00d;
    chip0.started_seconds = 42;
    chip0.duration_ms = 1234;
    chip0.completed = 2;
    chip0.refused = 1;
    const std::string path = "/tmp/a\"b\\c\x1b\xff.img";
    std::copy(path.begin(), path.end(), chip0.image.begin());
    FirmwareEntry& unknown = s.firmware[FIRMWARE_UNKNOWN_ADDRESS];
    unknown.outcome = static_cast<std::uint32_t>(FirmwareOutcome::RUNNING);
    unknown.duration_ms = 5;
    unknown.abandoned = 3;

    const std::string v3 = ctl::metrics_text(&s);
    for (const char* line : {
             R"(phyrelay_firmware_info{chip="0",image="/tmp/a\"b\\c\\x1b\\xff.img",crc32="0badf00d",size="200000"} 1)",
             R"(phyrelay_firmware_info{chip="unknown",image="",crc32="00000000",size="0"} 1)",
             R"(phyrelay_firmware_downloads_total{chip="0",outcome="completed"} 2)",
             R"(phyrelay_firmware_downloads_total{chip="0",outcome="refused"} 1)",
             R"(phyrelay_firmware_downloads_total{chip="3",outcome="link_lost"} 0)",
             R"(phyrelay_firmware_downloads_total{chip="unknown",outcome="abandoned"} 3)",
             R"(phyrelay_firmware_last_download_seconds{chip="0"} 42)",
             R"(phyrelay_firmware_last_download_duration_seconds{chip="0"} 1.234)",
             R"(phyrelay_firmware_last_download_duration_seconds{chip="unknown"} 0.005)",
             "# TYPE phyrelay_firmware_downloads_total counter",
             "# TYPE phyrelay_firmware_info gauge",
         })
        EXPECT_TRUE(has(v3, line)) << line << " not in:\n" << v3;
    EXPECT_EQ(v3.find("phyrelay_firmware_info{chip=\"1\""), std::string::npos) << "no download to chip 1";
    EXPECT_EQ(v3.find("phyrelay_firmware_last_download_seconds{chip=\"2\""), std::string::npos);
    EXPECT_EQ(series(v3).size(), 3 + 12 * 4u + 2 + 5 * 4 + 2 + 2);

    // Before version 3, none of them: the families are only added behind.
    s.version = 2;
    const std::string v2 = ctl::metrics_text(&s);
    EXPECT_EQ(v2.find("phyrelay_firmware"), std::string::npos);
    EXPECT_EQ(v2, v3.substr(0, v2.size()));
}

}  // namespace
