// SPDX-License-Identifier: ISC
// Firmware downloads end to end: chip mode in acknowledged windows, address
// mode at a chip's request, and the cases that restart or refuse them.
#include <cstring>
#include <random>

#include "client_message.h"
#include "harness.h"

namespace e2e {
namespace {

using chipsim::Bytes;
using chipsim::FirmwareImage;
constexpr const char* IMAGE = "/tmp/vm.img";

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

}  // namespace
}  // namespace e2e
