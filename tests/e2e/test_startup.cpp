// Start-up, command line, receive loop, watchdog and shutdown of the real
// daemon.
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "harness.h"

namespace e2e {
namespace {

class Startup : public DaemonTest {};

TEST_F(Startup, CommandsThatEndAtOnce) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;
    } cases[] = {
        {{"-V"}, 0, "Version 0.0.1\n"},
        {{"--version"}, 0, "Version 0.0.1\n"},
        {{"-h", "-V"}, 0, "\nphyrelayd [opt]\n"},
        {{"-x"}, 0, "Invalid option, please try again!\n"},
        {{"-s"}, 0, "Invalid option, please try again!\n"},
        {{"-i", "nosuch0"}, 255, "Error\n"},
    };
    for (const auto& c : cases) {
        const Finished r = run_to_end(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
}

TEST_F(Startup, RunsOnLoopbackUntilSigterm) {
    Daemon d({});
    ASSERT_TRUE(d.wait_for("Phyrelayd ORN watchdog register failed\n"));
    const auto sent = std::chrono::steady_clock::now();
    d.signal(SIGTERM);
    // A liveness bound only: the loop looks at the flag every 5 ms.
    const auto status = d.wait_exit(2s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0);
    const std::string& out = d.out();
    EXPECT_TRUE(out.ends_with("End of phyrelayd\n")) << out;
    RecordProperty("sigterm_to_exit_us",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
}

TEST_F(Startup, FramesAreReceivedAndHandedOnByType) {
    Daemon d({"-v", "-i", DAEMON_IF});
    ASSERT_TRUE(d.wait_for("watchdog register failed"));
    const MacAddr chip_mac{0x02, 0xc0, 0xff, 0xee, 0x00, 0x01};
    auto frame = [&](MsgType type, std::size_t length) {
        chipsim::Bytes payload(length - FRAME_HEADERS_LEN, 0);
        return chipsim::build_frame(daemon_mac, chip_mac, 0x8899, ChipHeader::host(type), payload);
    };

    ASSERT_TRUE(chip_port->send(frame(MsgType::MSG_HEARTBEAT, 60)));
    EXPECT_TRUE(d.wait_for("Phyrelayd net_in: 60 bytes\n"));
    EXPECT_TRUE(d.wait_for("Linkmgr: Pkt 8, 1\n"));

    // Too short for the ChipHeader: received, then returned to the pool.
    auto runt = frame(MsgType::MSG_HEARTBEAT, 20);
    runt.resize(19);
    ASSERT_TRUE(chip_port->send(runt));
    ASSERT_TRUE(chip_port->send(frame(MsgType::MSG_DSL_EVENT, 60)));
    ASSERT_TRUE(chip_port->send(frame(MsgType::MSG_FIRMWARE, 64)));
    EXPECT_TRUE(d.wait_for("Phyrelayd net_in: 19 bytes\n"));
    EXPECT_TRUE(d.wait_for("l2xf: Pkt 8, 1\n"));
    EXPECT_EQ(d.count("Linkmgr: Pkt"), 1u);
    EXPECT_EQ(d.count("Phyrelayd net_in:"), 4u);

    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

TEST_F(Startup, OnlyTheChosenEtherTypeIsReceived) {
    Daemon d({"-v", "-i", DAEMON_IF, "-T", "0x88b5"});
    ASSERT_TRUE(d.wait_for("watchdog register failed"));
    auto other = chipsim::Port::open(CHIP_IF, 0x88b5);
    ASSERT_TRUE(other);
    const MacAddr chip_mac{0x02, 0, 0, 0, 0, 2};
    const chipsim::Bytes padding(40, 0);
    chip_port->send(chipsim::build_frame(daemon_mac, chip_mac, 0x8899, ChipHeader::host(MsgType::MSG_HEARTBEAT), padding));
    other->send(chipsim::build_frame(daemon_mac, chip_mac, 0x88b5, ChipHeader::host(MsgType::MSG_FIRMWARE), padding));
    EXPECT_TRUE(d.wait_for("l2xf: Pkt 8, 1\n"));
    EXPECT_EQ(d.count("Phyrelayd net_in:"), 1u);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
}

// The service manager's side of the watchdog protocol.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~NotifySocket() { ::close(fd_); }
    std::optional<std::string> next(std::chrono::milliseconds timeout = 5s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        char text[256];
        const ssize_t n = ::recv(fd_, text, sizeof text, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(text, static_cast<std::size_t>(n)));
    }

private:
    int fd_ = -1;
};

double uptime_seconds() {
    double up = 0;
    std::ifstream("/proc/uptime") >> up;
    return up;
}

TEST_F(Startup, FeedsTheServiceManagersWatchdog) {
    NotifySocket manager("/tmp/notify");
    Daemon d({"-i", DAEMON_IF}, {"NOTIFY_SOCKET=/tmp/notify"});
    EXPECT_EQ(manager.next(), "WATCHDOG_USEC=120000000");
    // The first feed is due once the monotonic clock is past 20 seconds.
    if (uptime_seconds() > 21) {
        EXPECT_EQ(manager.next(), "WATCHDOG=1");
    }
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(), 0);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(d.out().find("watchdog"), std::string::npos) << d.out();
}

TEST_F(Startup, CaptureOptionEmptiesTheLogsAtOnce) {
    const std::string dir = "/var/dsl/diagnose/";
    const char* logs[] = {"dsp_dbg_log_handshaking.tmp", "dsp_dbg_log_showtime.tmp", "dsp_dbg_log_info.tmp"};
    for (const char* log : logs) write_file(dir + log, "old capture\n");
    Finished r = run_to_end({"-D", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\nphyrelayd [opt]\n");
    for (const char* log : logs) {
        EXPECT_TRUE(exists(dir + log));
        EXPECT_EQ(read_file(dir + log), "") << log;
    }

    ASSERT_EQ(std::system("rm -rf /var/dsl/diagnose"), 0);
    r = run_to_end({"-D", "-V"});
    EXPECT_EQ(r.out,
              "Phyrelayd : open /var/dsl/diagnose/dsp_dbg_log_handshaking.tmp is failed\n"
              "Phyrelayd : open /var/dsl/diagnose/dsp_dbg_log_showtime.tmp is failed\n"
              "Phyrelayd : open /var/dsl/diagnose/dsp_dbg_log_info.tmp is failed\n"
              "Version 0.0.1\n");
}

}  // namespace
}  // namespace e2e
