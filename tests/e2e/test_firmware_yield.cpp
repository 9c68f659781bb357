// SPDX-License-Identifier: ISC
// A chip's own firmware download and the API clients that come meanwhile:
// their requests are served between two frames, a refused one lets the
// download go on, an accepted one takes its place.
#include <random>

#include "client_message.h"
#include "harness.h"

namespace e2e {
namespace {

using chipsim::Bytes;
using chipsim::FirmwareImage;
using Clock = std::chrono::steady_clock;
constexpr std::size_t CHUNK = 1400;
// Far below the time any of these images takes to go out.
constexpr auto ANSWERED_WITHIN = 1s;

class FirmwareYield : public ChipLinkTest {
protected:
    void SetUp() override {
        ChipLinkTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(provide_default_image_dir());
        start_listener_and_chip0(CHIP0_MAC);
        start_daemon();
        ASSERT_TRUE(daemon->wait_for("newState=21\n", 2 * TICK)) << daemon->out();
    }

    // The chip asks for the default image and its download is under way.
    void chip_download_running(const Bytes& image) {
        write_file(DEFAULT_IMAGE, std::string(image.begin(), image.end()));
        ASSERT_TRUE(chips->request_firmware(0));
        ASSERT_TRUE(chips->wait_firmware(0, [](const FirmwareImage& i) { return i.data_frames >= 16; }, 5s));
    }

    // The image chip 0 holds once a whole one of `size` bytes has come.
    std::optional<FirmwareImage> wait_image(std::size_t size, std::chrono::milliseconds timeout) const {
        std::optional<FirmwareImage> got;
        chips->wait_firmware(
            0,
            [&](const FirmwareImage& i) {
                if (i.complete() && *i.size == size) got = i;
                return got.has_value();
            },
            timeout);
        return got;
    }
};

TEST_F(FirmwareYield, RefusedClientRequestsAreServedAndTheChipsDownloadGoesOn) {
    const Bytes image = random_image(20u << 20, 31);  // about 7 s of frames
    ASSERT_NO_FATAL_FAILURE(chip_download_running(image));

    const struct {
        std::string path;
        std::string printed;
    } cases[] = {
        {"", "l2xf:empty path, refused\n"},
        {"/dev/zero", "l2xf:not a regular file, refused: /dev/zero\n"},
        {"/tmp", "l2xf:not a regular file, refused: /tmp\n"},
        {"/tmp/none.img", "l2xf:failed to open /tmp/none.img\n"},
    };
    ApiClient client;
    for (const auto& c : cases) {
        const auto asked = Clock::now();
        ASSERT_TRUE(client.send(firmware_request(0, c.path)));
        ASSERT_TRUE(client.send(api_request({REQUEST_DIRECTION, 0, 0, 0, 0})));
        const auto answer = client.receive(30s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        ASSERT_TRUE(is_status_answer(answer)) << "'" << c.path << "'";
        EXPECT_LT(took, ANSWERED_WITHIN) << "'" << c.path << "': status answered after " << took.count()
                                         << " ms, data frames " << chips->firmware(0).data_frames;
        EXPECT_TRUE(daemon->wait_for(c.printed, 1s)) << daemon->out().substr(0, 4000);
    }
    EXPECT_FALSE(chips->firmware(0).complete()) << "the image was through before the requests: make it larger";

    const auto got = wait_image(image.size(), 30s);
    ASSERT_TRUE(got) << "headers " << chips->firmware(0).headers << ", data frames " << chips->firmware(0).data_frames;
    EXPECT_EQ(got->headers, 1u) << "the download started over";
    EXPECT_EQ(got->seqs, numbered(1, static_cast<std::uint32_t>((image.size() + CHUNK - 1) / CHUNK)))
        << "a frame lost or sent twice";
    EXPECT_EQ(chipsim::crc32(got->data), chipsim::crc32(image));
    EXPECT_EQ(daemon->count("abandoned"), 0u);
    EXPECT_EQ(daemon->count("Receive re-download request"), 0u);
}

TEST_F(FirmwareYield, AcceptedClientRequestTakesTheChipsDownloadsPlace) {
    const Bytes chips_image = random_image(20u << 20, 32);
    ASSERT_NO_FATAL_FAILURE(chip_download_running(chips_image));

    const Bytes clients_image = random_image(100000, 33);  // two windows and a rest
    write_file("/tmp/client.img", std::string(clients_image.begin(), clients_image.end()));
    ApiClient client;
    const auto asked = Clock::now();
    ASSERT_TRUE(client.send(firmware_request(0, "/tmp/client.img")));
    ASSERT_TRUE(client.send(api_request({REQUEST_DIRECTION, 0, 0, 0, 0})));
    const auto answer = client.receive(30s);
    ASSERT_TRUE(is_status_answer(answer));
    EXPECT_LT(Clock::now() - asked, ANSWERED_WITHIN);
    EXPECT_TRUE(daemon->wait_for("l2xf:transfer to chip -1 abandoned for a new request\n", 1s))
        << daemon->out().substr(0, 4000);

    // In acknowledged windows to the chip the client named, from a header of its own.
    const auto got = wait_image(clients_image.size(), 10s);
    ASSERT_TRUE(got) << "headers " << chips->firmware(0).headers << ", data frames " << chips->firmware(0).data_frames;
    EXPECT_TRUE(got->data == clients_image);
    EXPECT_EQ(got->headers, 2u);
    EXPECT_EQ(got->acks_sent, 2u);
    auto expected = numbered(1, 32);
    const auto second = numbered(1, 32);
    expected.insert(expected.end(), second.begin(), second.end());
    const auto last = numbered(1, 8);  // 100,000 - 64 * 1,400 = 10,400 bytes
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(got->seqs, expected);
}

}  // namespace
}  // namespace e2e
