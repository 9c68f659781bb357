// SPDX-License-Identifier: ISC
// The firmware inventory end to end: each download the daemon makes, in chip
// mode and in address mode, to a chip or to an address that is no chip's,
// recorded with how it ended, its CRC-32 the one gzip computes of the image,
// and shown by phyrelayctl status and metrics.
#include <cstdio>
#include <functional>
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
constexpr std::size_t CHUNK = 1400;

Ran phyrelayctl(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(PROJECT_BUILD_DIR) + "/tools/phyrelayctl/phyrelayctl");
    return run_program(args);
}

// The CRC-32 of a file as gzip computes it: the first word of the trailer
// of its gzip stream, little-endian, in gzip -lv's hexadecimal.
std::string gzip_crc(const std::string& path) {
    const Ran gz = run_program({"gzip", "-c", path});
    EXPECT_EQ(gz.status, 0) << gz.err;
    if (gz.out.size() < 8) return "gzip gave no trailer";
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(gz.out[gz.out.size() - 8 + i])); };
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24));
    return hex;
}

std::string hex_crc(std::uint32_t crc) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(crc));
    return hex;
}

class FirmwareInventory : public ChipLinkTest {
protected:
    void SetUp() override {
        ChipLinkTest::SetUp();
        if (IsSkipped()) return;
        start_listener_and_chip0(CHIP0_MAC);
        start_daemon();
        ASSERT_TRUE(daemon->wait_for("newState=21\n", 2 * TICK)) << daemon->out();
    }
    static void write_image(const Bytes& image) { write_file(IMAGE, std::string(image.begin(), image.end())); }
    static void request_download(std::uint8_t chip, const std::string& path = IMAGE) {
        ApiClient client;
        ASSERT_TRUE(client.send(firmware_request(chip, path)));
    }
    // The daemon's inventory as code 16 answers it.
    static std::optional<PerChipStatus> record() {
        ApiClient client;
        if (!client.send(api_request({REQUEST_DIRECTION, KIND_LOCAL, 0, 0, CODE_CHIP_STATUS}))) return std::nullopt;
        const auto answer = client.receive();
        if (!answer) return std::nullopt;
        const auto data = answer_data(*answer);
        return data ? decode_chip_status(*data) : std::nullopt;
    }
    // How many downloads of entry `entry` have ended.
    static std::uint32_t ended(const FirmwareEntry& f) { return f.completed + f.abandoned + f.refused + f.link_lost; }
    // Entry `entry` once more than `before` of its downloads have ended,
    // within 10 seconds.
    static std::optional<FirmwareEntry> wait_ended(std::size_t entry, std::uint32_t before) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        do {
            const auto r = record();
            if (r && ended(r->firmware[entry]) > before) return r->firmware[entry];
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }
};

TEST_F(FirmwareInventory, EachDownloadIsRecordedWithHowItEnded) {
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
        {"chip mode, windows acknowledged", [] { request_download(0); }, 0, FirmwareOutcome::COMPLETED,
         FirmwareMode::CHIP, CHIP0_MAC, IMAGE, image.size(), image.size(), image_crc},
        {"address mode, at chip 0's request", [&] { ASSERT_TRUE(chips->request_firmware(0)); }, 0,
         FirmwareOutcome::COMPLETED, FirmwareMode::ADDRESS, CHIP0_MAC, IMAGE, image.size(), image.size(), image_crc},
        {"address mode, to an address that is no chip's",
         [&] { ASSERT_TRUE(chips->send_frame(0, 0x03, 0x80, Bytes{}, true, STRANGER)); }, FIRMWARE_UNKNOWN_ADDRESS,
         FirmwareOutcome::COMPLETED, FirmwareMode::ADDRESS, STRANGER, IMAGE, image.size(), image.size(), image_crc},
        {"refused, no such image", [] { request_download(0, "/tmp/none.img"); }, 0, FirmwareOutcome::REFUSED,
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
         0, FirmwareOutcome::LINK_LOST, FirmwareMode::CHIP, CHIP0_MAC, IMAGE, big.size(), 32 * CHUNK,
         hex_crc(crc32({big.data(), 32 * CHUNK}))},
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
    for (std::size_t quiet = 1; quiet < CHIP_STATUS_CHIPS; ++quiet) EXPECT_EQ(r->firmware[quiet], FirmwareEntry{}) << quiet;

    // As phyrelayctl shows it: for scripts, for people, and for Prometheus.
    const Ran json = phyrelayctl({"--json", "status"});
    ASSERT_EQ(json.status, 0) << json.err;
    const std::string unknown = "\"firmware_unknown_address\":{\"outcome\":\"completed\",\"mode\":\"address\","
                                "\"address\":\"02:66:66:66:66:66\",\"size\":200000,\"crc32\":\"" +
                                image_crc + "\",\"bytes_sent\":200000,\"started_seconds\":";
    EXPECT_NE(json.out.find(unknown), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"firmware\":{\"outcome\":\"link_lost\",\"mode\":\"chip\""), std::string::npos) << json.out;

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
