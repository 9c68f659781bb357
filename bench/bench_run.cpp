// SPDX-License-Identifier: ISC
// bench_run: measures the daemon against baselines taken in the same run and
// prints one table (and a JSON file). bench/run starts it as root inside
// private network and mount namespaces, with the veth pair ph0/ph1 up, fresh
// /tmp and /var, and the platform tools' stand-ins on PATH.
//
// A "bench chip" thread on ph1 plays chip 0: it answers the daemon's
// heartbeats, answers API requests at once (in as many fragments as the
// request asks for), acknowledges firmware windows and keeps the kernel
// receive time of every frame. Baselines run first, with no daemon on ph0, so
// that they can use the same interface and EtherType; then the daemon.
//
//   bench_run --daemon PATH --baseline PATH [--cpus LIST] [--quick] [--json FILE]
//             [--requests N] [--idle S] [--log FILE]
#include <fcntl.h>
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/ethernet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "byte_order.h"
#include "chip.h"
#include "chip_status.h"
#include "chipsim.h"
#include "client_message.h"
#include "frame.h"
#include "wirepost.h"

namespace {

using namespace std::chrono_literals;
using chipsim::Bytes;

constexpr std::uint16_t ETHER_TYPE = 0x8899;
// The baselines' round trips use another EtherType (IEEE local experimental)
// so that they can run beside the daemon, which never sees them.
constexpr std::uint16_t BASE_ETHER_TYPE = 0x88b5;
constexpr const char* DAEMON_IF = "ph0";
constexpr const char* CHIP_IF = "ph1";
constexpr MacAddr CHIP_MAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
constexpr const char* PINGPONG_PATH = "/tmp/bench_pingpong";
constexpr const char* RELAY_PATH = "/tmp/bench_relay";
constexpr const char* IMAGE_PATH = "/tmp/bench_vm.img";
constexpr std::size_t MIN_FRAME = 60;
constexpr std::size_t PIECE = 1400;  // bytes per answer fragment in the throughput rows
constexpr std::uint8_t PING_TYPE = 0x0e;  // what the layer-2 ping-pong uses; nobody else sends it
constexpr std::uint32_t MAGIC = 0x424e4348;  // "BNCH": a request the bench chip parses
constexpr std::size_t LEG_SLOTS = 1 << 16;
constexpr double CEILING_MBS = 1400.0 / 500e-6 / 1e6;  // 2.8 MB/s

std::int64_t now_rt() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}
std::int64_t now_mono() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// ---- statistics ----

struct Dist {
    std::size_t n = 0;
    double min = NAN, median = NAN, p99 = NAN, mean = NAN, max = NAN;
};

Dist dist(std::vector<double> v) {
    Dist d;
    d.n = v.size();
    if (v.empty()) return d;
    std::sort(v.begin(), v.end());
    d.min = v.front();
    d.max = v.back();
    d.median = v[v.size() / 2];
    const auto at99 = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size()))) - 1;
    d.p99 = v[std::min(at99, v.size() - 1)];
    double sum = 0;
    for (double x : v) sum += x;
    d.mean = sum / static_cast<double>(v.size());
    return d;
}

// ---- results ----

struct Row {
    std::string figure;
    std::string unit;
    double daemon = NAN;
    double baseline = NAN;
    std::string baseline_name;
    bool lower_is_better = true;  // ratio daemon/baseline when true, baseline/daemon otherwise
    std::string note;
    double ratio() const {
        if (std::isnan(daemon) || std::isnan(baseline) || daemon == 0 || baseline == 0) return NAN;
        return lower_is_better ? daemon / baseline : baseline / daemon;
    }
};

std::vector<Row> rows;
// Figures beside the table (per-leg times, counts), for the JSON file.
std::vector<std::pair<std::string, double>> extras;

void extra(const std::string& key, double v) { extras.emplace_back(key, v); }

void row(Row r) { rows.push_back(std::move(r)); }

std::string fmt(double v) {
    if (std::isnan(v)) return "n/a";
    char text[32];
    const double a = std::fabs(v);
    if (a >= 1e6) std::snprintf(text, sizeof text, "%.3g", v);
    else if (a >= 1000) std::snprintf(text, sizeof text, "%.0f", v);
    else if (a >= 100) std::snprintf(text, sizeof text, "%.1f", v);
    else if (a >= 1) std::snprintf(text, sizeof text, "%.2f", v);
    else std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

std::string json_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out;
}

std::string json_number(double v) {
    if (std::isnan(v) || std::isinf(v)) return "null";
    char text[40];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// ---- options ----

struct Options {
    std::string daemon;
    std::string baseline;
    std::string json = "bench/results/latest.json";
    std::string log = "/tmp/phyrelayd.log";
    std::string cpus;
    bool quick = false;
    int requests = 2000;
    int idle_s = 60;
    double flood_s = 1.5;
    std::size_t image_size = 1000000;
};
Options opt;

// ---- processes ----

void pin_to(const std::string& list) {
    if (list.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream in(list);
    for (std::string part; std::getline(in, part, ',');) {
        const auto dash = part.find('-');
        const int from = std::stoi(part.substr(0, dash));
        const int to = dash == std::string::npos ? from : std::stoi(part.substr(dash + 1));
        for (int c = from; c <= to; ++c) CPU_SET(c, &set);
    }
    // Inherited by every thread and child started from here on.
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = log.empty() ? open("/dev/null", O_WRONLY) : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        syscall(SYS_close_range, 3u, ~0u, 0u);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::map<std::string, long> proc_status(pid_t pid) {
    std::map<std::string, long> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        out[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
    }
    return out;
}

// utime+stime in clock ticks, from /proc/PID/stat.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    std::stringstream fields(text.substr(paren + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // Fields 14 and 15 of the line; 3 is the first one after the name.
    return f.size() > 12 ? std::atol(f[11].c_str()) + std::atol(f[12].c_str()) : -1;
}

// Time on a CPU of all the process's threads, in ns: finer than the ticks.
std::int64_t cpu_ns(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::int64_t total = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + e->d_name + "/schedstat");
            std::int64_t ns = 0;
            if (in >> ns) total += ns;
        }
        closedir(d);
    }
    return total;
}

// A duplicate of `pid`'s packet socket, to read its PACKET_STATISTICS.
int grab_packet_socket(pid_t pid) {
    std::vector<std::string> inodes;
    std::ifstream in("/proc/net/packet");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream f(line);
        std::vector<std::string> w;
        for (std::string x; f >> x;) w.push_back(x);
        if (!w.empty()) inodes.push_back(w.back());
    }
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    int found = -1;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[128] = {};
            const std::string path = dir + "/" + e->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
            const std::string t = target;
            for (const auto& ino : inodes)
                if (t == "socket:[" + ino + "]") found = std::atoi(e->d_name);
        }
        closedir(d);
    }
    if (found < 0) return -1;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return -1;
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, found, 0));
    close(pidfd);
    return fd;
}

// Frames queued and dropped since the last call (the kernel clears them on reading).
tpacket_stats packet_stats(int fd) {
    tpacket_stats st{};
    socklen_t len = sizeof st;
    if (fd < 0 || getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) return {};
    return st;
}

long sysfs_counter(const std::string& ifname, const std::string& name) {
    std::ifstream in("/sys/class/net/" + ifname + "/statistics/" + name);
    long v = -1;
    in >> v;
    return v;
}

// ---- raw endpoints ----

struct Raw {
    int fd = -1;
    MacAddr mac{};
};

// One message into `buf`, with the kernel's time for it (SO_TIMESTAMPNS,
// realtime ns) in `at`, 0 when the socket gave none.
ssize_t recv_stamped(int fd, std::span<std::uint8_t> buf, std::int64_t& at) {
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[256];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &m, 0);
    at = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            at = std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
        }
    }
    return n;
}

Raw open_raw(const char* ifname, std::uint16_t ether_type = ETHER_TYPE) {
    L2Socket ctx{};
    Raw r;
    r.fd = get_socket(ether_type, ifname, &ctx);
    std::copy(std::begin(ctx.own_mac), std::end(ctx.own_mac), r.mac.begin());
    if (r.fd < 0) std::fprintf(stderr, "bench_run: no raw socket on %s: %s\n", ifname, std::strerror(errno));
    return r;
}

void set_timeout(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Bytes frame_of(const MacAddr& dest, const MacAddr& src, const ChipHeader& h, std::span<const std::uint8_t> payload,
               bool pad = true, std::uint16_t ether_type = ETHER_TYPE) {
    Bytes f = chipsim::build_frame(dest, src, ether_type, h, payload);
    if (pad && f.size() < MIN_FRAME) f.resize(MIN_FRAME, 0);
    return f;
}

// ---- the bench chip ----

struct FwRecord {
    std::int64_t at;  // kernel receive time, ns
    std::uint32_t seq;
    std::uint32_t len;  // data bytes
};

class BenchChip {
public:
    // One socket for every EtherType on ph1, its own frames left out: the
    // daemon's 0x8899 and the baselines' 0x88b5 take the same path.
    BenchChip() {
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(ETH_P_ALL);
        addr.sll_ifindex = static_cast<int>(if_nametoindex(CHIP_IF));
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::fprintf(stderr, "bench_run: no raw socket on %s: %s\n", CHIP_IF, std::strerror(errno));
            std::exit(2);
        }
        // Room for a whole firmware image, should this thread lag.
        const int room = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        set_timeout(fd_, 100);
        fw_.reserve(1 << 16);
        thread_ = std::thread([this] { run(); });
    }
    ~BenchChip() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::atomic<std::int64_t> req_rx[LEG_SLOTS];  // kernel time the request arrived
    std::atomic<std::int64_t> ans_tx[LEG_SLOTS];  // just before the answer went out
    std::atomic<bool> fw_acks{true};
    std::atomic<std::uint64_t> heartbeats{0};

    void fw_reset() {
        const std::lock_guard hold(lock_);
        fw_.clear();
        fw_size_ = 0;
        fw_bytes_ = 0;
        fw_done_ = false;
        fw_header_ = false;
    }
    bool fw_wait(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            {
                const std::lock_guard hold(lock_);
                if (fw_done_) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::vector<FwRecord> fw_records() {
        const std::lock_guard hold(lock_);
        return fw_;
    }
    bool send(const Bytes& f) { return ::send(fd_, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size()); }
    std::optional<MacAddr> daemon_mac() {
        const std::lock_guard hold(lock_);
        return daemon_mac_;
    }

private:
    void run() {
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            std::int64_t at = 0;
            const ssize_t got = recv_stamped(fd_, buf, at);
            if (got < static_cast<ssize_t>(FRAME_HEADERS_LEN)) continue;
            handle(std::span(buf.data(), static_cast<std::size_t>(got)), at);
        }
    }

    void handle(std::span<const std::uint8_t> f, std::int64_t at) {
        MacAddr src{};
        std::copy_n(f.begin() + 6, MAC_LEN, src.begin());
        const std::uint8_t type = type_nibble(f[FRAME_TYPE_OFFSET]);
        const auto ether_type = get_be16(&f[12]);
        if (ether_type == BASE_ETHER_TYPE) {
            if (type == PING_TYPE) ping(f, src, at);
            else if (type == static_cast<std::uint8_t>(MsgType::MSG_API_REQUEST)) answer(f, src, at, ether_type);
            return;
        }
        if (ether_type != ETHER_TYPE) return;
        if (type == 1) {
            if (!(f[15] & 0x80)) return;
            {
                const std::lock_guard hold(lock_);
                daemon_mac_ = src;
            }
            ++heartbeats;
            send(frame_of(src, CHIP_MAC, ChipHeader{0x01, static_cast<std::uint8_t>(f[15] & 0x07), {}}, {}));
        } else if (type == static_cast<std::uint8_t>(MsgType::MSG_API_REQUEST)) {
            answer(f, src, at, ether_type);
        } else if (type == static_cast<std::uint8_t>(MsgType::MSG_FIRMWARE)) {
            firmware(f, src, at);
        }
    }

    void ping(std::span<const std::uint8_t> f, const MacAddr& src, std::int64_t at) {
        const std::uint32_t seq = get_be32(&f[FRAME_HEADERS_LEN]);
        req_rx[seq % LEG_SLOTS].store(at, std::memory_order_relaxed);
        Bytes back(f.begin(), f.end());
        std::copy(src.begin(), src.end(), back.begin());
        std::copy(CHIP_MAC.begin(), CHIP_MAC.end(), back.begin() + 6);
        ans_tx[seq % LEG_SLOTS].store(now_rt(), std::memory_order_relaxed);
        send(back);
    }

    // The client's message starts behind the ChipHeader; the daemon added 8
    // trailer bytes behind it. Answered in the request's EtherType.
    void answer(std::span<const std::uint8_t> f, const MacAddr& src, std::int64_t at, std::uint16_t et) {
        constexpr std::size_t MSG_AT = FRAME_HEADERS_LEN;
        constexpr std::size_t BODY_AT = MSG_AT + API_HEADER_LEN;
        if (f.size() >= BODY_AT + 12 && get_be32(&f[BODY_AT]) == MAGIC) {
            const std::uint32_t seq = get_be32(&f[BODY_AT + 4]);
            const unsigned frags = std::max<unsigned>(1, get_be16(&f[BODY_AT + 8]));
            const std::size_t piece = get_be16(&f[BODY_AT + 10]);
            req_rx[seq % LEG_SLOTS].store(at, std::memory_order_relaxed);
            const auto id = static_cast<std::uint8_t>(seq);
            if (frags == 1 && piece == 0) {
                // Echo the client's message, as chipsim's auto answer does.
                const auto message = f.subspan(MSG_AT, BODY_AT + 12 - MSG_AT);
                ans_tx[seq % LEG_SLOTS].store(now_rt(), std::memory_order_relaxed);
                send(frame_of(src, CHIP_MAC, answer_header(id, 0, 0), message, true, et));
                return;
            }
            if (scratch_.size() < piece) scratch_.assign(piece, 0x5a);
            ans_tx[seq % LEG_SLOTS].store(now_rt(), std::memory_order_relaxed);
            const auto last = static_cast<std::uint16_t>(frags - 1);
            for (unsigned k = 0; k < frags; ++k)
                send(frame_of(src, CHIP_MAC, answer_header(id, static_cast<std::uint16_t>(k), last),
                              std::span(scratch_.data(), piece), true, et));
            return;
        }
        const auto message = f.subspan(MSG_AT, f.size() - MSG_AT - std::min<std::size_t>(8, f.size() - MSG_AT));
        send(frame_of(src, CHIP_MAC, answer_header(0x21, 0, 0), message, true, et));
    }

    static ChipHeader answer_header(std::uint8_t id, std::uint16_t index, std::uint16_t last) {
        return ChipHeader::answer(0, id, index, last);
    }

    void firmware(std::span<const std::uint8_t> f, const MacAddr& src, std::int64_t at) {
        constexpr std::size_t SEQ_AT = FRAME_HEADERS_LEN;
        constexpr std::size_t DATA_AT = SEQ_AT + 4;
        if (f.size() < DATA_AT) return;
        const std::uint32_t seq = get_be32(&f[SEQ_AT]);
        bool ack = false;
        {
            const std::lock_guard hold(lock_);
            if (seq == 0 && f.size() >= DATA_AT + 8 && f[DATA_AT] == 0x11) {
                fw_.clear();
                fw_size_ = get_be32(&f[DATA_AT + 4]);
                fw_bytes_ = 0;
                fw_header_ = true;
                fw_done_ = fw_size_ == 0;
                fw_.push_back({at, 0, 0});
                return;
            }
            if (!fw_header_ || seq == 0) return;
            const auto len = static_cast<std::uint32_t>(f.size() - DATA_AT);
            fw_.push_back({at, seq, len});
            fw_bytes_ += len;
            if (fw_bytes_ >= fw_size_) fw_done_ = true;
            ack = seq == 32 && !fw_done_ && fw_acks.load();
        }
        if (ack) {
            const std::uint8_t report[5] = {0, 0, 0, 0, 0};
            send(frame_of(src, CHIP_MAC, ChipHeader{0x03, 0x00, {}}, report));
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::optional<MacAddr> daemon_mac_;
    std::vector<FwRecord> fw_;
    std::uint64_t fw_size_ = 0;
    std::uint64_t fw_bytes_ = 0;
    bool fw_done_ = false;
    bool fw_header_ = false;
    std::vector<std::uint8_t> scratch_;
};

BenchChip* chip = nullptr;

// ---- a client of a sequenced-packet socket ----

class Seqpacket {
public:
    bool connect_to(const std::string& path, std::chrono::milliseconds timeout = 5s) {
        close_it();
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (std::chrono::steady_clock::now() > until) {
                close_it();
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        const int room = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        // The kernel notes when the server sent each message: the back leg
        // splits there.
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        return true;
    }
    ~Seqpacket() { close_it(); }
    void close_it() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool send_msg(std::span<const std::uint8_t> m) const {
        // Never blocks: a peer that stopped reading must not hold the run.
        return fd_ >= 0 && send(fd_, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(m.size());
    }
    // Blocking receive with a time-out; -1 on time-out or error.
    ssize_t recv_msg(std::vector<std::uint8_t>& buf, int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return -1;
        return recv_stamped(fd_, buf, sent_at_);
    }
    // When the server sent the last message received (realtime ns), 0 if unknown.
    std::int64_t sent_at() const { return sent_at_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::int64_t sent_at_ = 0;
};

// A request the bench chip answers in `frags` pieces of `piece` bytes (an
// echo of the message itself when piece is 0).
Bytes bench_request(std::uint32_t seq, unsigned frags, std::size_t piece) {
    Bytes r = api_request({REQUEST_DIRECTION, 1, 0, 0, 0x1234});
    r.resize(API_HEADER_LEN + 12);
    put_be32(&r[API_HEADER_LEN], MAGIC);
    put_be32(&r[API_HEADER_LEN + 4], seq);
    put_be16(&r[API_HEADER_LEN + 8], static_cast<std::uint16_t>(frags));
    put_be16(&r[API_HEADER_LEN + 10], static_cast<std::uint16_t>(piece));
    return r;
}

// A local request's answer, skipping whatever chip answers come first.
std::optional<Bytes> local_query(Seqpacket& c, std::uint32_t code) {
    if (!c.send_msg(api_request({REQUEST_DIRECTION, KIND_LOCAL, 0, 0, code}))) return std::nullopt;
    std::vector<std::uint8_t> buf(1 << 20);
    for (int i = 0; i < 100000; ++i) {
        const ssize_t n = c.recv_msg(buf, 3000);
        if (n <= 0) return std::nullopt;
        if (n >= 16 && buf[0] == ANSWER_DIRECTION && buf[1] == KIND_LOCAL) {
            const auto data = answer_data(std::span(buf.data(), static_cast<std::size_t>(n)));
            if (!data) return std::nullopt;
            return Bytes(data->begin(), data->end());
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> daemon_rx_frames() {
    Seqpacket c;
    if (!c.connect_to(API_SOCKET_PATH, 3s)) return std::nullopt;
    const auto record = local_query(c, CODE_STATUS);
    if (!record || record->size() < 12) return std::nullopt;
    return get_host32(record->data() + 8);
}

bool chip0_link_up() {
    Seqpacket c;
    if (!c.connect_to(API_SOCKET_PATH, 1s)) return false;
    const auto record = local_query(c, CODE_CHIP_STATUS);
    if (!record) return false;
    const auto s = decode_chip_status(*record);
    return s && s->chips[0].link_up == 1;
}

// ---- round trips ----

// Legs of a round trip: out (client's send to the chip's kernel receive
// time), the chip's turn, back (chip's send to the client), and back split
// at the server's send to the client: wire to that send, and on to the client.
struct Legs {
    std::vector<double> rtt, out, turn, back, to_send, to_client;  // µs
    void add(const Legs& o) {
        for (auto [to, from] : {std::pair{&rtt, &o.rtt}, {&out, &o.out}, {&turn, &o.turn}, {&back, &o.back},
                                {&to_send, &o.to_send}, {&to_client, &o.to_client}})
            to->insert(to->end(), from->begin(), from->end());
    }
};

void add_legs(Legs& l, std::uint32_t seq, std::int64_t t0, std::int64_t t3, std::int64_t sent = 0) {
    l.rtt.push_back(static_cast<double>(t3 - t0) / 1000.0);
    const std::int64_t t1 = chip->req_rx[seq % LEG_SLOTS].load(std::memory_order_relaxed);
    const std::int64_t t2 = chip->ans_tx[seq % LEG_SLOTS].load(std::memory_order_relaxed);
    if (t1 > 0 && t2 > 0) {
        l.out.push_back(static_cast<double>(t1 - t0) / 1000.0);
        l.turn.push_back(static_cast<double>(t2 - t1) / 1000.0);
        l.back.push_back(static_cast<double>(t3 - t2) / 1000.0);
        if (sent > t2 && sent <= t3) {
            l.to_send.push_back(static_cast<double>(sent - t2) / 1000.0);
            l.to_client.push_back(static_cast<double>(t3 - sent) / 1000.0);
        }
    }
}

std::uint32_t next_seq = 1;

void clear_slot(std::uint32_t seq) {
    chip->req_rx[seq % LEG_SLOTS].store(0, std::memory_order_relaxed);
    chip->ans_tx[seq % LEG_SLOTS].store(0, std::memory_order_relaxed);
}

// Closed-loop requests through a sequenced-packet server that reaches the
// bench chip (the daemon, or the bare relay).
Legs api_round_trips(Seqpacket& c, int count, unsigned frags, std::size_t piece, int* lost = nullptr,
                     double* seconds = nullptr) {
    Legs l;
    std::vector<std::uint8_t> buf(1 << 20);
    const std::size_t expect = piece == 0 ? 0 : frags * piece;
    const std::int64_t start = now_mono();
    for (int i = 0; i < count; ++i) {
        const std::uint32_t seq = next_seq++;
        clear_slot(seq);
        const Bytes r = bench_request(seq, frags, piece);
        const std::int64_t t0 = now_rt();
        c.send_msg(r);
        bool got = false;
        while (!got) {
            const ssize_t n = c.recv_msg(buf, 300);
            if (n <= 0) break;
            // Only the answer to this request counts.
            if (expect ? static_cast<std::size_t>(n) == expect
                       : (n >= 20 && get_be32(&buf[API_HEADER_LEN + 4]) == seq))
                got = true;
        }
        const std::int64_t t3 = now_rt();
        if (!got) {
            if (lost) ++*lost;
            continue;
        }
        add_legs(l, seq, t0, t3, c.sent_at());
    }
    if (seconds) *seconds = static_cast<double>(now_mono() - start) / 1e9;
    return l;
}

Legs l2_ping_pong(int count) {
    Legs l;
    Raw host = open_raw(DAEMON_IF, BASE_ETHER_TYPE);
    set_timeout(host.fd, 1000);
    std::vector<std::uint8_t> buf(2048);
    for (int i = 0; i < count; ++i) {
        const std::uint32_t seq = next_seq++;
        clear_slot(seq);
        std::uint8_t payload[4];
        put_be32(payload, seq);
        const Bytes f = frame_of(CHIP_MAC, host.mac, ChipHeader{PING_TYPE, 0, {}}, payload, true, BASE_ETHER_TYPE);
        const std::int64_t t0 = now_rt();
        send(host.fd, f.data(), f.size(), 0);
        bool got = false;
        for (;;) {
            const ssize_t n = recv(host.fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            if (n >= 24 && type_nibble(buf[14]) == PING_TYPE && get_be32(&buf[20]) == seq) {
                got = true;
                break;
            }
        }
        const std::int64_t t3 = now_rt();
        if (got) add_legs(l, seq, t0, t3);
    }
    close(host.fd);
    return l;
}

// The peer of the UNIX ping-pong: echoes every message, in its own process
// like the daemon.
[[noreturn]] void pingpong_server(int listener) {
    const int c = accept(listener, nullptr, nullptr);
    std::uint8_t buf[2048];
    for (;;) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) _exit(0);
        send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
}

int listen_seqpacket(const char* path) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        std::perror(path);
        std::exit(2);
    }
    return fd;
}

std::vector<double> unix_ping_pong(Seqpacket& c, int count) {
    std::vector<double> rtt;
    std::vector<std::uint8_t> buf(2048);
    const Bytes m = bench_request(0, 1, 0);
    for (int i = 0; i < count; ++i) {
        const std::int64_t t0 = now_rt();
        c.send_msg(m);
        if (c.recv_msg(buf, 1000) <= 0) continue;
        rtt.push_back(static_cast<double>(now_rt() - t0) / 1000.0);
    }
    return rtt;
}

// The bare relay: one thread, blocking calls, no pool or hand-over. A
// client's message goes to the chip as a type-4 frame; the answer's
// fragments are collected and go back as one message.
[[noreturn]] void relay_server(int listener) {
    Raw raw = open_raw(DAEMON_IF, BASE_ETHER_TYPE);
    // A fragment lost at the socket (its default buffer, as the daemon's)
    // abandons the answer instead of waiting for ever.
    set_timeout(raw.fd, 100);
    const int c = accept(listener, nullptr, nullptr);
    const int room = 8 << 20;
    setsockopt(c, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
    std::vector<std::uint8_t> request(2048);
    std::vector<std::vector<std::uint8_t>> frags(512, std::vector<std::uint8_t>(1514));
    std::vector<std::size_t> lens(512);
    for (;;) {
        const ssize_t n = recv(c, request.data() + FRAME_HEADERS_LEN, request.size() - FRAME_HEADERS_LEN - 8, 0);
        if (n <= 0) _exit(0);
        write_eth_header(request.data(), CHIP_MAC, raw.mac, BASE_ETHER_TYPE);
        ChipHeader::host(MsgType::MSG_API_REQUEST)
            .write(std::span<std::uint8_t, CHIP_HEADER_LEN>(request.data() + ETH_HEADER_LEN, CHIP_HEADER_LEN));
        const std::size_t len = FRAME_HEADERS_LEN + static_cast<std::size_t>(n) + 8;
        std::fill(request.begin() + static_cast<long>(len) - 8, request.begin() + static_cast<long>(len), 0);
        send(raw.fd, request.data(), len, 0);
        std::size_t have = 0;
        std::size_t want = 1;
        std::vector<bool> seen(512, false);
        bool timed_out = false;
        while (have < want) {
            std::vector<std::uint8_t> f(1514);
            const ssize_t got = recv(raw.fd, f.data(), f.size(), 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                timed_out = true;
                break;
            }
            if (got < static_cast<ssize_t>(FRAME_HEADERS_LEN) || type_nibble(f[14]) != 5) continue;
            const std::size_t index = get_be16(&f[16]);
            want = std::size_t{get_be16(&f[18])} + 1;
            if (index >= 512 || seen[index]) continue;
            seen[index] = true;
            frags[index].swap(f);
            lens[index] = static_cast<std::size_t>(got);
            ++have;
        }
        if (timed_out) continue;
        std::vector<iovec> iov(want);
        for (std::size_t i = 0; i < want; ++i) iov[i] = {frags[i].data() + FRAME_HEADERS_LEN, lens[i] - FRAME_HEADERS_LEN};
        msghdr m{};
        m.msg_iov = iov.data();
        m.msg_iovlen = want;
        sendmsg(c, &m, MSG_NOSIGNAL);
    }
}

// ---- dispatch under a flood ----

struct Flood {
    std::uint64_t sent = 0;
    double offered = NAN;  // frames/s the sender managed
    double taken = NAN;    // frames/s the receiver took in the steady window
    std::uint64_t total_taken = 0;
    std::uint64_t socket_drops = 0;
    long iface_drops = 0;
    double cpu_per_frame_us = NAN;  // the receiver's CPU time per frame taken, steady window
};

// Floods ph0 with `frame` from ph1 for `seconds`, as fast as sendmmsg goes or
// at `rate` frames/s (in bursts of 16); `count` reads how many frames the
// receiver has taken so far.
Flood flood(const Bytes& frame, double seconds, const std::function<std::optional<std::uint64_t>()>& count,
            int stats_fd, pid_t receiver, double rate = 0) {
    Flood r;
    Raw tx = open_raw(CHIP_IF);
    const int one = 1;
    setsockopt(tx.fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    packet_stats(stats_fd);  // cleared
    const long drops_before = sysfs_counter(DAEMON_IF, "rx_dropped");
    const auto before = count();
    std::atomic<bool> sending{true};
    std::atomic<std::uint64_t> sent{0};
    std::thread sender([&] {
        constexpr int BATCH = 64;
        std::vector<iovec> iov(BATCH, iovec{const_cast<std::uint8_t*>(frame.data()), frame.size()});
        std::vector<mmsghdr> msgs(BATCH);
        for (int i = 0; i < BATCH; ++i) {
            msgs[static_cast<std::size_t>(i)] = {};
            msgs[static_cast<std::size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<std::size_t>(i)];
            msgs[static_cast<std::size_t>(i)].msg_hdr.msg_iovlen = 1;
        }
        constexpr int BURST = 16;
        const std::int64_t every_ns = rate > 0 ? static_cast<std::int64_t>(BURST * 1e9 / rate) : 0;
        std::int64_t next = now_mono();
        while (sending.load(std::memory_order_relaxed)) {
            const int n = sendmmsg(tx.fd, msgs.data(), every_ns ? BURST : BATCH, 0);
            if (n > 0) sent.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            if (every_ns == 0) continue;
            next += every_ns;
            const timespec at{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        }
    });
    const std::int64_t t0 = now_mono();
    // The steady window leaves out the first fifth, while queues fill.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 0.2));
    const auto a = count();
    const std::int64_t ta = now_mono();
    const std::int64_t cpu_a = cpu_ns(receiver);
    const std::uint64_t sa = sent.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 0.8));
    const auto b = count();
    const std::int64_t tb = now_mono();
    const std::int64_t cpu_b = cpu_ns(receiver);
    const std::uint64_t sb = sent.load();
    sending = false;
    sender.join();
    const std::int64_t t1 = now_mono();
    r.sent = sent.load();
    std::this_thread::sleep_for(300ms);  // the receiver drains its queue
    const auto after = count();
    if (a && b) r.taken = static_cast<double>(*b - *a) / (static_cast<double>(tb - ta) / 1e9);
    if (a && b && *b > *a) r.cpu_per_frame_us = static_cast<double>(cpu_b - cpu_a) / 1000.0 / static_cast<double>(*b - *a);
    r.offered = static_cast<double>(sb - sa) / (static_cast<double>(tb - ta) / 1e9);
    if (before && after) r.total_taken = *after - *before;
    const tpacket_stats st = packet_stats(stats_fd);
    r.socket_drops = st.tp_drops;
    r.iface_drops = sysfs_counter(DAEMON_IF, "rx_dropped") - drops_before;
    (void)t0;
    (void)t1;
    close(tx.fd);
    return r;
}

// The bare receiver: recvfrom in a loop, counting into shared memory.
[[noreturn]] void bare_receiver(std::atomic<std::uint64_t>* counter) {
    Raw raw = open_raw(DAEMON_IF);
    std::uint8_t buf[1514];
    for (;;) {
        if (recvfrom(raw.fd, buf, sizeof buf, 0, nullptr, nullptr) > 0)
            counter->fetch_add(1, std::memory_order_relaxed);
    }
}

Bytes chip_frame(std::uint8_t type, std::uint8_t info, std::uint16_t index, std::uint16_t last, std::uint8_t fill) {
    ChipHeader h{type, info, {}};
    put_be16(h.rest.data(), index);
    put_be16(h.rest.data() + 2, last);
    const std::vector<std::uint8_t> payload(MIN_FRAME - FRAME_HEADERS_LEN, fill);
    // The daemon's address is learned by then; broadcast would do as well.
    return frame_of(chip->daemon_mac().value_or(MacAddr{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), CHIP_MAC, h, payload);
}

// ---- firmware ----

struct FwResult {
    bool complete = false;
    double mbs = NAN;
    Dist gaps;           // µs between data frames inside a window (all of them in address mode)
    Dist window_gaps;    // µs across a window's end, chip mode
    std::size_t frames = 0;
    std::size_t short_gaps = 0;  // under 500 µs, window ends aside
};

FwResult analyse_firmware(const std::vector<FwRecord>& rec, std::size_t size) {
    FwResult r;
    if (rec.size() < 2) return r;
    std::vector<double> gaps, window_gaps;
    std::size_t bytes = 0;
    for (std::size_t i = 1; i < rec.size(); ++i) {
        bytes += rec[i].len;
        if (i >= 2) {
            const double g = static_cast<double>(rec[i].at - rec[i - 1].at) / 1000.0;
            (rec[i - 1].seq == 32 && rec[i].seq == 1 ? window_gaps : gaps).push_back(g);
        }
    }
    r.frames = rec.size() - 1;
    r.complete = bytes >= size;
    r.mbs = static_cast<double>(bytes) / (static_cast<double>(rec.back().at - rec.front().at) / 1e9) / 1e6;
    r.short_gaps = static_cast<std::size_t>(std::count_if(gaps.begin(), gaps.end(), [](double g) { return g < 500.0; }));
    r.gaps = dist(gaps);
    r.window_gaps = dist(window_gaps);
    return r;
}

// A bare paced sender: the daemon's address-mode loop without the daemon
// (read a chunk, send, sleep 500 µs with 1 ns of timer slack).
FwResult paced_baseline() {
    Raw raw = open_raw(DAEMON_IF);
    chip->fw_acks = false;
    chip->fw_reset();
    const int fd = open(IMAGE_PATH, O_RDONLY);
    prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    std::vector<std::uint8_t> f(FRAME_HEADERS_LEN + 4 + 1400);
    write_eth_header(f.data(), CHIP_MAC, raw.mac, ETHER_TYPE);
    f[14] = 0x03;
    put_be32(&f[20], 0);
    f[24] = 0x11;
    f[25] = 0;
    put_be16(&f[26], 1400);
    put_be32(&f[28], static_cast<std::uint32_t>(opt.image_size));
    send(raw.fd, f.data(), 32, 0);
    const timespec pause{0, 500000};
    for (std::uint32_t seq = 1;; ++seq) {
        const ssize_t n = read(fd, &f[24], 1400);
        if (n <= 0) break;
        put_be32(&f[20], seq);
        send(raw.fd, f.data(), 24 + static_cast<std::size_t>(n), 0);
        nanosleep(&pause, nullptr);
    }
    prctl(PR_SET_TIMERSLACK, 50000, 0, 0, 0);
    close(fd);
    close(raw.fd);
    chip->fw_wait(5s);
    return analyse_firmware(chip->fw_records(), opt.image_size);
}

// ---- the table ----

void print_table() {
    std::printf("\n%-44s %12s %12s %8s  %-5s %s\n", "figure", "daemon", "baseline", "ratio", "as", "baseline is");
    std::printf("%s\n", std::string(120, '-').c_str());
    for (const Row& r : rows) {
        const std::string name = r.figure + (r.unit.empty() ? "" : " [" + r.unit + "]");
        std::printf("%-44s %12s %12s %8s  %-5s %s\n", name.c_str(), fmt(r.daemon).c_str(), fmt(r.baseline).c_str(),
                    fmt(r.ratio()).c_str(), r.lower_is_better ? "d/b" : "b/d", r.baseline_name.c_str());
        if (!r.note.empty()) std::printf("%-44s   %s\n", "", r.note.c_str());
    }
    std::printf("%s\n", std::string(120, '-').c_str());
    std::printf("ratio: d/b = daemon/baseline, b/d = baseline/daemon; 1.0 is the floor, above it is the daemon's cost.\n");
}

void write_json(const std::string& path) {
    std::ofstream out(path);
    out << "{\n  \"cpus\": \"" << json_escape(opt.cpus.empty() ? "all" : opt.cpus) << "\",\n";
    out << "  \"quick\": " << (opt.quick ? "true" : "false") << ",\n";
    out << "  \"time\": " << std::time(nullptr) << ",\n  \"rows\": [\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        out << "    {\"figure\": \"" << json_escape(r.figure) << "\", \"unit\": \"" << json_escape(r.unit)
            << "\", \"daemon\": " << json_number(r.daemon) << ", \"baseline\": " << json_number(r.baseline)
            << ", \"baseline_is\": \"" << json_escape(r.baseline_name) << "\", \"ratio\": " << json_number(r.ratio())
            << ", \"ratio_is\": \"" << (r.lower_is_better ? "daemon/baseline" : "baseline/daemon")
            << "\", \"note\": \"" << json_escape(r.note) << "\"}" << (i + 1 < rows.size() ? "," : "") << "\n";
    }
    out << "  ],\n  \"details\": {\n";
    for (std::size_t i = 0; i < extras.size(); ++i)
        out << "    \"" << json_escape(extras[i].first) << "\": " << json_number(extras[i].second)
            << (i + 1 < extras.size() ? "," : "") << "\n";
    out << "  }\n}\n";
}

void note_legs(const std::string& prefix, const Legs& l) {
    const Dist rtt = dist(l.rtt), out = dist(l.out), turn = dist(l.turn), back = dist(l.back);
    extra(prefix + ".rtt_median_us", rtt.median);
    extra(prefix + ".rtt_p99_us", rtt.p99);
    extra(prefix + ".rtt_min_us", rtt.min);
    extra(prefix + ".out_median_us", out.median);
    extra(prefix + ".chip_turn_median_us", turn.median);
    extra(prefix + ".back_median_us", back.median);
    if (!l.to_send.empty()) {
        extra(prefix + ".wire_to_send_median_us", dist(l.to_send).median);
        extra(prefix + ".send_to_client_median_us", dist(l.to_client).median);
    }
    extra(prefix + ".samples", static_cast<double>(rtt.n));
}

void say(const char* what) {
    std::fprintf(stderr, "bench_run: %s\n", what);
}

// The event socket's listener: without one the link manager retries each
// announcement, holding up the receive loop.
std::atomic<bool> listening{true};
void event_listener() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, DEFAULT_EVENT_SOCKET_PATH, sizeof addr.sun_path - 1);
    unlink(DEFAULT_EVENT_SOCKET_PATH);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    char buf[256];
    while (listening) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) (void)recv(fd, buf, sizeof buf, 0);
    }
    close(fd);
}

void usage() {
    std::fprintf(stderr,
                 "usage: bench_run --daemon PATH --baseline PATH [--cpus LIST] [--quick] [--json FILE]\n"
                 "                 [--requests N] [--idle SECONDS] [--log FILE]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--daemon") opt.daemon = value();
        else if (a == "--baseline") opt.baseline = value();
        else if (a == "--json") opt.json = value();
        else if (a == "--log") opt.log = value();
        else if (a == "--cpus") opt.cpus = value();
        else if (a == "--requests") opt.requests = std::atoi(value().c_str());
        else if (a == "--idle") opt.idle_s = std::atoi(value().c_str());
        else if (a == "--quick") opt.quick = true;
        else usage();
    }
    if (opt.daemon.empty() || opt.baseline.empty()) usage();
    if (opt.quick) {
        opt.requests = std::min(opt.requests, 500);
        opt.idle_s = std::min(opt.idle_s, 8);
        opt.flood_s = 1.0;
        opt.image_size = 400000;
    }
    signal(SIGPIPE, SIG_IGN);
    pin_to(opt.cpus);

    {
        std::mt19937 random(7);
        std::ofstream img(IMAGE_PATH, std::ios::binary);
        for (std::size_t i = 0; i < opt.image_size; ++i) img.put(static_cast<char>(random()));
    }

    std::thread listener(event_listener);
    // Large (the per-request time slots): not on the stack.
    const auto bench_chip = std::make_unique<BenchChip>();
    chip = bench_chip.get();

    // ---- baselines, no daemon on ph0 ----
    const pid_t idle_baseline = spawn({opt.baseline}, "");
    // The same program in the daemon's shape (threads, stdio, sockets, a
    // pool): what a C daemon costs in memory.
    const pid_t shaped_baseline = spawn({opt.baseline, "--like-daemon"}, "");
    std::this_thread::sleep_for(200ms);
    auto base_start = proc_status(idle_baseline);
    auto shaped_start = proc_status(shaped_baseline);

    // The peers of the round-trip baselines, in their own processes like the
    // daemon; they stay up through the daemon's rounds.
    const int pp_listener = listen_seqpacket(PINGPONG_PATH);
    const pid_t pp_server = fork();
    if (pp_server == 0) pingpong_server(pp_listener);
    close(pp_listener);
    const int relay_listener = listen_seqpacket(RELAY_PATH);
    const pid_t relay_server_pid = fork();
    if (relay_server_pid == 0) relay_server(relay_listener);
    close(relay_listener);
    Seqpacket pp, relay;
    pp.connect_to(PINGPONG_PATH);
    relay.connect_to(RELAY_PATH);
    const int n8 = opt.quick ? 200 : 500, n64 = opt.quick ? 60 : 150;

    say("baseline: bare recvfrom under a flood");
    Flood bare15, bare5, bare15p, bare5p;
    double paced15_rate = 0, paced5_rate = 0;
    {
        auto* counter = static_cast<std::atomic<std::uint64_t>*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        new (counter) std::atomic<std::uint64_t>(0);
        const pid_t rx = fork();
        if (rx == 0) bare_receiver(counter);
        std::this_thread::sleep_for(100ms);
        const int stats = grab_packet_socket(rx);
        const auto count = [&]() -> std::optional<std::uint64_t> { return counter->load(); };
        bare15 = flood(chip_frame(0x0f, 0, 0, 0, 0xaa), opt.flood_s, count, stats, rx);
        bare5 = flood(chip_frame(0x05, 0x33, 0, 0, 0xaa), opt.flood_s, count, stats, rx);
        // Losses are measured at a rate the bare loop takes: 0.8 of its own.
        paced15_rate = 0.8 * bare15.taken;
        paced5_rate = 0.8 * bare5.taken;
        bare15p = flood(chip_frame(0x0f, 0, 0, 0, 0xaa), opt.flood_s, count, stats, rx, paced15_rate);
        bare5p = flood(chip_frame(0x05, 0x33, 0, 0, 0xaa), opt.flood_s, count, stats, rx, paced5_rate);
        close(stats);
        kill(rx, SIGKILL);
        waitpid(rx, nullptr, 0);
    }

    say("baseline: bare paced sender");
    const FwResult paced = paced_baseline();

    // ---- the daemon ----
    say("daemon: starting");
    unlink(API_SOCKET_PATH);
    const std::int64_t started = now_mono();
    const pid_t daemon = spawn({opt.daemon, "-i", DAEMON_IF}, opt.log);
    struct stat st {};
    while (stat(API_SOCKET_PATH, &st) != 0 && now_mono() - started < 5'000'000'000) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    const auto rss_start = proc_status(daemon);

    say("daemon: waiting for chip 0's link");
    const std::int64_t link_wait = now_mono();
    bool up = false;
    while (!(up = chip0_link_up()) && now_mono() - link_wait < 10'000'000'000) std::this_thread::sleep_for(50ms);
    if (!up) say("chip 0's link did not come up; the chip rows will be empty");
    extra("daemon.link_up_after_s", static_cast<double>(now_mono() - link_wait) / 1e9);
    std::this_thread::sleep_for(1s);
    const auto rss_idle = proc_status(daemon);

    std::fprintf(stderr, "bench_run: idle CPU over %d s\n", opt.idle_s);
    const long d_ticks0 = cpu_ticks(daemon), b_ticks0 = cpu_ticks(idle_baseline);
    const std::int64_t d_ns0 = cpu_ns(daemon), b_ns0 = cpu_ns(idle_baseline);
    const std::int64_t idle_t0 = now_mono();
    std::this_thread::sleep_for(std::chrono::seconds(opt.idle_s));
    const double idle_wall = static_cast<double>(now_mono() - idle_t0) / 1e9;
    const long d_ticks = cpu_ticks(daemon) - d_ticks0, b_ticks = cpu_ticks(idle_baseline) - b_ticks0;
    const double d_cpu_ns = static_cast<double>(cpu_ns(daemon) - d_ns0);
    const double b_cpu_ns = static_cast<double>(cpu_ns(idle_baseline) - b_ns0);
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const auto base_idle = proc_status(idle_baseline);
    const auto shaped_idle = proc_status(shaped_baseline);

    // Round trips in rounds, each baseline beside the daemon in every round,
    // so that a slow spell of the machine falls on all of them alike.
    say("round trips: daemon, L2 ping-pong, UNIX ping-pong, bare relay, in rounds");
    Legs api1, l2, relay1;
    std::vector<double> unix_all;
    double api8_s = 0, api64_s = 0, relay8_s = 0, relay64_s = 0;
    int lost8 = 0, lost64 = 0, rlost8 = 0, rlost64 = 0;
    {
        Seqpacket c;
        c.connect_to(API_SOCKET_PATH);
        const int warmup = 50;
        unix_ping_pong(pp, warmup);
        l2_ping_pong(warmup);
        api_round_trips(relay, warmup, 1, 0);
        api_round_trips(c, warmup, 1, 0);
        const int rounds = 5;
        const int per = std::max(1, opt.requests / rounds);
        for (int r = 0; r < rounds; ++r) {
            const auto u = unix_ping_pong(pp, per);
            unix_all.insert(unix_all.end(), u.begin(), u.end());
            l2.add(l2_ping_pong(per));
            relay1.add(api_round_trips(relay, per, 1, 0));
            api1.add(api_round_trips(c, per, 1, 0));
        }
        say("fragmented answers: daemon and bare relay, in rounds");
        api_round_trips(relay, 10, 8, PIECE);
        api_round_trips(c, 10, 8, PIECE);
        for (int r = 0; r < 2; ++r) {
            double t = 0;
            api_round_trips(relay, n8 / 2, 8, PIECE, &rlost8, &t);
            relay8_s += t;
            api_round_trips(c, n8 / 2, 8, PIECE, &lost8, &t);
            api8_s += t;
            api_round_trips(relay, n64 / 2, 64, PIECE, &rlost64, &t);
            relay64_s += t;
            api_round_trips(c, n64 / 2, 64, PIECE, &lost64, &t);
            api64_s += t;
        }
    }
    relay.close_it();
    pp.close_it();
    waitpid(relay_server_pid, nullptr, 0);
    waitpid(pp_server, nullptr, 0);
    const Dist unix_rtt = dist(unix_all);
    const Dist l2_rtt = dist(l2.rtt);

    say("daemon: floods");
    Flood d15, d5, d15p, d5p;
    {
        const int stats = grab_packet_socket(daemon);
        const auto counted = [&]() -> std::optional<std::uint64_t> {
            const auto v = daemon_rx_frames();
            return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
        };
        d15 = flood(chip_frame(0x0f, 0, 0, 0, 0xaa), opt.flood_s, counted, stats, daemon);
        d5 = flood(chip_frame(0x05, 0x33, 0, 0, 0xaa), opt.flood_s, counted, stats, daemon);
        d15p = flood(chip_frame(0x0f, 0, 0, 0, 0xaa), opt.flood_s, counted, stats, daemon, paced15_rate);
        d5p = flood(chip_frame(0x05, 0x33, 0, 0, 0xaa), opt.flood_s, counted, stats, daemon, paced5_rate);
        close(stats);
    }
    std::this_thread::sleep_for(500ms);
    const auto rss_flood = proc_status(daemon);

    // A flood may have cost the link a heartbeat or two; chip mode needs it up.
    for (int i = 0; i < 100 && !chip0_link_up(); ++i) std::this_thread::sleep_for(100ms);
    say("daemon: firmware, chip mode");
    FwResult chip_mode, addr_mode;
    {
        chip->fw_acks = true;
        chip->fw_reset();
        Seqpacket c;
        c.connect_to(API_SOCKET_PATH);
        c.send_msg(firmware_request(0, IMAGE_PATH));
        chip->fw_wait(30s);
        chip_mode = analyse_firmware(chip->fw_records(), opt.image_size);
        c.close_it();
        std::this_thread::sleep_for(100ms);
        say("daemon: firmware, address mode");
        chip->fw_acks = false;
        chip->fw_reset();
        const MacAddr dest = chip->daemon_mac().value_or(MacAddr{0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
        chip->send(frame_of(dest, CHIP_MAC, ChipHeader{0x03, 0x80, {}}, {}));
        chip->fw_wait(30s);
        addr_mode = analyse_firmware(chip->fw_records(), opt.image_size);
    }
    const bool still_up = chip0_link_up();
    stop(daemon);
    stop(idle_baseline);
    stop(shaped_baseline);
    listening = false;
    listener.join();

    // ---- sizes ----
    const auto stripped_size = [](const std::string& path) -> double {
        const std::string copy = "/tmp/bench_stripped";
        const std::string cmd = "strip -o " + copy + " '" + path + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) return NAN;
        struct stat s {};
        const double size = stat(copy.c_str(), &s) == 0 ? static_cast<double>(s.st_size) : NAN;
        unlink(copy.c_str());
        return size;
    };

    // ---- rows ----
    const Dist api = dist(api1.rtt);
    const std::string floor_name = "L2 ping-pong + UNIX ping-pong";
    row({"API round trip, median", "us", api.median, l2_rtt.median + unix_rtt.median, floor_name, true,
         "L2 " + fmt(l2_rtt.median) + " + UNIX " + fmt(unix_rtt.median) + "; bare 1-thread relay " +
             fmt(dist(relay1.rtt).median)});
    row({"API round trip, p99", "us", api.p99, l2_rtt.p99 + unix_rtt.p99, floor_name, true,
         "L2 " + fmt(l2_rtt.p99) + " + UNIX " + fmt(unix_rtt.p99) + "; bare relay " + fmt(dist(relay1.rtt).p99)});
    const auto per_s = [](int n, int lost, double s) { return static_cast<double>(n - lost) / s; };
    const double a8 = per_s(n8 / 2 * 2, lost8, api8_s), r8 = per_s(n8 / 2 * 2, rlost8, relay8_s);
    const double a64 = per_s(n64 / 2 * 2, lost64, api64_s), r64 = per_s(n64 / 2 * 2, rlost64, relay64_s);
    row({"8-fragment answers (8 x 1400 B)", "answers/s", a8, r8, "bare 1-thread relay", false,
         fmt(a8 * 8 * PIECE / 1e6) + " vs " + fmt(r8 * 8 * PIECE / 1e6) + " MB/s" +
             "; lost " + std::to_string(lost8) + " vs " + std::to_string(rlost8) + " of " + std::to_string(n8 / 2 * 2)});
    row({"64-fragment answers (64 x 1400 B)", "answers/s", a64, r64, "bare 1-thread relay", false,
         fmt(a64 * 64 * PIECE / 1e6) + " vs " + fmt(r64 * 64 * PIECE / 1e6) + " MB/s" +
             "; lost " + std::to_string(lost64) + " vs " + std::to_string(rlost64) + " of " + std::to_string(n64 / 2 * 2)});
    const auto flood_note = [](const Flood& d, const Flood& b) {
        return "offered " + fmt(d.offered) + " vs " + fmt(b.offered) + "/s; socket drops " +
               std::to_string(d.socket_drops) + " of " + std::to_string(d.sent) + " vs " +
               std::to_string(b.socket_drops) + " of " + std::to_string(b.sent);
    };
    row({"dispatch, type 15 (no receiver)", "frames/s", d15.taken, bare15.taken, "bare recvfrom loop", false,
         flood_note(d15, bare15)});
    row({"dispatch, type 5 (chip answers)", "frames/s", d5.taken, bare5.taken, "bare recvfrom loop", false,
         flood_note(d5, bare5)});
    // What a frame costs the receiver, whatever share of the CPU it got
    // against the sender: the figure behind the rates above.
    row({"  CPU per frame taken, type 15", "us", d15.cpu_per_frame_us, bare15.cpu_per_frame_us, "bare recvfrom loop",
         true, "all the daemon's threads; flood above"});
    row({"  CPU per frame taken, type 5", "us", d5.cpu_per_frame_us, bare5.cpu_per_frame_us, "bare recvfrom loop",
         true, ""});
    const auto drop_share = [](const Flood& f) {
        return f.sent ? 100.0 * static_cast<double>(f.sent - std::min(f.sent, f.total_taken)) / static_cast<double>(f.sent) : NAN;
    };
    const auto paced_note = [](const Flood& d, const Flood& b) {
        return "offered " + fmt(d.offered) + " vs " + fmt(b.offered) + "/s; socket drops " +
               std::to_string(d.socket_drops) + " vs " + std::to_string(b.socket_drops);
    };
    row({"frames lost at 0.8 x bare rate, type 15", "% of sent", drop_share(d15p), drop_share(bare15p),
         "bare recvfrom loop", true, paced_note(d15p, bare15p)});
    row({"frames lost at 0.8 x bare rate, type 5", "% of sent", drop_share(d5p), drop_share(bare5p),
         "bare recvfrom loop", true, paced_note(d5p, bare5p)});
    const auto fw_note = [](const FwResult& f) {
        return std::string(f.complete ? "" : "INCOMPLETE; ") + "gap min " + fmt(f.gaps.min) + " us, " +
               std::to_string(f.short_gaps) + " of " + std::to_string(f.frames) + " frames under 500 us";
    };
    row({"firmware, address mode", "MB/s", addr_mode.mbs, CEILING_MBS, "ceiling 1400 B/500 us", false,
         fw_note(addr_mode) + "; bare paced loop " + fmt(paced.mbs) + " MB/s"});
    row({"  gap, address mode, min", "us", addr_mode.gaps.min, paced.gaps.min, "bare paced loop", true, ""});
    row({"  gap, address mode, median", "us", addr_mode.gaps.median, paced.gaps.median, "bare paced loop", true,
         "nominal 500"});
    row({"  gap, address mode, p99", "us", addr_mode.gaps.p99, paced.gaps.p99, "bare paced loop", true, ""});
    row({"firmware, chip mode", "MB/s", chip_mode.mbs, CEILING_MBS, "ceiling 1400 B/500 us", false,
         fw_note(chip_mode) + "; window-end gap median " + fmt(chip_mode.window_gaps.median) + " us, p99 " +
             fmt(chip_mode.window_gaps.p99)});
    row({"  gap, chip mode in window, min", "us", chip_mode.gaps.min, paced.gaps.min, "bare paced loop", true, ""});
    row({"  gap, chip mode in window, median", "us", chip_mode.gaps.median, paced.gaps.median, "bare paced loop", true, ""});
    row({"  gap, chip mode in window, p99", "us", chip_mode.gaps.p99, paced.gaps.p99, "bare paced loop", true, ""});
    const auto kb = [](const std::map<std::string, long>& m, const char* k) {
        const auto it = m.find(k);
        return it == m.end() ? NAN : static_cast<double>(it->second);
    };
    row({"RSS at start-up (VmRSS)", "kB", kb(rss_start, "VmRSS"), kb(base_start, "VmRSS"), "libc select loop", true,
         "RssAnon " + fmt(kb(rss_start, "RssAnon")) + " vs " + fmt(kb(base_start, "RssAnon")) + " kB"});
    row({"RSS idle with a chip (VmRSS)", "kB", kb(rss_idle, "VmRSS"), kb(base_idle, "VmRSS"), "libc select loop", true,
         "RssAnon " + fmt(kb(rss_idle, "RssAnon")) + " vs " + fmt(kb(base_idle, "RssAnon")) + " kB"});
    row({"RSS after the floods (VmRSS)", "kB", kb(rss_flood, "VmRSS"), kb(base_idle, "VmRSS"), "libc select loop", true,
         "RssAnon " + fmt(kb(rss_flood, "RssAnon")) + " vs " + fmt(kb(base_idle, "RssAnon")) + " kB"});
    row({"private memory after the floods (RssAnon)", "kB", kb(rss_flood, "RssAnon"), kb(base_idle, "RssAnon"),
         "libc select loop", true, ""});
    const std::string shaped_name = "C program of the daemon's shape";
    row({"RSS at start-up, C daemon shape (VmRSS)", "kB", kb(rss_start, "VmRSS"), kb(shaped_start, "VmRSS"),
         shaped_name, true,
         "RssAnon " + fmt(kb(rss_start, "RssAnon")) + " vs " + fmt(kb(shaped_start, "RssAnon")) + " kB"});
    row({"RSS idle with a chip, C daemon shape (VmRSS)", "kB", kb(rss_idle, "VmRSS"), kb(shaped_idle, "VmRSS"),
         shaped_name, true,
         "RssAnon " + fmt(kb(rss_idle, "RssAnon")) + " vs " + fmt(kb(shaped_idle, "RssAnon")) + " kB"});
    row({"idle CPU (threads' schedstat)", "% of a CPU", d_cpu_ns / 1e9 / idle_wall * 100, b_cpu_ns / 1e9 / idle_wall * 100,
         "libc 5 ms select loop", true,
         "utime+stime " + std::to_string(d_ticks) + " vs " + std::to_string(b_ticks) + " ticks over " +
             fmt(idle_wall) + " s (" + fmt(static_cast<double>(d_ticks) / tick / idle_wall * 100) + "% vs " +
             fmt(static_cast<double>(b_ticks) / tick / idle_wall * 100) + "%)"});
    row({"stripped binary", "bytes", stripped_size(opt.daemon), stripped_size(opt.baseline), "libc select loop", true,
         "both link libc only, dynamically"});

    note_legs("api", api1);
    note_legs("l2_pingpong", l2);
    note_legs("relay", relay1);
    extra("unix_pingpong.rtt_median_us", unix_rtt.median);
    extra("unix_pingpong.rtt_p99_us", unix_rtt.p99);
    extra("unix_pingpong.rtt_min_us", unix_rtt.min);
    extra("daemon.link_still_up_at_end", still_up ? 1 : 0);
    extra("daemon.heartbeats_answered", static_cast<double>(chip->heartbeats.load()));
    extra("flood.type15.daemon.socket_drops", static_cast<double>(d15.socket_drops));
    extra("flood.type15.daemon.iface_drops", static_cast<double>(d15.iface_drops));
    extra("flood.type5.daemon.socket_drops", static_cast<double>(d5.socket_drops));
    extra("flood.type15.bare.socket_drops", static_cast<double>(bare15.socket_drops));
    extra("flood.type5.bare.socket_drops", static_cast<double>(bare5.socket_drops));
    extra("firmware.chip.window_gap_median_us", chip_mode.window_gaps.median);
    extra("firmware.chip.window_gap_p99_us", chip_mode.window_gaps.p99);
    extra("firmware.paced.mbs", paced.mbs);
    extra("idle.seconds", idle_wall);

    print_table();
    const Dist a_out = dist(api1.out), a_turn = dist(api1.turn), a_back = dist(api1.back);
    const Dist l_out = dist(l2.out), l_turn = dist(l2.turn), l_back = dist(l2.back);
    const Dist r_out = dist(relay1.out), r_turn = dist(relay1.turn), r_back = dist(relay1.back);
    std::printf("\nround-trip legs, medians in us (kernel receive time at the chip; client and chip clocks are the same):\n");
    // back = wire->send + send->client, where the client's socket gave the
    // server's send time.
    const auto split = [](const Legs& l, bool first) {
        const auto& v = first ? l.to_send : l.to_client;
        return v.empty() ? std::string("-") : fmt(dist(v).median);
    };
    std::printf("  %-30s %8s %8s %8s %11s %11s %8s\n", "", "out", "chip", "back", "wire->send", "send->client",
                "total");
    std::printf("  %-30s %8s %8s %8s %11s %11s %8s\n", "daemon (client->chip->client)", fmt(a_out.median).c_str(),
                fmt(a_turn.median).c_str(), fmt(a_back.median).c_str(), split(api1, true).c_str(),
                split(api1, false).c_str(), fmt(api.median).c_str());
    std::printf("  %-30s %8s %8s %8s %11s %11s %8s\n", "bare 1-thread relay", fmt(r_out.median).c_str(),
                fmt(r_turn.median).c_str(), fmt(r_back.median).c_str(), split(relay1, true).c_str(),
                split(relay1, false).c_str(), fmt(dist(relay1.rtt).median).c_str());
    std::printf("  %-30s %8s %8s %8s %11s %11s %8s\n", "L2 ping-pong (ph0<->ph1)", fmt(l_out.median).c_str(),
                fmt(l_turn.median).c_str(), fmt(l_back.median).c_str(), "", "", fmt(l2_rtt.median).c_str());
    std::printf("  %-30s %8s %8s %8s %11s %11s %8s\n", "UNIX ping-pong", "", "", "", "", "",
                fmt(unix_rtt.median).c_str());
    std::printf("cpus: %s; link still up at the end: %s\n", opt.cpus.empty() ? "not pinned" : opt.cpus.c_str(),
                still_up ? "yes" : "no");
    extra("legs.api.out_median_us", a_out.median);
    write_json(opt.json);
    std::printf("JSON: %s\n", opt.json.c_str());
    return 0;
}
