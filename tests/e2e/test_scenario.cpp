// SPDX-License-Identifier: ISC
// chipsim as a user runs it: the binary playing a scenario file against the
// daemon, a line's life and a firmware download, and scenarios it refuses.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "client_message.h"
#include "harness.h"

namespace e2e {
namespace {

using chipsim::Bytes;
using Clock = std::chrono::steady_clock;

const std::string CHIPSIM = std::string(PROJECT_BUILD_DIR) + "/tools/chipsim/chipsim";
constexpr const char* CHIP0 = "0=02:00:00:00:00:10";

// The chipsim binary, started with `args`, its output collected.
class Chipsim : public Daemon {
public:
    explicit Chipsim(const std::vector<std::string>& args) : Daemon(Program{CHIPSIM}, args) {}
};

class Scenario : public ChipLinkTest {
protected:
    void SetUp() override {
        ChipLinkTest::SetUp();
        if (IsSkipped()) return;
        chip_port.reset();  // the chip's end is the binary's
    }
};

TEST_F(Scenario, LineFromTrainingToShowtimeToDropAndBack) {
    events = std::make_unique<EventListener>();
    start_daemon();
    write_file("/tmp/life.scn",
               "# chip 0: training, showtime, the line lost, the link lost, and back\n"
               "wait-link 0\n"
               "answer 0 3          # API requests echoed\n"
               "state 0 1\n"
               "wait 0.3\n"
               "state 0 7\n"
               "wait 1              # the test's API request\n"
               "debug 0 showtime\n"
               "state 0 0\n"
               "silent 0\n"
               "wait-beats 3        # the link goes down at the third\n"
               "talk 0\n"
               "wait-link 0\n"
               "train 0\n"
               "wait 0.5\n");
    Chipsim chipsim({"-i", CHIP_IF, "-C", CHIP0, "-f", "/tmp/life.scn"});

    // In showtime the chip echoes a request, in pieces that need no padding.
    ASSERT_TRUE(daemon->wait_for("newState=3\n", 6s)) << daemon->out();
    ApiClient client;
    Bytes request = api_request({REQUEST_DIRECTION, 2, 0, 0, 77});
    for (std::uint8_t i = 0; request.size() < 100; ++i) request.push_back(i);
    ASSERT_TRUE(client.send(request));
    EXPECT_EQ(client.receive(), request);

    ASSERT_EQ(chipsim.wait_exit(12s), 0) << chipsim.err() << chipsim.out();
    EXPECT_EQ(chipsim.err(), "");
    EXPECT_NE(chipsim.out().find(" line 9: state 0 0\n"), std::string::npos) << chipsim.out();
    EXPECT_EQ(events->collect(300ms),
              (std::vector<std::string>{"21\n", "1\n", "3\n", "0\n", "20\n", "21\n", "1\n", "3\n"}));
    const std::string& out = daemon->out();
    const std::string up = "remotephy link-up, partner is 2:0:0:0:0:10\n";
    const auto first_up = out.find(up);
    const auto down = out.find("remotephy link-down\n");
    ASSERT_NE(down, std::string::npos) << out;
    EXPECT_LT(first_up, down);
    EXPECT_NE(out.find(up, down), std::string::npos) << out;
    EXPECT_EQ(daemon->count("[linkmgr 146]Phy link change, newState="), 3u);
}

TEST_F(Scenario, RequestThatWentUnansweredLeavesTheApisDownloadWhole) {
    ASSERT_NO_FATAL_FAILURE(provide_default_image_dir());  // and no image in it
    events = std::make_unique<EventListener>();
    start_daemon();
    write_file("/tmp/boot.scn",
               "wait-link 0\n"
               "fwreq 0\n"
               "wait-firmware 0 6\n");
    Chipsim chipsim({"-i", CHIP_IF, "-C", CHIP0, "-f", "/tmp/boot.scn"});
    ASSERT_TRUE(daemon->wait_for(std::string("l2xf:failed to open ") + DEFAULT_IMAGE, 6s)) << daemon->out();

    // A client's download in windows of 32 frames, the second and third
    // acknowledged.
    std::mt19937 random(11);
    Bytes image(100000);
    for (auto& b : image) b = static_cast<std::uint8_t>(random());
    write_file("/tmp/vm.img", std::string(image.begin(), image.end()));
    ApiClient client;
    ASSERT_TRUE(client.send(firmware_request(0, "/tmp/vm.img")));

    ASSERT_EQ(chipsim.wait_exit(10s), 0) << chipsim.err() << daemon->out().substr(0, 3000);
    char report[96];
    std::snprintf(report, sizeof report, "chip 0 firmware complete: 100000 bytes in 72 frames, crc32 %08x\n",
                  chipsim::crc32(image));
    EXPECT_NE(chipsim.out().find(report), std::string::npos) << chipsim.out();
}

TEST_F(Scenario, WrongLineStopsItBeforeAnythingIsSent) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"wait-link 0\nstate 0 7\nwait 1O\n",
         "chipsim: /tmp/bad.scn:3: wait: not seconds from 0 to a day (e.g. 2 or 0.5): 1O"},
        {"# chip 1 is not played\n\nstate 1 7\n", "chipsim: /tmp/bad.scn:3: state: chip 1 is not played here (-C)"},
    };
    for (const auto& c : cases) {
        write_file("/tmp/bad.scn", c.text);
        Chipsim chipsim({"-i", CHIP_IF, "-C", CHIP0, "-f", "/tmp/bad.scn"});
        EXPECT_EQ(chipsim.wait_exit(5s), 2);
        EXPECT_EQ(chipsim.err(), std::string(c.error) + "\n");
        EXPECT_EQ(chipsim.out(), "") << "the interface was opened";
    }
}

}  // namespace
}  // namespace e2e
