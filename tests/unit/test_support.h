// SPDX-License-Identifier: ISC
// Shared pieces of the unit tests: the process-wide pool, a fresh status
// record, and a transmit seam that keeps every frame sent.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "frame.h"
#include "link_status.h"
#include "options.h"
#include "rxloop.h"
#include "frame_sender.h"
#include "wirepost.h"
#include "wirepost_testing.h"

namespace test {

inline void ensure_pool() {
    static const int once = pktbuf_init(512, 1514);
    (void)once;
}

using Bytes = std::vector<std::uint8_t>;

// A 32-bit word as it lies in this host's memory: the local records (status,
// capture state) are sent that way, unlike the wire's big-endian fields.
inline Bytes host_word(std::uint32_t value) {
    Bytes b(sizeof value);
    put_host32(b.data(), value);
    return b;
}

inline std::vector<Bytes>& sent_frames() {
    static std::vector<Bytes> frames;
    return frames;
}

inline int capture_tx(std::span<const std::uint8_t> frame) {
    sent_frames().emplace_back(frame.begin(), frame.end());
    return static_cast<int>(frame.size());
}

inline constexpr MacAddr OWN_MAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// A pool buffer holding `bytes` at data, with `headroom` bytes in front.
inline pktbuf* make_buffer(const Bytes& bytes, std::size_t headroom = 0) {
    pktbuf* p = pktbuf_get();
    pktbuf_reserve(p, headroom);
    std::copy(bytes.begin(), bytes.end(), pktbuf_put(p, bytes.size()));
    return p;
}

// Holds every free pool buffer but `leave` until released, for the paths
// that must live with an empty pool.
class EmptyPool {
public:
    explicit EmptyPool(unsigned leave = 0) {
        while (pktbuf_free_count() > leave) held_.push_back(pktbuf_get());
    }
    ~EmptyPool() { release(); }
    EmptyPool(const EmptyPool&) = delete;
    EmptyPool& operator=(const EmptyPool&) = delete;
    void release() {
        for (pktbuf* p : held_) pktbuf_free(p);
        held_.clear();
    }

private:
    std::vector<pktbuf*> held_;
};

// The core's shared state as a started daemon has it, with frames captured
// instead of sent, and a check that every pool buffer came back.
class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_pool();
        free_at_start_ = pktbuf_free_count();
        status_ = new LinkStatus{};
        link_status = status_;
        socket_ = L2Socket{};
        std::copy(OWN_MAC.begin(), OWN_MAC.end(), socket_.own_mac);
        l2_socket = &socket_;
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
