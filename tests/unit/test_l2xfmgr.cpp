// The firmware transfer's calls, with frames captured instead of sent.
#include "../../daemon/l2xfmgr_internal.h"
#include "l2xfmgr.h"
#include "link_fixture.h"

#include <filesystem>
#include <fstream>

namespace {

using test::Bytes;

constexpr MacAddr CHIP0{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
constexpr MacAddr REQUESTER{0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
constexpr MacAddr OTHER{0x02, 0x00, 0x00, 0x00, 0x00, 0x78};

class FirmwareCalls : public test::LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        l2xfmgr_reset();
        heartbeat(0, CHIP0);
        test::sent_frames().clear();
        char dir_template[] = "/tmp/phyrelay-fw-XXXXXX";
        dir_ = mkdtemp(dir_template);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        l2xfmgr_reset();
        LinkFixture::TearDown();
    }
    std::string image(const std::string& name, std::size_t size, std::uint8_t fill) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << std::string(size, static_cast<char>(fill));
        return path;
    }
    // The data frames sent, as (destination, sequence, payload size, first byte).
    struct Sent {
        MacAddr dest;
        std::uint32_t seq;
        std::size_t size;
        std::uint8_t first;
        bool header;
    };
    static std::vector<Sent> sent() {
        std::vector<Sent> out;
        for (const Bytes& f : test::sent_frames()) {
            Sent s{};
            std::copy_n(f.begin(), 6, s.dest.begin());
            s.seq = static_cast<std::uint32_t>(f[20] << 24 | f[21] << 16 | f[22] << 8 | f[23]);
            s.header = s.seq == 0 && f.size() == 32 && f[24] == 0x11;
            s.size = f.size() - 24;
            s.first = f.size() > 24 ? f[24] : 0;
            out.push_back(s);
        }
        return out;
    }
    std::string dir_;
};

TEST_F(FirmwareCalls, AddressModeImageOneByteOverAChunk) {
    const std::string path = image("a.img", 1401, 0x5a);
    l2xfmgr_reset(path.c_str());
    FirmwareWakeup wakeup;
    wakeup.requests = 1;
    wakeup.last_requester = REQUESTER;
    testing::internal::CaptureStdout();
    firmware_wakeup(wakeup);
    testing::internal::GetCapturedStdout();
    const auto last3 = sent();
    ASSERT_EQ(last3.size(), 3u);
    EXPECT_TRUE(last3[0].header);
    EXPECT_EQ(last3[0].dest, REQUESTER);
    EXPECT_EQ(last3[1].seq, 1u);
    EXPECT_EQ(last3[1].size, 1400u);
    EXPECT_EQ(last3[2].seq, 2u);
    EXPECT_EQ(last3[2].size, 1u);
    EXPECT_EQ(firmware_state().pos_curr, 0) << "over and idle";
    EXPECT_EQ(firmware_state().fw_target, -1);
}

TEST_F(FirmwareCalls, APathDuringATransferKeepsItsPlaceAndChip) {
    const std::string first = image("first.img", 100000, 0x11);
    const std::string second = image("second.img", 100000, 0x22);
    testing::internal::CaptureStdout();
    send_fw(0, first.c_str());
    auto frames = sent();
    ASSERT_EQ(frames.size(), 33u);
    EXPECT_TRUE(frames[0].header);
    EXPECT_EQ(firmware_state().pos_curr, 44800);

    test::sent_frames().clear();
    send_fw(3, second.c_str());  // no acknowledgement came: the window again
    frames = sent();
    ASSERT_EQ(frames.size(), 32u) << "no header frame";
    EXPECT_EQ(frames[0].dest, CHIP0) << "to the transfer's chip, not chip 3";
    EXPECT_EQ(frames[0].seq, 1u);
    EXPECT_EQ(frames[0].first, 0x22) << "from the new path";
    testing::internal::GetCapturedStdout();
}

TEST_F(FirmwareCalls, RefusedPathsAndRequestsTogether) {
    testing::internal::CaptureStdout();
    const std::string too_long = "/tmp/" + std::string(70, 'x');
    send_fw(0, too_long.c_str());
    EXPECT_TRUE(test::sent_frames().empty());
    // Two requests drained together: the mode stays, the address is the second's.
    FirmwareWakeup wakeup;
    wakeup.requests = 2;
    wakeup.last_requester = OTHER;
    firmware_wakeup(wakeup);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("l2xf:path too long, refused"), std::string::npos) << out;
    EXPECT_NE(out.find("l2xf:failed to open /lib/modules/dsp_vtx4410qa/vm.img\n"), std::string::npos) << out;
    EXPECT_EQ(firmware_state().fw_target, 0);
    EXPECT_EQ(firmware_state().fw_dest_mac, OTHER);
}

TEST(FirmwareFrames, Classification) {
    const struct {
        std::uint8_t byte15, byte24;
        bool request, ack;
    } cases[] = {
        {0x80, 0x00, true, false}, {0xf8, 0x05, true, false}, {0x81, 0x00, false, false},
        {0x00, 0x00, false, true}, {0x07, 0x00, false, true},  {0x00, 0x02, false, false},
    };
    for (const auto& c : cases) {
        Bytes f(60, 0);
        f[14] = 0x03;
        f[15] = c.byte15;
        f[24] = c.byte24;
        EXPECT_EQ(is_firmware_request(f), c.request) << int(c.byte15);
        EXPECT_EQ(is_firmware_ack(f), c.ack) << int(c.byte15) << " " << int(c.byte24);
    }
    EXPECT_FALSE(is_firmware_ack(Bytes(24, 0))) << "no status byte";
}

}  // namespace
