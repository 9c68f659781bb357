// SPDX-License-Identifier: ISC
// DSL line state reports: translation, repeats, announcement, acknowledgement.
#include "eventmgr.h"

#include "link_fixture.h"

namespace {

using test::Bytes;

constexpr const MacAddr& CHIP0 = test::CHIP_MAC[0];

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(StateNumber, ReadLikeScanfDecimalNeverPastThePayload) {
    const struct {
        Bytes payload;
        int expected;
    } cases[] = {
        {text("7"), 7},
        {text("101\0pad"), 101},
        {text("  \t\n12x"), 12},
        {text("+5"), 5},
        {text("-1"), -1},
        {text("-17"), -17},
        {text("0009"), 9},
        {text("abc"), -1},
        {text(""), -1},
        {text("-"), -1},
        {text("+ 3"), -1},
        {Bytes{0, '5'}, -1},
        {text("99999999999999999999"), 2147483647},
        {text("-99999999999999999999"), -2147483647 - 1},
        {text("4294967297"), 2147483647},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_state_number(c.payload), c.expected) << std::string(c.payload.begin(), c.payload.end());
    // The digits stop where the payload does, whatever follows in memory.
    const Bytes buffer = text("12345");
    EXPECT_EQ(parse_state_number(std::span(buffer).first(2)), 12);
}

class Events : public test::LinkFixture {
protected:
    std::vector<std::string> announce(const std::vector<int>& reports) {
        testing::internal::CaptureStdout();
        for (const int state : reports) notify_dsl_state(0, 0, state);
        testing::internal::GetCapturedStdout();
        return listener.take();
    }
};

TEST_F(Events, TranslationAndRepeatRules) {
    using V = std::vector<std::string>;
    const struct {
        std::vector<int> reports;
        V announced;
    } cases[] = {
        {{0}, {}},  // last_state starts at 0
        {{9}, {}},
        {{10, 1, 0}, {"1\n", "0\n"}},
        {{1, 9, 10}, {"1\n", "0\n"}},
        {{2, 2}, {"2\n"}},
        {{2, 4, 2}, {"2\n", "4\n"}},
        {{4, 4}, {"4\n", "4\n"}},
        {{6, 6, 5, 5}, {"6\n", "6\n", "5\n"}},
        {{11, 11}, {"30\n", "30\n"}},
        {{7, 8}, {"3\n"}},
        {{3, 12, 99, 102, 999, 1000, -1, 100, 100, 101}, {"100\n", "101\n"}},
        {{-2147483647 - 1, 2147483647}, {}},
    };
    for (const auto& c : cases) {
        eventmgr_reset();
        EXPECT_EQ(announce(c.reports), c.announced) << testing::PrintToString(c.reports);
    }
}

TEST_F(Events, PrintsTheChipAndPort) {
    testing::internal::CaptureStdout();
    notify_dsl_state(2, 0, 7);
    notify_dsl_state(-1, 0, 2);
    notify_dsl_state(0, -1, 2);
    notify_dsl_state(3, 1234567, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[eventmgr 339]chip2, port0, newState=3\n[eventmgr 339]chip3, port12, newState=2\n");
}

class EventFrames : public test::LinkFixture {
protected:
    // An event frame as the routing hands it on: data at the ChipHeader.
    static pktbuf* event_from(unsigned chip, const Bytes& payload, std::size_t frame_len = 60) {
        ChipHeader header = ChipHeader::from_chip(MsgType::MSG_DSL_EVENT, chip, 0x05);
        header.rest = {0xa1, 0, 0, 0xa4};
        return buffer_with(test::chip_message(header, payload, frame_len - ETH_HEADER_LEN), ETH_HEADER_LEN);
    }
};

TEST_F(EventFrames, AcknowledgementIsTheEventBackToChipZeroEightBytesLonger) {
    heartbeat(0, CHIP0);
    listener.take();
    test::sent_frames().clear();
    testing::internal::CaptureStdout();
    handle_event_frame(event_from(2, text("7")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[eventmgr 339]chip2, port0, newState=3\n");
    EXPECT_EQ(listener.take(), std::vector<std::string>{"3\n"});
    ASSERT_EQ(test::sent_frames().size(), 1u);
    const Bytes& ack = test::sent_frames()[0];
    ASSERT_EQ(ack.size(), 68u);
    EXPECT_TRUE(std::equal(CHIP0.begin(), CHIP0.end(), ack.begin())) << "to chip 0's address";
    EXPECT_EQ(Bytes(ack.begin() + 14, ack.begin() + 21), (Bytes{0x22, 0x85, 0xa1, 0, 0, 0xa4, '7'}));
    EXPECT_EQ(Bytes(ack.begin() + 21, ack.end()), Bytes(47, 0)) << "padding and the 8 added bytes";
}

TEST_F(EventFrames, UnannouncedAndUnacknowledgedCases) {
    testing::internal::CaptureStdout();
    // Chip 0 is down: announced, the acknowledgement refused.
    handle_event_frame(event_from(1, text("2")));
    EXPECT_EQ(listener.take(), std::vector<std::string>{"2\n"});
    EXPECT_TRUE(test::sent_frames().empty());

    heartbeat(0, CHIP0);
    listener.take();
    test::sent_frames().clear();
    // No number: nothing announced, still acknowledged.
    handle_event_frame(event_from(0, text("up")));
    EXPECT_TRUE(listener.take().empty());
    EXPECT_EQ(test::sent_frames().size(), 1u);
    // A frame that fills its buffer: announced, no room for the 8 bytes.
    Bytes long_payload = text("5");
    long_payload.resize(1600, ' ');
    handle_event_frame(event_from(0, long_payload, 1514));
    EXPECT_EQ(listener.take(), std::vector<std::string>{"5\n"});
    EXPECT_EQ(test::sent_frames().size(), 1u);
    // Shorter than a ChipHeader: dropped.
    handle_event_frame(buffer_with(Bytes{0x02, 0, 0}, ETH_HEADER_LEN));
    EXPECT_EQ(test::sent_frames().size(), 1u);
    testing::internal::GetCapturedStdout();
}

}  // namespace
