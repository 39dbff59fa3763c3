// What one split over the task pool costs: parallelFor over as many chunks
// as threads with (almost) no work in them, back to back as a model's ops
// issue them, and with fixed work per chunk. Splits that lose to running on
// the caller alone send the next ones to the caller for a while, so on a
// busy machine (or with empty chunks) BM_SplitDispatch/0 measures that
// policy: the few nanoseconds of deciding to stay on the calling thread.
// Compare with the same loop on the calling thread alone (threads = 1).
// Argument: threads (1 = the caller only, 0 = all of the pool); the second
// benchmark adds work per chunk in steps of arithmetic. Both report the CPU
// time of the whole process too: on a loaded machine it is the steadier
// figure, and it shows what idle workers polling the queue cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "bench/BenchSupport.hpp"
#include "platform/accel/Half.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/SmallProducts.hpp"
#include "platform/system/TaskPool.hpp"

namespace {

using benchsupport::Threads;

// A fixed amount of arithmetic (about 1 ns a step on one core), so time a
// busy machine takes the core away is not counted as work.
float compute(std::size_t steps) {
    float x = 1.0f;
    for (std::size_t i = 0; i < steps; ++i) {
        x = x * 0.999999f + 1e-7f;
        benchmark::DoNotOptimize(x);
    }
    return x;
}

void BM_SplitDispatch(benchmark::State& state) {
    Threads threads(state);
    std::atomic<std::size_t> sink{0};
    const std::size_t n = platform::accel::poolThreads();
    for (auto _ : state)
        platform::accel::parallelFor(n, 1, [&](std::size_t b, std::size_t e) { sink.fetch_add(e - b, std::memory_order_relaxed); });
    benchmark::DoNotOptimize(sink.load());
    state.counters["chunks"] = static_cast<double>(n);
}
BENCHMARK(BM_SplitDispatch)->Arg(1)->Arg(0)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_SplitWork(benchmark::State& state) {
    Threads threads(state);
    const auto steps = static_cast<std::size_t>(state.range(1));
    // The same total work whatever the thread count: one item per pool thread.
    const std::size_t n = platform::system::TaskPool::shared().threadCount();
    for (auto _ : state)
        platform::accel::parallelFor(n, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) benchmark::DoNotOptimize(compute(steps));
        });
}
BENCHMARK(BM_SplitWork)->ArgsProduct({{1, 0}, {2000, 10000}})->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// When each thread of a split starts: four chunks per thread, each of
// `steps` steps of arithmetic (second argument); for every thread that ran one, the time from just before
// parallelFor to its first chunk. Counters (microseconds, means over the
// splits): the caller's start, the first and the last helper's, and the
// helpers that joined at all.
void BM_SplitJoin(benchmark::State& state) {
    Threads threads(state);
    const auto steps = static_cast<std::size_t>(state.range(1));
    const std::size_t n = 4 * platform::accel::poolThreads();
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> started(n);
    std::vector<std::thread::id> by(n);
    double caller = 0, first = 0, last = 0, joined = 0;
    const auto self = std::this_thread::get_id();
    for (auto _ : state) {
        const auto open = Clock::now();
        platform::accel::parallelFor(n, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                started[i] = Clock::now();
                by[i] = std::this_thread::get_id();
                benchmark::DoNotOptimize(compute(steps));
            }
        });
        std::vector<std::pair<std::thread::id, double>> firsts;
        for (std::size_t i = 0; i < n; ++i) {
            const double us = std::chrono::duration<double, std::micro>(started[i] - open).count();
            auto it = std::find_if(firsts.begin(), firsts.end(), [&](const auto& f) { return f.first == by[i]; });
            if (it == firsts.end()) firsts.emplace_back(by[i], us);
            else it->second = std::min(it->second, us);
        }
        double lo = 1e30, hi = 0;
        std::size_t helpers = 0;
        for (const auto& [id, us] : firsts) {
            if (id == self) {
                caller += us;
                continue;
            }
            ++helpers;
            lo = std::min(lo, us);
            hi = std::max(hi, us);
        }
        if (helpers) {
            first += lo;
            last += hi;
        }
        joined += static_cast<double>(helpers);
    }
    const double splits = static_cast<double>(state.iterations());
    state.counters["caller_us"] = caller / splits;
    state.counters["first_us"] = first / splits;
    state.counters["last_us"] = last / splits;
    state.counters["helpers"] = joined / splits;
}
BENCHMARK(BM_SplitJoin)->ArgsProduct({{2, 4, 8, 15}, {0, 200, 1000}})->UseRealTime()->Unit(benchmark::kMicrosecond);

// One row of x against fp16 weights already in cache ([N, 1024], 1 to 4 MB),
// as a decode step's products run: mostly the split's fixed cost at small
// sizes. Arguments: megabytes, threads.
void BM_HotProductSplit(benchmark::State& state) {
    constexpr std::size_t K = 1024;
    const std::size_t N = static_cast<std::size_t>(state.range(0)) * (std::size_t{1} << 20) / (2 * K);
    Threads threads(state, 1);
    std::vector<std::uint16_t> w(N * K);
    const auto values = benchsupport::randomValues(N * K, 3);
    platform::accel::floatToHalf(values.data(), w.data(), w.size());
    const auto x = benchsupport::randomValues(K, 4, 1.0f);
    std::vector<float> out(N);
    platform::accel::RowWeights rw;
    rw.codec = platform::accel::RowWeights::Codec::f16;
    rw.data = w.data();
    rw.ld = K;
    for (auto _ : state) {
        platform::accel::smallProductsParallel(rw, x.data(), K, 1, N, K, 0, out.data(), N);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * N * K * 2));
}
BENCHMARK(BM_HotProductSplit)->ArgsProduct({{1, 2, 4}, {1, 2, 4, 8, 15}})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
