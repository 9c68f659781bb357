// SPDX-License-Identifier: ISC
// phyrelayctl bundle against the daemon and a simulated chip: the archive
// holds every part named in its index, with the journal noted as missing,
// and its capture of the chip link decodes with the project's dissector.
// Its usage errors are in test_tools.cpp.
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

constexpr const char* ARCHIVE = "/tmp/support.tar.gz";
constexpr const char* UNPACKED = "/tmp/unpacked";
constexpr const char* SCRIPT = "/tmp/phyrelay.lua";
const std::string CAPTURE_DIR = "/var/dsl/diagnose/";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Bundle : public ChipLinkTest {
protected:
    void SetUp() override {
        // Read before this test's /tmp hides a source tree that may lie there.
        script_ = read_file(dissector_source());
        ChipLinkTest::SetUp();
        // The interfaces of this network namespace under /sys/class/net.
        ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
        // Whatever the host runs, no systemd here: the journal is missing.
        struct stat st {};
        if (::stat("/run/systemd", &st) == 0) {
            ASSERT_EQ(::mount("none", "/run/systemd", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
        }
    }

    std::string script_;
};

TEST_F(Bundle, HoldsEveryPartAndACaptureTheDissectorDecodes) {
    // Two capture logs, and a link where the third belongs: not followed.
    write_file(CAPTURE_DIR + "dsp_dbg_log_handshaking.tmp", "training output\n");
    write_file(CAPTURE_DIR + "dsp_dbg_log_showtime.tmp", "showtime output\n");
    ASSERT_EQ(::symlink("/etc/passwd", (CAPTURE_DIR + "dsp_dbg_log_info.tmp").c_str()), 0);

    start_listener_and_chip0(CHIP0_MAC);
    start_daemon();
    bring_up(0, "2:0:0:0:0:10");
    // Line states all through the capture, beside the heartbeats.
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        for (int state = 1; !done.load(); state = state == 1 ? 7 : 1) {
            chips->send_line_state(0, state);
            std::this_thread::sleep_for(200ms);
        }
    });
    const Ran r = run_program({std::string(PROJECT_BUILD_DIR) + "/tools/phyrelayctl/phyrelayctl", "bundle",
                               "--capture", "2", "-o", ARCHIVE});
    done.store(true);
    reporter.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(ARCHIVE) + "\n");
    // No progress line where standard error is no terminal.
    EXPECT_EQ(r.err, "");
    struct stat st {};
    ASSERT_EQ(::stat(ARCHIVE, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Its working directory has gone.
    for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
        EXPECT_EQ(entry.path().filename().string().rfind("phyrelayctl-bundle.", 0), std::string::npos) << entry.path();

    // One top directory, and in it every part.
    const Ran listed = run_program({"tar", "-tzf", ARCHIVE});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::set<std::string> files;
    std::string top;
    for (const auto& line : lines_of(listed.out)) {
        const auto slash = line.find('/');
        ASSERT_NE(slash, std::string::npos) << line;
        if (top.empty()) top = line.substr(0, slash);
        EXPECT_EQ(line.substr(0, slash), top);
        if (slash + 1 < line.size()) files.insert(line.substr(slash + 1));
    }
    EXPECT_EQ(top.rfind("phyrelayd-bundle-", 0), 0u) << top;
    const std::set<std::string> expected = {
        "INDEX.txt",        "versions.txt",   "status.json",  "metrics.prom",
        "daemon-cmdline.txt", "interface.txt", "capture.pcapng", "dsp_dbg_log_handshaking.tmp",
        "dsp_dbg_log_showtime.tmp", "socket-files.txt"};
    EXPECT_EQ(files, expected);

    ASSERT_EQ(::mkdir(UNPACKED, 0700), 0);
    ASSERT_EQ(run_program({"tar", "-xzf", ARCHIVE, "-C", UNPACKED}).status, 0);
    const std::string dir = std::string(UNPACKED) + "/" + top + "/";
    const std::string index = read_file(dir + "INDEX.txt");
    // Each file has its line in the index; what is missing says why.
    for (const auto& file : expected) EXPECT_NE(index.find("\n  " + file + " "), std::string::npos) << file << "\n" << index;
    EXPECT_NE(index.find("\nNot in this bundle:\n"), std::string::npos) << index;
    EXPECT_NE(index.find("\n  journal: systemd is not running\n"), std::string::npos) << index;
    EXPECT_NE(index.find("\n  capture log /var/dsl/diagnose/dsp_dbg_log_info.tmp: a symbolic link\n"),
              std::string::npos)
        << index;

    EXPECT_EQ(read_file(dir + "dsp_dbg_log_handshaking.tmp"), "training output\n");
    EXPECT_NE(read_file(dir + "status.json").find("\"interface\":\"ph0\""), std::string::npos);
    EXPECT_NE(read_file(dir + "metrics.prom").find("\nphyrelay_up 1\n"), std::string::npos);
    EXPECT_EQ(read_file(dir + "daemon-cmdline.txt").rfind(std::string(PHYRELAYD_BIN) + " -i ph0\n", 0), 0u)
        << read_file(dir + "daemon-cmdline.txt");
    EXPECT_EQ(read_file(dir + "interface.txt").rfind("operstate: up\ncarrier: 1\n", 0), 0u) << read_file(dir + "interface.txt");
    EXPECT_NE(read_file(dir + "socket-files.txt").find(std::string(API_SOCKET_PATH) + ": socket, mode 0660, owner 0"),
              std::string::npos)
        << read_file(dir + "socket-files.txt");

    // The capture: the chip link's frames only, each decoded as ours.
    const auto tshark = find_program("tshark");
    if (!tshark) GTEST_SKIP() << "tshark is not installed (Debian package tshark)";
    ASSERT_FALSE(script_.empty()) << "no dissector at " << dissector_source();
    write_file(SCRIPT, script_);
    const Ran decoded = run_program({*tshark, "-n", "-X", std::string("lua_script:") + SCRIPT, "-r",
                                     dir + "capture.pcapng", "-T", "fields", "-E", "separator=/s", "-e",
                                     "frame.interface_name", "-e", "_ws.col.Protocol", "-e", "phyrelay.type"});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    std::set<std::string> types;
    for (const auto& line : lines_of(decoded.out)) {
        EXPECT_EQ(line.rfind("ph0 PHYRELAY ", 0), 0u) << line;
        types.insert(line.substr(line.rfind(' ') + 1));
    }
    // Heartbeats and line states at least.
    EXPECT_TRUE(types.count("1") && types.count("2")) << decoded.out;
}

TEST_F(Bundle, ProgressLineOnATerminalIsClearedAtTheEnd) {
    start_listener_and_chip0(CHIP0_MAC);
    start_daemon();
    bring_up(0, "2:0:0:0:0:10");
    std::string ctl = std::string(PROJECT_BUILD_DIR) + "/tools/phyrelayctl/phyrelayctl";
    std::vector<std::string> args = {ctl, "bundle", "--capture", "2", "-o", ARCHIVE};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        pollfd p{terminal, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) break;
        char chunk[4096];
        const ssize_t n = p.revents ? ::read(terminal, chunk, sizeof chunk) : 0;
        if (p.revents && n <= 0) break;  // the terminal's other side has gone
        if (n > 0) out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(terminal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0) << out;
    const std::string line = "capturing on ph0: 1 of 2 s, ";
    EXPECT_NE(out.find("\rcapturing on ph0: 0 of 2 s, 0 frames"), std::string::npos) << out;
    const std::size_t last = out.find("\r" + line);
    ASSERT_NE(last, std::string::npos) << out;
    // Blanks over the longest line, then the archive's name at the start.
    const std::size_t end = out.find(" frames", last) + 7;
    std::string cleared(end - last + 1, ' ');
    cleared.front() = cleared.back() = '\r';
    EXPECT_EQ(out.substr(end), cleared + ARCHIVE + "\r\n") << out;
}

}  // namespace
}  // namespace e2e
