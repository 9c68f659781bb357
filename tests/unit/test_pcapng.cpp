// SPDX-License-Identifier: ISC
// The pcapng blocks of bundle --capture, read back by libpcap (where the
// build has it) and by Wireshark's tshark and capinfos (where installed).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if PHYRELAY_HAVE_PCAP
#include <pcap/pcap.h>
#endif

#include "emulation.h"
#include "pcapng.h"

namespace {

using Frame = std::vector<std::uint8_t>;

struct Written {
    std::uint64_t microseconds;
    Frame data;
    std::uint32_t original_length;
};

// Chip-link frames of 15, 60 and 1514 bytes (the first two lengths not a
// multiple of 4), the last cut to 100 as with a small snap length.
std::vector<Written> frames() {
    std::vector<Written> w;
    for (const std::size_t size : {15u, 61u, 100u}) {
        Frame f(size);
        for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(i * 3 + size);
        f[12] = 0x88;
        f[13] = 0x99;
        w.push_back({1700000000ull * 1000000 + size * 1001, f, size == 100 ? 1514u : static_cast<std::uint32_t>(size)});
    }
    return w;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

bool installed(const std::string& program) { return !run("command -v " + program + " 2>/dev/null").empty(); }

class Pcapng : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/phyrelay-pcapng-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/link.pcapng";
        std::ofstream out(path_, std::ios::binary);
        const auto put = [&](const ctl::pcapng::Block& b) {
            EXPECT_EQ(b.size() % 4, 0u);
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        };
        put(ctl::pcapng::section_header("phyrelayctl test"));
        put(ctl::pcapng::interface_description(1, 100, "ph0"));
        for (const auto& f : frames()) put(ctl::pcapng::enhanced_packet(f.microseconds, f.data, f.original_length));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_;
    std::string path_;
};

#if PHYRELAY_HAVE_PCAP
TEST_F(Pcapng, LibpcapReadsEveryFrameBack) {
    char errors[PCAP_ERRBUF_SIZE];
    pcap_t* p = ::pcap_open_offline_with_tstamp_precision(path_.c_str(), PCAP_TSTAMP_PRECISION_MICRO, errors);
    ASSERT_NE(p, nullptr) << errors;
    EXPECT_EQ(::pcap_datalink(p), DLT_EN10MB);
    EXPECT_EQ(::pcap_snapshot(p), 100);
    for (const auto& f : frames()) {
        pcap_pkthdr* h = nullptr;
        const u_char* data = nullptr;
        ASSERT_EQ(::pcap_next_ex(p, &h, &data), 1) << ::pcap_geterr(p);
        EXPECT_EQ(static_cast<std::uint64_t>(h->ts.tv_sec) * 1000000 + static_cast<std::uint64_t>(h->ts.tv_usec),
                  f.microseconds);
        EXPECT_EQ(h->len, f.original_length);
        EXPECT_EQ(Frame(data, data + h->caplen), f.data);
    }
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    EXPECT_EQ(::pcap_next_ex(p, &h, &data), PCAP_ERROR_BREAK) << "no frame more";
    ::pcap_close(p);
}
#endif

TEST_F(Pcapng, WiresharkReadsTheInterfaceAndTheProgram) {
    // The tools are the build machine's; under emulation popen's shell is not.
    if (under_emulation() || !installed("tshark") || !installed("capinfos"))
        GTEST_SKIP() << "tshark and capinfos (Debian package tshark) are needed";
    const std::string fields = run("tshark -n -r " + path_ +
                                   " -T fields -E separator=/s -e frame.interface_name -e frame.len -e frame.cap_len"
                                   " -e frame.time_epoch -e eth.type 2>/dev/null");
    EXPECT_EQ(fields,
              "ph0 15 15 1700000000.015015000 0x8899\n"
              "ph0 61 61 1700000000.061061000 0x8899\n"
              "ph0 1514 100 1700000000.100100000 0x8899\n");
    const std::string info = run("capinfos " + path_ + " 2>&1");
    EXPECT_NE(info.find("File type:           Wireshark/... - pcapng"), std::string::npos) << info;
    EXPECT_NE(info.find("phyrelayctl test"), std::string::npos) << info;
}

}  // namespace
