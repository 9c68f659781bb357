// SPDX-License-Identifier: ISC
// The API socket end to end: local answers, forwarding to a simulated chip,
// relayed and joined answers, and whatever a client or a chip may send.
#include <sys/stat.h>

#include <cstring>
#include <random>
#include <thread>

#include "byte_order.h"
#include "client_message.h"
#include "harness.h"

namespace e2e {
namespace {

using chipsim::Bytes;

// A request of `length` bytes, payload byte i holding i.
Bytes request(std::uint8_t kind, std::uint8_t chip, std::uint32_t code, std::size_t length = 8, std::uint8_t byte3 = 0) {
    Bytes r = api_request({REQUEST_DIRECTION, kind, chip, byte3, code});
    for (std::size_t i = r.size(); i < length; ++i) r.push_back(static_cast<std::uint8_t>(i));
    r.resize(length);
    return r;
}

// A local answer: the header, tag 2 with `data`, the empty tag 0.
Bytes local_answer(std::uint8_t chip, std::uint8_t byte3, std::uint32_t code, const Bytes& data) {
    return ::local_answer({REQUEST_DIRECTION, KIND_LOCAL, chip, byte3, 0}, code, data);
}

std::uint32_t word_at(const Bytes& record, std::size_t offset) {
    return get_host32(record, offset);
}

class ApiSocket : public ChipLinkTest {
protected:
    void SetUp() override {
        ChipLinkTest::SetUp();
        // Without a listener, each link change would hold the link manager
        // in its retries, and the receive loop behind it.
        if (!IsSkipped()) events = std::make_unique<EventListener>();
    }

    // The 140 bytes of the status record, as a client reads them.
    Bytes status() {
        ApiClient client;
        EXPECT_TRUE(client.send(request(0, 0, 0)));
        const auto got = client.receive();
        EXPECT_TRUE(got && got->size() == 164);
        if (!got || got->size() != 164) return {};
        return Bytes(got->begin() + 16, got->begin() + 156);
    }
};

TEST_F(ApiSocket, StatusBeforeAndAfterALinkComesUp) {
    start_chips({{0, CHIP0_MAC}});
    start_daemon();
    EXPECT_EQ(status(), Bytes(140, 0));
    struct stat st {};
    ASSERT_EQ(stat(API_SOCKET_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u) << "whatever the umask";

    ASSERT_TRUE(daemon->wait_for("newState=21\n", 2 * TICK));
    ASSERT_TRUE(wait_heartbeats(2, 2 * TICK));
    // The chip has answered the second heartbeat; its reply is counted as it
    // arrives, and the heartbeat once its send has returned, which may be
    // after the chip has seen it.
    Bytes record = status();
    for (int i = 0; i < 100 && record.size() == 140 && (word_at(record, 28) == 0 || word_at(record, 4) < 2); ++i) {
        std::this_thread::sleep_for(10ms);
        record = status();
    }
    ASSERT_EQ(record.size(), 140u);
    EXPECT_EQ(word_at(record, 0), 1u) << "link_up";
    EXPECT_EQ(Bytes(record.begin() + 12, record.begin() + 18), Bytes(CHIP0_MAC.begin(), CHIP0_MAC.end()));
    EXPECT_EQ(Bytes(record.begin() + 18, record.begin() + 24), Bytes(6, 0));
    EXPECT_EQ(Bytes(record.begin() + 44, record.end()), Bytes(96, 0));
    EXPECT_GE(word_at(record, 4), 2u) << "tx_frames";
    EXPECT_GE(word_at(record, 8), 2u) << "rx_frames";
    EXPECT_GE(word_at(record, 24), 2u) << "hb_sent";
    EXPECT_GE(word_at(record, 28), 1u) << "hb_received";
}

TEST_F(ApiSocket, LocalCodes) {
    start_chips({{0, CHIP0_MAC}});
    start_daemon();
    ApiClient client;
    const struct {
        Bytes request;
        Bytes answer;
    } cases[] = {
        {request(0, 7, 1, 8, 0x55), local_answer(7, 0x55, 0, {})},
        {request(0, 1, 2, 8, 0xee), local_answer(1, 0xee, 2, {})},
        {request(0, 2, 3, 8, 0x01), local_answer(2, 0x01, 0, {1, 0, 0, 0})},
        {request(0, 3, 3, 8, 0x02), local_answer(3, 0x02, 0, {0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send(c.request));
        EXPECT_EQ(client.receive(), c.answer);
    }
    EXPECT_EQ(read_lines(CALLS_FILE), std::vector<std::string>{"dbg_shell -c cat -1 /proc/kmsg"});
}

TEST_F(ApiSocket, OneClientAtATime) {
    start_chips({{0, CHIP0_MAC}});
    start_daemon();
    ApiClient first;
    ASSERT_TRUE(first.send(request(0, 0, 1)));
    ASSERT_TRUE(first.receive());
    ApiClient second;
    ASSERT_TRUE(second.send(request(0, 0, 1)));
    EXPECT_EQ(second.receive(300ms), std::nullopt) << "served while the first is connected";
    // A message shorter than its header ends the first connection.
    ASSERT_TRUE(first.send(Bytes(7, 0)));
    EXPECT_TRUE(first.closed_by_daemon());
    EXPECT_EQ(second.receive(), local_answer(0, 0, 0, {}));
}

TEST_F(ApiSocket, RequestsReachTheirChipWrappedAndAnswersComeBackWhole) {
    start_chips({{0, CHIP0_MAC}});
    start_daemon();
    ASSERT_TRUE(daemon->wait_for("newState=21\n", 2 * TICK));
    ApiClient client;

    const Bytes req = request(1, 0, 0, 20);
    const std::size_t from = chips->received_count();
    ASSERT_TRUE(client.send(req));
    const auto is_request = [](const Bytes& f) { return f.size() > 14 && (f[14] & 0x0f) == 4; };
    const auto frame = chips->wait_for(is_request, 3s, from);
    ASSERT_TRUE(frame);
    Bytes wrapped = req;
    wrapped.resize(req.size() + 8, 0);
    EXPECT_EQ(frame->frame,
              chipsim::build_frame(CHIP0_MAC, daemon_mac, 0x8899, ChipHeader::host(MsgType::MSG_API_REQUEST), wrapped));

    // Down chips and chips outside the table: nothing, and the client stays.
    for (const std::uint8_t chip : {1, 9}) ASSERT_TRUE(client.send(request(2, chip, 0, 30)));
    EXPECT_FALSE(chips->wait_for(is_request, 300ms, frame ? chips->received_count() : 0));
    ASSERT_TRUE(client.send(request(0, 0, 1)));
    EXPECT_EQ(client.receive(), local_answer(0, 0, 0, {}));

    // The chip echoes each request: in one frame, then in four fragments
    // sent last first.
    chips->auto_answer(0, 1, 1);
    const Bytes small = request(5, 0, 0, 60);
    ASSERT_TRUE(client.send(small));
    EXPECT_EQ(client.receive(), small);
    chips->auto_answer(0, 4, 9);
    const Bytes large = request(6, 0, 0, 1200);
    ASSERT_TRUE(client.send(large));
    EXPECT_EQ(client.receive(), large);
    EXPECT_EQ(client.receive(300ms), std::nullopt) << "one message";
}

TEST_F(ApiSocket, FragmentSeriesThatChangeCourse) {
    start_chips({{0, CHIP0_MAC}});
    start_daemon();
    ASSERT_TRUE(daemon->wait_for("newState=21\n", 2 * TICK));
    ApiClient client;
    ASSERT_TRUE(client.send(request(0, 0, 1)));
    ASSERT_TRUE(client.receive());  // connected and served

    auto piece = [](char c) { return Bytes(40, static_cast<std::uint8_t>(c)); };
    auto join = [&](std::initializer_list<char> cs) {
        Bytes all;
        for (const char c : cs) {
            const Bytes p = piece(c);
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    };
    // Another answer id abandons the held fragments.
    chips->send_answer(0, 7, 0, 2, piece('a'));
    chips->send_answer(0, 7, 1, 2, piece('b'));
    chips->send_answer(0, 8, 1, 1, piece('y'));
    chips->send_answer(0, 8, 0, 1, piece('x'));
    EXPECT_EQ(client.receive(), join({'x', 'y'}));
    // A repeated index replaces the held fragment.
    chips->send_answer(0, 3, 1, 1, piece('o'));
    chips->send_answer(0, 3, 1, 1, piece('n'));
    chips->send_answer(0, 3, 0, 1, piece('f'));
    EXPECT_EQ(client.receive(), join({'f', 'n'}));
    // A shorter frag_last completes the answer early.
    chips->send_answer(0, 5, 0, 3, piece('0'));
    chips->send_answer(0, 5, 1, 3, piece('1'));
    chips->send_answer(0, 5, 2, 3, piece('2'));
    chips->send_answer(0, 5, 1, 1, piece('g'));
    EXPECT_EQ(client.receive(), join({'0', 'g'}));
    EXPECT_EQ(client.receive(300ms), std::nullopt);
}

TEST_F(ApiSocket, AnswerWithoutClientIsLost) {
    start_chips({{0, CHIP0_MAC}});
    start_daemon();
    ASSERT_TRUE(daemon->wait_for("newState=21\n", 2 * TICK));
    chips->send_answer(0, 1, 0, 0, Bytes(50, 0x11));
    chips->send_answer(0, 2, 1, 1, Bytes(50, 0x22));
    chips->send_answer(0, 2, 0, 1, Bytes(50, 0x33));
    std::this_thread::sleep_for(200ms);
    ApiClient client;
    EXPECT_EQ(client.receive(300ms), std::nullopt);
    ASSERT_TRUE(client.send(request(0, 0, 1)));
    EXPECT_EQ(client.receive(), local_answer(0, 0, 0, {}));
}

TEST_F(ApiSocket, WhateverClientsAndChipsSendTheDaemonServesTheNext) {
    start_chips({{0, CHIP0_MAC}});
    start_daemon();
    ASSERT_TRUE(daemon->wait_for("newState=21\n", 2 * TICK));
    std::vector<Bytes> messages{{}, Bytes(1, 0), Bytes(7, 0xff), Bytes(3000, 0), request(0, 0, 0, 3000)};
    for (const unsigned kind : {0u, 1u, 2u, 3u, 4u, 127u, 255u})
        for (const unsigned chip : {0u, 1u, 3u, 4u, 200u, 255u})
            for (const std::uint32_t code : {0u, 3u, 0xffffffffu}) {
                messages.push_back(request(static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(chip), code,
                                           kind == 3 ? 12 + 70 : 8));
            }
    std::mt19937 random(7);
    for (const Bytes& m : messages) {
        ApiClient client;
        client.send(m);
        // And from the chip, a fragment with any indices and ids.
        Bytes payload(random() % 80, static_cast<std::uint8_t>(random()));
        chips->send_answer(0, static_cast<std::uint8_t>(random()), static_cast<std::uint16_t>(random() % 1024),
                           static_cast<std::uint16_t>(random() % 1024), payload);
    }
    // Code 3 switched capture an even or odd number of times; either way
    // the next client is served.
    ApiClient last;
    ASSERT_TRUE(last.send(request(0, 0, 1)));
    EXPECT_EQ(last.receive(), local_answer(0, 0, 0, {}));
}

}  // namespace
}  // namespace e2e
