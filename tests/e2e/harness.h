// SPDX-License-Identifier: ISC
// End-to-end harness: the real daemon in a private network namespace, on one
// end of a veth pair with a simulated chip on the other, in a private mount
// namespace whose /tmp and /var are fresh for every test, with recording
// stand-ins for the platform's shell tools first on PATH.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chip.h"
#include "chipsim.h"
#include "client_message.h"

namespace e2e {

using namespace std::chrono_literals;

inline constexpr const char* DAEMON_IF = "ph0";
inline constexpr const char* CHIP_IF = "ph1";
// Where the stand-ins for dbg_shell and hbrg note each call, one per line.
inline constexpr const char* CALLS_FILE = "/tmp/stubs/calls";
// The same with the time of each call in seconds first.
inline constexpr const char* TIMED_CALLS_FILE = "/tmp/stubs/calls.timed";
// Where the system's shell notes every command it is given with -c.
inline constexpr const char* COMMANDS_FILE = "/tmp/stubs/commands";
// The stand-ins, first on the daemon's PATH, and their notes.
inline constexpr const char* STUBS_DIR = "/tmp/stubs";
// The daemon's firmware image when none is named.
inline constexpr const char* DEFAULT_IMAGE = "/lib/modules/dsp_vtx4410qa/vm.img";
// The simulated chips' addresses, one for each chip number.
inline constexpr MacAddr CHIP0_MAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
inline constexpr MacAddr CHIP1_MAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x11};
inline constexpr MacAddr CHIP2_MAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x12};
inline constexpr MacAddr CHIP3_MAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x13};
// The daemon's heartbeat interval.
inline constexpr auto TICK = 2s;

// Enters private network and mount namespaces; false (with the reason on
// standard error) where that is not allowed, and the tests then skip.
bool enter_private_namespaces();
bool isolated();

// Makes the directory of DEFAULT_IMAGE exist, writable and without an image,
// in this mount namespace only: the system's own tree is laid over with an
// overlay whose changes live in this test's /tmp.
void provide_default_image_dir();
// Puts `program` at `path` (such as /usr/bin/phyrelayctl, where a script
// runs it), as a symbolic link, in this mount namespace only and the same
// way.
void provide_program(const std::string& path, const std::string& program);

// A started daemon with its standard output and error collected, or with
// its standard output closed.
// Another program of the build tree started the daemon's way (a tool).
struct Program {
    explicit Program(std::string p) : path(std::move(p)) {}
    std::string path;
};

// Holds back the daemons started behind it until release(): each is forked
// and waits just before its exec, so that several start at the same moment.
class StartGate {
public:
    StartGate();
    ~StartGate();
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;
    // Lets every daemon behind the gate go on to its exec.
    void release();

private:
    friend class Daemon;
    int wait_fd_ = -1;
    int open_fd_ = -1;
};

class Daemon {
public:
    enum class Stdout { Collected, Closed };
    Daemon(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
           Stdout stdout_mode = Stdout::Collected);
    Daemon(const Program& program, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {}, Stdout stdout_mode = Stdout::Collected);
    // Started behind `gate`: it runs once the gate is released.
    Daemon(const std::vector<std::string>& args, const StartGate& gate);
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon();

    // Waits until standard output holds `text` (anywhere after `from`).
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 5s, std::size_t from = 0);
    // Exit status, or -signal when a signal ended it; nothing on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 5s);
    void signal(int sig) const;

    const std::string& out() { pump(0ms); return out_; }
    const std::string& err() { pump(0ms); return err_; }
    // How often `text` occurs in standard output so far.
    std::size_t count(const std::string& text);
    pid_t pid() const { return pid_; }
    // Each of its threads' name, state, system call and kernel wait channel,
    // and its children: for the report when it does not end when told to.
    std::string threads() const;

private:
    void start(const Program& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               Stdout stdout_mode, const StartGate* gate);
    void pump(std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

// Two daemons on DAEMON_IF let go at the same moment, and which of them
// ended by itself within 5 seconds: `refused`, the other `running`; both
// null when neither did.
struct StartRace {
    std::array<std::unique_ptr<Daemon>, 2> daemons;
    Daemon* refused = nullptr;
    Daemon* running = nullptr;
};
StartRace start_two_together();

// Runs the daemon to its end, for the invocations that exit by themselves.
struct Finished {
    int status;
    std::string out;
    std::string err;
};
Finished run_to_end(const std::vector<std::string>& args);

// Sequence numbers from..to, as a chip sees a window of firmware frames.
inline std::vector<std::uint32_t> numbered(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> seqs;
    for (std::uint32_t s = from; s <= to; ++s) seqs.push_back(s);
    return seqs;
}

// `size` bytes of a pseudo-random image, the same for the same seed.
chipsim::Bytes random_image(std::size_t size, unsigned seed);
// Whether `a` is the daemon's answer to a status request (code 0).
bool is_status_answer(const std::optional<chipsim::Bytes>& a);

// A program run to its end: exit status (-signal when one ended it), what it
// wrote on standard output and error, and how long it took.
struct Ran {
    int status;
    std::string out;
    std::string err;
    std::chrono::milliseconds took;
};
// Runs argv (argv[0] looked up on PATH) with `input` on standard input (no
// more than a pipe holds), killed after 10 s; as user and group 65534
// without supplementary groups when `as_nobody`.
Ran run_program(const std::vector<std::string>& argv, const std::string& input = {}, bool as_nobody = false);

// The first executable `name` on PATH.
std::optional<std::string> find_program(const std::string& name);
// The Wireshark dissector in the source tree: beside this file's directory,
// or where the build tree's cache says the sources are. Read it before the
// test's /tmp hides a source tree that lies there.
std::string dissector_source();

std::string read_file(const std::string& path);
// The lines of a file, none when it does not exist.
std::vector<std::string> read_lines(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool exists(const std::string& path);
// The descriptors the stand-ins for dbg_shell and hbrg were started with,
// one line each over all calls: the tool's name, the descriptor and what it
// links to (nothing when it closed before it was looked at).
std::vector<std::string> descriptor_notes();

// The local listener of the daemon's announcements.
class EventListener {
public:
    explicit EventListener(const std::string& path = DEFAULT_EVENT_SOCKET_PATH);
    ~EventListener();
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;
    // The next datagram within `timeout`.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 5s);
    // Every datagram that arrives within `timeout`.
    std::vector<std::string> collect(std::chrono::milliseconds timeout);

private:
    std::string path_;
    int fd_ = -1;
};

// A local API client on the daemon's sequenced-packet socket.
class ApiClient {
public:
    explicit ApiClient(const std::string& path = API_SOCKET_PATH);
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;
    bool connected() const { return fd_ >= 0; }
    bool send(const chipsim::Bytes& message);
    // The next message within `timeout`; nothing on time-out or end.
    std::optional<chipsim::Bytes> receive(std::chrono::milliseconds timeout = 3s);
    // True when the daemon closes the connection within `timeout`.
    bool closed_by_daemon(std::chrono::milliseconds timeout = 3s);
    void close();

private:
    int fd_ = -1;
};

// A status request on the API socket gets the whole status record back
// (gtest assertions; call through ASSERT_NO_FATAL_FAILURE).
void expect_status_answer();

// A debug-shell client of the daemon, connected within 5 seconds.
class ShellClient {
public:
    ShellClient();
    ~ShellClient();
    ShellClient(const ShellClient&) = delete;
    ShellClient& operator=(const ShellClient&) = delete;
    // Sends one message; false unless it went whole.
    bool say(const chipsim::Bytes& message);

private:
    int fd_ = -1;
};

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override;

    // The simulated chip's end of the link, bound to EtherType 0x8899.
    std::optional<chipsim::Port> chip_port;
    // The daemon's interface address.
    MacAddr daemon_mac{};
};

// The daemon against simulated chips on the other end of the link.
class ChipLinkTest : public DaemonTest {
protected:
    void start_chips(std::vector<chipsim::ChipConfig> configs);
    // A listener on the event socket and one chip 0 with `mac`: without the
    // listener each link change would hold the link manager in its retries.
    void start_listener_and_chip0(const MacAddr& mac);
    void start_daemon(const std::vector<std::string>& extra_args = {});
    // Brings a chip's link up with one heartbeat, unasked, right after a
    // tick of the daemon, so that the next tick is a whole interval away.
    // A chip that is not silent has answered that tick already.
    void bring_up(unsigned id, const std::string& partner);
    std::vector<chipsim::Bytes> host_heartbeats() const;
    // Waits until the daemon's standard output holds `text` n times.
    bool wait_count(const std::string& text, std::size_t n, std::chrono::milliseconds timeout);
    bool wait_heartbeats(std::size_t n, std::chrono::milliseconds timeout) const;
    // Stops the daemon, which must end cleanly.
    void TearDown() override;

    std::unique_ptr<chipsim::ChipSet> chips;
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<EventListener> events;
};

}  // namespace e2e
