// The chip simulator: text helpers, and a ChipSet on the loopback interface
// facing a fake daemon on a second raw socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chip.h"
#include "chipsim.h"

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
            EXPECT_EQ(chipsim::parse_mac(chipsim::format_mac(*mac)), mac) << c.text;
        }
    }
    EXPECT_EQ(chipsim::format_mac(HB_DEST), "01:10:ec:00:00:02");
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
    return static_cast<std::uint16_t>(f[12] << 8 | f[13]);
}

Bytes padded(Bytes f) {
    if (f.size() < 60) f.resize(60, 0);
    return f;
}

// A chip's heartbeat as it must look on the wire.
Bytes chip_heartbeat(const MacAddr& dest, const MacAddr& chip_mac, unsigned id, std::uint8_t byte15,
                     std::uint16_t ether_type) {
    const ChipHeader header{static_cast<std::uint8_t>(0x01 | id << 4), byte15, {}};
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
