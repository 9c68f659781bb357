// SPDX-License-Identifier: ISC
// OpenWrt's ubus object dsl as the package's rpcd plugin answers it, run as
// rpcd runs it with stand-ins of OpenWrt's uci first on PATH and phyrelayctl
// where the plugin looks for it: before any line state, while chip 0 trains,
// in showtime, with the line on another chip, and without a daemon. The
// object is checked field by field, each value's type included.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "harness.h"
#include "json.h"

namespace e2e {
namespace {

// The plugin, the package's configuration and the uci stand-in, as the build
// copied them.
const std::string FILES = OPENWRT_FILES_DIR;
// Where the stand-ins find /etc/config.
const std::string ROOT = "/tmp/root";

// The plugin with `args`, as rpcd runs it.
Ran plugin(const std::vector<std::string>& args) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> argv{"env", "PATH=" + FILES + "/standins:" + (path ? path : "/usr/bin:/bin"),
                                  "IPKG_INSTROOT=" + ROOT, FILES + "/dsl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

// The package's configuration, with the option line_chip when given.
void configure(const char* line_chip) {
    std::filesystem::create_directories(ROOT + "/etc/config");
    std::string config = read_file(FILES + "/phyrelayd.config");
    if (line_chip) config += std::string("\toption line_chip '") + line_chip + "'\n";
    write_file(ROOT + "/etc/config/phyrelayd", config);
}

using Kind = Json::Kind;
// A value at a path: its kind and its text (ANY_SECONDS: any whole number).
struct Field {
    const char* path;
    Kind kind;
    const char* text;
};
constexpr const char* ANY_SECONDS = nullptr;

struct Phase {
    const char* name;
    std::size_t chips;  // entries under phyrelayd.chips
    std::vector<Field> fields;
};

const Phase BEFORE_ANY = {"before any line state", 4, {
    {"state", Kind::String, "No line state yet"},
    {"state_num", Kind::Number, "-1"},
    {"up", Kind::Bool, "false"},
    {"uptime", Kind::Number, "0"},
    {"phyrelayd.answering", Kind::Bool, "true"},
    {"phyrelayd.line_chip", Kind::Number, "0"},
    {"phyrelayd.chips.0.chip", Kind::Number, "0"},
    {"phyrelayd.chips.0.link_up", Kind::Bool, "true"},
    {"phyrelayd.chips.0.line_state", Kind::Null, "null"},
    {"phyrelayd.chips.0.line_state_name", Kind::String, "none"},
    {"phyrelayd.chips.0.line_state_seconds", Kind::Number, ANY_SECONDS},
    {"phyrelayd.chips.0.firmware.outcome", Kind::String, "none"},
    {"phyrelayd.chips.0.firmware.completed", Kind::Number, "0"},
    {"phyrelayd.chips.3.chip", Kind::Number, "3"},
    {"phyrelayd.chips.3.link_up", Kind::Bool, "false"},
    {"phyrelayd.chips.3.firmware.outcome", Kind::String, "none"},
    {"phyrelayd.firmware_unknown_address.outcome", Kind::String, "none"},
    {"phyrelayd.firmware_unknown_address.crc32", Kind::String, "00000000"},
}};
const Phase TRAINING = {"training", 4, {
    {"state", Kind::String, "training"},
    {"state_num", Kind::Number, "1"},
    {"up", Kind::Bool, "false"},
    {"uptime", Kind::Number, ANY_SECONDS},
    {"phyrelayd.answering", Kind::Bool, "true"},
    {"phyrelayd.chips.0.line_state", Kind::Number, "1"},
    {"phyrelayd.chips.0.line_state_name", Kind::String, "training"},
    {"phyrelayd.chips.1.line_state", Kind::Null, "null"},
}};
const Phase SHOWTIME = {"showtime", 4, {
    {"state", Kind::String, "showtime"},
    {"state_num", Kind::Number, "3"},
    {"up", Kind::Bool, "true"},
    {"uptime", Kind::Number, ANY_SECONDS},
    {"phyrelayd.line_chip", Kind::Number, "0"},
    {"phyrelayd.chips.0.link_up", Kind::Bool, "true"},
    {"phyrelayd.chips.0.line_state", Kind::Number, "3"},
    {"phyrelayd.chips.0.line_state_name", Kind::String, "showtime"},
    {"phyrelayd.chips.0.line_state_seconds", Kind::Number, ANY_SECONDS},
}};
const Phase ON_CHIP_1 = {"showtime on chip 0, the line on chip 1", 4, {
    {"state", Kind::String, "No line state yet"},
    {"state_num", Kind::Number, "-1"},
    {"up", Kind::Bool, "false"},
    {"uptime", Kind::Number, "0"},
    {"phyrelayd.line_chip", Kind::Number, "1"},
    {"phyrelayd.chips.0.line_state", Kind::Number, "3"},
    {"phyrelayd.chips.1.link_up", Kind::Bool, "false"},
}};
const Phase NO_DAEMON = {"no daemon", 0, {
    {"state", Kind::String, "phyrelayd not answering"},
    {"state_num", Kind::Number, "-1"},
    {"up", Kind::Bool, "false"},
    {"uptime", Kind::Number, "0"},
    {"phyrelayd.answering", Kind::Bool, "false"},
    {"phyrelayd.line_chip", Kind::Number, "0"},
    {"phyrelayd.chips", Kind::Array, ""},
    {"phyrelayd.firmware_unknown_address", Kind::Null, "null"},
}};

using Keys = std::vector<std::string>;

// rpcd's call of metrics answers `phase`: one object of the keys OpenWrt
// reads and the daemon's own, every field as the table has it.
void expect_metrics(const Phase& phase) {
    SCOPED_TRACE(phase.name);
    const Ran r = plugin({"call", "metrics"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto doc = parse_json(r.out);
    ASSERT_TRUE(doc && doc->kind == Kind::Object) << "not a JSON object: " << r.out;
    EXPECT_EQ(doc->keys(), (Keys{"state", "state_num", "up", "uptime", "phyrelayd"}));
    const Json* own = doc->at("phyrelayd");
    ASSERT_TRUE(own && own->kind == Kind::Object) << r.out;
    EXPECT_EQ(own->keys(), (Keys{"answering", "line_chip", "chips", "firmware_unknown_address"}));
    const Json* chips = own->at("chips");
    ASSERT_TRUE(chips && chips->kind == Kind::Array) << r.out;
    EXPECT_EQ(chips->items.size(), phase.chips) << r.out;
    for (const Json& chip : chips->items)
        EXPECT_EQ(chip.keys(), (Keys{"chip", "link_up", "line_state", "line_state_name", "line_state_seconds",
                                     "firmware"}));
    for (const Field& f : phase.fields) {
        const Json* v = doc->at(f.path);
        if (!v) {
            ADD_FAILURE() << f.path << " is missing: " << r.out;
            continue;
        }
        EXPECT_EQ(static_cast<int>(v->kind), static_cast<int>(f.kind)) << f.path << " is of another type: " << r.out;
        if (f.text) {
            EXPECT_EQ(v->text, f.text) << f.path;
        } else {
            EXPECT_TRUE(!v->text.empty() && std::all_of(v->text.begin(), v->text.end(), ::isdigit))
                << f.path << " is no whole number of seconds: " << v->text;
        }
    }
}

class DslMetrics : public ChipLinkTest {};

TEST_F(DslMetrics, RpcdPluginAnswersTheLineOfChip0ThroughTrainingAndShowtime) {
    ASSERT_NO_FATAL_FAILURE(
        provide_program("/usr/bin/phyrelayctl", std::string(PROJECT_BUILD_DIR) + "/tools/phyrelayctl/phyrelayctl"));
    configure(nullptr);

    // What rpcd asks when it starts: the methods and their arguments.
    const Ran list = plugin({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "{\"metrics\":{}}\n");
    const Ran other = plugin({"call", "status"});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, "{}\n");

    start_listener_and_chip0(CHIP0_MAC);
    start_daemon();
    bring_up(0, "2:0:0:0:0:10");
    ASSERT_EQ(events->next(), "21\n");
    expect_metrics(BEFORE_ANY);
    // The daemon announces a line state once its record holds it.
    ASSERT_TRUE(chips->send_line_state(0, 1));
    ASSERT_EQ(events->next(), "1\n");
    expect_metrics(TRAINING);
    ASSERT_TRUE(chips->send_line_state(0, 7));
    ASSERT_EQ(events->next(), "3\n");
    expect_metrics(SHOWTIME);

    configure("1");
    expect_metrics(ON_CHIP_1);
    // A chip that does not exist is phyrelayctl's usage error: no object,
    // so the web interface leaves its DSL box out.
    configure("4");
    const Ran wrong = plugin({"call", "metrics"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_NE(wrong.err.find("--line-chip wants a number from 0 to 3: 4"), std::string::npos) << wrong.err;
    configure(nullptr);

    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait_exit(), 0);
    daemon.reset();  // ended cleanly
    expect_metrics(NO_DAEMON);
}

}  // namespace
}  // namespace e2e
