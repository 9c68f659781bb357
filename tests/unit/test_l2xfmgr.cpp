// SPDX-License-Identifier: ISC
// The firmware transfer's calls, with frames captured instead of sent.
#include "byte_order.h"
#include "clock.h"
#include "crc32.h"
#include "l2xfmgr_internal.h"
#include "l2xfmgr.h"
#include "chip_sources.h"
#include "link_fixture.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using test::Bytes;

constexpr const MacAddr& CHIP0 = test::CHIP_MAC[0];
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
            s.seq = get_be32(f, 20);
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
    constexpr const MacAddr& CHIP1 = test::CHIP_MAC[1];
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
        {dir_ + "/missing.img", "l2xf:failed to open "},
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

TEST_F(ClientDuringDownload, TheInventoryIsReadWhileADownloadHoldsTheTransfer) {
    const std::string path = numbered_image(40, 123);
    l2xfmgr_reset(path.c_str());
    std::array<FirmwareEntry, FIRMWARE_ENTRIES> during{};
    testing::internal::CaptureStdout();
    client_call_during_download([&] { firmware_inventory(during); });
    testing::internal::GetCapturedStdout();
    // Held in the send of the 9th data frame: 8 frames' bytes are counted.
    const FirmwareEntry& f = during[FIRMWARE_UNKNOWN_ADDRESS];
    EXPECT_EQ(f.outcome, static_cast<std::uint32_t>(FirmwareOutcome::RUNNING));
    EXPECT_EQ(f.crc_bytes, 8 * FW_CHUNK);
    const auto bytes = reinterpret_cast<const std::uint8_t*>(contents_.data());
    EXPECT_EQ(f.crc32, crc32({bytes, 8 * FW_CHUNK}));

    std::array<FirmwareEntry, FIRMWARE_ENTRIES> after{};
    firmware_inventory(after);
    EXPECT_EQ(after[FIRMWARE_UNKNOWN_ADDRESS].outcome, static_cast<std::uint32_t>(FirmwareOutcome::COMPLETED));
    EXPECT_EQ(after[FIRMWARE_UNKNOWN_ADDRESS].crc32, crc32({bytes, contents_.size()}));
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

// ---- the inventory ----

ClockTime fake_now{};
ClockTime fake_clock() { return fake_now; }

// The calls as the API and firmware workers make them, on a clock of the
// test's own, and what the inventory says after each.
class Inventory : public FirmwareCalls {
protected:
    void SetUp() override {
        FirmwareCalls::SetUp();
        at(0);
        set_now_source(fake_clock);
    }
    void TearDown() override {
        set_now_source(nullptr);
        FirmwareCalls::TearDown();
    }
    static void at(int ms) { fake_now = ClockTime{} + std::chrono::hours(1) + std::chrono::milliseconds(ms); }
    static FirmwareEntry entry(std::size_t i) {
        std::array<FirmwareEntry, FIRMWARE_ENTRIES> all{};
        firmware_inventory(all);
        return all[i];
    }
    static std::uint32_t outcome(FirmwareOutcome o) { return static_cast<std::uint32_t>(o); }
    // An image of pseudo-random bytes, so that the CRC shows order and coverage.
    std::string random_image(const std::string& name, std::size_t size) {
        bytes_.resize(size);
        std::uint32_t x = 2463534242u;
        for (auto& b : bytes_) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<std::uint8_t>(x);
        }
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes_.data()),
                                                    static_cast<std::streamsize>(size));
        return path;
    }
    std::uint32_t crc_of_first(std::size_t n) const { return crc32({bytes_.data(), n}); }
    static void wakeup(bool acknowledged, unsigned requests = 0, const MacAddr& from = REQUESTER) {
        FirmwareWakeup w;
        w.acknowledged = acknowledged;
        w.requests = requests;
        w.last_requester = from;
        firmware_wakeup(w);
    }
    static void chip_link_lost(int chip) {
        for (int i = 0; i < 3; ++i) heartbeat_tick();
        ASSERT_FALSE(chip_link_up(chip));
    }

    Bytes bytes_;
};

TEST_F(Inventory, AChipModeDownloadWindowByWindowEachByteCountedOnce) {
    const std::string path = random_image("chip.img", 100000);
    EXPECT_EQ(entry(0), FirmwareEntry{}) << "none yet";
    send_fw(0, path.c_str());
    FirmwareEntry f = entry(0);
    EXPECT_EQ(f.outcome, outcome(FirmwareOutcome::RUNNING));
    EXPECT_EQ(f.mode, static_cast<std::uint32_t>(FirmwareMode::CHIP));
    EXPECT_EQ(f.address, CHIP0);
    EXPECT_EQ(f.size, 100000u);
    EXPECT_EQ(f.image_path(), path);
    EXPECT_EQ(f.crc_bytes, 32 * FW_CHUNK);
    EXPECT_EQ(f.crc32, crc_of_first(32 * FW_CHUNK));

    // No acknowledgement: the window goes again and counts no further.
    at(1500);
    wakeup(false);
    ASSERT_EQ(sent().size(), 64u + 1);
    f = entry(0);
    EXPECT_EQ(f.crc_bytes, 32 * FW_CHUNK);
    EXPECT_EQ(f.crc32, crc_of_first(32 * FW_CHUNK));
    EXPECT_EQ(f.started_seconds, 1u);
    EXPECT_EQ(f.duration_ms, 1500u) << "so far, while it runs";

    at(2000);
    wakeup(true);
    EXPECT_EQ(entry(0).crc_bytes, 64 * FW_CHUNK);
    at(2250);
    wakeup(true);
    f = entry(0);
    EXPECT_EQ(f.outcome, outcome(FirmwareOutcome::COMPLETED));
    EXPECT_EQ(f.crc_bytes, 100000u);
    EXPECT_EQ(f.crc32, crc_of_first(100000));
    EXPECT_EQ(std::tie(f.completed, f.abandoned, f.refused, f.link_lost), std::tuple(1u, 0u, 0u, 0u));

    // Time goes on: the age grows, the duration stays.
    at(9000);
    f = entry(0);
    EXPECT_EQ(f.started_seconds, 9u);
    EXPECT_EQ(f.duration_ms, 2250u);
    for (std::size_t i = 1; i < FIRMWARE_ENTRIES; ++i) EXPECT_EQ(entry(i), FirmwareEntry{}) << i;
}

TEST_F(Inventory, AnAddressModeDownloadGoesUnderTheChipWhoseAddressItIs) {
    const std::string path = random_image("any.img", 5000);
    l2xfmgr_reset(path.c_str());
    const struct {
        MacAddr requester;
        std::size_t entry;
    } cases[] = {{CHIP0, 0}, {REQUESTER, FIRMWARE_UNKNOWN_ADDRESS}, {OTHER, FIRMWARE_UNKNOWN_ADDRESS}};
    for (const auto& c : cases) {
        wakeup(false, 1, c.requester);
        const FirmwareEntry f = entry(c.entry);
        EXPECT_EQ(f.outcome, outcome(FirmwareOutcome::COMPLETED)) << c.entry;
        EXPECT_EQ(f.mode, static_cast<std::uint32_t>(FirmwareMode::ADDRESS));
        EXPECT_EQ(f.address, c.requester) << "the last requester's";
        EXPECT_EQ(f.crc32, crc_of_first(5000));
        EXPECT_EQ(f.image_path(), path);
    }
    EXPECT_EQ(entry(0).completed, 1u);
    EXPECT_EQ(entry(FIRMWARE_UNKNOWN_ADDRESS).completed, 2u);
}

TEST_F(Inventory, HowDownloadsEnd) {
    constexpr const MacAddr& CHIP1 = test::CHIP_MAC[1];
    heartbeat(1, CHIP1);
    const std::string big = random_image("big.img", 100000);
    const std::string missing = dir_ + "/missing.img";

    // Refused before any frame: the path is what was asked for.
    send_fw(0, missing.c_str());
    FirmwareEntry f = entry(0);
    EXPECT_EQ(f.outcome, outcome(FirmwareOutcome::REFUSED));
    EXPECT_EQ(f.size, 0u);
    EXPECT_EQ(f.image_path(), missing);
    EXPECT_EQ(f.address, CHIP0);

    // A new request while chip 0 waits for its acknowledgement.
    send_fw(0, big.c_str());
    at(300);
    send_fw(1, big.c_str());
    f = entry(0);
    EXPECT_EQ(f.outcome, outcome(FirmwareOutcome::ABANDONED));
    EXPECT_EQ(f.duration_ms, 300u);
    EXPECT_EQ(entry(1).outcome, outcome(FirmwareOutcome::RUNNING));

    // A refused request leaves a download under way as it was, and counts.
    send_fw(1, "");
    f = entry(1);
    EXPECT_EQ(f.outcome, outcome(FirmwareOutcome::RUNNING));
    EXPECT_EQ(f.image_path(), big);
    EXPECT_EQ(f.refused, 1u);

    // The image changes under it.
    std::ofstream(big, std::ios::app | std::ios::binary) << "more";
    wakeup(true);
    EXPECT_EQ(entry(1).outcome, outcome(FirmwareOutcome::REFUSED));
    EXPECT_EQ(entry(1).size, 100000u) << "the download's own";
    EXPECT_EQ(entry(1).refused, 2u);

    // A re-download request: the frames counted since the transfer began.
    l2xfmgr_reset(big.c_str());
    fw_frame_count.store(2);
    wakeup(false, 1, CHIP0);
    EXPECT_EQ(entry(0).outcome, outcome(FirmwareOutcome::ABANDONED));
    EXPECT_EQ(entry(0).mode, static_cast<std::uint32_t>(FirmwareMode::ADDRESS));
    EXPECT_EQ(entry(0).abandoned, 1u);
}

TEST_F(Inventory, ALinkLostEndsTheRecordAndTheTransferGoesOn) {
    const std::string path = random_image("chip.img", 100000);
    send_fw(0, path.c_str());
    at(4000);
    chip_link_lost(0);
    // The window goes again, refused frame by frame.
    at(4100);
    test::sent_frames().clear();
    wakeup(false);
    EXPECT_TRUE(test::sent_frames().empty());
    EXPECT_EQ(firmware_state().pos_curr, static_cast<std::int32_t>(32 * FW_CHUNK)) << "the transfer is as ever";
    FirmwareEntry f = entry(0);
    EXPECT_EQ(f.outcome, outcome(FirmwareOutcome::LINK_LOST));
    EXPECT_EQ(f.duration_ms, 4100u);
    EXPECT_EQ(f.crc_bytes, 32 * FW_CHUNK);
    EXPECT_EQ(f.link_lost, 1u);

    // Back, the chip acknowledges: the rest goes out, the record stays.
    heartbeat(0, CHIP0);
    at(5000);
    wakeup(true);
    wakeup(true);
    EXPECT_EQ(firmware_state().pos_curr, 0) << "over and idle";
    f.started_seconds = 5;
    EXPECT_EQ(entry(0), f) << "only its age moves";

    // A download to a chip whose link is down ends at its header frame.
    chip_link_lost(0);
    send_fw(0, path.c_str());
    f = entry(0);
    EXPECT_EQ(f.outcome, outcome(FirmwareOutcome::LINK_LOST));
    EXPECT_EQ(f.crc_bytes, 0u);
    EXPECT_EQ(f.link_lost, 2u);
}

TEST(Crc32, KnownVectors) {
    const auto of = [](std::string_view s) {
        return crc32({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    };
    EXPECT_EQ(of(""), 0u);
    EXPECT_EQ(of("123456789"), 0xcbf43926u);
    EXPECT_EQ(of("The quick brown fox jumps over the lazy dog"), 0x414fa339u);
    EXPECT_EQ(crc32(Bytes(32, 0)), 0x190a55adu);
    EXPECT_EQ(crc32(Bytes(32, 0xff)), 0xff6cab0bu);
    // Carried on piece by piece, as the frames of a download are.
    static constexpr std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc32_update(crc32_update(0, {digits, 4}), {digits + 4, 5}), 0xcbf43926u);
    static_assert(crc32(digits) == 0xcbf43926u, "computed at compile time too");
}

TEST(FirmwareAdmission, OnlyAFewFramesWaitWhileATransferRuns) {
    FirmwareAdmission admission;
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(admission.admit()) << "idle: the worker drains at once";
    for (int i = 0; i < 20; ++i) admission.taken();
    admission.set_running(true);
    for (unsigned i = 0; i < FirmwareAdmission::LIMIT; ++i) EXPECT_TRUE(admission.admit()) << i;
    EXPECT_FALSE(admission.admit());
    EXPECT_EQ(admission.waiting(), FirmwareAdmission::LIMIT);
    admission.taken();
    EXPECT_TRUE(admission.admit()) << "room again";
    EXPECT_FALSE(admission.admit());
    admission.set_running(false);
    EXPECT_TRUE(admission.admit());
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

// ---- whose file ----

constexpr uid_t CLIENT_UID = 65534;
constexpr gid_t CLIENT_GID = 65534;
constexpr gid_t SHARED_GID = 4242;

ClientCreds client(std::vector<gid_t> groups = {}) {
    ClientCreds c;
    c.known = true;
    c.groups_known = true;
    c.uid = CLIENT_UID;
    c.gid = CLIENT_GID;
    c.ngroups = static_cast<std::uint32_t>(groups.size());
    std::copy(groups.begin(), groups.end(), c.groups.begin());
    return c;
}

// The calling thread's file-system ids and groups.
struct Identity {
    uid_t fsuid;
    gid_t fsgid;
    std::vector<gid_t> groups;
    bool operator==(const Identity&) const = default;
};
Identity identity() {
    Identity id{static_cast<uid_t>(syscall(SYS_setfsuid, -1)), static_cast<gid_t>(syscall(SYS_setfsgid, -1)), {}};
    id.groups.resize(static_cast<std::size_t>(syscall(SYS_getgroups, 0, nullptr)));
    syscall(SYS_getgroups, id.groups.size(), id.groups.data());
    return id;
}

class ClientFiles : public FirmwareCalls {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "files of other owners and a switch of identity need root";
        FirmwareCalls::SetUp();
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    }
    // An image of `size` bytes of `fill`, owned by uid:gid with `mode`.
    std::string owned_image(const std::string& name, mode_t mode, uid_t uid, gid_t gid, std::uint8_t fill = 0x5a) {
        const std::string path = image(name, 3000, fill);
        EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    // The data bytes sent, in order.
    static Bytes data_sent() {
        Bytes data;
        for (const Bytes& f : test::sent_frames())
            if (!(f.size() == 32 && f[24] == 0x11 && f[20] == 0 && f[23] == 0)) data.insert(data.end(), f.begin() + 24, f.end());
        return data;
    }
};

TEST_F(ClientFiles, AClientGetsOnlyWhatItCouldReadItself) {
    const struct {
        const char* name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        bool sent;
    } cases[] = {
        {"root-only", 0600, 0, 0, {}, false},
        {"root-group", 0640, 0, 0, {}, false},
        {"shared-group", 0640, 0, SHARED_GID, {SHARED_GID}, true},
        {"shared-group-not-member", 0640, 0, SHARED_GID, {}, false},
        {"own", 0600, CLIENT_UID, CLIENT_GID, {}, true},
        {"world", 0644, 0, 0, {}, true},
    };
    const Identity before = identity();
    for (const auto& c : cases) {
        test::sent_frames().clear();
        l2xfmgr_reset();
        const std::string path = owned_image(c.name, c.mode, c.uid, c.gid, 0x61);
        testing::internal::CaptureStdout();
        send_fw(0, path.c_str(), client(c.groups));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(identity(), before) << c.name << ": the thread is itself again";
        if (c.sent) {
            EXPECT_EQ(data_sent(), Bytes(3000, 0x61)) << c.name << ": " << out;
        } else {
            EXPECT_TRUE(test::sent_frames().empty()) << c.name;
            EXPECT_NE(out.find("l2xf:failed to open " + path + "\n"), std::string::npos) << c.name << ": " << out;
        }
    }
    // Root is served as ever.
    test::sent_frames().clear();
    l2xfmgr_reset();
    const std::string secret = owned_image("secret", 0600, 0, 0, 0x62);
    testing::internal::CaptureStdout();
    send_fw(0, secret.c_str(), ClientCreds::root());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(data_sent(), Bytes(3000, 0x62));
}

TEST_F(ClientFiles, ARefusedClientsPathIsNotKeptForTheChips) {
    const std::string good = owned_image("good.img", 0644, 0, 0, 0x33);
    l2xfmgr_reset(good.c_str());
    const std::string secret = owned_image("secret", 0600, 0, 0, 0x66);
    testing::internal::CaptureStdout();
    send_fw(0, secret.c_str(), client());
    ClientCreds unknown;  // credentials that could not be read
    send_fw(0, secret.c_str(), unknown);
    FirmwareWakeup wakeup;
    wakeup.requests = 1;
    wakeup.last_requester = REQUESTER;
    firmware_wakeup(wakeup);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("l2xf:cannot open as uid 4294967295, refused: " + secret + "\n"), std::string::npos) << out;
    EXPECT_EQ(data_sent(), Bytes(3000, 0x33)) << "the chip gets the image in use";
}

TEST_F(ClientFiles, AChipsDownloadOpensTheClientsPathWithTheClientsRights) {
    // The client's own directory and image; the download of it ends.
    const std::string own_dir = dir_ + "/client";
    ASSERT_EQ(mkdir(own_dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(own_dir.c_str(), CLIENT_UID, CLIENT_GID), 0);
    const std::string path = own_dir + "/fw.img";
    image("client/fw.img", 3000, 0x71);
    ASSERT_EQ(chown(path.c_str(), CLIENT_UID, CLIENT_GID), 0);
    testing::internal::CaptureStdout();
    send_fw(0, path.c_str(), client());
    ASSERT_EQ(data_sent(), Bytes(3000, 0x71));

    // The client then puts a link to root's file at the path it named.
    const std::string secret = owned_image("secret", 0600, 0, 0, 0x72);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
    test::sent_frames().clear();
    FirmwareWakeup wakeup;
    wakeup.requests = 1;
    wakeup.last_requester = REQUESTER;
    firmware_wakeup(wakeup);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(test::sent_frames().empty()) << out;
    EXPECT_NE(out.find("l2xf:failed to open " + path + "\n"), std::string::npos) << out;
}

TEST_F(ClientFiles, WithoutTheRightToSwitchOnlyRootIsServed) {
    const std::string world = owned_image("world.img", 0644, 0, 0, 0x44);
    std::string out;
    Bytes root_data;
    // Capabilities belong to a thread: this one gives up CAP_SETUID and
    // CAP_SETGID for good.
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
        for (const int cap : {CAP_SETUID, CAP_SETGID}) data[0].effective &= ~(1u << cap);
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        testing::internal::CaptureStdout();
        send_fw(0, world.c_str(), client());
        EXPECT_TRUE(test::sent_frames().empty());
        send_fw(0, world.c_str(), ClientCreds::root());
        out = testing::internal::GetCapturedStdout();
        root_data = data_sent();
    }).join();
    EXPECT_NE(out.find("l2xf:cannot open as uid 65534, refused: " + world + "\n"), std::string::npos) << out;
    EXPECT_EQ(root_data, Bytes(3000, 0x44));
}

TEST_F(FirmwareCalls, AnImageThatChangesBetweenWindowsAbandonsTheTransfer) {
    const struct {
        const char* how;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"renamed over", [&](const std::string& path) { std::filesystem::rename(image("other.img", 100000, 0x12), path); }},
        {"grown", [](const std::string& path) { std::ofstream(path, std::ios::app | std::ios::binary) << "more"; }},
        {"unchanged", [](const std::string&) {}},
    };
    for (const auto& c : cases) {
        l2xfmgr_reset();
        const std::string path = image("chip.img", 100000, 0x11);
        test::sent_frames().clear();
        testing::internal::CaptureStdout();
        send_fw(0, path.c_str());
        ASSERT_EQ(sent().size(), 33u) << c.how;
        c.change(path);
        test::sent_frames().clear();
        FirmwareWakeup ack;
        ack.acknowledged = true;
        firmware_wakeup(ack);
        const std::string out = testing::internal::GetCapturedStdout();
        const bool unchanged = std::string(c.how) == "unchanged";
        if (unchanged) {
            EXPECT_EQ(sent().size(), 32u) << "the next window";
            EXPECT_EQ(firmware_state().pos_curr, 89600);
        } else {
            EXPECT_TRUE(sent().empty()) << c.how;
            EXPECT_NE(out.find("l2xf:transfer to chip 0 abandoned, the image changed: " + path + "\n"),
                      std::string::npos)
                << c.how << ": " << out;
            EXPECT_EQ(firmware_state().pos_curr, 0) << c.how << ": idle";
        }
    }
}

TEST_F(FirmwareCalls, ImagesOf2GiBAndMoreAreRefused) {
    // With 32-bit file offsets no such file can be made, nor opened.
    if (sizeof(off_t) < sizeof(std::int64_t)) GTEST_SKIP() << "32-bit file offsets";
    const std::string big = dir_ + "/big.img";
    for (const std::int64_t size : {std::int64_t{INT32_MAX} + 1, std::int64_t{UINT32_MAX}}) {
        {
            std::ofstream(big, std::ios::binary | std::ios::trunc);
        }
        ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(size)), 0);  // sparse
        testing::internal::CaptureStdout();
        send_fw(0, big.c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("l2xf:image too large, refused: " + big + "\n"), std::string::npos) << size << out;
        EXPECT_TRUE(test::sent_frames().empty()) << size;
    }
}

TEST_F(FirmwareCalls, RequestsFromAGroupOrNoAddressAreNotServed) {
    constexpr MacAddr GROUP{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    constexpr MacAddr ZERO{};
    const auto request_from = [](const MacAddr& src) {
        FirmwareWakeup wakeup;
        classify_firmware_frame(chip_frame(0, 3, src, 0x80), wakeup);
        return wakeup;
    };
    const auto dropped = [] { return link_info_by_chip(0)->refused_frames.load(); };
    for (const MacAddr& src : {GROUP, ZERO, MacAddr{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}) {
        const auto before = dropped();
        const FirmwareWakeup w = request_from(src);
        EXPECT_EQ(w.requests, 0u);
        EXPECT_EQ(dropped(), before + 1);
    }
    EXPECT_EQ(request_from(REQUESTER).requests, 1u);
    EXPECT_EQ(request_from(REQUESTER).last_requester, REQUESTER);

    // With the chips' addresses named, only theirs.
    ASSERT_TRUE(allow_chip_mac(OTHER));
    EXPECT_EQ(request_from(REQUESTER).requests, 0u);
    EXPECT_EQ(request_from(OTHER).requests, 1u);
    clear_chip_macs();
}

}  // namespace
