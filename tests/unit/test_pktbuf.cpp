// SPDX-License-Identifier: ISC
// Packet buffer operations and their fatal reports.
#include <functional>

#include "pktbuf.h"
#include "test_support.h"

namespace {

class Pktbuf : public test::CoreFixture {};

TEST_F(Pktbuf, FreshBufferIsEmptyWithWholeTailroom) {
    pktbuf* p = pktbuf_get();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pktbuf_datalen(p), 0u);
    EXPECT_GE(pktbuf_tailroom(p), 1514u);
    pktbuf_reserve(p, 20);
    EXPECT_EQ(pktbuf_headroom(p), 20u);
    EXPECT_EQ(pktbuf_datalen(p), 0u);
    pktbuf_free(p);
}

TEST_F(Pktbuf, OperationsMovePointersToTheirLimits) {
    pktbuf* p = pktbuf_get();
    pktbuf_reserve(p, 14);
    std::uint8_t* old_tail = p->tail;
    EXPECT_EQ(pktbuf_put(p, 6), old_tail);
    EXPECT_EQ(pktbuf_datalen(p), 6u);
    EXPECT_EQ(pktbuf_push(p, 14), p->head);
    EXPECT_EQ(pktbuf_datalen(p), 20u);
    pktbuf_pull(p, pktbuf_datalen(p));
    EXPECT_EQ(pktbuf_datalen(p), 0u);
    pktbuf_put(p, pktbuf_tailroom(p));
    EXPECT_EQ(p->tail, p->end);
    EXPECT_EQ(pktbuf_tailroom(p), 0u);
    pktbuf_free(p);
}

struct FatalCase {
    const char* name;
    std::function<void(pktbuf*)> act;
    const char* report;
    friend void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }
};

class PktbufFatal : public test::CoreFixture, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(PktbufFatal, BrokenInvariantEndsTheProcessWithItsReport) {
    pktbuf* p = pktbuf_get();
    EXPECT_DEATH(GetParam().act(p), GetParam().report);
    pktbuf_free(p);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, PktbufFatal,
    ::testing::Values(
        FatalCase{"PutPastEnd",
                  [](pktbuf* p) {
                      pktbuf_put(p, pktbuf_tailroom(p));
                      pktbuf_put(p, 1);
                  },
                  "\\.\\./include/pktbuf:39: pktbuf_put: Assertion `p->tail <= p->end' failed"},
        FatalCase{"PutHugeCountDoesNotWrap", [](pktbuf* p) { pktbuf_put(p, SIZE_MAX); },
                  "\\.\\./include/pktbuf:39: pktbuf_put: Assertion `p->tail <= p->end' failed"},
        FatalCase{"ReservePastEnd", [](pktbuf* p) { pktbuf_reserve(p, pktbuf_tailroom(p) + 1); },
                  "\\.\\./include/pktbuf:46: pktbuf_reserve: Assertion `p->tail <= p->end' failed"},
        FatalCase{"PushPastHead",
                  [](pktbuf* p) {
                      pktbuf_reserve(p, 13);
                      pktbuf_push(p, 14);
                  },
                  "\\.\\./include/pktbuf:52: pktbuf_push: Assertion `p->data >= p->head' failed"},
        FatalCase{"PullPastTail",
                  [](pktbuf* p) {
                      pktbuf_put(p, 10);
                      pktbuf_pull(p, 11);
                  },
                  "\\.\\./include/pktbuf:58: pktbuf_pull: Assertion `p->data <= p->tail' failed"},
        FatalCase{"TailroomOfBrokenBuffer",
                  [](pktbuf* p) {
                      p->tail = p->end + 1;
                      pktbuf_tailroom(p);
                  },
                  "\\.\\./include/pktbuf:26: pktbuf_tailroom: Assertion `p->tail <= p->end' failed"},
        FatalCase{"DatalenOfBrokenBuffer",
                  [](pktbuf* p) {
                      p->data = p->tail + 1;
                      pktbuf_datalen(p);
                  },
                  "\\.\\./include/pktbuf:32: pktbuf_datalen: Assertion `p->tail >= p->data' failed"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
