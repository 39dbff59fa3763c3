// Costs of the array conventions engines use per model call: taking an input
// array from the pool and handing it back, a fresh aligned allocation, the
// stride-respecting copy into widened rows, the Float16 conversion and the
// state reset and copy.
#include <benchmark/benchmark.h>

#include "zuruduve/Shared/ANEMemoryOptimizer.hpp"
#include "zuruduve/Shared/ANEMemoryUtils.hpp"
#include "zuruduve/Shared/MLArrayCache.hpp"
#include "zuruduve/Shared/MLMultiArrayExtensions.hpp"

using namespace zuruduve;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

namespace {

// Passed to the pool, the aligned allocator and plain arrays alike, so the benchmarks here all
// work on four-byte elements.
constexpr auto F32 = MLMultiArrayDataType::Float32;

void BM_PoolGetReturn(benchmark::State& state) {
    MLArrayCache cache(100);
    // Prewarmed with the same shape and type that the loop asks for, so that filling the pool
    // stays outside the timed part.
    cache.prewarm({{{1, 128, 1001}, F32}});
    for (auto _ : state) {
        auto a = cache.getArray({1, 128, 1001}, F32);
        benchmark::DoNotOptimize(a.dataPointer());
        // Handing the array back on each pass keeps one array going round; without it every pass
        // would take a further array out of the pool.
        cache.returnArray(a);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolGetReturn);

void BM_AlignedAllocationZeroed(benchmark::State& state) {
    for (auto _ : state) {
        auto a = ANEMemoryUtils::createAlignedArray({1, 128, 1001}, F32, true);
        benchmark::DoNotOptimize(a.dataPointer());
    }
    // Counts widened rows: 1001 floats rounded up to a multiple of 16 are 1008, so one array is
    // 128 * 1008 * 4 = 516,096 bytes.
    state.SetBytesProcessed(state.iterations() * 128 * 1008 * 4);
}
BENCHMARK(BM_AlignedAllocationZeroed);

void BM_StrideAwareCopyIntoWidenedRows(benchmark::State& state) {
    MLMultiArray dense({128, 1001}, F32);
    auto aligned = ANEMemoryUtils::createAlignedArray({128, 1001}, F32, true);
    for (auto _ : state) {
        ANEMemoryUtils::strideAwareCopy(dense, aligned);
        // Makes the compiler treat the written memory as observed, since nothing here reads the
        // copy.
        benchmark::ClobberMemory();
    }
    // Only the 1001 values of each row count, 512,512 bytes per copy, not the padding of the
    // widened rows.
    state.SetBytesProcessed(state.iterations() * 128 * 1001 * 4);
}
BENCHMARK(BM_StrideAwareCopyIntoWidenedRows);

void BM_ConvertToFloat16(benchmark::State& state) {
    const std::int64_t cols = state.range(0);
    auto source = ANEMemoryUtils::createAlignedArray({128, cols}, F32, true);
    for (auto _ : state) {
        auto h = ANEMemoryUtils::convertToFloat16(source);
        benchmark::DoNotOptimize(h.dataPointer());
    }
    state.SetItemsProcessed(state.iterations() * 128 * cols);
}
// 1024 columns divide evenly by 16 while 1001 leave 9 over, so the pair shows what uneven rows
// cost.
BENCHMARK(BM_ConvertToFloat16)->Arg(1024)->Arg(1001);

void BM_OptimizedCopy(benchmark::State& state) {
    ANEMemoryOptimizer optimizer;
    std::vector<float> samples(160000, 0.25f);
    auto waveform = optimizer.createAlignedArray({1, 1, 160000}, F32);
    for (auto _ : state) {
        optimizer.optimizedCopy(samples, waveform, 0, true);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 160000 * 4);
}
BENCHMARK(BM_OptimizedCopy);

void BM_ResetAndCopyState(benchmark::State& state) {
    MLMultiArray a({2, 1, 640}, F32), b({2, 1, 640}, F32);
    for (auto _ : state) {
        resetData(a, 0);
        copyData(b, a);
        benchmark::ClobberMemory();
    }
    // One item is a reset plus a copy of 1280 values, not a single element.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResetAndCopyState);

}  // namespace

BENCHMARK_MAIN();
