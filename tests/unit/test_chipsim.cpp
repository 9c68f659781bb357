// SPDX-License-Identifier: ISC
// The chip simulator: text helpers, its commands and scenarios, the split
// of answers, and a ChipSet on the loopback interface facing a fake daemon
// on a second raw socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_order.h"
#include "chip.h"
#include "chipsim.h"
#include "script.h"

namespace {

using chipsim::Bytes;
using namespace std::chrono_literals;

constexpr auto WAIT = 3s;  // only reached when something is broken

constexpr MacAddr DAEMON_MAC{0x02, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
constexpr MacAddr OTHER_MAC{0x02, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb};
constexpr MacAddr CHIP0_MAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
constexpr MacAddr CHIP2_MAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x12};
constexpr MacAddr HB_DEST{0x01, 0x10, 0xec, 0x00, 0x00, 0x02};
constexpr MacAddr BROADCAST{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// ---- text helpers ----

TEST(ChipsimText, ParseHex) {
    const struct {
        const char* text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"", Bytes{}},
        {"00ff10", Bytes{0x00, 0xff, 0x10}},
        {"DE:ad be\tEF", Bytes{0xde, 0xad, 0xbe, 0xef}},
        {"  0a  ", Bytes{0x0a}},
        {"abc", std::nullopt},    // odd number of digits
        {"a bc", std::nullopt},   // a lone digit before a blank
        {"0g", std::nullopt},
        {"01-02", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chipsim::parse_hex(c.text), c.bytes) << '"' << c.text << '"';
    }
    EXPECT_EQ(chipsim::format_hex(Bytes{0x00, 0x0a, 0xff}), "000aff");
    EXPECT_EQ(chipsim::format_hex(Bytes{}), "");
}

TEST(ChipsimText, ParseMacAndBack) {
    const struct {
        const char* text;
        std::optional<MacAddr> mac;
    } cases[] = {
        {"02:00:00:00:00:10", CHIP0_MAC},
        {"01:10:EC:00:00:02", HB_DEST},
        {"ff:ff:ff:ff:ff:ff", BROADCAST},
        {"02:00:00:00:00", std::nullopt},      // five bytes
        {"02:00:00:00:00:10:11", std::nullopt},
        {"020000000010", std::nullopt},        // no colons
        {"02 00 00 00 00 10", std::nullopt},
        {"02:00:00:00:00:1g", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto mac = chipsim::parse_mac(c.text);
        EXPECT_EQ(mac, c.mac) << c.text;
        if (mac) {
            EXPECT_EQ(chipsim::parse_mac(tools::format_padded_mac(*mac)), mac) << c.text;
        }
    }
    EXPECT_EQ(tools::format_padded_mac(HB_DEST), "01:10:ec:00:00:02");
}

// ---- commands and scenarios ----

TEST(ChipsimScript, LinesAndWhatTheyMean) {
    using chipsim::Verb;
    const struct {
        const char* line;
        Verb verb;
        unsigned id;
        int number;
        double seconds;
        const char* text;  // debug's text, or the command as kept for the log
    } cases[] = {
        {"state 0 7", Verb::STATE, 0, 7, 0, "state 0 7"},
        {"  state\t2 -12  # never seen", Verb::STATE, 2, -12, 0, "state\t2 -12"},
        {"answer 2 512", Verb::ANSWER, 2, 512, 0, "answer 2 512"},
        {"train 0\r", Verb::TRAIN, 0, 0, 0, "train 0"},
        {"wait 0.5", Verb::WAIT, 0, 0, 0.5, "wait 0.5"},
        {"wait 2", Verb::WAIT, 0, 0, 2, "wait 2"},
        {"wait .25", Verb::WAIT, 0, 0, 0.25, "wait .25"},
        {"wait-link 2", Verb::WAIT_LINK, 2, 0, chipsim::WAIT_LINK_LIMIT_S, "wait-link 2"},
        {"wait-link 0 3.5", Verb::WAIT_LINK, 0, 0, 3.5, "wait-link 0 3.5"},
        {"wait-beats 3", Verb::WAIT_BEATS, 0, 3, 3 * chipsim::WAIT_BEAT_LIMIT_S, "wait-beats 3"},
        {"wait-firmware 0 30 # the whole image", Verb::WAIT_FIRMWARE, 0, 0, 30, "wait-firmware 0 30"},
        {"debug 2   up # and #1", Verb::DEBUG, 2, 0, 0, "up # and #1"},
        {"debug 0", Verb::DEBUG, 0, 0, 0, ""},
        {"quit", Verb::QUIT, 0, 0, 0, "quit"},
    };
    for (const auto& c : cases) {
        chipsim::ScriptParser parser({0, 2});
        const auto r = parser.parse(c.line);
        ASSERT_TRUE(r.command) << c.line << ": " << r.error;
        EXPECT_EQ(r.command->verb, c.verb) << c.line;
        EXPECT_EQ(r.command->id, c.id) << c.line;
        EXPECT_EQ(r.command->number, c.number) << c.line;
        EXPECT_DOUBLE_EQ(r.command->seconds, c.seconds) << c.line;
        EXPECT_EQ(c.verb == Verb::DEBUG ? r.command->text : r.command->source, c.text) << c.line;
    }
    chipsim::ScriptParser parser({0});
    for (const char* nothing : {"", "   \t", "# a comment", "   # indented", "\r"}) {
        const auto r = parser.parse(nothing);
        EXPECT_FALSE(r.command) << '"' << nothing << '"';
        EXPECT_EQ(r.error, "") << '"' << nothing << '"';
    }
    const auto send = parser.parse("send ff:ff:ff:ff:ff:ff 02c0ffee0001 8899 01 00 00000000  # a heartbeat");
    ASSERT_TRUE(send.command) << send.error;
    EXPECT_EQ(send.command->frame.size(), 20u);
}

TEST(ChipsimScript, WrongLinesSayWhy) {
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"stat 0 7", "unknown command: stat"},
        {"state 0", "usage: state ID N"},
        {"state 0 7 8", "usage: state ID N"},
        {"state 4 7", "state: not a chip id (0-3): 4"},
        {"state 1 7", "state: chip 1 is not played here (-C)"},
        {"state 0 x", "state: not a number: x"},
        {"answer 0 513", "answer: fragments 0-512: 513"},
        {"quit now", "usage: quit"},
        {"wait", "usage: wait SECONDS"},
        {"wait -1", "wait: not seconds"},
        {"wait 1e3", "wait: not seconds"},
        {"wait 1.2.3", "wait: not seconds"},
        {"wait 86401", "wait: not seconds"},
        {"wait 1#s", "wait: not seconds"},  // '#' inside a word starts no comment
        {"wait-link 0 0", "wait-link: a limit in seconds above 0"},
        {"wait-beats 0", "wait-beats: heartbeats 1-1000: 0"},
        {"wait-firmware", "usage: wait-firmware ID [LIMIT]"},
        {"debug", "usage: debug ID TEXT"},
        {"debug x hello", "debug: not a chip id (0-3): x"},
        {"send 0g", "send: not hexadecimal bytes: 0g"},
        {"send # nothing", "send: not hexadecimal bytes: "},
    };
    for (const auto& c : cases) {
        chipsim::ScriptParser parser({0, 2});
        const auto r = parser.parse(c.line);
        EXPECT_FALSE(r.command) << c.line;
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.line << ": " << r.error;
    }
}

TEST(ChipsimScript, ScenarioIsCheckedWholeWithLineNumbers) {
    std::istringstream good("# life\n\nwait-link 0\nsilent 0\nwait-beats 3\ntalk 0\nwait-link 0\n");
    const auto script = chipsim::parse_script(good, "life.scn", {0});
    EXPECT_EQ(script.error, "");
    ASSERT_EQ(script.steps.size(), 5u);
    EXPECT_EQ(script.steps[0].line, 3u);
    EXPECT_EQ(script.steps[4].line, 7u);

    // A silent chip's link cannot come up: waiting for it is a mistake.
    std::istringstream bad("wait-link 0\nsilent 0\nstate 0 1\nwait-link 0\nbogus\n");
    const auto refused = chipsim::parse_script(bad, "bad.scn", {0});
    EXPECT_EQ(refused.error, "bad.scn:4: wait-link: chip 0 is silent (talk 0 first)");
    EXPECT_TRUE(refused.steps.empty());
}

TEST(ChipsimScript, ShippedScenariosAreSound) {
    const auto dir = std::filesystem::path(__FILE__).parent_path() / "../../tools/chipsim/scenarios";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        const auto script = chipsim::parse_script(in, entry.path().filename().string(), {0, 1});
        EXPECT_EQ(script.error, "");
        EXPECT_FALSE(script.steps.empty()) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 3u);
}

// ---- answers in fragments ----

TEST(ChipsimAnswer, NoPieceNeedsPadding) {
    using Sizes = std::vector<std::size_t>;
    const struct {
        std::size_t length;
        unsigned fragments;
        Sizes pieces;
    } cases[] = {
        {100, 0, {}},
        {100, 1, {100}},
        {120, 3, {40, 40, 40}},
        {100, 3, {50, 50}},          // three would leave pieces of 34
        {101, 2, {51, 50}},          // the first pieces take the rest
        {1200, 4, {300, 300, 300, 300}},
        {79, 2, {79}},
        {20, 4, {20}},               // too short for any split: one padded frame
        {0, 2, {0}},
        {200, 512, {40, 40, 40, 40, 40}},
    };
    for (const auto& c : cases) {
        const Sizes got = chipsim::answer_pieces(c.length, c.fragments);
        EXPECT_EQ(got, c.pieces) << c.length << " in " << c.fragments;
    }
}

// ---- a ChipSet on loopback ----

// An EtherType of this process's own: tests of other builds may run at the
// same time on the same loopback interface and must not hear each other.
std::uint16_t own_ether_type() {
    return static_cast<std::uint16_t>(0xb000 | (::getpid() & 0x0fff));
}

MacAddr source_of(const Bytes& f) {
    MacAddr mac{};
    std::copy_n(f.begin() + MAC_LEN, MAC_LEN, mac.begin());
    return mac;
}

std::uint16_t ether_type_of(const Bytes& f) {
    return get_be16(f, 12);
}

Bytes padded(Bytes f) {
    if (f.size() < 60) f.resize(60, 0);
    return f;
}

// A chip's heartbeat as it must look on the wire.
Bytes chip_heartbeat(const MacAddr& dest, const MacAddr& chip_mac, unsigned id, std::uint8_t byte15,
                     std::uint16_t ether_type) {
    const auto header = ChipHeader::from_chip(MsgType::MSG_HEARTBEAT, id, byte15);
    return padded(chipsim::build_frame(dest, chip_mac, ether_type, header));
}

class ChipSetOnLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        ether_type_ = own_ether_type();
        daemon_ = chipsim::Port::open("lo", ether_type_);
        auto chip_port = chipsim::Port::open("lo", ether_type_);
        if (!daemon_ || !chip_port) GTEST_SKIP() << "no raw socket on lo (needs root)";
        chips_ = std::make_unique<chipsim::ChipSet>(
            std::move(*chip_port), std::vector<chipsim::ChipConfig>{{0, CHIP0_MAC}, {2, CHIP2_MAC}});
    }

    // Sends from the fake daemon and waits until the set has recorded it.
    void daemon_sends(const Bytes& frame) {
        const std::size_t before = chips_->received_count();
        ASSERT_TRUE(daemon_->send(frame));
        ASSERT_TRUE(chips_->wait_for([&](const Bytes& f) { return f == frame; }, WAIT, before))
            << "the set never recorded " << chipsim::format_hex(frame);
    }

    Bytes daemon_heartbeat(std::uint8_t sequence) const {
        return chipsim::build_frame(HB_DEST, DAEMON_MAC, ether_type_,
                                    ChipHeader{0x01, static_cast<std::uint8_t>(0x80 | sequence), {}});
    }
    Bytes daemon_request() const {
        return chipsim::build_frame(CHIP0_MAC, DAEMON_MAC, ether_type_,
                                    ChipHeader::host(MsgType::MSG_API_REQUEST), Bytes{0xca, 0xfe});
    }

    // What reaches the fake daemon from anyone but itself, until `enough`
    // says so or the wait runs out.
    std::vector<Bytes> daemon_hears(const std::function<bool(const std::vector<Bytes>&)>& enough) const {
        std::vector<Bytes> heard;
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        while (!enough(heard)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            auto f = daemon_->receive(left);
            if (!f || f->size() < FRAME_HEADERS_LEN || ether_type_of(*f) != ether_type_) continue;
            if (source_of(*f) == DAEMON_MAC) continue;  // its own, back from loopback
            heard.push_back(std::move(*f));
        }
        return heard;
    }
    Bytes next_heard() const {
        const auto heard = daemon_hears([](const std::vector<Bytes>& h) { return !h.empty(); });
        return heard.empty() ? Bytes{} : heard.front();
    }

    std::uint16_t ether_type_ = 0;
    std::optional<chipsim::Port> daemon_;
    std::unique_ptr<chipsim::ChipSet> chips_;
};

TEST_F(ChipSetOnLoopback, EveryChipAnswersADaemonHeartbeat) {
    EXPECT_EQ(chips_->daemon_mac(), std::nullopt);
    const Bytes beat = daemon_heartbeat(3);
    ASSERT_TRUE(daemon_->send(beat));

    const auto heard = daemon_hears([](const std::vector<Bytes>& h) { return h.size() >= 2; });
    ASSERT_EQ(heard.size(), 2u);
    // Replies go out in the order the chips were given.
    EXPECT_EQ(heard[0], chip_heartbeat(DAEMON_MAC, CHIP0_MAC, 0, 0x03, ether_type_));
    EXPECT_EQ(heard[1], chip_heartbeat(DAEMON_MAC, CHIP2_MAC, 2, 0x03, ether_type_));
    EXPECT_EQ(heard[0][14], 0x01);
    EXPECT_EQ(heard[1][14], 0x21);
    EXPECT_EQ(heard[1].size(), 60u);

    const auto recorded = chips_->wait_for([](const Bytes& f) { return f.size() > 15 && f[15] == 0x83; }, WAIT);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->frame, beat);
    EXPECT_EQ(chips_->daemon_mac(), DAEMON_MAC);
}

TEST_F(ChipSetOnLoopback, SilentChipDoesNotAnswerUntilItTalksAgain) {
    chips_->set_silent(0, true);
    daemon_sends(daemon_heartbeat(5));
    chips_->set_silent(0, false);
    chips_->set_silent(2, true);
    daemon_sends(daemon_heartbeat(6));

    // Chip 0's answer to the second heartbeat comes after anything it would
    // have said to the first, so by then every answer there is has arrived.
    const Bytes last = chip_heartbeat(DAEMON_MAC, CHIP0_MAC, 0, 0x06, ether_type_);
    const auto heard = daemon_hears([&](const std::vector<Bytes>& h) { return !h.empty() && h.back() == last; });
    const std::vector<Bytes> expected{chip_heartbeat(DAEMON_MAC, CHIP2_MAC, 2, 0x05, ether_type_), last};
    EXPECT_EQ(heard, expected);
}

TEST_F(ChipSetOnLoopback, ChipFramesAreExact) {
    const auto et = ether_type_;
    const Bytes text7{'7', 0};
    const Bytes text_neg{'-', '1', '2', 0};

    // Before the daemon is known, frames go to everyone.
    ASSERT_TRUE(chips_->send_line_state(2, 7));
    EXPECT_EQ(next_heard(), padded(chipsim::build_frame(BROADCAST, CHIP2_MAC, et, ChipHeader{0x22, 0, {}}, text7)));

    daemon_sends(daemon_request());
    ASSERT_EQ(chips_->daemon_mac(), DAEMON_MAC);

    const Bytes long_payload(50, 0x5a);
    const struct {
        const char* what;
        std::function<bool()> send;
        Bytes expected;
    } cases[] = {
        {"line state 7 of chip 2", [&] { return chips_->send_line_state(2, 7); },
         padded(chipsim::build_frame(DAEMON_MAC, CHIP2_MAC, et, ChipHeader{0x22, 0, {}}, text7))},
        {"line state -12 of chip 0", [&] { return chips_->send_line_state(0, -12); },
         padded(chipsim::build_frame(DAEMON_MAC, CHIP0_MAC, et, ChipHeader{0x02, 0, {}}, text_neg))},
        {"unasked heartbeat", [&] { return chips_->send_heartbeat(2, 0x05); },
         chip_heartbeat(DAEMON_MAC, CHIP2_MAC, 2, 0x05, et)},
        {"heartbeat from another address", [&] { return chips_->send_heartbeat(0, 0x00, OTHER_MAC); },
         chip_heartbeat(DAEMON_MAC, OTHER_MAC, 0, 0x00, et)},
        {"unpadded frame, type kept to its nibble",
         [&] { return chips_->send_frame(2, 0xf5, 0x44, Bytes{1, 2, 3}, false); },
         chipsim::build_frame(DAEMON_MAC, CHIP2_MAC, et, ChipHeader{0x25, 0x44, {}}, Bytes{1, 2, 3})},
        {"padded frame from another address", [&] { return chips_->send_frame(0, 0x0b, 0, Bytes{9}, true, OTHER_MAC); },
         padded(chipsim::build_frame(DAEMON_MAC, OTHER_MAC, et, ChipHeader{0x0b, 0, {}}, Bytes{9}))},
        {"long frame is not cut", [&] { return chips_->send_frame(0, 0x05, 0x01, long_payload); },
         chipsim::build_frame(DAEMON_MAC, CHIP0_MAC, et, ChipHeader{0x05, 0x01, {}}, long_payload)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.send());
        EXPECT_EQ(chipsim::format_hex(next_heard()), chipsim::format_hex(c.expected));
    }
}

TEST_F(ChipSetOnLoopback, UnknownChipSendsNothing) {
    EXPECT_FALSE(chips_->send_line_state(1, 3));
    EXPECT_FALSE(chips_->send_heartbeat(3));
    EXPECT_FALSE(chips_->send_frame(1, 0x02, 0, Bytes{}));
    chips_->set_silent(1, true);  // harmless

    // Nothing went out: the next frame the daemon hears is a real one.
    ASSERT_TRUE(chips_->send_line_state(0, 1));
    EXPECT_EQ(next_heard().at(14), 0x02);
}

TEST_F(ChipSetOnLoopback, RecordsOnlyFramesFromOthers) {
    // Everything the chips send comes back on loopback and must be left out.
    const Bytes raw = chipsim::build_frame(BROADCAST, OTHER_MAC, ether_type_, ChipHeader{0x04, 0, {}}, Bytes{7});
    ASSERT_TRUE(chips_->send_line_state(0, 4));
    ASSERT_TRUE(chips_->send_heartbeat(2, 0x01, OTHER_MAC));
    ASSERT_TRUE(chips_->send_frame(2, 0x0b, 0, Bytes{1}, true, OTHER_MAC));
    ASSERT_TRUE(chips_->send_raw(raw));
    // Once the daemon has heard all four, they have reached the set's socket too.
    ASSERT_EQ(daemon_hears([](const std::vector<Bytes>& h) { return h.size() >= 4; }).size(), 4u);

    const Bytes request = daemon_request();
    const Bytes beat = daemon_heartbeat(1);
    daemon_sends(request);
    daemon_sends(beat);

    const auto recorded = chips_->received();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].frame, request);
    EXPECT_EQ(recorded[1].frame, beat);
    EXPECT_LE(recorded[0].at, recorded[1].at);
    EXPECT_EQ(chips_->received_count(), 2u);
    EXPECT_EQ(chips_->daemon_mac(), DAEMON_MAC);

    // The answers to the heartbeat are not recorded either; a stranger's
    // frame is, and does not replace the daemon's address learned first.
    ASSERT_EQ(daemon_hears([](const std::vector<Bytes>& h) { return h.size() >= 2; }).size(), 2u);
    daemon_sends(
        chipsim::build_frame(CHIP2_MAC, OTHER_MAC, ether_type_, ChipHeader::host(MsgType::MSG_API_REQUEST)));
    EXPECT_EQ(chips_->received_count(), 3u);
    EXPECT_EQ(chips_->daemon_mac(), DAEMON_MAC);
}

TEST_F(ChipSetOnLoopback, WaitForLooksOnlyFromTheGivenIndex) {
    const Bytes first = daemon_request();
    const Bytes beat = daemon_heartbeat(2);
    daemon_sends(first);
    daemon_sends(beat);

    const auto is_request = [](const Bytes& f) { return f.size() > 14 && type_nibble(f[14]) == 4; };
    ASSERT_TRUE(chips_->wait_for(is_request, WAIT, 0));
    EXPECT_FALSE(chips_->wait_for(is_request, 20ms, 1));  // only the heartbeat is there
    const auto second = chips_->wait_for(
        [&](const Bytes& f) { return is_request(f) && chips_->daemon_mac() == DAEMON_MAC; }, 0ms, 0);
    ASSERT_TRUE(second);  // a matcher may call back into the set
    EXPECT_EQ(second->frame, first);

    // A frame that arrives while waiting is found.
    ASSERT_TRUE(daemon_->send(first));
    const auto later = chips_->wait_for(is_request, WAIT, 2);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->frame, first);
}

TEST_F(ChipSetOnLoopback, AnswersCarryTheRequestAndNoPadding) {
    const struct {
        std::size_t length;  // of the client's message
        unsigned fragments;
        std::size_t frames;
    } cases[] = {{100, 4, 2}, {1200, 4, 4}, {45, 1, 1}};
    std::uint8_t answer_id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes in " + std::to_string(c.fragments));
        Bytes message(c.length);
        for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7 + 1);
        Bytes payload = message;
        payload.resize(message.size() + 8, 0);  // the daemon's trailer
        chips_->auto_answer(0, c.fragments, answer_id);
        ASSERT_TRUE(daemon_->send(chipsim::build_frame(CHIP0_MAC, DAEMON_MAC, ether_type_,
                                                       ChipHeader::host(MsgType::MSG_API_REQUEST), payload)));
        const auto heard = daemon_hears([&](const std::vector<Bytes>& h) { return h.size() >= c.frames; });
        ASSERT_EQ(heard.size(), c.frames);
        // Joined in index order as the daemon joins them, padding and all.
        std::vector<Bytes> pieces(c.frames);
        for (const Bytes& f : heard) {
            const auto header = ChipHeader::read(std::span(f).subspan(ETH_HEADER_LEN));
            ASSERT_TRUE(header);
            EXPECT_EQ(header->info, answer_id);
            EXPECT_EQ(header->frag_last(), c.frames - 1);
            ASSERT_LT(header->frag_index(), c.frames);
            pieces[header->frag_index()].assign(f.begin() + FRAME_HEADERS_LEN, f.end());
        }
        Bytes joined;
        for (const Bytes& p : pieces) joined.insert(joined.end(), p.begin(), p.end());
        EXPECT_EQ(chipsim::format_hex(joined), chipsim::format_hex(message));
        ++answer_id;
    }
}

// Firmware frames as the daemon sends them, to chip 0's address.
class FirmwareOnLoopback : public ChipSetOnLoopback {
protected:
    static constexpr std::size_t CHUNK = 10;

    void header(std::uint32_t frames) {
        const std::uint32_t size = frames * CHUNK;
        Bytes block{0x11, 0x00, 0x05, 0x78};
        append_be32(block, size);
        send_firmware(0, block);
    }
    void data(std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t seq = from; seq <= to; ++seq)
            send_firmware(seq, Bytes(CHUNK, static_cast<std::uint8_t>(seq)));
    }
    // The chip's acknowledgements within `timeout`; only as many as `enough` are waited for.
    std::size_t acks(std::chrono::milliseconds timeout, std::size_t enough = 1) const {
        std::size_t n = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (n < enough) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const auto f = daemon_->receive(left);
            if (f && f->size() > 24 && source_of(*f) == CHIP0_MAC && type_nibble((*f)[14]) == 3 &&
                !((*f)[15] & 0x80) && (*f)[24] == 0)
                ++n;
        }
        return n;
    }
    // A request of chip 0, heard by the fake daemon, which does not answer it.
    void chip_asks() {
        ASSERT_TRUE(chips_->request_firmware(0));
        ASSERT_TRUE(daemon_hears([](const std::vector<Bytes>& h) { return !h.empty(); }).size() == 1);
    }

private:
    void send_firmware(std::uint32_t seq, const Bytes& block) {
        Bytes payload;
        append_be32(payload, seq);
        payload.insert(payload.end(), block.begin(), block.end());
        ASSERT_TRUE(daemon_->send(chipsim::build_frame(CHIP0_MAC, DAEMON_MAC, ether_type_,
                                                       ChipHeader::host(MsgType::MSG_FIRMWARE), payload)));
    }
};

constexpr auto PROMPTLY = 300ms;

TEST_F(FirmwareOnLoopback, DownloadNobodyAskedForIsAcknowledgedWindowByWindow) {
    header(40);
    data(1, 32);
    EXPECT_EQ(acks(PROMPTLY), 1u);
    data(1, 8);
    EXPECT_TRUE(chips_->wait_firmware(0, [](const chipsim::FirmwareImage& i) { return i.complete(); }, WAIT));
    EXPECT_EQ(chips_->firmware(0).acks_sent, 1u);
}

TEST_F(FirmwareOnLoopback, ImageAskedForComesInOneGoUnacknowledged) {
    chip_asks();
    header(40);
    data(1, 32);
    EXPECT_EQ(acks(PROMPTLY), 0u);
    data(33, 40);
    ASSERT_TRUE(chips_->wait_firmware(0, [](const chipsim::FirmwareImage& i) { return i.complete(); }, WAIT));
    EXPECT_EQ(acks(chipsim::ChipSet::LATE_ACK_AFTER + PROMPTLY), 0u) << "the window went on: no acknowledgement due";
}

TEST_F(FirmwareOnLoopback, RequestThatWentUnansweredLeavesTheNextDownloadInWindows) {
    chip_asks();  // the daemon has no image
    header(70);   // a client's download in windows
    data(1, 32);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(acks(chipsim::ChipSet::LATE_ACK_AFTER + 1s), 1u) << "the download stalls";
    EXPECT_GE(std::chrono::steady_clock::now() - ended, chipsim::ChipSet::LATE_ACK_AFTER - 100ms);
    data(1, 32);
    EXPECT_EQ(acks(PROMPTLY), 1u) << "the next window is acknowledged at once";
    data(1, 6);
    EXPECT_TRUE(chips_->wait_firmware(0, [](const chipsim::FirmwareImage& i) { return i.complete(); }, WAIT));
}

TEST_F(FirmwareOnLoopback, ASecondDownloadIsCountedOnItsOwn) {
    for (int download = 1; download <= 2; ++download) {
        header(8);
        data(1, 8);
        const auto headers = static_cast<unsigned>(download);
        ASSERT_TRUE(chips_->wait_firmware(
            0, [&](const chipsim::FirmwareImage& i) { return i.headers == headers && i.complete(); }, WAIT));
        const chipsim::FirmwareImage image = chips_->firmware(0);
        EXPECT_EQ(image.data_frames, 8u) << "download " << download;
        EXPECT_EQ(image.seqs, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8})) << "download " << download;
    }
}

TEST_F(FirmwareOnLoopback, RequestDuringWindowsTurnsTheRestToOneGo) {
    header(70);
    data(1, 32);
    EXPECT_EQ(acks(PROMPTLY), 1u);
    // The daemon takes the chip's request for the address of the download
    // under way, and sends the rest there without a header frame.
    chip_asks();
    data(1, 32);
    EXPECT_EQ(acks(PROMPTLY), 0u);
    data(33, 38);
    ASSERT_TRUE(chips_->wait_firmware(0, [](const chipsim::FirmwareImage& i) { return i.complete(); }, WAIT));
    EXPECT_EQ(chips_->firmware(0).headers, 1u);
    EXPECT_EQ(chips_->firmware(0).data.size(), 70 * CHUNK);
}

TEST(ChipSetChips, IdOutOfRangeOrGivenTwiceIsRefused) {
    const std::vector<chipsim::ChipConfig> refused[] = {
        {{4, CHIP0_MAC}},
        {{0, CHIP0_MAC}, {3, CHIP2_MAC}, {0, OTHER_MAC}},
    };
    for (const auto& chips : refused) {
        auto port = chipsim::Port::open("lo", own_ether_type());
        if (!port) GTEST_SKIP() << "no raw socket on lo (needs root)";
        EXPECT_THROW(chipsim::ChipSet(std::move(*port), chips), std::invalid_argument) << chips.size() << " chips";
    }
}

}  // namespace
