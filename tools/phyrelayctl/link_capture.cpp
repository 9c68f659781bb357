// SPDX-License-Identifier: ISC
// bundle --capture: libpcap takes the frames, pcapng.h writes them.
#include "link_capture.h"

#if PHYRELAY_HAVE_PCAP

#include <fcntl.h>
#include <poll.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bundle_text.h"
#include "cli.h"
#include "daemon_client.h"
#include "output.h"
#include "pcapng.h"

namespace ctl {

namespace {

// Whole frames: the chip link's are at most 1514 bytes, but a capture
// shows whatever was there.
constexpr int SNAP_LENGTH = 65535;
constexpr int READ_TIMEOUT_MS = 100;

class Pcap {
public:
    explicit Pcap(pcap_t* p) : p_(p) {}
    ~Pcap() {
        if (p_) ::pcap_close(p_);
    }
    Pcap(const Pcap&) = delete;
    Pcap& operator=(const Pcap&) = delete;
    pcap_t* get() const { return p_; }

private:
    pcap_t* p_;
};

struct Writer {
    explicit Writer(int to) : fd(to) {}
    int fd;
    std::uint64_t bytes = 0;
    unsigned long frames = 0;
    bool full = false;
    std::string failed;

    bool put(const pcapng::Block& b) {
        if (!failed.empty() || full) return false;
        if (bytes + b.size() > CAPTURE_FILE_LIMIT) {
            full = true;
            return false;
        }
        std::size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::write(fd, b.data() + done, b.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed = n < 0 ? std::strerror(errno) : "no room";
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        bytes += b.size();
        return true;
    }
};

void on_frame(u_char* user, const pcap_pkthdr* h, const u_char* data) {
    auto* w = reinterpret_cast<Writer*>(user);
    const std::uint64_t us = static_cast<std::uint64_t>(h->ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(h->ts.tv_usec);
    if (w->put(pcapng::enhanced_packet(us, {data, h->caplen}, h->len))) ++w->frames;
}

// The progress line, rewritten in place on a terminal.
class Progress {
public:
    Progress(std::string if_name, unsigned total) : if_name_(std::move(if_name)), total_(total), on_(::isatty(STDERR_FILENO) == 1) {}
    void show(unsigned elapsed, unsigned long frames) {
        if (!on_) return;
        const std::string text = capture_progress(if_name_, elapsed, total_, frames);
        std::string line = "\r" + text;
        if (text.size() < shown_) line += std::string(shown_ - text.size(), ' ');
        shown_ = std::max(shown_, text.size());
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    ~Progress() {
        if (on_ && shown_ > 0) std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
    }

private:
    std::string if_name_;
    unsigned total_;
    bool on_;
    std::size_t shown_ = 0;
};

}  // namespace

bool link_capture_built() { return true; }

LinkCapture capture_link(const std::string& if_name, std::uint16_t ether_type, unsigned seconds,
                         const std::string& path, const volatile std::sig_atomic_t& stop) {
    LinkCapture c;
    char errors[PCAP_ERRBUF_SIZE] = "";
    Pcap p(::pcap_create(if_name.c_str(), errors));
    if (!p.get()) {
        c.why = std::string("libpcap: ") + errors;
        return c;
    }
    ::pcap_set_snaplen(p.get(), SNAP_LENGTH);
    // Every frame of the segment, not only the host's.
    ::pcap_set_promisc(p.get(), 1);
    ::pcap_set_timeout(p.get(), READ_TIMEOUT_MS);
    ::pcap_set_immediate_mode(p.get(), 1);
    const int activated = ::pcap_activate(p.get());
    if (activated < 0) {
        const std::string detail = ::pcap_geterr(p.get());
        if (activated == PCAP_ERROR_PERM_DENIED)
            c.why = "no right to capture on " + if_name + " (root or CAP_NET_RAW is needed): " + detail;
        else
            c.why = "cannot capture on " + if_name + ": " + detail;
        return c;
    }
    const std::string filter = "ether proto " + ether_type_text(ether_type);
    bpf_program program{};
    if (::pcap_compile(p.get(), &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 ||
        ::pcap_setfilter(p.get(), &program) != 0) {
        c.why = "cannot filter on " + filter + ": " + ::pcap_geterr(p.get());
        ::pcap_freecode(&program);
        return c;
    }
    ::pcap_freecode(&program);
    if (::pcap_setnonblock(p.get(), 1, errors) != 0) {
        c.why = std::string("libpcap: ") + errors;
        return c;
    }
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        c.why = "cannot create " + path + ": " + std::strerror(errno);
        return c;
    }
    Writer w{file.get()};
    w.put(pcapng::section_header(std::string("phyrelayctl ") + PHYRELAY_VERSION));
    w.put(pcapng::interface_description(static_cast<std::uint16_t>(::pcap_datalink(p.get())),
                                        static_cast<std::uint32_t>(::pcap_snapshot(p.get())), if_name));

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    const int fd = ::pcap_get_selectable_fd(p.get());
    Progress progress(if_name, seconds);
    unsigned shown = 0;
    progress.show(0, 0);
    while (!stop && !w.full && w.failed.empty()) {
        const auto now = Clock::now();
        if (now >= end) break;
        const auto elapsed = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
        if (elapsed != shown) progress.show(shown = elapsed, w.frames);
        // Woken at least at each whole second, for the progress line.
        const auto next = std::min(end, start + std::chrono::seconds(elapsed + 1));
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(wait, 1, READ_TIMEOUT_MS * 10))) > 0 &&
            ::pcap_dispatch(p.get(), -1, on_frame, reinterpret_cast<u_char*>(&w)) < 0) {
            c.notes.push_back(std::string("reading failed: ") + ::pcap_geterr(p.get()));
            break;
        }
    }
    c.seconds = static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::seconds>(std::min(Clock::now(), end) - start).count());
    c.frames = w.frames;
    c.bytes = w.bytes;
    if (stop) c.notes.push_back("ended after " + std::to_string(c.seconds) + " s by a signal");
    if (w.full) c.notes.push_back("stopped at the file limit of " + std::to_string(CAPTURE_FILE_LIMIT >> 20) + " MiB");
    if (!w.failed.empty()) c.notes.push_back("writing failed: " + w.failed);
    pcap_stat stats{};
    if (::pcap_stats(p.get(), &stats) == 0 && stats.ps_drop > 0)
        c.notes.push_back(std::to_string(stats.ps_drop) + " frames dropped by the kernel");
    c.done = true;
    return c;
}

}  // namespace ctl

#else

namespace ctl {

bool link_capture_built() { return false; }

LinkCapture capture_link(const std::string&, std::uint16_t, unsigned, const std::string&,
                         const volatile std::sig_atomic_t&) {
    LinkCapture c;
    c.why = "not in this build (built without libpcap)";
    return c;
}

}  // namespace ctl

#endif
