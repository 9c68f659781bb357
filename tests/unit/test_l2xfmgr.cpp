// SPDX-License-Identifier: ISC
// The firmware transfer's calls, with frames captured instead of sent.
#include "l2xfmgr_internal.h"
#include "l2xfmgr.h"
#include "link_fixture.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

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

TEST_F(FirmwareCalls, ANewRequestDuringATransferStartsOverAtItsOwnChip) {
    constexpr MacAddr CHIP1{0x02, 0x00, 0x00, 0x00, 0x00, 0x11};
    heartbeat(1, CHIP1);
    test::sent_frames().clear();
    const std::string first = image("first.img", 100000, 0x11);
    const std::string second = image("second.img", 100000, 0x22);
    testing::internal::CaptureStdout();
    send_fw(0, first.c_str());
    auto frames = sent();
    ASSERT_EQ(frames.size(), 33u);
    EXPECT_TRUE(frames[0].header);
    EXPECT_EQ(firmware_state().pos_curr, 44800);

    test::sent_frames().clear();
    send_fw(1, second.c_str());  // chip 0 has not acknowledged its window
    frames = sent();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("l2xf:transfer to chip 0 abandoned for a new request\n"), std::string::npos) << out;
    ASSERT_EQ(frames.size(), 33u);
    EXPECT_TRUE(frames[0].header);
    for (const Sent& f : frames) EXPECT_EQ(f.dest, CHIP1) << "nothing more to chip 0";
    EXPECT_EQ(frames[1].seq, 1u);
    EXPECT_EQ(frames[1].first, 0x22);
    EXPECT_EQ(firmware_state().fw_target, 1);
}

TEST_F(FirmwareCalls, WhatIsNotAnImageIsRefusedAndThePathInUseStays) {
    const std::string good = image("good.img", 3000, 0x33);
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    l2xfmgr_reset(good.c_str());
    const struct {
        std::string path;
        const char* line;
    } cases[] = {
        {fifo, "l2xf:not a regular file, refused: "},
        {"/dev/zero", "l2xf:not a regular file, refused: /dev/zero\n"},
        {dir_, "l2xf:not a regular file, refused: "},
        {"", "l2xf:empty path, refused\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        send_fw(0, c.path.c_str());  // a FIFO without writer must not hold the call
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << c.path << ": " << out;
        EXPECT_TRUE(test::sent_frames().empty()) << c.path;
    }
    // A chip's request still gets the image in use.
    FirmwareWakeup wakeup;
    wakeup.requests = 1;
    wakeup.last_requester = REQUESTER;
    testing::internal::CaptureStdout();
    firmware_wakeup(wakeup);
    testing::internal::GetCapturedStdout();
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].size, 8u) << "header with the image's size";
    EXPECT_EQ(frames[1].first, 0x33);
    EXPECT_EQ(frames[3].size, 200u);
}

TEST_F(FirmwareCalls, ACallThatCannotStartLeavesNoCountBehind) {
    const std::string missing = dir_ + "/later.img";
    l2xfmgr_reset(missing.c_str());
    FirmwareWakeup wakeup;
    wakeup.requests = 1;
    wakeup.last_requester = REQUESTER;
    testing::internal::CaptureStdout();
    // Two requests while the image is missing, each counted on receipt.
    for (int i = 0; i < 2; ++i) {
        fw_frame_count.fetch_add(1);
        firmware_wakeup(wakeup);
        EXPECT_EQ(fw_frame_count.load(), 0);
    }
    // So is running out of buffers.
    image("later.img", 2000, 0x44);
    {
        test::EmptyPool empty;
        fw_frame_count.fetch_add(1);
        firmware_wakeup(wakeup);
        EXPECT_EQ(fw_frame_count.load(), 0);
        EXPECT_TRUE(test::sent_frames().empty());
    }
    // The image is there: the next request gets all of it.
    fw_frame_count.fetch_add(1);
    firmware_wakeup(wakeup);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("l2xf:failed to open " + missing + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("l2xf:no buffer, nothing sent\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Receive re-download request"), std::string::npos) << out;
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].size, 600u);
}

// A chip's download in the worker's thread, and a client's call from another
// thread while the download's 10th frame is being sent: that send is held
// long enough for the client's call to be waiting for the transfer.
class ClientDuringDownload : public FirmwareCalls {
protected:
    static constexpr std::size_t HELD_FRAME = 10;

    void SetUp() override {
        FirmwareCalls::SetUp();
        const std::lock_guard hold(lock_);
        frames_.clear();
        held_ = client_done_ = false;
    }
    void TearDown() override {
        set_frame_tx(test::capture_tx);
        FirmwareCalls::TearDown();
    }

    // An image whose chunk i is filled with the byte i, so that order shows.
    std::string numbered_image(std::size_t chunks, std::size_t rest) {
        std::string bytes;
        for (std::size_t i = 0; i < chunks; ++i) bytes.append(FW_CHUNK, static_cast<char>(i));
        bytes.append(rest, static_cast<char>(chunks));
        contents_ = bytes;
        const std::string path = dir_ + "/chip.img";
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Runs the chip's request in a thread of its own and `client` in this
    // one once the download is under way; the frames sent by the time the
    // client's call returned.
    std::size_t client_call_during_download(const std::function<void()>& client) {
        set_frame_tx(held_tx);
        FirmwareWakeup wakeup;
        wakeup.requests = 1;
        wakeup.last_requester = REQUESTER;
        std::thread worker([&] { firmware_wakeup(wakeup); });
        {
            std::unique_lock hold(lock_);
            changed_.wait(hold, [] { return held_; });
        }
        client();
        std::size_t sent_by_then;
        {
            const std::lock_guard hold(lock_);
            sent_by_then = frames_.size();
            client_done_ = true;
        }
        changed_.notify_all();
        worker.join();
        set_frame_tx(test::capture_tx);
        test::sent_frames() = frames_;
        return sent_by_then;
    }

    std::string contents_;

private:
    static int held_tx(std::span<const std::uint8_t> frame) {
        std::unique_lock hold(lock_);
        frames_.emplace_back(frame.begin(), frame.end());
        if (frames_.size() == HELD_FRAME) {
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(hold, std::chrono::milliseconds(200), [] { return client_done_; });
        }
        return static_cast<int>(frame.size());
    }

    static inline std::mutex lock_;
    static inline std::condition_variable changed_;
    static inline std::vector<Bytes> frames_;
    static inline bool held_ = false;
    static inline bool client_done_ = false;
};

TEST_F(ClientDuringDownload, ARefusedRequestIsServedBetweenTwoFramesAndTheDownloadGoesOn) {
    const std::string path = numbered_image(40, 123);
    l2xfmgr_reset(path.c_str());
    testing::internal::CaptureStdout();
    const std::size_t sent_by_then = client_call_during_download([] { send_fw(0, ""); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("l2xf:empty path, refused\n"), std::string::npos) << out;

    const auto frames = sent();
    ASSERT_EQ(frames.size(), 42u) << "a header frame and 41 data frames";
    EXPECT_LT(sent_by_then, HELD_FRAME + 3) << "the client waited for the download";
    EXPECT_TRUE(frames[0].header);
    std::string data;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_FALSE(frames[i].header) << i;
        EXPECT_EQ(frames[i].seq, i) << "a frame lost or sent twice";
        EXPECT_EQ(frames[i].dest, REQUESTER);
        const Bytes& f = test::sent_frames()[i];
        data.append(f.begin() + 24, f.end());
    }
    EXPECT_TRUE(data == contents_) << "the image went out changed";
    EXPECT_EQ(firmware_state().pos_curr, 0) << "over and idle";
    EXPECT_EQ(firmware_state().fw_target, -1);
}

TEST_F(ClientDuringDownload, AnAcceptedRequestAbandonsTheDownloadForItsOwn) {
    l2xfmgr_reset(numbered_image(40, 123).c_str());
    const std::string clients = image("client.img", 100000, 0x77);
    testing::internal::CaptureStdout();
    const std::size_t sent_by_then = client_call_during_download([&] { send_fw(0, clients.c_str()); });
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("l2xf:transfer to chip -1 abandoned for a new request\n"), std::string::npos) << out;

    const auto frames = sent();
    ASSERT_LT(HELD_FRAME, frames.size());
    EXPECT_EQ(sent_by_then, frames.size()) << "the download went on after the client's window";
    ASSERT_EQ(frames.size() - HELD_FRAME, 33u) << "the client's header frame and window";
    for (std::size_t i = 0; i < HELD_FRAME; ++i) EXPECT_EQ(frames[i].dest, REQUESTER) << i;
    EXPECT_TRUE(frames[HELD_FRAME].header);
    for (std::size_t i = HELD_FRAME; i < frames.size(); ++i) EXPECT_EQ(frames[i].dest, CHIP0) << i;
    for (std::size_t i = HELD_FRAME + 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].first, 0x77) << i;
    const FirmwareState state = firmware_state();
    EXPECT_EQ(state.fw_target, 0);
    EXPECT_EQ(state.pos_curr, 44800) << "the client's window waits for its acknowledgement";
}

TEST(FirmwareQueue, OnlyAFewFramesWaitWhileATransferRuns) {
    FirmwareQueue queue;
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(queue.admit()) << "idle: the worker drains at once";
    for (int i = 0; i < 20; ++i) queue.taken();
    queue.set_running(true);
    for (unsigned i = 0; i < FirmwareQueue::LIMIT; ++i) EXPECT_TRUE(queue.admit()) << i;
    EXPECT_FALSE(queue.admit());
    EXPECT_EQ(queue.waiting(), FirmwareQueue::LIMIT);
    queue.taken();
    EXPECT_TRUE(queue.admit()) << "room again";
    EXPECT_FALSE(queue.admit());
    queue.set_running(false);
    EXPECT_TRUE(queue.admit());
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
