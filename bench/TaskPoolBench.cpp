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

#include <atomic>

#include "bench/BenchSupport.hpp"
#include "platform/accel/MatrixParallel.hpp"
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

}  // namespace

BENCHMARK_MAIN();
