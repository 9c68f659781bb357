// SPDX-License-Identifier: ISC
// The support bundle's texts: its name, its index, the daemon's lines of a
// log, a command line read back as words, the capture's progress line.
#include <gtest/gtest.h>

#include <string>

#include "bundle_text.h"

namespace {

using namespace std::string_literals;

TEST(BundleText, NameHasTheHostAndTheTimeInUtc) {
    // 2024-03-05 06:07:08 UTC
    constexpr std::time_t when = 1709618828;
    const struct {
        const char* host;
        const char* name;
    } cases[] = {
        {"router-1.lan", "phyrelayd-bundle-router-1.lan-20240305T060708Z"},
        {"a/b c", "phyrelayd-bundle-a_b_c-20240305T060708Z"},
        {"", "phyrelayd-bundle-unknown-20240305T060708Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(ctl::bundle_name(c.host, when), c.name) << c.host;
}

TEST(BundleText, IndexListsEveryFileThenWhatIsMissingOneLineEach) {
    ctl::BundleIndex index;
    index.add("INDEX.txt", "this list");
    index.add("status.json", "phyrelayctl --json status");
    index.missing("journal", "systemd is not running");
    index.missing("capture", "cannot capture on eth1:\nno such device\x1b[2J");
    EXPECT_TRUE(index.has("status.json"));
    EXPECT_FALSE(index.has("capture.pcapng"));
    EXPECT_EQ(index.text("bundle of r1"),
              "bundle of r1\n"
              "\n"
              "Files:\n"
              "  INDEX.txt    this list\n"
              "  status.json  phyrelayctl --json status\n"
              "\n"
              "Not in this bundle:\n"
              "  journal: systemd is not running\n"
              "  capture: cannot capture on eth1: no such device [2J\n");

    ctl::BundleIndex whole;
    whole.add("INDEX.txt", "this list");
    EXPECT_NE(whole.text("h").find("Not in this bundle:\n  nothing\n"), std::string::npos) << whole.text("h");
}

TEST(BundleText, LastLinesThatMentionTheDaemon) {
    const std::string log = "a phyrelayd 1\nother\nb phyrelayd 2\nc phyrelayd 3\nlast phyrelayd 4";
    EXPECT_EQ(ctl::last_lines_with(log, "phyrelayd", 2), "c phyrelayd 3\nlast phyrelayd 4\n");
    EXPECT_EQ(ctl::last_lines_with(log, "phyrelayd", 10), "a phyrelayd 1\nb phyrelayd 2\nc phyrelayd 3\nlast phyrelayd 4\n");
    EXPECT_EQ(ctl::last_lines_with("nothing\nhere\n", "phyrelayd", 10), "");
}

TEST(BundleText, CommandLineAsShellWords) {
    const struct {
        std::string cmdline;
        const char* text;
    } cases[] = {
        {"/usr/sbin/phyrelayd\0-i\0eth1\0-D\0"s, "/usr/sbin/phyrelayd -i eth1 -D"},
        {"phyrelayd\0--chip-mac=02:00:00:00:00:10\0"s, "phyrelayd --chip-mac=02:00:00:00:00:10"},
        {"phyrelayd\0-s\0/tmp/my events\0\0it's\0"s, "phyrelayd -s '/tmp/my events' '' 'it'\\''s'"},
    };
    for (const auto& c : cases) EXPECT_EQ(ctl::command_line_text(c.cmdline), c.text);
}

TEST(BundleText, ProgressLine) {
    EXPECT_EQ(ctl::capture_progress("eth1", 3, 10, 42), "capturing on eth1: 3 of 10 s, 42 frames");
    EXPECT_EQ(ctl::capture_progress("eth1", 0, 1, 1), "capturing on eth1: 0 of 1 s, 1 frame");
}

}  // namespace
