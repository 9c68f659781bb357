// SPDX-License-Identifier: ISC
// Whom phyrelayctl believes and what it prints: a socket at the daemon's
// path that another user serves before the daemon does, the metrics of a
// daemon busy with another client, the metrics directory another user could
// change, and the daemon's or a chip's text with control bytes in it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "byte_order.h"
#include "chip_status.h"
#include "client_message.h"
#include "harness.h"
#include "link_status.h"

namespace e2e {
namespace {

using chipsim::Bytes;
constexpr uid_t NOBODY = 65534;

std::string ctl_binary() { return std::string(PROJECT_BUILD_DIR) + "/tools/phyrelayctl/phyrelayctl"; }

// phyrelayctl run to its end, as root or as user 65534.
Ran ctl(std::vector<std::string> args, bool as_nobody = false, const std::string& input = {}) {
    std::string bin = ctl_binary();
    if (as_nobody) {
        // The build tree need not be open to that user; this /tmp is.
        bin = "/tmp/phyrelayctl";
        std::filesystem::copy_file(ctl_binary(), bin, std::filesystem::copy_options::overwrite_existing);
        ::chmod(bin.c_str(), 0755);
    }
    args.insert(args.begin(), bin);
    return run_program(args, input, as_nobody);
}

// A server at the daemon's socket path that is not the daemon: it answers
// the status requests with a record of its own making and tells the test
// every message it was sent. Run by `uid`, which binds the path.
class Impostor {
public:
    enum class Mode { Serving, QueueFull };

    // Its per-chip record is of `version`, as a daemon of that version sends it.
    Impostor(const std::string& path, uid_t uid, Mode mode = Mode::Serving, const std::string& if_name = "eth9",
             std::uint32_t version = CHIP_STATUS_VERSION)
        : path_(path) {
        int report[2], ready[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(ready[0]);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
            serve(mode, if_name, version, report[1], ready[1]);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(ready[1]);
        report_ = report[0];
        char byte = 0;
        pollfd p{ready[0], POLLIN, 0};
        EXPECT_TRUE(::poll(&p, 1, 5000) == 1 && ::read(ready[0], &byte, 1) == 1) << "the impostor never listened";
        ::close(ready[0]);
    }
    ~Impostor() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(report_);
        ::unlink(path_.c_str());
    }
    Impostor(const Impostor&) = delete;
    Impostor& operator=(const Impostor&) = delete;

    // The messages it has been sent so far.
    std::vector<Bytes> received() {
        pollfd p{report_, POLLIN, 0};
        while (::poll(&p, 1, 50) == 1) {
            std::uint8_t chunk[4096];
            const ssize_t n = ::read(report_, chunk, sizeof chunk);
            if (n <= 0) break;
            reported_.insert(reported_.end(), chunk, chunk + n);
        }
        std::vector<Bytes> messages;
        for (std::size_t at = 0; at + 4 <= reported_.size();) {
            const std::uint32_t length = get_host32(reported_, at);
            if (at + 4 + length > reported_.size()) break;
            messages.emplace_back(reported_.begin() + static_cast<long>(at + 4),
                                  reported_.begin() + static_cast<long>(at + 4 + length));
            at += 4 + length;
        }
        return messages;
    }

private:
    [[noreturn]] void serve(Mode mode, const std::string& if_name, std::uint32_t version, int report, int ready) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
        ::chmod(path_.c_str(), 0666);
        if (::listen(fd, mode == Mode::QueueFull ? 0 : 5) != 0) ::_exit(1);
        if (mode == Mode::QueueFull) {
            // A client of its own that is never accepted fills the queue.
            const int filler = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
            if (::write(ready, "x", 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        if (::write(ready, "x", 1) != 1) ::_exit(1);
        for (;;) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::uint8_t message[2048];
            for (ssize_t n; (n = ::recv(client, message, sizeof message, 0)) > 0;) {
                const auto length = static_cast<std::uint32_t>(n);
                if (::write(report, &length, 4) != 4 || ::write(report, message, length) != n) ::_exit(1);
                const auto header = ApiHeader::read(std::span<const std::uint8_t>(message, length));
                if (!header || header->direction != REQUEST_DIRECTION || header->kind != KIND_LOCAL) continue;
                Bytes data;
                if (header->code == CODE_STATUS) {
                    // A link up, with counters of its choosing.
                    data.assign(LinkStatus::SIZE, 0);
                    const std::uint32_t up = 1, tx = 4242;
                    put_host32(data, 0, up);
                    put_host32(data, 4, tx);
                } else if (header->code == CODE_CHIP_STATUS) {
                    PerChipStatus s;
                    s.if_name = if_name;
                    s.ether_type = 0x8899;
                    s.chips[0].link_up = 1;
                    data.assign(CHIP_STATUS_LEN, 0);
                    encode_chip_status(s, std::span<std::uint8_t, CHIP_STATUS_LEN>(data.data(), CHIP_STATUS_LEN));
                    if (version == 2) data.resize(CHIP_STATUS_V2_LEN);
                    put_host32(data, 0, version);
                }
                const Bytes answer = local_answer(*header, 0, data);
                (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    std::string path_;
    pid_t pid_ = -1;
    int report_ = -1;
    Bytes reported_;
};

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class CtlPeer : public ChipLinkTest {};

TEST_F(CtlPeer, ASocketServedByAnotherUserIsNotTheDaemon) {
    write_file("/tmp/vm.img", std::string(3000, 'i'));
    const std::string served = "phyrelayctl: /tmp/wirpost_d is served by uid 65534, not the daemon";
    const std::string queued = "phyrelayctl: /tmp/wirpost_d is a socket of uid 65534, not the daemon";
    const struct {
        const char* what;
        Impostor::Mode mode;
        std::vector<std::string> args;
        int status;
        std::string err;  // the whole of standard error
    } cases[] = {
        {"status", Impostor::Mode::Serving, {"status"}, 1, served + "\n"},
        {"status as JSON", Impostor::Mode::Serving, {"-j", "status"}, 1, served + "\n"},
        {"firmware", Impostor::Mode::Serving, {"firmware", "0", "/tmp/vm.img"}, 1, served + "\n"},
        {"capture", Impostor::Mode::Serving, {"capture", "on"}, 1, served + "\n"},
        {"request", Impostor::Mode::Serving, {"request", "0", "aabb"}, 1, served + "\n"},
        {"shell", Impostor::Mode::Serving, {"shell", "0"}, 1, served + "\n"},
        {"metrics", Impostor::Mode::Serving, {"metrics"}, 0, served + ": phyrelay_up 0\n"},
        // Its queue full, nobody to ask for credentials: the file tells.
        {"status, queue full", Impostor::Mode::QueueFull, {"status"}, 1, queued + "\n"},
        {"metrics, queue full", Impostor::Mode::QueueFull, {"metrics"}, 0, queued + ": phyrelay_up 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Impostor impostor(API_SOCKET_PATH, NOBODY, c.mode);
        const Ran r = ctl(c.args, false, "ver\n");
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.err, c.err);
        if (c.args[0] == "metrics") {
            // Down for the alerts, and nothing of the impostor's published.
            EXPECT_TRUE(has_line(r.out, "phyrelay_up 0")) << r.out;
            EXPECT_EQ(r.out.find("phyrelay_link_up"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(impostor.received().size(), 0u) << "nothing is sent to it";
    }

    // Named as the daemon's user, the same server is believed: the path
    // goes to it, as it went to anyone before.
    Impostor trusted(API_SOCKET_PATH, NOBODY);
    const Ran r = ctl({"--daemon-user", "65534", "firmware", "0", "/tmp/vm.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto got = trusted.received();
    EXPECT_NE(std::find(got.begin(), got.end(), firmware_request(0, "/tmp/vm.img")), got.end());
}

TEST_F(CtlPeer, TheDebugShellSocketIsCheckedToo) {
    Impostor api(API_SOCKET_PATH, 0);
    Impostor shell(DEBUG_SOCKET_PATH, NOBODY);
    const Ran r = ctl({"shell", "0"}, false, "reboot\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("phyrelayctl: /tmp/phyrelay_debug_s is served by uid 65534, not the daemon\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(shell.received().size(), 0u) << "no line goes to it";
}

// phyrelayctl metrics while the daemon serves another API client: up and
// busy, never down; and once it is free, its record with busy 0.
TEST_F(CtlPeer, MetricsOfABusyDaemonSayBusyNotDown) {
    start_listener_and_chip0(CHIP0_MAC);
    start_daemon();
    ApiClient holder;
    ASSERT_TRUE(holder.connected());
    ASSERT_TRUE(holder.send(api_request({REQUEST_DIRECTION, KIND_LOCAL, 0, 0, CODE_STATUS})));
    ASSERT_TRUE(is_status_answer(holder.receive())) << "the holder is the client served";

    // 20 at once: 5 wait in the daemon's queue, the rest find it full.
    constexpr int RUNS = 20;
    std::vector<Ran> runs(RUNS);
    std::vector<std::thread> threads;
    for (int i = 0; i < RUNS; ++i) threads.emplace_back([&, i] { runs[i] = ctl({"-t", "300", "metrics"}); });
    for (auto& t : threads) t.join();
    int down = 0, busy = 0;
    for (const Ran& r : runs) {
        EXPECT_EQ(r.status, 0) << r.err;
        down += has_line(r.out, "phyrelay_up 0");
        busy += has_line(r.out, "phyrelay_up 1") && has_line(r.out, "phyrelay_busy 1");
        EXPECT_EQ(r.out.find("phyrelay_link_up"), std::string::npos) << "no record, no chip series:\n" << r.out;
    }
    std::printf("concurrent metrics runs while another client holds the daemon: %d of %d down, %d busy\n", down,
                RUNS, busy);
    EXPECT_EQ(down, 0);
    EXPECT_EQ(busy, RUNS);
    EXPECT_TRUE(has_line(runs[0].out, "# TYPE phyrelay_busy gauge")) << runs[0].out;

    holder.close();
    const Ran free = ctl({"metrics"});
    EXPECT_EQ(free.status, 0) << free.err;
    EXPECT_EQ(free.err, "");
    for (const char* line : {"phyrelay_up 1", "phyrelay_busy 0", "phyrelay_link_up{chip=\"0\"} 0"})
        EXPECT_TRUE(has_line(free.out, line)) << line << " not in:\n" << free.out;
}

TEST_F(CtlPeer, TheTextfileDirectoryIsOneThatOnlyRootOrTheCallerCanChange) {
    const auto dir = [](const std::string& path, uid_t owner, mode_t mode) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    dir("/tmp/prom-root", 0, 0755);
    dir("/tmp/prom-sticky", 0, 01777);
    dir("/tmp/prom-nobody", NOBODY, 0755);
    dir("/tmp/prom-open", 0, 0777);
    dir("/tmp/prom-target", 0, 0755);
    ASSERT_EQ(::symlink("/tmp/prom-target", "/tmp/prom-link"), 0);
    ASSERT_EQ(::lchown("/tmp/prom-link", NOBODY, NOBODY), 0);

    const struct {
        const char* dir;
        bool as_nobody;
        std::string err;  // empty: written
        const char* written;  // where the file lands or must not
    } cases[] = {
        {"/tmp/prom-root", false, "", "/tmp/prom-root"},
        {"/tmp/prom-sticky", false, "", "/tmp/prom-sticky"},
        {"/tmp/prom-nobody", true, "", "/tmp/prom-nobody"},
        {"/tmp/prom-nobody", false,
         "phyrelayctl: refusing --textfile /tmp/prom-nobody: it belongs to uid 65534, not to root\n",
         "/tmp/prom-nobody"},
        {"/tmp/prom-open", false,
         "phyrelayctl: refusing --textfile /tmp/prom-open: others may write to it and it is not sticky\n",
         "/tmp/prom-open"},
        {"/tmp/prom-link", false, "phyrelayctl: refusing --textfile /tmp/prom-link: it is a symbolic link\n",
         "/tmp/prom-target"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + (c.as_nobody ? " as uid 65534" : " as root"));
        const std::string file = std::string(c.written) + "/phyrelayd.prom";
        ::unlink(file.c_str());
        const Ran r = ctl({"-p", "/tmp/api-none", "metrics", "--textfile", c.dir}, c.as_nobody);
        if (c.err.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(has_line(read_file(file), "phyrelay_up 0"));
            EXPECT_EQ(run_program({"ls", "-A", c.written}).out, "phyrelayd.prom\n") << "no temporary file left";
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_FALSE(exists(file));
            EXPECT_EQ(run_program({"ls", "-A", c.written}).out, "") << "nothing written there";
        }
    }
}

// A daemon from before the firmware inventory: scripts find null where it
// would be, people a dash, and the metrics leave its families out.
TEST_F(CtlPeer, AnOlderDaemonsRecordHasNoFirmwareInventory) {
    Impostor api(API_SOCKET_PATH, 0, Impostor::Mode::Serving, "eth9", 2);
    const Ran json = ctl({"-j", "status"});
    ASSERT_EQ(json.status, 0) << json.err;
    std::size_t nulls = 0;
    for (std::size_t at = 0; (at = json.out.find("\"firmware\":null}", at)) != std::string::npos; ++at) ++nulls;
    EXPECT_EQ(nulls, 4u) << json.out;
    EXPECT_NE(json.out.find("],\"firmware_unknown_address\":null}\n"), std::string::npos) << json.out;
    const Ran text = ctl({"status"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(has_line(text.out, "firmware        -")) << text.out;
    const Ran metrics = ctl({"metrics"});
    ASSERT_EQ(metrics.status, 0) << metrics.err;
    EXPECT_TRUE(has_line(metrics.out, "phyrelay_link_state_seconds{chip=\"0\"} 0")) << metrics.out;
    EXPECT_EQ(metrics.out.find("phyrelay_firmware"), std::string::npos) << metrics.out;
}

// The interface name of a record, printed for people, with bytes that
// would clear the screen or start a control sequence.
TEST_F(CtlPeer, AnInterfaceNameIsPrintedEscaped) {
    Impostor api(API_SOCKET_PATH, 0, Impostor::Mode::Serving, "e\x1b[2J\x9b" "1\a\r\n\x7f\xc2\x85");
    const Ran text = ctl({"status"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(has_line(text.out, "interface       e\\x1b[2J\\x9b1\\x07\\x0d\\x0a\\x7f\\xc2\\x85")) << text.out;
    const Ran json = ctl({"-j", "status"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"interface\":\"e\\u001b[2J\\ufffd1\\u0007\\r\\n\\u007f\\u0085\""), std::string::npos)
        << json.out;
    for (const Ran* r : {&text, &json})
        EXPECT_TRUE(std::none_of(r->out.begin(), r->out.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return (u < 0x20 && c != '\n') || (u >= 0x7f && u <= 0x9f);
        })) << "a raw control byte in:\n" << r->out;
}

// A chip's debug output on an operator's terminal: a carriage return that
// would overwrite the line and C1 controls, raw and in UTF-8, are shown as
// escapes; its own line ends and UTF-8 text as they are.
TEST_F(CtlPeer, AChipsShellOutputIsPrintedEscaped) {
    start_listener_and_chip0(CHIP0_MAC);
    start_daemon();
    bring_up(0, "2:0:0:0:0:10");
    int terminal = -1;
    std::vector<std::string> args{ctl_binary(), "shell", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string out;
    const auto wait_output = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{terminal, POLLIN, 0};
            char chunk[4096];
            if (::poll(&p, 1, 50) == 1) {
                const ssize_t n = ::read(terminal, chunk, sizeof chunk);
                if (n > 0) out.append(chunk, static_cast<std::size_t>(n));
            }
        }
        return out.find(text) != std::string::npos;
    };
    ASSERT_TRUE(wait_output("Ctrl-D ends")) << out;
    const std::size_t from = out.size();
    ASSERT_TRUE(chips->send_debug_text(0, "ok 100%\rFAIL \x9b" "31m\xc2\x9b" "2J gr\xc3\xbc\xc3\x9f\r\n> "));
    EXPECT_TRUE(wait_output("> ")) << out;
    // The terminal adds its own carriage return before each line feed.
    EXPECT_NE(out.find("ok 100%\\x0dFAIL \\x9b31m\\xc2\\x9b2J gr\xc3\xbc\xc3\x9f\r\r\n> ", from), std::string::npos)
        << out;
    EXPECT_EQ(out.find('\x9b', from), std::string::npos);
    EXPECT_EQ(::write(terminal, "\x04", 1), 1);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(terminal);
}

}  // namespace
}  // namespace e2e
