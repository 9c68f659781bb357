// SPDX-License-Identifier: ISC
// The unit tests' fixture over the shared set-up (tests/common): a fresh
// status record, frames captured instead of sent, and a check that every
// pool buffer came back.
#pragma once

#include <gtest/gtest.h>

#include "chip_frames.h"
#include "core.h"
#include "options.h"
#include "rxloop.h"
#include "wirepost_testing.h"

namespace test {

using namespace common;

// The core's shared state as a started daemon has it, with frames captured
// instead of sent, and a check that every pool buffer came back.
class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_pool();
        free_at_start_ = pktbuf_free_count();
        status_ = new LinkStatus{};
        socket_ = L2Socket{};
        attach_core(*status_, socket_);
        ether_type = DEFAULT_ETHER_TYPE;
        fw_frame_count.store(0);
        stop_requested.store(0);
        sent_frames().clear();
        set_frame_tx(capture_tx);
    }
    void TearDown() override {
        set_frame_tx(nullptr);
        l2_socket = nullptr;
        link_status = nullptr;
        delete status_;
        EXPECT_EQ(pktbuf_free_count(), free_at_start_) << "a pool buffer leaked";
    }

    static pktbuf* buffer_with(const Bytes& bytes, std::size_t headroom = 0) {
        return make_buffer(bytes, headroom);
    }

    LinkStatus* status_ = nullptr;
    L2Socket socket_{};
    unsigned free_at_start_ = 0;
};

}  // namespace test
