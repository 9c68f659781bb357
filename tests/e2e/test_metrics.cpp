// SPDX-License-Identifier: ISC
// phyrelayctl metrics as a fleet reads them: checked by Prometheus's own
// promtool, written into a textfile directory and served by a real node
// exporter on loopback, for a chip whose line reached showtime, and then for
// a daemon that is gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {
constexpr const char* TEXTFILE_DIR = "/tmp/textfile";
constexpr std::uint16_t EXPORTER_PORT = 9100;

Ran phyrelayctl(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(PROJECT_BUILD_DIR) + "/tools/phyrelayctl/phyrelayctl");
    return run_program(args);
}

bool installed(const std::string& program) { return run_program({"sh", "-c", "command -v " + program}).status == 0; }

// The body of GET `path` on loopback; nothing while nobody listens.
std::optional<std::string> http_get(std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    std::string response;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        pollfd p{fd, POLLIN, 0};
        char chunk[4096];
        while (::poll(&p, 1, 5000) > 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            response.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const auto body = response.find("\r\n\r\n");
    if (response.rfind("HTTP/1.0 200", 0) != 0 && response.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
    return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// The node exporter with only its textfile collector, on loopback.
class NodeExporter {
public:
    NodeExporter() {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int log = ::open("/tmp/node-exporter.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(EXPORTER_PORT);
            const std::string dir = std::string("--collector.textfile.directory=") + TEXTFILE_DIR;
            ::execlp("prometheus-node-exporter", "prometheus-node-exporter", listen.c_str(),
                     "--collector.disable-defaults", "--collector.textfile", dir.c_str(), nullptr);
            ::_exit(127);
        }
    }
    ~NodeExporter() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    NodeExporter(const NodeExporter&) = delete;
    NodeExporter& operator=(const NodeExporter&) = delete;

    // What it serves on /metrics, once it listens (within 10 s).
    std::string scrape() {
        for (int i = 0; i < 200; ++i) {
            if (auto body = http_get(EXPORTER_PORT, "/metrics")) return *body;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the node exporter never served /metrics:\n" << read_file("/tmp/node-exporter.log");
        return {};
    }

private:
    pid_t pid_ = -1;
};

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class Metrics : public ChipLinkTest {};

TEST_F(Metrics, ANodeExporterServesTheChipsLinkAndLineStateAndTellsADeadDaemon) {
    if (!installed("promtool") || !installed("prometheus-node-exporter"))
        GTEST_SKIP() << "promtool (Debian's prometheus) and prometheus-node-exporter are needed";
    start_listener_and_chip0(CHIP0_MAC);
    start_daemon();
    bring_up(0, "2:0:0:0:0:10");
    ASSERT_EQ(events->next(), "21\n");
    ASSERT_TRUE(chips->send_line_state(0, 1));
    ASSERT_EQ(events->next(), "1\n");
    ASSERT_TRUE(chips->send_line_state(0, 7));
    ASSERT_EQ(events->next(), "3\n");

    const Ran printed = phyrelayctl({"metrics"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    const Ran checked = run_program({"promtool", "check", "metrics"}, printed.out);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out + checked.err, "") << "promtool's complaints";

    ASSERT_EQ(::mkdir(TEXTFILE_DIR, 0755), 0);
    const Ran written = phyrelayctl({"metrics", "--textfile", TEXTFILE_DIR});
    ASSERT_EQ(written.status, 0) << written.err;
    // Only the file itself is left in the directory, readable by the
    // exporter's user.
    const Ran listed = run_program({"ls", "-A", TEXTFILE_DIR});
    EXPECT_EQ(listed.out, "phyrelayd.prom\n");
    struct stat st {};
    ASSERT_EQ(::stat((std::string(TEXTFILE_DIR) + "/phyrelayd.prom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    NodeExporter exporter;
    const std::string served = exporter.scrape();
    for (const std::string line : {
             "phyrelay_up 1",
             "phyrelay_link_up{chip=\"0\"} 1",
             "phyrelay_link_up{chip=\"1\"} 0",
             "phyrelay_line_state{chip=\"0\"} 3",
             "phyrelay_line_state_info{chip=\"0\",state=\"showtime\",value=\"3\"} 1",
             "phyrelay_line_state_changes_total{chip=\"0\"} 2",
             "phyrelay_link_ups_total{chip=\"0\"} 1",
             "# TYPE phyrelay_link_downs_total counter",
             "node_textfile_scrape_error 0",
         })
        EXPECT_TRUE(has_line(served, line)) << line << " not in:\n" << served;

    // A daemon that is gone: phyrelay_up 0 and no chip series, so that an
    // alert tells it from a line that is down.
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait_exit(), 0);
    daemon.reset();  // ended cleanly
    const Ran gone = phyrelayctl({"metrics", "--textfile", TEXTFILE_DIR});
    EXPECT_EQ(gone.status, 0);
    EXPECT_NE(gone.err.find("phyrelay_up 0"), std::string::npos) << "the reason, on standard error: " << gone.err;
    const std::string after = exporter.scrape();
    EXPECT_TRUE(has_line(after, "phyrelay_up 0")) << after;
    EXPECT_EQ(after.find("phyrelay_link_up"), std::string::npos) << after;
    EXPECT_TRUE(has_line(after, "node_textfile_scrape_error 0")) << after;
}

}  // namespace
}  // namespace e2e
