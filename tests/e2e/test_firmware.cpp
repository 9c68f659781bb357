// SPDX-License-Identifier: ISC
// Firmware downloads end to end: chip mode in acknowledged windows, address
// mode at a chip's request, the cases that restart or refuse them, and the
// inventory the daemon keeps of them.
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "chip_status.h"
#include "client_message.h"
#include "crc32.h"
#include "harness.h"

namespace e2e {
namespace {

using chipsim::Bytes;
using chipsim::FirmwareImage;
constexpr const char* IMAGE = "/tmp/vm.img";
constexpr MacAddr STRANGER{0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
constexpr std::size_t FW_CHUNK = 1400;

Ran phyrelayctl(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(PROJECT_BUILD_DIR) + "/tools/phyrelayctl/phyrelayctl");
    return run_program(args);
}

// A CRC-32 as gzip -lv and phyrelayctl print it.
std::string hex_crc(std::uint32_t crc) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(crc));
    return hex;
}

// The CRC-32 of a file as gzip computes it: the first word of its gzip
// stream's trailer, little-endian.
std::string gzip_crc(const std::string& path) {
    const Ran gz = run_program({"gzip", "-c", path});
    EXPECT_EQ(gz.status, 0) << gz.err;
    if (gz.out.size() < 8) return "gzip gave no trailer";
    std::uint32_t crc = 0;
    for (std::size_t i = 4; i-- > 0;) crc = crc << 8 | static_cast<unsigned char>(gz.out[gz.out.size() - 8 + i]);
    return hex_crc(crc);
}

// The daemon's inventory as code 16 answers it.
std::optional<PerChipStatus> record() {
    ApiClient client;
    if (!client.send(api_request({REQUEST_DIRECTION, KIND_LOCAL, 0, 0, CODE_CHIP_STATUS}))) return std::nullopt;
    const auto answer = client.receive();
    if (!answer) return std::nullopt;
    const auto data = answer_data(*answer);
    return data ? decode_chip_status(*data) : std::nullopt;
}

// How many downloads of an entry have ended.
std::uint32_t ended(const FirmwareEntry& f) { return f.completed + f.abandoned + f.refused + f.link_lost; }

// Entry `entry` once more than `before` of its downloads have ended, within
// 10 seconds.
std::optional<FirmwareEntry> wait_ended(std::size_t entry, std::uint32_t before) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        const auto r = record();
        if (r && ended(r->firmware[entry]) > before) return r->firmware[entry];
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

class Firmware : public ChipLinkTest {
protected:
    void SetUp() override {
        ChipLinkTest::SetUp();
        if (IsSkipped()) return;
        start_listener_and_chip0(CHIP0_MAC);
        start_daemon();
    }
    void link_up() { ASSERT_TRUE(daemon->wait_for("newState=21\n", 2 * TICK)); }
    void write_image(const Bytes& image) { write_file(IMAGE, std::string(image.begin(), image.end())); }
    void request_download(std::uint8_t chip, const std::string& path = IMAGE) {
        ApiClient client;
        ASSERT_TRUE(client.send(firmware_request(chip, path)));
        EXPECT_EQ(client.receive(100ms), std::nullopt) << "no answer to a firmware request";
    }
    bool wait_image(std::chrono::milliseconds timeout = 10s) {
        return chips->wait_firmware(0, [](const FirmwareImage& i) { return i.complete(); }, timeout);
    }
};

TEST_F(Firmware, ChipModeWindowByWindow) {
    link_up();
    const Bytes image = random_image(200000, 1);
    write_image(image);
    request_download(0);
    ASSERT_TRUE(wait_image());
    const FirmwareImage got = chips->firmware(0);
    EXPECT_TRUE(got.data == image) << "not byte-identical";
    EXPECT_EQ(got.headers, 1u);
    EXPECT_EQ(got.acks_sent, 4u) << "every window but the last acknowledged";
    std::vector<std::uint32_t> expected;
    for (int window = 0; window < 4; ++window) {
        const auto w = numbered(1, 32);
        expected.insert(expected.end(), w.begin(), w.end());
    }
    const auto last = numbered(1, 15);  // 20,800 bytes: 14 full chunks and one of 1,200
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(got.seqs, expected);
    EXPECT_EQ(daemon->count("Receive re-download request"), 0u) << "acknowledgements are no re-download requests";

    // The header frame, byte for byte.
    const auto is_header = [](const Bytes& f) { return f.size() >= 32 && (f[14] & 0x0f) == 3 && f[24] == 0x11; };
    const auto header = chips->wait_for(is_header, 0ms);
    ASSERT_TRUE(header);
    Bytes expected_header =
        chipsim::build_frame(CHIP0_MAC, daemon_mac, 0x8899, ChipHeader::host(MsgType::MSG_FIRMWARE),
                             Bytes{0, 0, 0, 0, 0x11, 0x00, 0x05, 0x78, 0x00, 0x03, 0x0d, 0x40});
    EXPECT_EQ(header->frame, expected_header);
}

TEST_F(Firmware, ExactlyOneWindowEndsInOneCall) {
    link_up();
    const Bytes image = random_image(44800, 2);
    write_image(image);
    request_download(0);
    ASSERT_TRUE(wait_image());
    EXPECT_EQ(chips->firmware(0).seqs, numbered(1, 32));
    EXPECT_EQ(chips->firmware(0).acks_sent, 0u);
    // Over and idle: the next request starts with a header frame again.
    request_download(0);
    EXPECT_TRUE(chips->wait_firmware(0, [](const FirmwareImage& i) { return i.headers == 2 && i.complete(); }, 5s));
}

TEST_F(Firmware, AddressModeAtTheChipsRequestEmptyImageFirst) {
    // An empty image: a header frame of size 0 and nothing else. It also
    // makes the image's path the one the chip's request will get.
    write_image({});
    link_up();
    request_download(0);
    ASSERT_TRUE(chips->wait_firmware(0, [](const FirmwareImage& i) { return i.headers == 1; }, 5s));
    EXPECT_EQ(chips->firmware(0).size, 0u);
    EXPECT_EQ(chips->firmware(0).data_frames, 0u);

    const Bytes image = random_image(100001, 3);
    write_image(image);
    ASSERT_TRUE(chips->request_firmware(0));
    ASSERT_TRUE(chips->wait_firmware(0, [](const FirmwareImage& i) { return i.headers == 2 && i.complete(); }, 10s))
        << daemon->out();
    const FirmwareImage got = chips->firmware(0);
    EXPECT_TRUE(got.data == image);
    EXPECT_EQ(got.headers, 2u);
    EXPECT_EQ(got.seqs, numbered(1, 72)) << "numbered on through the whole image";
    EXPECT_EQ(got.acks_sent, 0u);
}

TEST_F(Firmware, WakeupWithoutAcknowledgementSendsTheWindowAgain) {
    link_up();
    const Bytes image = random_image(100000, 4);
    write_image(image);
    chips->set_firmware_acks(0, false);
    request_download(0);
    ASSERT_TRUE(chips->wait_firmware(0, [](const FirmwareImage& i) { return i.data_frames == 32; }, 5s));
    // A report that is no acknowledgement wakes the sender.
    ASSERT_TRUE(chips->send_firmware_report(0, 1));
    ASSERT_TRUE(chips->wait_firmware(0, [](const FirmwareImage& i) { return i.data_frames == 64; }, 5s));
    FirmwareImage got = chips->firmware(0);
    EXPECT_EQ(got.headers, 1u) << "no header frame for a resent window";
    EXPECT_EQ(std::vector<std::uint32_t>(got.seqs.begin() + 32, got.seqs.end()), numbered(1, 32));
    EXPECT_EQ(got.data.size(), 44800u);
    // Acknowledged, the transfer goes on to the end.
    chips->set_firmware_acks(0, true);
    ASSERT_TRUE(chips->send_firmware_report(0, 0));
    ASSERT_TRUE(wait_image());
    EXPECT_TRUE(chips->firmware(0).data == image);
}

TEST_F(Firmware, SecondRequestDuringAnAddressModeTransferStartsOver) {
    write_image({});
    link_up();
    request_download(0);
    ASSERT_TRUE(chips->wait_firmware(0, [](const FirmwareImage& i) { return i.headers == 1; }, 5s));
    const Bytes image = random_image(1000000, 5);
    write_image(image);
    ASSERT_TRUE(chips->request_firmware(0));
    ASSERT_TRUE(chips->wait_firmware(0, [](const FirmwareImage& i) { return i.data_frames >= 50; }, 5s));
    ASSERT_TRUE(chips->request_firmware(0));
    EXPECT_TRUE(daemon->wait_for("Receive re-download request\n"));
    ASSERT_TRUE(chips->wait_firmware(0, [](const FirmwareImage& i) { return i.headers == 3 && i.complete(); }, 10s))
        << daemon->out().substr(0, 3000) << chips->firmware(0).headers << " " << chips->firmware(0).data_frames;
    EXPECT_TRUE(chips->firmware(0).data == image);
}

TEST_F(Firmware, MissingImageIsReportedAndChangesNothing) {
    link_up();
    request_download(0, "/tmp/none.img");
    EXPECT_TRUE(daemon->wait_for("l2xf:failed to open /tmp/none.img\n"));
    const auto is_firmware = [](const Bytes& f) { return f.size() > 14 && (f[14] & 0x0f) == 3; };
    EXPECT_FALSE(chips->wait_for(is_firmware, 300ms));
    // A path longer than the image path's 63 characters is refused, not cut.
    request_download(0, "/tmp/" + std::string(70, 'x'));
    EXPECT_FALSE(chips->wait_for(is_firmware, 300ms));

    const Bytes image = random_image(5000, 6);
    write_image(image);
    request_download(0);
    ASSERT_TRUE(wait_image());
    EXPECT_TRUE(chips->firmware(0).data == image);
}

// The inventory of the daemon's downloads: each kind recorded with how it
// ended, a completed one's CRC-32 the one gzip computes of the image, and
// phyrelayctl status and metrics showing the same.
TEST_F(Firmware, EachDownloadIsRecordedWithHowItEnded) {
    link_up();
    const Bytes image = random_image(200000, 61);
    write_image(image);
    const std::string image_crc = gzip_crc(IMAGE);
    const Bytes big = random_image(1000000, 62);

    const struct {
        const char* what;
        std::function<void()> download;
        std::size_t entry;
        FirmwareOutcome outcome;
        FirmwareMode mode;
        MacAddr address;
        std::string image;
        std::size_t size, sent;
        std::string crc;
    } cases[] = {
        {"chip mode, windows acknowledged", [&] { request_download(0); }, 0, FirmwareOutcome::COMPLETED,
         FirmwareMode::CHIP, CHIP0_MAC, IMAGE, image.size(), image.size(), image_crc},
        {"address mode, at chip 0's request", [&] { ASSERT_TRUE(chips->request_firmware(0)); }, 0,
         FirmwareOutcome::COMPLETED, FirmwareMode::ADDRESS, CHIP0_MAC, IMAGE, image.size(), image.size(), image_crc},
        {"address mode, to an address that is no chip's",
         [&] { ASSERT_TRUE(chips->send_frame(0, 0x03, 0x80, Bytes{}, true, STRANGER)); }, FIRMWARE_UNKNOWN_ADDRESS,
         FirmwareOutcome::COMPLETED, FirmwareMode::ADDRESS, STRANGER, IMAGE, image.size(), image.size(), image_crc},
        {"refused, no such image", [&] { request_download(0, "/tmp/none.img"); }, 0, FirmwareOutcome::REFUSED,
         FirmwareMode::CHIP, CHIP0_MAC, "/tmp/none.img", 0, 0, "00000000"},
        {"the chip's link lost during it",
         [&] {
             write_image(big);
             chips->set_firmware_acks(0, false);
             request_download(0);
             ASSERT_TRUE(chips->wait_firmware(0, [](const FirmwareImage& i) { return i.data_frames >= 32; }, 5s));
             chips->set_silent(0, true);
             ASSERT_TRUE(daemon->wait_for("newState=20\n", 4 * TICK));
             // A report that is no acknowledgement: the window goes again, refused.
             ASSERT_TRUE(chips->send_firmware_report(0, 1));
         },
         0, FirmwareOutcome::LINK_LOST, FirmwareMode::CHIP, CHIP0_MAC, IMAGE, big.size(), 32 * FW_CHUNK,
         hex_crc(crc32({big.data(), 32 * FW_CHUNK}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = record();
        ASSERT_TRUE(before);
        ASSERT_NO_FATAL_FAILURE(c.download());
        const auto f = wait_ended(c.entry, ended(before->firmware[c.entry]));
        ASSERT_TRUE(f) << daemon->out().substr(0, 3000);
        EXPECT_EQ(f->outcome, static_cast<std::uint32_t>(c.outcome));
        EXPECT_EQ(f->mode, static_cast<std::uint32_t>(c.mode));
        EXPECT_EQ(f->address, c.address);
        EXPECT_EQ(f->image_path(), c.image);
        EXPECT_EQ(f->size, c.size);
        EXPECT_EQ(f->crc_bytes, c.sent);
        EXPECT_EQ(hex_crc(f->crc32), c.crc);
    }
    const auto r = record();
    ASSERT_TRUE(r);
    const FirmwareEntry& chip0 = r->firmware[0];
    EXPECT_EQ(std::tie(chip0.completed, chip0.abandoned, chip0.refused, chip0.link_lost), std::tuple(2u, 0u, 1u, 1u));
    for (std::size_t quiet = 1; quiet < CHIP_STATUS_CHIPS; ++quiet)
        EXPECT_EQ(r->firmware[quiet], FirmwareEntry{}) << quiet;

    // As phyrelayctl shows it: for scripts, for people, and for Prometheus.
    const Ran json = phyrelayctl({"--json", "status"});
    ASSERT_EQ(json.status, 0) << json.err;
    const std::string unknown = "\"firmware_unknown_address\":{\"outcome\":\"completed\",\"mode\":\"address\","
                                "\"address\":\"02:66:66:66:66:66\",\"size\":200000,\"crc32\":\"" +
                                image_crc + "\",\"bytes_sent\":200000,\"started_seconds\":";
    EXPECT_NE(json.out.find(unknown), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"firmware\":{\"outcome\":\"link_lost\",\"mode\":\"chip\""), std::string::npos)
        << json.out;

    const Ran text = phyrelayctl({"status"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\nfirmware:\n  chip +outcome +mode +address +size +crc32 .*\n"
                                                       "  0 +link_lost +chip +02:00:00:00:00:10 +1000000 ")))
        << text.out;
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\n  unknown +completed +address +02:66:66:66:66:66 +200000 +" +
                                                       image_crc + " +200000 .* 1 +0 +0 +0 +/tmp/vm.img\n")))
        << text.out;

    const Ran metrics = phyrelayctl({"metrics"});
    ASSERT_EQ(metrics.status, 0) << metrics.err;
    for (const std::string& line : {
             "phyrelay_firmware_info{chip=\"unknown\",image=\"/tmp/vm.img\",crc32=\"" + image_crc +
                 "\",size=\"200000\"} 1\n",
             std::string("phyrelay_firmware_downloads_total{chip=\"0\",outcome=\"completed\"} 2\n"),
             std::string("phyrelay_firmware_downloads_total{chip=\"0\",outcome=\"link_lost\"} 1\n"),
         })
        EXPECT_NE(metrics.out.find(line), std::string::npos) << line << metrics.out;
    if (run_program({"sh", "-c", "command -v promtool"}).status == 0) {
        const Ran check = run_program({"promtool", "check", "metrics"}, metrics.out);
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
}

}  // namespace
}  // namespace e2e
