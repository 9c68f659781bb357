// SPDX-License-Identifier: ISC
// The command line.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "options.h"
#include "capture.h"
#include "chip_sources.h"
#include "dbgmgr.h"
#include "log.h"

namespace {

struct Parsed {
    Startup result;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> args) {
    set_default_options();
    args.insert(args.begin(), "phyrelayd");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const Startup r = parse_command_line(static_cast<int>(args.size()), argv.data());
    const std::string err = testing::internal::GetCapturedStderr();
    return {r, testing::internal::GetCapturedStdout(), err};
}

TEST(Options, DefaultsWithoutOptions) {
    const Parsed p = parse({});
    EXPECT_EQ(p.result, Startup::RUN);
    EXPECT_EQ(p.out, "");
    EXPECT_STREQ(if_name.data(), "lo");
    EXPECT_EQ(ether_type, 0x8899u);
    EXPECT_STREQ(event_socket_path.data(), "/var/tmp/dsl_event");
    EXPECT_EQ(verbose_mode, 0);
    EXPECT_EQ(debug_capture.load(), 0);
}

TEST(Options, EtherType) {
    const struct {
        const char* arg;
        std::uint32_t expected;
        const char* out;
    } cases[] = {
        {"5ff", 0x8899, "The input Ethernet type is 5ff, less than 0x0600, set to default \"0x8899\"\n"},
        {"0", 0x8899, "The input Ethernet type is 0, less than 0x0600, set to default \"0x8899\"\n"},
        {"600", 0x0600, ""},
        {"ffff", 0xffff, ""},
        {"10000", 0x8899, ""},  // a notice on standard error
        {"0x188b5", 0x8899, ""},
        {"0x88b5", 0x88b5, ""},
        {"88B5", 0x88b5, ""},
        {"zz", 0x8899, ""},
        {"0x", 0x8899, ""},
        {"", 0x8899, ""},
    };
    for (const auto& c : cases) {
        const Parsed p = parse({"-T", c.arg});
        EXPECT_EQ(p.result, Startup::RUN) << c.arg;
        EXPECT_EQ(ether_type, c.expected) << c.arg;
        EXPECT_EQ(p.out, c.out) << c.arg;
    }
    parse({"-T", "1234", "-T", "nope"});
    EXPECT_EQ(ether_type, 0x1234u) << "text that does not parse leaves the setting as it was";
}

TEST(Options, LongNamesAreCutAndTerminated) {
    parse({"-i", "abcdefghijklmnopqrst", "-s", std::string(70, 'p')});
    EXPECT_STREQ(if_name.data(), "abcdefghijklmno");
    EXPECT_EQ(std::string(event_socket_path.data()), std::string(63, 'p'));
    parse({"-i", "eth1", "-i", "veth0", "-s", "/run/ev"});
    EXPECT_STREQ(if_name.data(), "veth0");
    EXPECT_STREQ(event_socket_path.data(), "/run/ev");
}

TEST(Options, ExitsAndMessages) {
    const struct {
        std::vector<std::string> args;
        Startup result;
        const char* out;
    } cases[] = {
        {{"-h", "-V"}, Startup::EXIT_HELP, "\nphyrelayd [opt]\n"},
        {{"-V", "--help"}, Startup::EXIT_HELP, "\nphyrelayd [opt]\n"},
        {{"-V"}, Startup::EXIT_VERSION, "Version 0.0.1\n"},
        {{"--version"}, Startup::EXIT_VERSION, "Version 0.0.1\n"},
        {{"-x"}, Startup::EXIT_INVALID, "Invalid option, please try again!\n"},
        {{"-i"}, Startup::EXIT_INVALID, "Invalid option, please try again!\n"},
        {{"--interface", "eth0"}, Startup::EXIT_INVALID, "Invalid option, please try again!\n"},
        {{"-h", "-q", "-V"}, Startup::EXIT_INVALID, "Invalid option, please try again!\n"},
        {{"-e", "10.0.0.1"}, Startup::RUN, "10.0.0.1 : Valid\n"},
        {{"--sip", "router"}, Startup::RUN, "router : Invalid\n"},
        {{"-e", "10.0.0.256"}, Startup::RUN, "10.0.0.256 : Invalid\n"},
        {{"-t", "30", "--timeout", "5"}, Startup::RUN, ""},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.result, c.result) << c.args[0];
        EXPECT_EQ(p.out, c.out) << c.args[0];
    }
}

TEST(Options, ListenerUserByNameOrNumber) {
    EXPECT_EQ(parse({}).result, Startup::RUN);
    EXPECT_EQ(listener_user, NO_LISTENER_USER);
    const struct {
        std::vector<std::string> args;
        uid_t expected;
    } cases[] = {
        {{"--listener-user", "root"}, 0},
        {{"--listener-user=0"}, 0},
        {{"--listener-user", "4321"}, 4321},  // whether or not the system knows it
        {{"--listener-user", "4294967294"}, 4294967294u},
        {{"--listener-user", "root", "--listener-user", "77"}, 77},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.result, Startup::RUN) << c.args[1];
        EXPECT_EQ(listener_user, c.expected) << c.args.back();
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, "");
    }
}

TEST(Options, AnUnknownListenerUserEndsLikeAnInvalidOption) {
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"--listener-user", "no-such-user-here"}, "phyrelayd: unknown user no-such-user-here for --listener-user\n"},
        {{"--listener-user", "4294967295"}, "phyrelayd: unknown user 4294967295 for --listener-user\n"},
        {{"--listener-user", "12x"}, "phyrelayd: unknown user 12x for --listener-user\n"},
        {{"--listener-user"}, "phyrelayd: option --listener-user needs a value\n"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.result, Startup::EXIT_INVALID) << c.args.back();
        EXPECT_EQ(p.out, "Invalid option, please try again!\n");
        EXPECT_EQ(p.err, c.err);
    }
}

TEST(Options, ChipAddresses) {
    EXPECT_EQ(parse({}).result, Startup::RUN);
    EXPECT_EQ(chip_mac_count(), 0u) << "none named: any chip";
    const Parsed two = parse({"--chip-mac", "02:00:00:00:00:10", "--chip-mac=0:1b:C4:a:b:FF"});
    EXPECT_EQ(two.result, Startup::RUN);
    EXPECT_EQ(two.out + two.err, "");
    EXPECT_EQ(chip_mac_count(), 2u);
    EXPECT_TRUE(chip_source_allowed({0x02, 0, 0, 0, 0, 0x10}));
    EXPECT_TRUE(chip_source_allowed({0x00, 0x1b, 0xc4, 0x0a, 0x0b, 0xff}));
    EXPECT_FALSE(chip_source_allowed({0x02, 0, 0, 0, 0, 0x11}));

    for (const char* bad : {"02:00:00:00:00", "02:00:00:00:00:10:", "02-00-00-00-00-10", "02:00:00:00:00:100",
                            "g2:00:00:00:00:10", "", "01:10:ec:00:00:01", "00:00:00:00:00:00"}) {
        const Parsed p = parse({"--chip-mac", bad});
        EXPECT_EQ(p.result, Startup::EXIT_INVALID) << bad;
        EXPECT_EQ(p.out, "Invalid option, please try again!\n") << bad;
        EXPECT_EQ(p.err, std::string("phyrelayd: option --chip-mac needs a unicast address such as "
                                     "02:00:00:00:00:10, not ") + bad + "\n");
    }
    std::vector<std::string> nine;
    for (int i = 1; i <= 9; ++i) {
        nine.push_back("--chip-mac");
        nine.push_back("02:00:00:00:00:" + std::to_string(i));
    }
    const Parsed p = parse(nine);
    EXPECT_EQ(p.result, Startup::EXIT_INVALID);
    EXPECT_EQ(p.err, "phyrelayd: option --chip-mac given more than 8 times\n");
    EXPECT_EQ(parse({"--chip-mac"}).err, "phyrelayd: option --chip-mac needs a value\n");
    set_default_options();
    EXPECT_EQ(chip_mac_count(), 0u);
}

TEST(Options, VerboseAndCapture) {
    parse({"--verbose"});
    EXPECT_EQ(verbose_mode, 1);
    const Parsed p = parse({"-D", "-h"});
    EXPECT_EQ(p.result, Startup::EXIT_HELP);
    EXPECT_EQ(debug_capture.load(), 1);
    set_default_options();
}

}  // namespace

namespace {

TEST(LogVerbose, PrintsOnlyInVerboseModeBehindAWallClockPrefix) {
    verbose_mode = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_verbose("quiet %d\n", 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    verbose_mode = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_verbose("Linkmgr:timeup\n"), 15);
    const std::string out = testing::internal::GetCapturedStdout();
    verbose_mode = 0;
    // "[%8u.%-6u]": seconds right-aligned in at least 8, microseconds left-aligned in 6.
    EXPECT_TRUE(std::regex_match(out, std::regex("\\[[ 0-9]{7,}[0-9]\\.[0-9][0-9 ]{5}\\]Linkmgr:timeup\n"))) << out;
}

}  // namespace
