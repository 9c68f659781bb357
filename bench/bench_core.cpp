// SPDX-License-Identifier: ISC
// Benchmarks: the firmware pacing against its ceiling, and the hot paths
// every frame takes (pool, inbox).
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "l2xfmgr_internal.h"
#include "inbox.h"
#include "l2xfmgr.h"
#include "link_status.h"
#include "frame_sender.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<Clock::time_point> data_frame_times;
std::size_t data_bytes = 0;

int timestamp_tx(std::span<const std::uint8_t> frame) {
    // Data frames carry a sequence number above 0; the header frame has 0.
    if (frame.size() > 24 && (frame[20] | frame[21] | frame[22] | frame[23])) {
        data_frame_times.push_back(Clock::now());
        data_bytes += frame.size() - 24;
    }
    return static_cast<int>(frame.size());
}

void set_up_core() {
    static LinkStatus status{};
    static L2Socket socket{};
    static const int pool = pktbuf_init(512, 1514);
    (void)pool;
    link_status = &status;
    l2_socket = &socket;
}

// A 1 MB image sent in address mode: the rate against the ceiling of 1400
// bytes per 500 microseconds, and the gaps between data frames.
void BM_FirmwareAddressMode1MB(benchmark::State& state) {
    set_up_core();
    set_frame_tx(timestamp_tx);
    const std::string path = "/tmp/phyrelay-bench-vm.img";
    std::ofstream(path, std::ios::binary) << std::string(1 << 20, '\x5a');
    std::vector<double> gaps_us;
    double rate_sum = 0;
    for (auto _ : state) {
        l2xfmgr_reset(path.c_str());
        data_frame_times.clear();
        data_bytes = 0;
        FirmwareWakeup request;  // a chip asks: the whole image in one call
        request.requests = 1;
        firmware_wakeup(request);
        const double seconds =
            std::chrono::duration<double>(data_frame_times.back() - data_frame_times.front()).count();
        state.SetIterationTime(seconds);
        // n frames span n-1 gaps: the rate the pacing allows per gap.
        rate_sum += static_cast<double>(data_bytes) * (data_frame_times.size() - 1) / data_frame_times.size() / seconds;
        for (std::size_t i = 1; i < data_frame_times.size(); ++i)
            gaps_us.push_back(std::chrono::duration<double, std::micro>(data_frame_times[i] - data_frame_times[i - 1]).count());
    }
    std::sort(gaps_us.begin(), gaps_us.end());
    const double ceiling = 1400.0 / 500e-6;
    const double rate = rate_sum / static_cast<double>(state.iterations());
    state.counters["MB_per_s"] = rate / 1e6;
    state.counters["ceiling_MB_per_s"] = ceiling / 1e6;
    state.counters["ratio"] = rate / ceiling;
    state.counters["min_gap_us"] = gaps_us.front();
    state.counters["median_gap_us"] = gaps_us[gaps_us.size() / 2];
    std::remove(path.c_str());
    set_frame_tx(nullptr);
}
BENCHMARK(BM_FirmwareAddressMode1MB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PoolGetFree(benchmark::State& state) {
    set_up_core();
    for (auto _ : state) {
        pktbuf* p = pktbuf_get();
        benchmark::DoNotOptimize(p);
        pktbuf_free(p);
    }
}
BENCHMARK(BM_PoolGetFree);

// One post and one sweep of a single buffer: what each received frame costs
// between the receive loop and its manager.
void BM_InboxPostAndSweep(benchmark::State& state) {
    set_up_core();
    static constexpr InboxTexts texts{"bench", "bench_init", "Bench:", {1, 2, 3, 4}, nullptr};
    Inbox inbox{texts};
    inbox.init_lock();
    inbox.init_wakeup();
    pktbuf* p = pktbuf_get();
    for (auto _ : state) {
        inbox.post(p);
        inbox.sweep([](pktbuf* taken) { benchmark::DoNotOptimize(taken); });
    }
    pktbuf_free(p);
    close(inbox.wakeup_fd());
}
BENCHMARK(BM_InboxPostAndSweep);

}  // namespace

BENCHMARK_MAIN();
