// SPDX-License-Identifier: ISC
#include "harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include "client_message.h"
#include "link_status.h"

#ifndef PHYRELAYD_BIN
#error "PHYRELAYD_BIN must name the daemon under test"
#endif
#ifndef PROJECT_BUILD_DIR
#error "PROJECT_BUILD_DIR must name the build tree"
#endif

namespace e2e {

namespace {

bool namespaces_ready = false;
// The system's shell as it was before a recorder was put in its place.
int real_shell_fd = -1;
std::string shell_path;
bool shell_recorded = false;
// Where overlays are mounted (the default image's directory, a program's),
// each to be taken down before the /tmp that holds its changes is replaced.
std::vector<std::string> overlay_mounts;

void sh(const std::string& command) {
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "command failed: " << command;
}

bool under(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Mounts a fresh tmpfs on `target`; a tree of ours below it (the build tree,
// when it lies in /tmp) is bound back so the daemon binary stays reachable.
void fresh_tmpfs(const std::string& target, const std::string& keep) {
    int keep_fd = -1;
    if (under(keep, target)) keep_fd = ::open(keep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::mount("tmpfs", target.c_str(), "tmpfs", 0, "mode=1777"), 0)
        << target << ": " << std::strerror(errno);
    if (keep_fd >= 0) {
        sh("mkdir -p '" + keep + "'");
        const std::string source = "/proc/self/fd/" + std::to_string(keep_fd);
        EXPECT_EQ(::mount(source.c_str(), keep.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
            << keep << ": " << std::strerror(errno);
        ::close(keep_fd);
    }
}

// The descriptors are noted first, so that whoever sees the call noted can
// count on them. find reads the stand-in's table as a child and writes its
// file itself: a redirection would have the shell open and save descriptors
// of its own first.
constexpr const char* STUB = R"SH(#!/bin/sh
find "/proc/$$/fd/" -mindepth 1 -maxdepth 1 -fprintf "/tmp/stubs/fds.$$" "$(basename "$0") %f %l\n"
printf '%s\n' "$(basename "$0") $*" >> /tmp/stubs/calls
printf '%s %s\n' "$(date +%s.%N)" "$(basename "$0") $*" >> /tmp/stubs/calls.timed
)SH";

void install_stub(const std::string& name) {
    const std::string path = std::string("/tmp/stubs/") + name;
    write_file(path, STUB);
    ::chmod(path.c_str(), 0755);
}

// Puts a recorder in the place of the system's shell, in this mount
// namespace only: it notes each command given with -c and runs it with the
// real shell. So the commands that write to /proc/veltrix, which does not
// exist here, are seen as the daemon gave them.
void install_shell_recorder() {
    const std::string real = "/tmp/stubs/.realsh";
    {
        const int out = ::open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        ASSERT_GE(out, 0) << std::strerror(errno);
        char chunk[65536];
        off_t at = 0;
        for (ssize_t n; (n = ::pread(real_shell_fd, chunk, sizeof chunk, at)) > 0; at += n)
            ASSERT_EQ(::write(out, chunk, static_cast<std::size_t>(n)), n);
        ::close(out);
    }
    const std::string recorder = "/tmp/stubs/.shrecorder";
    write_file(recorder, "#!" + real + "\n" +
                             "[ \"$1\" = -c ] && printf '%s\\n' \"$2\" >> " + COMMANDS_FILE + "\n" +
                             "exec " + real + " \"$@\"\n");
    ::chmod(recorder.c_str(), 0755);
    EXPECT_EQ(::mount(recorder.c_str(), shell_path.c_str(), nullptr, MS_BIND, nullptr), 0)
        << shell_path << ": " << std::strerror(errno);
    shell_recorded = true;
}

}  // namespace

bool enter_private_namespaces() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "end-to-end tests need root for network and mount namespaces; skipping\n");
        return false;
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "unshare: %s; skipping end-to-end tests\n", std::strerror(errno));
        return false;
    }
    // Nothing mounted here may reach the host's mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "mount: %s; skipping end-to-end tests\n", std::strerror(errno));
        return false;
    }
    char resolved[PATH_MAX];
    if (::realpath("/bin/sh", resolved)) {
        shell_path = resolved;
        real_shell_fd = ::open(resolved, O_RDONLY | O_CLOEXEC);
    }
    namespaces_ready = real_shell_fd >= 0;
    return namespaces_ready;
}

bool isolated() { return namespaces_ready; }

namespace {

// Lays an overlay, whose changes live in this test's /tmp, over the deepest
// existing part of `dir`, unless one lies there already.
void lay_overlay(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    fs::path base = dir;
    while (!fs::exists(base) && base.has_relative_path()) base = base.parent_path();
    std::error_code ec;
    // On a merged /usr, /lib/... is laid over as /usr/lib/...
    const fs::path target = fs::canonical(base, ec);
    ASSERT_FALSE(ec || target == target.root_path()) << "nothing to lay over for " << dir;
    if (std::find(overlay_mounts.begin(), overlay_mounts.end(), target.string()) != overlay_mounts.end()) return;
    const std::string changes = "/tmp/.overlay" + std::to_string(overlay_mounts.size());
    fs::create_directories(changes + "/upper");
    fs::create_directories(changes + "/work");
    const std::string options =
        "lowerdir=" + target.string() + ",upperdir=" + changes + "/upper,workdir=" + changes + "/work";
    ASSERT_EQ(::mount("overlay", target.c_str(), "overlay", 0, options.c_str()), 0)
        << target << ": " << std::strerror(errno);
    overlay_mounts.push_back(target.string());
}

}  // namespace

void provide_default_image_dir() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(DEFAULT_IMAGE).parent_path();
    ASSERT_NO_FATAL_FAILURE(lay_overlay(dir));
    fs::create_directories(dir);
    fs::remove(DEFAULT_IMAGE);
}

void provide_program(const std::string& path, const std::string& program) {
    namespace fs = std::filesystem;
    ASSERT_NO_FATAL_FAILURE(lay_overlay(fs::path(path).parent_path()));
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    fs::create_symlink(program, path);
}

void DaemonTest::SetUp() {
    if (!isolated()) GTEST_SKIP() << "no private namespaces";
    // An earlier test of this process left its recorder, whose shell lives
    // in the /tmp that is about to be replaced.
    if (shell_recorded && ::umount2(shell_path.c_str(), MNT_DETACH) == 0) shell_recorded = false;
    // Likewise the overlays whose changes lived there.
    std::erase_if(overlay_mounts, [](const std::string& m) { return ::umount2(m.c_str(), MNT_DETACH) == 0; });
    sh("ip link del ph0 2>/dev/null; ip link add name ph0 type veth peer name ph1 && "
       "ip link set ph0 up && ip link set ph1 up && ip link set lo up");
    fresh_tmpfs("/tmp", PROJECT_BUILD_DIR);
    fresh_tmpfs("/var", PROJECT_BUILD_DIR);
    sh("mkdir -p /tmp/stubs /var/tmp /var/dsl/diagnose && chmod 1777 /var/tmp && chmod 0755 /var/dsl/diagnose");
    install_stub("dbg_shell");
    install_stub("hbrg");
    install_shell_recorder();
    chip_port = chipsim::Port::open(CHIP_IF, 0x8899);
    ASSERT_TRUE(chip_port) << "no raw socket on " << CHIP_IF;
    auto daemon_side = chipsim::Port::open(DAEMON_IF, 0x8899);
    ASSERT_TRUE(daemon_side);
    daemon_mac = daemon_side->if_mac();
}

void ChipLinkTest::start_chips(std::vector<chipsim::ChipConfig> configs) {
    chips = std::make_unique<chipsim::ChipSet>(std::move(*chip_port), std::move(configs));
}

void ChipLinkTest::start_listener_and_chip0(const MacAddr& mac) {
    events = std::make_unique<EventListener>();
    start_chips({{0, mac}});
}

void ChipLinkTest::start_daemon(const std::vector<std::string>& extra_args) {
    std::vector<std::string> args{"-i", DAEMON_IF};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    daemon = std::make_unique<Daemon>(args);
    ASSERT_TRUE(daemon->wait_for("watchdog register failed"));
}

void ChipLinkTest::bring_up(unsigned id, const std::string& partner) {
    const std::size_t from = daemon->out().size();
    chips->wait_for(is_host_heartbeat, TICK + 1s, chips->received_count());
    ASSERT_TRUE(chips->send_heartbeat(id));
    ASSERT_TRUE(daemon->wait_for("remotephy link-up, partner is " + partner + "\n", 5s, from));
}

std::vector<chipsim::Bytes> ChipLinkTest::host_heartbeats() const {
    std::vector<chipsim::Bytes> beats;
    for (const auto& r : chips->received())
        if (is_host_heartbeat(r.frame)) beats.push_back(r.frame);
    return beats;
}

bool ChipLinkTest::wait_heartbeats(std::size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (host_heartbeats().size() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        chips->wait_for(is_host_heartbeat, 200ms, chips->received_count());
    }
    return true;
}

void ChipLinkTest::TearDown() {
    if (daemon) {
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->wait_exit(), 0);
        EXPECT_EQ(daemon->err().find("Sanitizer"), std::string::npos) << daemon->err();
    }
    chips.reset();
}

// ---- the daemon process ----

StartGate::StartGate() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    wait_fd_ = fds[0];
    open_fd_ = fds[1];
}

StartGate::~StartGate() {
    release();
    if (wait_fd_ >= 0) ::close(wait_fd_);
}

void StartGate::release() {
    // The waiting children see the end of the pipe once its last writer,
    // this one, is gone.
    if (open_fd_ >= 0) ::close(open_fd_);
    open_fd_ = -1;
}

StartRace start_two_together() {
    StartRace race;
    StartGate gate;
    for (auto& one : race.daemons) one = std::make_unique<Daemon>(std::vector<std::string>{"-i", DAEMON_IF}, gate);
    gate.release();
    // The refused one ends by itself, well within this.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!race.refused && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < race.daemons.size() && !race.refused; ++i) {
            if (!race.daemons[i]->wait_exit(10ms)) continue;
            race.refused = race.daemons[i].get();
            race.running = race.daemons[1 - i].get();
        }
    }
    return race;
}

Daemon::Daemon(const std::vector<std::string>& args, const std::vector<std::string>& env, Stdout stdout_mode) {
    start(Program{PHYRELAYD_BIN}, args, env, stdout_mode, nullptr);
}

Daemon::Daemon(const Program& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               Stdout stdout_mode) {
    start(program, args, env, stdout_mode, nullptr);
}

Daemon::Daemon(const std::vector<std::string>& args, const StartGate& gate) {
    start(Program{PHYRELAYD_BIN}, args, {}, Stdout::Collected, &gate);
}

void Daemon::start(const Program& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                   Stdout stdout_mode, const StartGate* gate) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    std::vector<std::string> argv_text{program.path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Built before the fork: the child only calls async-signal-safe functions.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "PATH=", 5) == 0 || std::strncmp(*e, "NOTIFY_SOCKET=", 14) == 0) continue;
        env_text.emplace_back(*e);
    }
    const char* path = std::getenv("PATH");
    env_text.push_back(std::string("PATH=/tmp/stubs:") + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        if (stdout_mode == Stdout::Closed) {
            ::close(STDOUT_FILENO);
        } else {
            ::dup2(out[1], STDOUT_FILENO);
        }
        ::dup2(err[1], STDERR_FILENO);
        if (gate) {
            ::close(gate->open_fd_);
            char c;
            while (::read(gate->wait_fd_, &c, 1) < 0 && errno == EINTR) {
            }
        }
        // Only what a service manager would hand over: nothing this
        // process happened to inherit reaches the daemon or its commands.
        ::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (stdout_mode == Stdout::Closed) {
        // Nothing will ever come; poll leaves a negative descriptor alone.
        ::close(out[0]);
        out[0] = -1;
    }
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return;
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Daemon::~Daemon() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        wait_exit(5s);
    }
    for (int fd : {pidfd_, out_fd_, err_fd_})
        if (fd >= 0) ::close(fd);
}

void Daemon::pump(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
    char chunk[4096];
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n > 0) sinks[i]->append(chunk, static_cast<std::size_t>(n));
    }
}

bool Daemon::wait_for(const std::string& text, std::chrono::milliseconds timeout, std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (out_.find(text, from) != std::string::npos) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pump(std::min(left, std::chrono::milliseconds(50)));
    }
}

std::optional<int> Daemon::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int wstatus = 0;
        if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
            // Collect whatever is still in the pipes.
            for (int i = 0; i < 64; ++i) pump(0ms);
            status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
            return status_;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{pidfd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 10)));
        pump(0ms);
    }
}

void Daemon::signal(int sig) const {
    // Once reaped, the number may already belong to another process.
    if (status_) return;
    EXPECT_EQ(::kill(pid_, sig), 0) << "kill " << pid_ << ": " << std::strerror(errno);
}

namespace {

// The named "Key:\tvalue" lines of a /proc status file, as " Key value".
std::string status_fields(const std::filesystem::path& file, std::initializer_list<std::string_view> keys) {
    std::ifstream in(file);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        for (const std::string_view key : keys) {
            if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
                const std::size_t value = line.find_first_not_of(" \t", key.size() + 1);
                text += " " + std::string(key) + " " + (value == std::string::npos ? "" : line.substr(value));
            }
        }
    }
    return text;
}

}  // namespace

std::string Daemon::threads() const {
    std::string text;
    const auto read_line = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line;
    };
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
        const std::string stat = read_line(task.path() / "stat");
        const std::size_t name_end = stat.rfind(") ");
        const std::string state = name_end == std::string::npos ? "?" : stat.substr(name_end + 2, 1);
        text += task.path().filename().string() + " " + read_line(task.path() / "comm") + ": " + state +
                " | syscall " + read_line(task.path() / "syscall") + " | wchan " +
                read_line(task.path() / "wchan") + " | children " + read_line(task.path() / "children") + " |" +
                status_fields(task.path() / "status", {"SigPnd", "SigBlk"}) + "\n";
    }
    // Signals waiting for the whole process, and what it ignores and catches.
    text += "process |" +
            status_fields("/proc/" + std::to_string(pid_) + "/status", {"ShdPnd", "SigIgn", "SigCgt"}) + "\n";
    return text.empty() ? "no threads left\n" : text;
}

std::size_t Daemon::count(const std::string& text) {
    pump(0ms);
    std::size_t n = 0;
    for (std::size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
    return n;
}

Finished run_to_end(const std::vector<std::string>& args) {
    Daemon d(args);
    const auto status = d.wait_exit(10s);
    EXPECT_TRUE(status) << "the daemon did not exit by itself";
    return {status.value_or(-1000), d.out(), d.err()};
}

// ---- debug-shell client ----

ShellClient::ShellClient() {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, DEBUG_SOCKET_PATH);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
           std::chrono::steady_clock::now() < deadline)
        ::usleep(5000);
}

ShellClient::~ShellClient() { ::close(fd_); }

bool ShellClient::say(const chipsim::Bytes& m) {
    return ::send(fd_, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
}

// ---- files ----

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::string dissector_source() {
    namespace fs = std::filesystem;
    const fs::path here(__FILE__);
    const std::string relative = "tools/wireshark/phyrelay.lua";
    if (here.is_absolute()) {
        const fs::path script = here.parent_path().parent_path().parent_path() / relative;
        if (fs::exists(script)) return script.string();
    }
    for (const auto& line : read_lines(std::string(PROJECT_BUILD_DIR) + "/CMakeCache.txt")) {
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        if (line.rfind(key, 0) == 0) return line.substr(key.size()) + "/" + relative;
    }
    return relative;
}

Ran run_program(const std::vector<std::string>& args, const std::string& input, bool as_nobody) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {-1000, "", "", {}};
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    for (const int fd : {in[0], out[1], err[1]}) ::close(fd);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    Ran r{-1000, "", "", {}};
    const auto deadline = start + 10s;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char chunk[4096];
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (const auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    int ws = 0;
    if (pid > 0) {
        // Its output may end a moment before it does (tar waits for gzip).
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &ws, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &ws, 0);
        }
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
    }
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return r;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> descriptor_notes() {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(STUBS_DIR, ec)) {
        if (entry.path().filename().string().rfind("fds.", 0) != 0) continue;
        const auto more = read_lines(entry.path().string());
        lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
}

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

EventListener::EventListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path << ": " << std::strerror(errno);
}

EventListener::~EventListener() {
    ::close(fd_);
    ::unlink(path_.c_str());
}

std::optional<std::string> EventListener::next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char text[64];
    const ssize_t n = ::recv(fd_, text, sizeof text, 0);
    if (n < 0) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(n));
}

std::vector<std::string> EventListener::collect(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> got;
    for (;;) {
        const auto left = std::max(std::chrono::milliseconds(0),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
        auto value = next(left);
        if (!value) return got;
        got.push_back(*value);
    }
}

ApiClient::ApiClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // The daemon may still be starting its managers.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if ((errno != ENOENT && errno != ECONNREFUSED) || std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
            close();
            return;
        }
        ::usleep(5000);
    }
}

ApiClient::~ApiClient() { close(); }

void ApiClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool ApiClient::send(const chipsim::Bytes& message) {
    return fd_ >= 0 && ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

std::optional<chipsim::Bytes> ApiClient::receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    chipsim::Bytes message(70000);
    const ssize_t n = ::recv(fd_, message.data(), message.size(), MSG_DONTWAIT);
    if (n <= 0) return std::nullopt;
    message.resize(static_cast<std::size_t>(n));
    return message;
}

bool ApiClient::closed_by_daemon(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
}

void expect_status_answer() {
    ApiClient client;
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(api_request({REQUEST_DIRECTION, KIND_LOCAL, 0, 0, CODE_STATUS})));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    const auto data = answer_data(*answer);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), LinkStatus::SIZE);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

chipsim::Bytes random_image(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    chipsim::Bytes image(size);
    for (auto& b : image) b = static_cast<std::uint8_t>(random());
    return image;
}

bool is_status_answer(const std::optional<chipsim::Bytes>& a) { return a && a->size() == 164 && (*a)[0] == 2; }

bool ChipLinkTest::wait_count(const std::string& text, std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (daemon->count(text) < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace e2e
