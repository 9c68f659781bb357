// SPDX-License-Identifier: ISC
// The receive loop: frames handed on by type and counted, the loop's stop,
// and the watchdog's timing.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "linkmgr.h"
#include "rxloop.h"
#include "test_support.h"

namespace {

using test::Bytes;

// What the sinks were handed: 'h' heartbeats, 'f' firmware, 'o' the others.
std::vector<test::Handed>& delivered = test::handed();
using test::keep;
const RxSinks RECORDING{keep<'h'>, keep<'f'>, keep<'o'>};

class Receive : public test::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        delivered.clear();
    }
    // Delivers `frame` as if recvfrom had just put it at the buffer's tail.
    static void receive(const Bytes& frame, ssize_t n) {
        pktbuf* p = pktbuf_get();
        std::copy(frame.begin(), frame.end(), p->tail);
        deliver_frame(p, n, RECORDING);
    }
    static void receive(const Bytes& frame) { receive(frame, static_cast<ssize_t>(frame.size())); }
};

Bytes frame_of_type(std::uint8_t byte14, std::size_t length = 60) {
    Bytes f(length, 0);
    if (length > FRAME_TYPE_OFFSET) f[FRAME_TYPE_OFFSET] = byte14;
    return f;
}

TEST_F(Receive, DispatchesByTypeNibbleAndCounts) {
    const struct {
        std::uint8_t byte14;
        char sink;
    } cases[] = {
        {0x01, 'h'}, {0x31, 'h'}, {0xc1, 'h'}, {0x03, 'f'}, {0x23, 'f'}, {0x00, 'o'},
        {0x02, 'o'}, {0x05, 'o'}, {0x07, 'o'}, {0x0b, 'o'}, {0x0f, 'o'}, {0x1c, 'o'},
    };
    for (const auto& c : cases) receive(frame_of_type(c.byte14));
    ASSERT_EQ(delivered.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(delivered[i].to, cases[i].sink) << "byte 14 = " << int(cases[i].byte14);
        EXPECT_EQ(delivered[i].bytes, frame_of_type(cases[i].byte14)) << "handed on whole";
    }
    EXPECT_EQ(link_status->rx_frames.load(), std::size(cases));
}

TEST_F(Receive, FirmwareFramesCountButAcknowledgements) {
    const struct {
        std::uint8_t byte15;
        std::uint8_t byte24;
        int counted;
    } cases[] = {
        {0x80, 0x00, 1},  // a chip's request
        {0x81, 0x00, 1},  // bit 7 with other bits: neither request nor acknowledgement
        {0x00, 0x01, 1},  // a report that is no acknowledgement
        {0x00, 0x00, 0},  // an acknowledgement
        {0x7f, 0x00, 0},
    };
    for (const auto& c : cases) {
        fw_frame_count.store(0);
        Bytes frame = frame_of_type(0x03);
        frame[6] = 0x02;  // a chip's unicast source
        frame[15] = c.byte15;
        frame[24] = c.byte24;
        receive(frame);
        EXPECT_EQ(fw_frame_count.load(), c.counted) << int(c.byte15) << " " << int(c.byte24);
    }
    EXPECT_EQ(delivered.size(), std::size(cases)) << "all handed to the firmware manager";
}

TEST_F(Receive, RequestsFromAGroupOrNoAddressAreDroppedUncounted) {
    const struct {
        std::uint8_t src0, byte15;
        bool kept;
    } cases[] = {
        {0x00, 0x80, false},  // all-zero source
        {0x01, 0x80, false},  // a group
        {0xff, 0x80, false},
        {0x01, 0x81, true},  // no request: counted and handed on as ever
        {0x01, 0x00, true},  // an acknowledgement
    };
    for (const auto& c : cases) {
        fw_frame_count.store(0);
        delivered.clear();
        const std::uint32_t dropped = link_info_by_chip(2)->refused_frames.load();
        const std::uint32_t received = link_info_by_chip(2)->checked_frames.load();
        Bytes frame = frame_of_type(0x23);
        frame[6] = c.src0;
        frame[15] = c.byte15;
        receive(frame);
        EXPECT_EQ(delivered.size(), c.kept ? 1u : 0u) << int(c.src0) << " " << int(c.byte15);
        if (!c.kept) {
            EXPECT_EQ(fw_frame_count.load(), 0);
            EXPECT_EQ(link_info_by_chip(2)->refused_frames.load(), dropped + 1);
            EXPECT_EQ(link_info_by_chip(2)->checked_frames.load(), received + 1);
        }
    }
}

TEST_F(Receive, HeartbeatsCountOnlyWhileALinkIsUp) {
    receive(frame_of_type(0x01));
    EXPECT_EQ(link_status->hb_received.load(), 0u);
    link_status->link_up.store(1);
    receive(frame_of_type(0x01));
    receive(frame_of_type(0x02));
    EXPECT_EQ(link_status->hb_received.load(), 1u);
    EXPECT_EQ(link_status->rx_frames.load(), 3u);
}

TEST_F(Receive, EmptyFailedAndShortReceivesAreReturnedUncounted) {
    receive(frame_of_type(0x01), 0);
    receive(frame_of_type(0x01), -1);
    receive(frame_of_type(0x01, 19));
    receive(frame_of_type(0x03, 15));
    receive(frame_of_type(0x01, 20));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].bytes.size(), 20u);
    EXPECT_EQ(link_status->rx_frames.load(), 1u);
    EXPECT_EQ(fw_frame_count.load(), 0);
}

void stop_on_marker(pktbuf* p) {
    if (pktbuf_bytes(p)[15] == 0xee) stop_requested.store(1);
    keep<'o'>(p);
}

TEST_F(Receive, LoopReceivesUntilStopped) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    Bytes marker = frame_of_type(0x02);
    marker[15] = 0xee;
    for (const Bytes& f : {frame_of_type(0x01), frame_of_type(0x02, 10), frame_of_type(0x03), marker})
        ASSERT_EQ(write(fds[1], f.data(), f.size()), static_cast<ssize_t>(f.size()));

    receive_loop(fds[0], 0, RxSinks{keep<'h'>, keep<'f'>, stop_on_marker});
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].to, 'h');
    EXPECT_EQ(delivered[1].to, 'f');
    EXPECT_EQ(delivered[2].bytes, marker);
    EXPECT_EQ(link_status->rx_frames.load(), 3u);
}

TEST_F(Receive, AFrameLargerThanABufferIsDroppedAndCountedNotPassedOnCut) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    Bytes oversized = frame_of_type(0x02, 1600);
    Bytes marker = frame_of_type(0x02);
    marker[15] = 0xee;
    for (const Bytes& f : {frame_of_type(0x01), oversized, marker})
        ASSERT_EQ(write(fds[1], f.data(), f.size()), static_cast<ssize_t>(f.size()));

    const std::uint32_t before = oversized_frames();
    testing::internal::CaptureStdout();
    receive_loop(fds[0], 0, RxSinks{keep<'h'>, keep<'f'>, stop_on_marker});
    const std::string out = testing::internal::GetCapturedStdout();
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].to, 'h');
    EXPECT_EQ(delivered[1].bytes, marker);
    EXPECT_EQ(oversized_frames(), before + 1);
    EXPECT_EQ(link_status->rx_frames.load(), 2u);
    EXPECT_NE(out.find("frames larger than a buffer dropped\n"), std::string::npos) << out;
}

TEST(Watchdog, TriggerIsDueAfterMoreThanTwentySecondsAcrossTheWrap) {
    const struct {
        std::int32_t now, last;
        bool due;
    } cases[] = {
        {20000, 0, false},
        {20001, 0, true},
        {5, 0, false},
        {INT32_MIN + 10000, INT32_MAX - 9990, false},  // 19991 ms across the wrap
        {INT32_MIN + 10010, INT32_MAX - 9990, true},    // 20001 ms
        {-5, -20006, true},
    };
    for (const auto& c : cases) EXPECT_EQ(watchdog_due(c.now, c.last), c.due) << c.now << " " << c.last;
}

}  // namespace
