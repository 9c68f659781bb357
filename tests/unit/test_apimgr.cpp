// SPDX-License-Identifier: ISC
// The API manager's requests and answer relay, with a socket pair in place
// of an accepted client.
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "apimgr_internal.h"
#include "apimgr.h"
#include "chip_status.h"
#include "client_message.h"
#include "clock.h"
#include "capture.h"
#include "dbgmgr.h"
#include "eventmgr.h"
#include "link_fixture.h"

namespace {

using test::Bytes;

constexpr const MacAddr& CHIP0 = test::CHIP_MAC[0];

// A chip's link going down as the link manager tells it: its link-down
// count stepped, then the API manager told.
void link_went_down(int chip) {
    link_info_by_chip(chip)->link_downs.fetch_add(1, std::memory_order_release);
    apimgr_chip_down(chip);
}

// A local answer: the header, tag 2 with `data`, the empty tag 0.
Bytes local_answer(const Bytes& header, std::uint32_t code, const Bytes& data) {
    return ::local_answer(*ApiHeader::read(header), code, data);
}

// A request of `length` bytes, the payload filled with 0xab.
Bytes request(std::uint8_t kind, std::uint8_t chip, std::uint32_t code, std::size_t length = 8, std::uint8_t byte3 = 0) {
    Bytes r = api_request({REQUEST_DIRECTION, kind, chip, byte3, code});
    r.resize(std::max(length, API_HEADER_LEN), 0xab);
    r.resize(length);
    return r;
}

class Api : public test::LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        apimgr_set_client(fds[0]);
        client_ = fds[1];
        debug_capture.store(0);
    }
    void TearDown() override {
        flush_fragments();
        if (apimgr_connected()) close_daemon_side();
        close(client_);
        debug_capture.store(0);
        LinkFixture::TearDown();
    }
    void close_daemon_side() {
        // The daemon's end is whatever descriptor the pair gave it.
        shutdown(client_, SHUT_RDWR);
        serve_request();
    }
    // Sends one message as the client and lets the daemon serve it.
    void ask(const Bytes& message) {
        ASSERT_EQ(send(client_, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
        serve_request();
    }
    std::optional<Bytes> answer() {
        Bytes got(4096);
        const ssize_t n = recv(client_, got.data(), got.size(), MSG_DONTWAIT);
        if (n <= 0) return std::nullopt;
        got.resize(static_cast<std::size_t>(n));
        return got;
    }
    int client_ = -1;
};

TEST_F(Api, LocalAnswers) {
    const struct {
        Bytes request;
        Bytes expected;
    } cases[] = {
        {request(0, 0, 0), local_answer(request(0, 0, 0), 0, Bytes(140, 0))},
        {request(0, 7, 1, 8, 0x55), local_answer(request(0, 7, 1, 8, 0x55), 0, {})},
        {request(0, 1, 1, 300), local_answer(request(0, 1, 1), 0, {})},
        {request(0, 0, 2), local_answer(request(0, 0, 2), 2, {})},
        {request(0, 255, 0xdeadbeef, 9, 0xff), local_answer(request(0, 255, 0xdeadbeef, 8, 0xff), 0xdeadbeef, {})},
    };
    for (const auto& c : cases) {
        ask(c.request);
        EXPECT_EQ(answer(), c.expected);
        EXPECT_TRUE(apimgr_connected());
    }
    ASSERT_EQ(local_answer(request(0, 0, 0), 0, Bytes(140, 0)).size(), 164u);
}

TEST_F(Api, StatusIsTheRecordAsItLiesInMemory) {
    heartbeat(0, CHIP0);
    LinkStatus::bump(link_status->rx_frames);
    ask(request(0, 0, 0));
    std::array<std::uint8_t, LinkStatus::SIZE> record{};
    link_status->copy_to(record);
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 4), test::host_word(1)) << "link_up";
    EXPECT_EQ(answer(), local_answer(request(0, 0, 0), 0, Bytes(record.begin(), record.end())));
}

TEST_F(Api, CaptureSwitchAnswersTheNewState) {
    testing::internal::CaptureStdout();
    ask(request(0, 0, 3));
    ask(request(0, 0, 3));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer(), local_answer(request(0, 0, 3), 0, test::host_word(1)));
    EXPECT_EQ(answer(), local_answer(request(0, 0, 3), 0, test::host_word(0)));
    EXPECT_EQ(test::commands(), std::vector<std::string>{"dbg_shell -c cat -1 /proc/kmsg"});
}

TEST_F(Api, ChipStatusTellsEachChipApart) {
    constexpr const MacAddr& CHIP1 = test::CHIP_MAC[1];
    constexpr MacAddr STRANGER{0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
    heartbeat(0, CHIP0);
    heartbeat(0, STRANGER);  // refused: chip 0 has its address
    route_chip_frame(chip_frame(0, 2, CHIP0, 0, {'7'}));
    heartbeat(1, CHIP1);
    testing::internal::CaptureStdout();
    heartbeat_tick();  // one beat missed by each
    link_info_by_chip(1)->missed.store(5);
    heartbeat_tick();  // chip 1 goes down; the shared record is cleared
    testing::internal::GetCapturedStdout();
    debug_capture.store(1);
    const auto saved_if_name = if_name;
    if_name = {'p', 'h', '0'};

    ask(request(0, 0, CODE_CHIP_STATUS));
    if_name = saved_if_name;
    const auto got = answer();
    ASSERT_TRUE(got);
    EXPECT_EQ(ApiHeader::read(*got)->code, 0u);
    const auto data = answer_data(*got);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), CHIP_STATUS_LEN);
    const auto status = decode_chip_status(*data);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->capture, 1u);
    EXPECT_EQ(status->ether_type, 0x8899u);
    EXPECT_EQ(status->if_name, "ph0");
    const struct {
        std::uint32_t link_up, missed;
        MacAddr mac;
        std::uint32_t rx, routed, dropped;
    } expected[] = {
        {1, 2, CHIP0, 3, 1, 1},
        {0, 6, CHIP1, 1, 0, 0},
        {0, 0, {}, 0, 0, 0},
        {0, 0, {}, 0, 0, 0},
    };
    for (std::size_t i = 0; i < CHIP_STATUS_CHIPS; ++i) {
        SCOPED_TRACE(testing::Message() << "chip " << i);
        const ChipEntry& c = status->chips[i];
        EXPECT_EQ(c.link_up, expected[i].link_up);
        EXPECT_EQ(c.missed, expected[i].missed);
        EXPECT_EQ(c.peer_mac, expected[i].mac);
        EXPECT_EQ(c.checked_frames, expected[i].rx);
        EXPECT_EQ(c.routed_frames, expected[i].routed);
        EXPECT_EQ(c.refused_frames, expected[i].dropped);
    }
    // The shared record went with chip 1's link, though chip 0 is up.
    ask(request(0, 0, CODE_STATUS));
    EXPECT_EQ(answer(), local_answer(request(0, 0, 0), 0, Bytes(140, 0)));
}

TEST_F(Api, RequestShorterThanItsHeaderEndsTheConnection) {
    for (std::size_t n = 1; n <= 7; ++n) {
        ask(Bytes(n, 0));
        EXPECT_FALSE(apimgr_connected()) << n << " bytes";
        EXPECT_EQ(answer(), std::nullopt);
        Bytes eof(1);
        EXPECT_EQ(recv(client_, eof.data(), eof.size(), MSG_DONTWAIT), 0) << "the daemon closed its end";
        close(client_);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        apimgr_set_client(fds[0]);
        client_ = fds[1];
    }
}

TEST_F(Api, OtherKindsGoToTheirChipWithHeaderAndTrailer) {
    heartbeat(0, CHIP0);
    test::sent_frames().clear();
    const Bytes req = request(1, 0, 77, 20);
    ask(req);
    ASSERT_EQ(test::sent_frames().size(), 1u);
    const Bytes& frame = test::sent_frames()[0];
    ASSERT_EQ(frame.size(), 14u + 6 + 20 + 8);
    EXPECT_TRUE(std::equal(CHIP0.begin(), CHIP0.end(), frame.begin()));
    EXPECT_EQ(Bytes(frame.begin() + 14, frame.begin() + 20), (Bytes{4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(frame.begin() + 20, frame.begin() + 40), req);
    EXPECT_EQ(Bytes(frame.end() - 8, frame.end()), Bytes(8, 0));

    // Down chips and chips outside the table get nothing; the client stays.
    for (const std::uint8_t chip : {1, 3, 4, 9, 255}) ask(request(2, chip, 0, 12));
    ask(request(255, 0, 0, 8));
    EXPECT_EQ(test::sent_frames().size(), 2u);
    EXPECT_TRUE(apimgr_connected());
    EXPECT_EQ(answer(), std::nullopt);
}

TEST_F(Api, LongestRequestLeavesRoomForTheTrailer) {
    heartbeat(0, CHIP0);
    test::sent_frames().clear();
    ask(request(4, 0, 0, 1600));
    ASSERT_EQ(test::sent_frames().size(), 1u);
    EXPECT_EQ(test::sent_frames()[0].size(), 1514u) << "cut by the socket to the buffer's room";
    EXPECT_EQ(Bytes(test::sent_frames()[0].end() - 8, test::sent_frames()[0].end()), Bytes(8, 0));
}

TEST_F(Api, FirmwareRequestsAreNotAnswered) {
    Bytes fw = request(3, 1, 0, 12);
    const std::string path = "/tmp/dsp.img";
    fw.insert(fw.end(), path.begin(), path.end());
    for (const Bytes& r : {fw, request(3, 1, 0, 8), request(3, 0, 0, 12 + 64), request(3, 0, 0, 12 + 200)}) {
        ask(r);
        EXPECT_EQ(answer(), std::nullopt);
        EXPECT_TRUE(apimgr_connected());
    }
    EXPECT_TRUE(test::sent_frames().empty());
}

// ---- answers ----

// An answer frame as the routing hands it on: data at its ChipHeader.
pktbuf* fragment(std::uint8_t answer_id, std::uint16_t index, std::uint16_t last, const std::string& payload,
                 unsigned chip = 0) {
    return test::make_buffer(
        test::chip_message(ChipHeader::answer(chip, answer_id, index, last), Bytes(payload.begin(), payload.end())),
        ETH_HEADER_LEN);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST_F(Api, SingleFrameAnswerGoesAtOnceWhateverItsIndex) {
    relay_answer(fragment(3, 0, 1, "held"));
    relay_answer(fragment(9, 5, 0, "alone"));
    EXPECT_EQ(answer(), text("alone"));
    EXPECT_EQ(apimgr_frag_id(), -1);
    EXPECT_EQ(apimgr_fragments_held(), 0u) << "the held fragment was released";
}

TEST_F(Api, FragmentsAreJoinedInIndexOrderInOneMessage) {
    relay_answer(fragment(7, 2, 2, "-two"));
    relay_answer(fragment(7, 0, 2, "zero"));
    EXPECT_EQ(answer(), std::nullopt);
    relay_answer(fragment(7, 1, 2, "-one"));
    EXPECT_EQ(answer(), text("zero-one-two"));
    EXPECT_EQ(answer(), std::nullopt);
    EXPECT_EQ(apimgr_frag_id(), -1);
    // The same id afterwards begins a new answer.
    relay_answer(fragment(7, 1, 1, "b"));
    EXPECT_EQ(apimgr_frag_id(), 7);
    EXPECT_EQ(apimgr_fragments_held(), 1u);
}

TEST_F(Api, AnotherAnswerIdAbandonsTheHeldFragments) {
    relay_answer(fragment(7, 0, 3, "a"));
    relay_answer(fragment(7, 1, 3, "b"));
    relay_answer(fragment(8, 1, 1, "y"));
    EXPECT_EQ(apimgr_frag_id(), 8);
    EXPECT_EQ(apimgr_fragments_held(), 1u);
    relay_answer(fragment(8, 0, 1, "x"));
    EXPECT_EQ(answer(), text("xy"));
}

TEST_F(Api, ANewerFragmentReplacesTheHeldOne) {
    relay_answer(fragment(4, 1, 1, "old"));
    relay_answer(fragment(4, 1, 1, "new"));
    relay_answer(fragment(4, 0, 1, "first-"));
    EXPECT_EQ(answer(), text("first-new"));
}

TEST_F(Api, TheLastFragmentToArriveDecidesCompleteness) {
    relay_answer(fragment(5, 0, 3, "f0"));
    relay_answer(fragment(5, 1, 3, "f1"));
    relay_answer(fragment(5, 2, 3, "f2"));
    relay_answer(fragment(5, 1, 1, "g1"));
    EXPECT_EQ(answer(), text("f0g1"));
    EXPECT_EQ(apimgr_fragments_held(), 0u) << "fragment 2 and the replaced 1 released unsent";
}

TEST_F(Api, OutOfTableAndHeaderlessFramesAreReleasedUnfiled) {
    relay_answer(fragment(6, 0, 2, "a"));
    relay_answer(fragment(6, 512, 600, "b"));
    relay_answer(fragment(6, 1, 512, "c"));
    relay_answer(fragment(6, 0xffff, 1, "d"));
    relay_answer(buffer_with(Bytes{0x05, 6, 0}, ETH_HEADER_LEN));
    EXPECT_EQ(apimgr_fragments_held(), 1u);
    EXPECT_EQ(apimgr_frag_id(), 6);
    // The largest series that is held: indices 0 to 127.
    flush_fragments();
    for (std::uint16_t i = 127; i > 0; --i) relay_answer(fragment(1, i, 127, "."));
    EXPECT_EQ(answer(), std::nullopt);
    relay_answer(fragment(1, 0, 127, "<"));
    EXPECT_EQ(answer(), text("<" + std::string(127, '.')));
}

TEST_F(Api, AnAnswerHoldsNoMoreBuffersThanAnInbox) {
    // Fragments 1 to 511, index 0 never: at no time more than 128 held.
    std::size_t most = 0;
    for (std::uint16_t i = 1; i <= 511; ++i) {
        relay_answer(fragment(9, i, 511, "."));
        most = std::max(most, apimgr_fragments_held());
    }
    EXPECT_EQ(most, 128u);
    // The 129th released the whole answer and itself; the next began anew.
    EXPECT_EQ(apimgr_fragments_held(), 511u % 129u);
    EXPECT_EQ(answer(), std::nullopt);

    // A repeated index is no buffer more: 128 held, then one of them again.
    flush_fragments();
    for (std::uint16_t i = 1; i <= 128; ++i) relay_answer(fragment(4, i, 200, "a"));
    relay_answer(fragment(4, 5, 200, "b"));
    EXPECT_EQ(apimgr_fragments_held(), 128u);
    EXPECT_EQ(apimgr_frag_id(), 4);
    relay_answer(fragment(4, 0, 200, "c"));
    EXPECT_EQ(apimgr_fragments_held(), 0u);
    EXPECT_EQ(apimgr_frag_id(), -1);
}

TEST_F(Api, TheLargestAnswerReachesTheClientWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "raising a send buffer past the system's limit needs CAP_NET_ADMIN";
    // Every fragment a whole frame's payload: far beyond a socket's default
    // send buffer.
    const std::string piece(1514 - 20, 'z');
    for (std::uint16_t i = 127; i > 0; --i) relay_answer(fragment(2, i, 127, piece));
    relay_answer(fragment(2, 0, 127, "<"));
    Bytes got(1 << 20);
    const ssize_t n = recv(client_, got.data(), got.size(), MSG_DONTWAIT);
    EXPECT_EQ(n, static_cast<ssize_t>(1 + 127 * piece.size()));
}

TEST_F(Api, AnswerWithoutClientIsLost) {
    close_daemon_side();
    ASSERT_FALSE(apimgr_connected());
    relay_answer(fragment(2, 0, 0, "lost"));
    relay_answer(fragment(3, 1, 1, "b"));
    relay_answer(fragment(3, 0, 1, "a"));
    EXPECT_EQ(apimgr_fragments_held(), 0u);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    apimgr_set_client(fds[0]);
    close(client_);
    client_ = fds[1];
    EXPECT_EQ(answer(), std::nullopt);
}

// ---- misbehaving chips and an empty pool ----

ClockTime fake_now{};
ClockTime fake_clock() { return fake_now; }

class HeldAnswers : public Api {
protected:
    void SetUp() override {
        Api::SetUp();
        fake_now = ClockTime{} + std::chrono::hours(1);
        set_now_source(fake_clock);
    }
    void TearDown() override {
        set_now_source(nullptr);
        Api::TearDown();
    }
};

TEST_F(HeldAnswers, AnAnswerIsReleasedWhenItsChipStopsSendingOrGoesDown) {
    const struct {
        const char* what;
        void (*event)();
        bool released;
    } cases[] = {
        {"4.9 s without a fragment", [] { fake_now += std::chrono::milliseconds(4900); }, false},
        {"5 s without a fragment", [] { fake_now += std::chrono::seconds(5); }, true},
        {"its chip's link went down", [] { link_went_down(0); }, true},
        {"another chip's link went down", [] { link_went_down(2); }, false},
    };
    for (const auto& c : cases) {
        relay_answer(fragment(7, 1, 1, "b"));
        c.event();
        release_stale_answer();
        EXPECT_EQ(apimgr_fragments_held(), c.released ? 0u : 1u) << c.what;
        // A fragment 0 now completes the answer only if it was kept.
        relay_answer(fragment(7, 0, 1, "a"));
        EXPECT_EQ(answer(), c.released ? std::nullopt : std::optional<Bytes>(text("ab"))) << c.what;
        flush_fragments();
    }
}

TEST_F(HeldAnswers, FragmentsThatKeepComingKeepTheAnswer) {
    for (std::uint16_t i = 3; i > 0; --i) {
        relay_answer(fragment(9, i, 3, std::string(1, static_cast<char>('0' + i))));
        fake_now += std::chrono::seconds(4);
        release_stale_answer();
    }
    relay_answer(fragment(9, 0, 3, "0"));
    EXPECT_EQ(answer(), text("0123"));
}

TEST_F(HeldAnswers, ALateFragmentStartsOverInsteadOfCompletingAStaleAnswer) {
    relay_answer(fragment(5, 1, 1, "old"));
    fake_now += std::chrono::seconds(6);
    relay_answer(fragment(5, 0, 1, "new"));  // before the worker's own look
    EXPECT_EQ(answer(), std::nullopt);
    EXPECT_EQ(apimgr_fragments_held(), 1u);
}

TEST_F(HeldAnswers, ARepeatedFragmentDoesNotKeepTheAnswerAlive) {
    relay_answer(fragment(6, 1, 2, "b"));
    for (int i = 0; i < 4; ++i) {
        fake_now += std::chrono::seconds(1);
        relay_answer(fragment(6, 1, 2, "b"));  // the same index again and again
    }
    fake_now += std::chrono::seconds(1);
    release_stale_answer();
    EXPECT_EQ(apimgr_fragments_held(), 0u) << "held beyond 5 s on repeats of one fragment";
    relay_answer(fragment(6, 0, 2, "a"));
    relay_answer(fragment(6, 2, 2, "c"));
    EXPECT_EQ(answer(), std::nullopt);
}

TEST_F(HeldAnswers, AFragmentFromBeforeALinkDownNeverJoinsTheNextSessionsAnswer) {
    // Routed while the link was up, still queued when the link went down
    // (the worker busy elsewhere); the chip comes back and numbers its
    // answers afresh.
    apimgr_enqueue(fragment(5, 1, 1, "old-1"));
    link_went_down(0);
    apimgr_sweep();
    apimgr_enqueue(fragment(5, 0, 1, "new-0"));
    apimgr_sweep();
    EXPECT_EQ(answer(), std::nullopt) << "joined to a fragment of the session before";
    apimgr_enqueue(fragment(5, 1, 1, "new-1"));
    apimgr_sweep();
    EXPECT_EQ(answer(), text("new-0new-1"));
}

TEST_F(HeldAnswers, TwoChipsWithTheSameAnswerIdNeverMix) {
    relay_answer(fragment(4, 1, 1, "chip1-b", 1));
    relay_answer(fragment(4, 0, 1, "chip0-a", 0));
    EXPECT_EQ(answer(), std::nullopt);
    EXPECT_EQ(apimgr_frag_chip(), 0);
    relay_answer(fragment(4, 1, 1, "chip0-b", 0));
    EXPECT_EQ(answer(), text("chip0-achip0-b"));
}

TEST_F(Api, ARequestThatFindsNoBufferIsDroppedAndTheClientStays) {
    const struct {
        unsigned free_buffers;
        const char* line;
    } cases[] = {
        {0, "C_Apimgr: no buffer, request dropped\n"},
        {1, "C_Apimgr: no buffer for the answer, request dropped\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        {
            test::EmptyPool empty(c.free_buffers);
            ask(request(0, 0, 3));  // the capture switch: not switched when dropped
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(answer(), std::nullopt);
        EXPECT_TRUE(apimgr_connected());
        EXPECT_EQ(debug_capture.load(), 0);
        // Buffers are back: the next request is answered, not the dropped one.
        ask(request(0, 0, 2));
        EXPECT_EQ(answer(), local_answer(request(0, 0, 2), 2, {}));
    }
}

}  // namespace

// ---- each chip's line and link history ----

class History : public HeldAnswers {
protected:
    void at(int second) { fake_now = ClockTime{} + std::chrono::hours(1) + std::chrono::seconds(second); }
    std::optional<PerChipStatus> status() {
        ask(request(0, 0, CODE_CHIP_STATUS));
        const auto got = answer();
        if (!got) return std::nullopt;
        const auto data = answer_data(*got);
        if (!data || data->size() != CHIP_STATUS_LEN) return std::nullopt;
        return decode_chip_status(*data);
    }
};

TEST_F(History, LineStatesRetrainsAndLinkFlapsAreCountedWithTheirAges) {
    linkmgr_reset();  // start-up at second 0 of the fake clock
    testing::internal::CaptureStdout();
    at(10);
    heartbeat(0, CHIP0);
    at(20);
    notify_dsl_state(0, 0, 1);  // training
    at(25);
    notify_dsl_state(0, 0, 1);  // a repeat changes nothing
    at(30);
    notify_dsl_state(0, 0, 7);  // showtime
    notify_dsl_state(1, 0, 8);  // chip 1's own line, though its announcement is left out
    at(40);
    notify_dsl_state(0, 0, 1);  // a retrain
    notify_dsl_state(0, 0, 3);  // reports without a meaning leave the state
    notify_dsl_state(0, 0, 1000);
    at(50);
    notify_dsl_state(0, 0, 8);
    at(60);
    for (int i = 0; i < 3; ++i) heartbeat_tick();  // chip 0's link goes down
    at(70);
    heartbeat(0, CHIP0);  // and comes back
    notify_dsl_state(2, 0, 11);
    testing::internal::GetCapturedStdout();
    at(100);
    const auto s = status();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->version, CHIP_STATUS_VERSION);
    const struct {
        std::uint32_t line_state, line_seconds, changes, ups, downs, link_seconds;
    } expected[] = {
        {3, 50, 4, 2, 1, 30},
        {3, 70, 1, 0, 0, 100},
        {30, 30, 1, 0, 0, 100},
        {LINE_STATE_NONE, 100, 0, 0, 0, 100},
    };
    for (std::size_t i = 0; i < CHIP_STATUS_CHIPS; ++i) {
        SCOPED_TRACE(testing::Message() << "chip " << i);
        const ChipHistory& h = s->chips[i].history;
        EXPECT_EQ(h.line_state, expected[i].line_state);
        EXPECT_EQ(h.line_state_seconds, expected[i].line_seconds);
        EXPECT_EQ(h.line_state_changes, expected[i].changes);
        EXPECT_EQ(h.link_ups, expected[i].ups);
        EXPECT_EQ(h.link_downs, expected[i].downs);
        EXPECT_EQ(h.link_seconds, expected[i].link_seconds);
    }
    // The counters go on across link changes: only a restart clears them.
    EXPECT_EQ(s->chips[0].link_up, 1u);
}

TEST(ChipStatusRecord, EachVersionIsReadForWhatItHolds) {
    PerChipStatus s;
    s.capture = 1;
    s.ether_type = 0x8899;
    s.if_name = "eth1";
    s.chips[2].checked_frames = 7;
    s.chips[2].history = {3, 40, 5, 2, 1, 60};
    // Every word of the chip's firmware entry and of the unknown-address
    // entry its own value, and a path of the longest kept.
    const std::string longest(FIRMWARE_PATH_LEN - 1, 'p');
    for (const std::size_t entry : {std::size_t{2}, FIRMWARE_UNKNOWN_ADDRESS}) {
        FirmwareEntry& f = s.firmware[entry];
        const auto k = static_cast<std::uint32_t>(entry) << 8;
        f = {k | 5, 1, {2, 0, 0, 0, 0, static_cast<std::uint8_t>(entry)}, k | 6, 0xcbf43926, k | 7, k | 8, k | 9,
             k | 10, k | 11, k | 12, k | 13, {}};
        std::copy(longest.begin(), longest.end(), f.image.begin());
    }
    std::array<std::uint8_t, CHIP_STATUS_LEN> record{};
    encode_chip_status(s, record);
    const auto with_version = [&](std::uint32_t version, std::size_t length) {
        Bytes b(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(length));
        put_host32(b, 0, version);
        return b;
    };
    const struct {
        const char* what;
        Bytes data;
        bool read, history, firmware;
    } cases[] = {
        {"version 3", with_version(3, CHIP_STATUS_LEN), true, true, true},
        {"version 2, as an older daemon sends it", with_version(2, CHIP_STATUS_V2_LEN), true, true, false},
        {"a later version, longer",
         [&] {
             auto b = with_version(4, CHIP_STATUS_LEN);
             b.resize(CHIP_STATUS_LEN + 112, 0xee);
             return b;
         }(),
         true, true, true},
        {"version 1, as an older daemon sends it", with_version(1, CHIP_STATUS_V1_LEN), true, false, false},
        {"version 2 cut to version 1's length", with_version(2, CHIP_STATUS_V1_LEN), false, false, false},
        {"version 3 cut to version 2's length", with_version(3, CHIP_STATUS_V2_LEN), false, false, false},
        {"version 3 a byte short", with_version(3, CHIP_STATUS_LEN - 1), false, false, false},
        {"version 0", with_version(0, CHIP_STATUS_LEN), false, false, false},
        {"shorter than version 1", with_version(1, CHIP_STATUS_V1_LEN - 1), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = decode_chip_status(c.data);
        ASSERT_EQ(got.has_value(), c.read);
        if (!got) continue;
        EXPECT_EQ(got->if_name, "eth1");
        EXPECT_EQ(got->chips[2].checked_frames, 7u);
        const ChipHistory none;
        const ChipHistory& h = got->chips[2].history;
        const ChipHistory& want = c.history ? s.chips[2].history : none;
        EXPECT_EQ(std::tie(h.line_state, h.line_state_seconds, h.line_state_changes, h.link_ups, h.link_downs,
                           h.link_seconds),
                  std::tie(want.line_state, want.line_state_seconds, want.line_state_changes, want.link_ups,
                           want.link_downs, want.link_seconds));
        EXPECT_EQ(got->firmware, c.firmware ? s.firmware : PerChipStatus{}.firmware);
    }
    // The layout's own offsets, in the chip's entry.
    const std::size_t at = CHIP_STATUS_V2_LEN + 2 * FIRMWARE_ENTRY_LEN;
    EXPECT_EQ(get_host32(record, at + 20), 0xcbf43926u);
    EXPECT_EQ(get_host32(record, at + 48), 0x20du);
    EXPECT_EQ(record[at + 13], 2u);
    EXPECT_EQ(record[at + FIRMWARE_PATH_OFFSET + 62], 'p');
    EXPECT_EQ(record[at + FIRMWARE_PATH_OFFSET + 63], 0u);
    EXPECT_EQ(CHIP_STATUS_LEN, 928u);

    // A path that does not end within its 64 bytes is read cut to 63.
    Bytes unended = with_version(3, CHIP_STATUS_LEN);
    unended[at + FIRMWARE_PATH_OFFSET + 63] = 'q';
    EXPECT_EQ(decode_chip_status(unended)->firmware[2].image_path(), longest);
}
