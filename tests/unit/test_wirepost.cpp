// SPDX-License-Identifier: ISC
// The wirepost stand-in: buffer pool, raw socket helpers and TLV messages.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "byte_order.h"
#include "emulation.h"
#include "wirepost.h"
#include "wirepost_testing.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Buffer pool

constexpr unsigned kPoolCount = 512;
constexpr unsigned kPoolSize = 1514;

// The pool lives for the whole process and can be created only once; other
// tests in this executable may have created it already, with the same shape.
void ensure_pool() {
    static const int once = pktbuf_init(kPoolCount, kPoolSize);
    (void)once;
}

std::size_t headroom(const pktbuf* p) { return static_cast<std::size_t>(p->data - p->head); }
std::size_t datalen(const pktbuf* p) { return static_cast<std::size_t>(p->tail - p->data); }
std::size_t tailroom(const pktbuf* p) { return static_cast<std::size_t>(p->end - p->tail); }

class PoolTest : public testing::Test {
protected:
    void SetUp() override {
        ensure_pool();
        ASSERT_EQ(pktbuf_free_count(), kPoolCount);
    }
    // Every test gives back all it took.
    void TearDown() override { EXPECT_EQ(pktbuf_free_count(), kPoolCount); }
};

// Every record of the pool, sorted by address.
std::vector<pktbuf*> all_buffers() {
    std::vector<pktbuf*> all;
    while (pktbuf* p = pktbuf_get()) all.push_back(p);
    for (pktbuf* p : all) pktbuf_free(p);
    std::sort(all.begin(), all.end());
    return all;
}

TEST_F(PoolTest, SecondInitIsRefused) {
    EXPECT_EQ(pktbuf_init(kPoolCount, kPoolSize), -1);
    EXPECT_EQ(pktbuf_init(8, 64), -1);
}

TEST_F(PoolTest, RefusalsSayWhy) {
    // Shapes no pool can take are told apart from a pool that exists: the
    // caller's message names the reason.
    const struct {
        unsigned count;
        unsigned size;
        int error;
    } cases[] = {
        {4096, 1514, EINVAL},     // beyond the 12-bit slot index
        {4097, 1514, EINVAL},
        {UINT_MAX, 1514, EINVAL},
        {0, 1514, EINVAL},
        {kPoolCount, 0, EINVAL},
        {kPoolCount, kPoolSize, EEXIST},
        {8, 64, EEXIST},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(pktbuf_init(c.count, c.size), -1) << c.count << " x " << c.size;
        EXPECT_EQ(errno, c.error) << c.count << " x " << c.size;
    }
    // The pool in use is untouched (the fixture counts its buffers).
}

TEST_F(PoolTest, FreshBufferIsEmptyWithFullTailroom) {
    pktbuf* p = pktbuf_get();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->head, p->data);
    EXPECT_EQ(p->data, p->tail);
    EXPECT_EQ(p->end, p->head + kPoolSize);
    EXPECT_EQ(headroom(p), 0u);
    EXPECT_EQ(datalen(p), 0u);
    EXPECT_EQ(tailroom(p), kPoolSize);
    // The whole tailroom is usable storage.
    std::memset(p->tail, 0x5A, kPoolSize);
    p->data += 14;
    p->tail = p->end;
    pktbuf_free(p);

    // Whatever the previous owner did, the next one gets an empty buffer.
    pktbuf* again = pktbuf_get();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(headroom(again), 0u);
    EXPECT_EQ(datalen(again), 0u);
    EXPECT_EQ(tailroom(again), kPoolSize);
    pktbuf_free(again);
}

TEST_F(PoolTest, ExhaustedPoolReturnsNullUntilABufferComesBack) {
    std::vector<pktbuf*> taken;
    for (unsigned i = 0; i < kPoolCount; ++i) {
        pktbuf* p = pktbuf_get();
        ASSERT_NE(p, nullptr) << "buffer " << i;
        taken.push_back(p);
    }
    EXPECT_EQ(pktbuf_free_count(), 0u);
    EXPECT_EQ(pktbuf_get(), nullptr);

    // Distinct records over disjoint storage.
    std::vector<pktbuf*> by_storage = taken;
    std::sort(by_storage.begin(), by_storage.end(),
              [](const pktbuf* a, const pktbuf* b) { return a->head < b->head; });
    for (std::size_t i = 1; i < by_storage.size(); ++i) {
        ASSERT_NE(by_storage[i - 1], by_storage[i]);
        ASSERT_LE(by_storage[i - 1]->end, by_storage[i]->head);
    }

    pktbuf* returned = taken[100];
    pktbuf_free(returned);
    EXPECT_EQ(pktbuf_free_count(), 1u);
    EXPECT_EQ(pktbuf_get(), returned);
    EXPECT_EQ(pktbuf_get(), nullptr);

    for (pktbuf* p : taken) pktbuf_free(p);
}

TEST_F(PoolTest, ConcurrentUseNeverSharesABuffer) {
    const std::vector<pktbuf*> all = all_buffers();
    ASSERT_EQ(all.size(), kPoolCount);
    const auto index_of = [&all](const pktbuf* p) {
        return static_cast<std::size_t>(std::lower_bound(all.begin(), all.end(), p) - all.begin());
    };

    std::vector<std::atomic<bool>> owned(kPoolCount);
    std::atomic<unsigned> shared{0};
    std::atomic<unsigned> unknown{0};
    std::atomic<unsigned> corrupted{0};

    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    // Together the threads want more than the pool holds, so the empty pool
    // is met as well.
    constexpr std::size_t kMaxHeld = 100;

    const auto worker = [&](int id) {
        std::minstd_rand rng(static_cast<unsigned>(id) + 1);
        const auto stamp = static_cast<std::uint8_t>(id);
        std::vector<pktbuf*> held;
        const auto give_back = [&](std::size_t at) {
            pktbuf* p = held[at];
            held[at] = held.back();
            held.pop_back();
            if (datalen(p) != 64 || p->data[0] != stamp || p->data[63] != stamp) ++corrupted;
            owned[index_of(p)].store(false);
            pktbuf_free(p);
        };
        for (int round = 0; round < kRounds; ++round) {
            if (held.size() < kMaxHeld && rng() % 5 < 3) {
                pktbuf* p = pktbuf_get();
                if (!p) continue;
                const std::size_t i = index_of(p);
                if (i >= all.size() || all[i] != p) {
                    ++unknown;
                    continue;
                }
                if (owned[i].exchange(true)) ++shared;
                if (datalen(p) != 0 || tailroom(p) != kPoolSize) ++corrupted;
                std::memset(p->tail, stamp, 64);
                p->tail += 64;
                held.push_back(p);
            } else if (!held.empty()) {
                give_back(rng() % held.size());
            }
        }
        while (!held.empty()) give_back(held.size() - 1);
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (auto& t : threads) t.join();

    EXPECT_EQ(shared.load(), 0u);
    EXPECT_EQ(unknown.load(), 0u);
    EXPECT_EQ(corrupted.load(), 0u);
    EXPECT_EQ(pktbuf_free_count(), kPoolCount);
}

TEST(PoolDeathTest, DoubleFreeAborts) {
    GTEST_FLAG_SET(death_test_style, safe_death_test_style());
    EXPECT_DEATH(
        {
            ensure_pool();
            pktbuf* p = pktbuf_get();
            pktbuf_free(p);
            pktbuf_free(p);
        },
        "pktbuf_free: double free");
}

TEST(PoolDeathTest, ForeignBufferAborts) {
    GTEST_FLAG_SET(death_test_style, safe_death_test_style());
    // A copy of a pool record, and an address inside one, are both not records.
    EXPECT_DEATH(
        {
            ensure_pool();
            pktbuf* p = pktbuf_get();
            pktbuf copy = *p;
            pktbuf_free(&copy);
        },
        "pktbuf_free: foreign buffer");
    EXPECT_DEATH(
        {
            ensure_pool();
            pktbuf* p = pktbuf_get();
            pktbuf_free(reinterpret_cast<pktbuf*>(reinterpret_cast<char*>(p) + 8));
        },
        "pktbuf_free: foreign buffer");
}

TEST_F(PoolTest, NullFreeIsIgnored) {
    pktbuf_free(nullptr);
}

TEST(PoolBeforeInitDeathTest, GetReturnsNull) {
    // The threadsafe style runs the statement in a freshly started copy of
    // this test binary, in which nothing has created the pool yet.
    GTEST_FLAG_SET(death_test_style, safe_death_test_style());
    EXPECT_EXIT(std::exit(pktbuf_get() == nullptr && pktbuf_free_count() == 0 ? 0 : 1),
                testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// TLV writer

Bytes header(std::uint32_t tag, std::uint32_t length) {
    Bytes out;
    append_be32(out, tag);
    append_be32(out, length);
    return out;
}

Bytes record(std::uint32_t tag, const Bytes& value) {
    Bytes out = header(tag, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(TlvWriter, EmptyTagTakesEightBytes) {
    std::array<std::uint8_t, 16> buf;
    buf.fill(0xAA);
    TlvWriter w;
    ASSERT_EQ(tlvmsg_init(&w, buf.data(), buf.size()), 0);
    ASSERT_EQ(tlvmsg_opentag(&w, 0x01020304), 0);
    ASSERT_EQ(tlvmsg_closetag(&w), 0);
    EXPECT_EQ(tlvmsg_length(&w), 8u);
    EXPECT_EQ(w.failed, 0u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 8), Bytes({1, 2, 3, 4, 0, 0, 0, 0}));
    EXPECT_EQ(buf[8], 0xAA);
}

TEST(TlvWriter, EndTagFillsAnEightByteRoomWithZeros) {
    std::array<std::uint8_t, 8> buf;
    buf.fill(0xAA);
    TlvWriter w;
    ASSERT_EQ(tlvmsg_init(&w, buf.data(), buf.size()), 0);
    EXPECT_EQ(tlvmsg_opentag(&w, 0), 0);
    EXPECT_EQ(tlvmsg_closetag(&w), 0);
    EXPECT_EQ(w.failed, 0u);
    EXPECT_EQ(tlvmsg_length(&w), 8u);
    EXPECT_EQ(Bytes(buf.begin(), buf.end()), Bytes(8, 0));
}

TEST(TlvWriter, ValueThenEndTagGivesExactBytes) {
    Bytes value(140);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7 + 1);

    std::array<std::uint8_t, 256> buf{};
    TlvWriter w;
    ASSERT_EQ(tlvmsg_init(&w, buf.data(), buf.size()), 0);
    ASSERT_EQ(tlvmsg_opentag(&w, 2), 0);
    // Written in two pieces: a value may be put in parts.
    ASSERT_EQ(tlvmsg_put_data(&w, value.data(), 100), 0);
    ASSERT_EQ(tlvmsg_put_data(&w, value.data() + 100, 40), 0);
    ASSERT_EQ(tlvmsg_closetag(&w), 0);
    ASSERT_EQ(tlvmsg_opentag(&w, 0), 0);
    ASSERT_EQ(tlvmsg_closetag(&w), 0);
    EXPECT_EQ(w.failed, 0u);

    Bytes expected = {0, 0, 0, 2, 0, 0, 0, 0x8C};
    expected.insert(expected.end(), value.begin(), value.end());
    expected.insert(expected.end(), 8, 0);
    ASSERT_EQ(tlvmsg_length(&w), expected.size());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + tlvmsg_length(&w)), expected);
}

TEST(TlvWriter, NeverWritesPastCapacity) {
    constexpr std::uint8_t kGuard = 0xA5;
    struct {
        std::uint8_t before[16];
        std::uint8_t room[20];
        std::uint8_t after[16];
    } mem;
    std::memset(&mem, kGuard, sizeof mem);
    const Bytes payload(32, 0x11);

    TlvWriter w;
    ASSERT_EQ(tlvmsg_init(&w, mem.room, sizeof mem.room), 0);
    ASSERT_EQ(tlvmsg_opentag(&w, 9), 0);
    // 12 bytes of room are left: a 13-byte value is refused whole.
    EXPECT_EQ(tlvmsg_put_data(&w, payload.data(), 13), -1);
    EXPECT_NE(w.failed, 0u);
    EXPECT_EQ(tlvmsg_length(&w), 8u);
    EXPECT_EQ(mem.room[8], kGuard);
    // What fits still goes in.
    EXPECT_EQ(tlvmsg_put_data(&w, payload.data(), 12), 0);
    EXPECT_EQ(tlvmsg_closetag(&w), 0);
    EXPECT_EQ(tlvmsg_length(&w), 20u);
    // No room for another header, not even the end tag.
    EXPECT_EQ(tlvmsg_opentag(&w, 0), -1);
    EXPECT_EQ(tlvmsg_put_data(&w, payload.data(), 1), -1);
    EXPECT_EQ(tlvmsg_length(&w), 20u);
    EXPECT_NE(w.failed, 0u);

    // A room smaller than one header takes nothing.
    TlvWriter small;
    ASSERT_EQ(tlvmsg_init(&small, mem.room, 7), 0);
    EXPECT_EQ(tlvmsg_opentag(&small, 1), -1);
    EXPECT_NE(small.failed, 0u);
    EXPECT_EQ(tlvmsg_length(&small), 0u);

    EXPECT_EQ(Bytes(mem.before, mem.before + 16), Bytes(16, kGuard));
    EXPECT_EQ(Bytes(mem.after, mem.after + 16), Bytes(16, kGuard));
    EXPECT_EQ(Bytes(mem.room + 8, mem.room + 20), Bytes(12, 0x11));
}

TEST(TlvWriter, CallsOutOfOrderFail) {
    struct Case {
        const char* what;
        bool open_first;
        int (*call)(TlvWriter*);
    };
    static const std::uint8_t data[1] = {1};
    const Case cases[] = {
        {"put_data without an open tag", false,
         [](TlvWriter* w) { return tlvmsg_put_data(w, data, 1); }},
        {"closetag without an open tag", false, [](TlvWriter* w) { return tlvmsg_closetag(w); }},
        {"opentag while a tag is open", true, [](TlvWriter* w) { return tlvmsg_opentag(w, 4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<std::uint8_t, 64> buf{};
        TlvWriter w;
        ASSERT_EQ(tlvmsg_init(&w, buf.data(), buf.size()), 0);
        if (c.open_first) {
            ASSERT_EQ(tlvmsg_opentag(&w, 3), 0);
        }
        const std::uint32_t length = tlvmsg_length(&w);
        EXPECT_EQ(c.call(&w), -1);
        EXPECT_NE(w.failed, 0u);
        EXPECT_EQ(tlvmsg_length(&w), length);
    }
}

TEST(TlvWriter, NullArgumentsAreRefused) {
    std::uint8_t buf[16];
    EXPECT_EQ(tlvmsg_init(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(tlvmsg_opentag(nullptr, 1), -1);
    EXPECT_EQ(tlvmsg_put_data(nullptr, buf, 1), -1);
    EXPECT_EQ(tlvmsg_closetag(nullptr), -1);
    EXPECT_EQ(tlvmsg_length(nullptr), 0u);

    TlvWriter w;
    EXPECT_EQ(tlvmsg_init(&w, nullptr, 16), -1);
    EXPECT_EQ(tlvmsg_opentag(&w, 1), -1);
    EXPECT_NE(w.failed, 0u);

    ASSERT_EQ(tlvmsg_init(&w, buf, sizeof buf), 0);
    ASSERT_EQ(tlvmsg_opentag(&w, 1), 0);
    EXPECT_EQ(tlvmsg_put_data(&w, nullptr, 4), -1);
}

// ---------------------------------------------------------------------------
// TLV parser

constexpr int kTableSize = 8;

struct Found {
    std::uint32_t tag;
    std::size_t offset;  // of the value in the message
    std::uint32_t length;
};

struct ParseCase {
    std::string name;
    Bytes message;
    int result;
    std::vector<Found> found;  // every table entry not listed must be empty
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<ParseCase> parse_cases() {
    std::vector<ParseCase> cases = {
        {"WellFormed",
         concat({record(1, {0xA, 0xB}), record(3, {1, 2, 3}), record(0, {})}),
         0,
         {{1, 8, 2}, {3, 18, 3}, {0, 29, 0}}},
        {"PaddingAfterEndTag",
         concat({record(2, {7}), record(0, {}), header(5, 0xFFFFFFFF), Bytes(11, 0xEE)}),
         0,
         {{2, 8, 1}, {0, 17, 0}}},
        {"NoEndTagButEndsOnRecordBoundary", concat({record(2, {7, 7}), record(4, {})}), 0,
         {{2, 8, 2}, {4, 18, 0}}},
        {"EmptyInput", {}, 0, {}},
        {"ValueOneBytePastTheEnd", concat({record(1, {1}), header(2, 5), Bytes(4, 0)}), -1, {}},
        {"ValueLengthAllOnes", concat({header(2, 0xFFFFFFFF), Bytes(8, 0)}), -1, {}},
        {"ValueLengthHighBit", concat({record(1, {}), header(2, 0x80000000), Bytes(3, 0)}), -1, {}},
        {"TagBeyondTableIsSkipped",
         concat({record(200, {9, 9}), record(kTableSize, {1}), record(1, {5}), record(0, {})}),
         0,
         {{1, 27, 1}, {0, 36, 0}}},
        {"FirstOfDuplicateTagsWins",
         concat({record(6, {1, 2, 3}), record(6, {4}), record(0, {})}),
         0,
         {{6, 8, 3}, {0, 28, 0}}},
    };
    for (std::size_t left = 1; left < 8; ++left) {
        cases.push_back({"TruncatedHeader" + std::to_string(left) + "BytesLeft",
                         concat({record(1, {1, 2}), Bytes(left, 0)}), -1, {}});
    }
    return cases;
}

class TlvParse : public testing::TestWithParam<ParseCase> {};

TEST_P(TlvParse, ReportsExactlyTheRecordsOfTheMessage) {
    const ParseCase& c = GetParam();
    // An exactly sized heap copy, so that any read past the end is caught
    // by AddressSanitizer.
    auto message = std::make_unique<std::uint8_t[]>(c.message.size());
    std::copy(c.message.begin(), c.message.end(), message.get());

    TlvEntry table[kTableSize];
    std::memset(table, 0x5C, sizeof table);
    EXPECT_EQ(tlv_info_parse(table, kTableSize, message.get(),
                             static_cast<std::uint32_t>(c.message.size())),
              c.result);

    for (int i = 0; i < kTableSize; ++i) {
        SCOPED_TRACE("tag " + std::to_string(i));
        EXPECT_EQ(table[i].tag, static_cast<std::uint32_t>(i));
        const auto expected = std::find_if(c.found.begin(), c.found.end(),
                                           [i](const Found& f) { return f.tag == static_cast<std::uint32_t>(i); });
        if (expected == c.found.end()) {
            EXPECT_EQ(table[i].value, nullptr);
            EXPECT_EQ(table[i].length, 0u);
        } else {
            EXPECT_EQ(table[i].value, message.get() + expected->offset);
            EXPECT_EQ(table[i].length, expected->length);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TlvParse, testing::ValuesIn(parse_cases()),
                         [](const testing::TestParamInfo<ParseCase>& param_info) { return param_info.param.name; });

TEST(TlvParser, BadArgumentsAreRefused) {
    TlvEntry table[2];
    const Bytes msg = record(0, {});
    EXPECT_EQ(tlv_info_parse(table, -1, msg.data(), static_cast<std::uint32_t>(msg.size())), -1);
    EXPECT_EQ(tlv_info_parse(nullptr, 2, msg.data(), static_cast<std::uint32_t>(msg.size())), -1);
    EXPECT_EQ(tlv_info_parse(table, 2, nullptr, 8), -1);
    EXPECT_EQ(tlv_info_parse(table, 2, nullptr, 0), 0);
}

TEST(TlvParser, ReadsBackWhatTheWriterWrote) {
    const std::vector<std::pair<std::uint32_t, Bytes>> records = {
        {3, Bytes(300, 0x33)}, {1, {}}, {5, {0x55}}, {2, Bytes(7, 0x22)}, {4, Bytes(8, 0x44)}};
    std::array<std::uint8_t, 512> buf{};
    TlvWriter w;
    ASSERT_EQ(tlvmsg_init(&w, buf.data(), buf.size()), 0);
    for (const auto& [tag, value] : records) {
        ASSERT_EQ(tlvmsg_opentag(&w, tag), 0);
        ASSERT_EQ(tlvmsg_put_data(&w, value.data(), static_cast<std::uint32_t>(value.size())), 0);
        ASSERT_EQ(tlvmsg_closetag(&w), 0);
    }
    ASSERT_EQ(tlvmsg_opentag(&w, 0), 0);
    ASSERT_EQ(tlvmsg_closetag(&w), 0);
    ASSERT_EQ(w.failed, 0u);

    TlvEntry table[kTableSize];
    ASSERT_EQ(tlv_info_parse(table, kTableSize, buf.data(), tlvmsg_length(&w)), 0);
    for (const auto& [tag, value] : records) {
        SCOPED_TRACE("tag " + std::to_string(tag));
        ASSERT_NE(table[tag].value, nullptr);
        EXPECT_EQ(Bytes(table[tag].value, table[tag].value + table[tag].length), value);
    }
    EXPECT_NE(table[0].value, nullptr);
    EXPECT_EQ(table[6].value, nullptr);
}

TEST(TlvParser, ArbitraryBytesNeverYieldAValuePastTheEnd) {
    std::mt19937 rng(20240601);
    for (int round = 0; round < 3000; ++round) {
        // Mostly plausible headers with small lengths, so parsing gets deep.
        Bytes msg;
        const int records = static_cast<int>(rng() % 5);
        for (int r = 0; r < records; ++r) {
            const std::uint32_t tag = rng() % 12;
            const std::uint32_t len = rng() % 4 == 0 ? static_cast<std::uint32_t>(rng()) : rng() % 12;
            const Bytes h = header(tag, len);
            msg.insert(msg.end(), h.begin(), h.end());
            msg.resize(msg.size() + rng() % 12, static_cast<std::uint8_t>(rng()));
        }
        msg.resize(msg.size() + rng() % 3);

        auto copy = std::make_unique<std::uint8_t[]>(msg.size());
        std::copy(msg.begin(), msg.end(), copy.get());
        TlvEntry table[kTableSize];
        const int rc = tlv_info_parse(table, kTableSize, copy.get(), static_cast<std::uint32_t>(msg.size()));
        ASSERT_TRUE(rc == 0 || rc == -1);
        for (const TlvEntry& e : table) {
            if (!e.value) continue;
            ASSERT_EQ(rc, 0) << "a failed parse reports no records";
            ASSERT_GE(e.value, copy.get());
            ASSERT_LE(static_cast<std::size_t>(e.value - copy.get()) + e.length, msg.size());
        }
    }
}

// ---------------------------------------------------------------------------
// Raw socket helpers

// The lowest free descriptor number, to show that a call left none open.
int lowest_free_fd() {
    const int fd = dup(STDERR_FILENO);
    close(fd);
    return fd;
}

TEST(GetSocket, FailsWithoutLeakingADescriptor) {
    struct Case {
        const char* what;
        const char* if_name;
        bool with_ctx;
    };
    const Case cases[] = {
        {"interface that does not exist", "nosuchif0", true},
        {"name longer than an interface name can be", "abcdefghijklmnopqrstuvwxyz0123456789", true},
        {"empty name", "", true},
        {"no name", nullptr, true},
        {"no context", "lo", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        L2Socket ctx{};
        const int free_before = lowest_free_fd();
        EXPECT_EQ(get_socket(0x88B6, c.if_name, c.with_ctx ? &ctx : nullptr), -1);
        EXPECT_EQ(lowest_free_fd(), free_before);
    }
}

struct ReceivedFrame {
    Bytes bytes;
    unsigned char pkttype;
};

// Waits up to five seconds for a frame on `fd`.
bool receive_frame(int fd, ReceivedFrame& out) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) return false;
    std::uint8_t buf[2048];
    sockaddr_ll from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return false;
    out.bytes.assign(buf, buf + n);
    out.pkttype = from.sll_pkttype;
    return true;
}

struct LoopbackCase {
    const char* name;
    std::uint16_t receiver_type;  // what the receiving socket is opened for
};

class GetSocketOnLoopback : public testing::TestWithParam<LoopbackCase> {
protected:
    void TearDown() override {
        for (const L2Socket* s : {&sender_, &receiver_}) {
            if (s->fd > 0) close(s->fd);
        }
    }
    L2Socket sender_{};
    L2Socket receiver_{};
};

TEST_P(GetSocketOnLoopback, DeliversOurFrameWithoutOutgoingCopies) {
    constexpr std::uint16_t kType = 0x88B6;
    constexpr std::uint16_t kOtherType = 0x88B5;
    const LoopbackCase& c = GetParam();

    errno = 0;
    const int fd = get_socket(kType, "lo", &sender_);
    if (fd < 0 && (errno == EPERM || errno == EACCES)) GTEST_SKIP() << "raw sockets need CAP_NET_RAW";
    ASSERT_GE(fd, 0);
    const int one = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 && under_emulation()) {
        // qemu-user does not pass this packet socket option on to the kernel.
        GTEST_SKIP() << "PACKET_IGNORE_OUTGOING is not available under emulation: " << std::strerror(errno);
    }
    EXPECT_EQ(sender_.fd, fd);
    EXPECT_EQ(Bytes(sender_.own_mac, sender_.own_mac + 6), Bytes(6, 0));
    ASSERT_GE(get_socket(c.receiver_type, "lo", &receiver_), 0);

    // Tells our frames from anyone else's on lo.
    std::random_device seed;
    const std::uint32_t nonce = seed() ^ static_cast<std::uint32_t>(getpid());
    const auto frame = [nonce](std::uint16_t type, std::uint8_t marker) {
        Bytes f(60, 0);
        put_be16(&f[12], type);
        put_host32(&f[14], nonce);
        f[18] = marker;
        return f;
    };
    const Bytes other = frame(kOtherType, 1);
    const Bytes ours = frame(kType, 2);
    EXPECT_EQ(send_pkt2(&sender_, other.data(), other.size(), 0), 60);
    EXPECT_EQ(send_pkt2(&sender_, ours.data(), ours.size(), 0), 60);

    // Outgoing copies are queued during send(), ahead of the looped-back
    // frames, so reading up to our frame is enough to meet them.
    bool seen = false;
    for (int i = 0; i < 100000 && !seen; ++i) {
        ReceivedFrame got;
        ASSERT_TRUE(receive_frame(receiver_.fd, got)) << "our frame never arrived";
        if (got.bytes.size() < 19 || std::memcmp(&got.bytes[14], &nonce, sizeof nonce) != 0) continue;
        EXPECT_NE(got.pkttype, PACKET_OUTGOING) << "copy of a frame this host sent";
        if (c.receiver_type == kType) {
            EXPECT_NE(got.bytes[18], 1) << "frame of another EtherType delivered";
        }
        if (got.bytes[18] == 2) {
            EXPECT_EQ(got.bytes, ours);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

INSTANTIATE_TEST_SUITE_P(Receivers, GetSocketOnLoopback,
                         testing::Values(LoopbackCase{"OwnEtherType", 0x88B6},
                                         LoopbackCase{"AllEtherTypes", ETH_P_ALL}),
                         [](const testing::TestParamInfo<LoopbackCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(SendPkt2, NullArgumentsAreRefused) {
    L2Socket ctx{};
    ctx.fd = -1;
    const std::uint8_t frame[60] = {};
    EXPECT_EQ(send_pkt2(nullptr, frame, sizeof frame, 0), -1);
    EXPECT_EQ(send_pkt2(&ctx, nullptr, sizeof frame, 0), -1);
    EXPECT_EQ(send_pkt2(&ctx, frame, sizeof frame, 0), -1);
}

TEST(SetFds, AddsDescriptorAndKeepsTheLargest) {
    struct Case {
        int fd;
        int maxfd;
        int result;
        bool in_set;
    };
    const Case cases[] = {
        {3, -1, 3, true},
        {3, 10, 10, true},
        {12, 10, 12, true},
        {0, -1, 0, true},
        {FD_SETSIZE - 1, 4, FD_SETSIZE - 1, true},
        // Descriptors an fd_set cannot hold are left out and do not count.
        {-1, 5, 5, false},
        {FD_SETSIZE, 5, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("fd " + std::to_string(c.fd) + ", maxfd " + std::to_string(c.maxfd));
        fd_set set;
        FD_ZERO(&set);
        EXPECT_EQ(set_fds(c.fd, &set, c.maxfd), c.result);
        int members = 0;
        for (int fd = 0; fd < FD_SETSIZE; ++fd) members += FD_ISSET(fd, &set) ? 1 : 0;
        EXPECT_EQ(members, c.in_set ? 1 : 0);
        if (c.in_set) {
            EXPECT_TRUE(FD_ISSET(c.fd, &set));
        }
    }
}

}  // namespace
