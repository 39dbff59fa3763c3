// The runtime's products at the shapes its models run, on the kernels the
// machine selects (the packed tiles of AVX-512 or AVX2, the row kernels)
// against OpenBLAS's own sgemm/sgemv on the same product in the same run.
// Run with OPENBLAS_CORETYPE=Haswell to hold OpenBLAS to its AVX2 kernel.
//  - linear 1024 -> 4096 over 188 frames (weights packed once, as the linear
//    op keeps them, and as a plain sgemm that packs them every call),
//  - the feed-forward's second product, 4096 -> 1024 over 188 frames,
//  - a joint network's output layer, 640 -> 8198 for one row,
//  - a square 1024 x 1024 x 1024 product (both operands row-major),
//  - products of few rows (1024 x 1024 weights) on one core, on each of the
//    three kernels that may serve them, for the thresholds between them.
// Arguments: shape, kernels (0 the runtime's, 1 OpenBLAS), threads (1 = one
// core, 0 = all cores of the task pool).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/BenchSupport.hpp"
#include "platform/accel/Blas.hpp"
#include "platform/accel/PackedGemm.hpp"
#include "platform/accel/SmallProducts.hpp"

using platform::accel::Transpose;

namespace {

using benchsupport::randomValues;
using benchsupport::Threads;

struct Shape {
    std::size_t M, N, K;
    bool weight;  // op(B) = B^T, a linear layer's weight [N, K]
};
constexpr Shape kShapes[] = {{188, 4096, 1024, true}, {188, 1024, 4096, true}, {1, 8198, 640, true}, {1024, 1024, 1024, false}};

struct Operands {
    std::vector<float> a, b, c;
    // Panels on whole pages, as the linear op keeps them.
    std::unique_ptr<float, decltype(&std::free)> columns{nullptr, &std::free};
    explicit Operands(const Shape& s)
        : a(randomValues(s.M * s.K, 1, 1)), b(randomValues(s.N * s.K, 2)), c(s.M * s.N) {
        if (s.weight && platform::accel::packedGemmServes(s.M, s.N, s.K)) {
            const std::size_t bytes = (platform::accel::packedColumnsSize(s.N, s.K) * sizeof(float) + 4095) / 4096 * 4096;
            columns.reset(static_cast<float*>(std::aligned_alloc(4096, bytes)));
            platform::accel::packColumns(s.N, s.K, b.data(), s.K, 0, (s.N + 31) / 32, columns.get());
        }
    }
};

void product(const Shape& s, Operands& o, bool kept) {
    if (s.M == 1 && s.weight)
        return platform::accel::sgemv(Transpose::no, s.N, s.K, 1, o.b.data(), s.K, o.a.data(), 0, o.c.data());
    if (kept && o.columns)
        return platform::accel::sgemmColumns(Transpose::no, s.M, s.N, s.K, o.a.data(), s.K, o.columns.get(), nullptr, 0, o.c.data(), s.N);
    platform::accel::sgemm(Transpose::no, s.weight ? Transpose::yes : Transpose::no, s.M, s.N, s.K, 1, o.a.data(), s.K, o.b.data(),
                           s.weight ? s.K : s.N, 0, o.c.data(), s.N);
}

// Arguments: shape, kernels, threads; `kept`: a weight's panels packed once.
void run(benchmark::State& state, bool kept) {
    const Shape& s = kShapes[state.range(0)];
    Threads threads(state, 2);
    std::unique_ptr<benchsupport::OpenBlasFloor> openBlas;
    if (state.range(1) == 1) openBlas = std::make_unique<benchsupport::OpenBlasFloor>();
    Operands o(s);
    product(s, o, kept);  // past first-use packing and buffers
    for (auto _ : state) {
        product(s, o, kept);
        benchmark::DoNotOptimize(o.c.data());
    }
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * static_cast<double>(s.M * s.N * s.K) * static_cast<double>(state.iterations()) / 1e9,
                           benchmark::Counter::kIsRate);
}

void BM_Product(benchmark::State& state) { run(state, false); }
void BM_ProductKeptWeights(benchmark::State& state) { run(state, true); }

// Arguments: rows, kernel (0 the packed tiles, 1 OpenBLAS, 2 the row
// kernels), weight as op(B) = B^T (1) or B row-major (0); one core.
void BM_FewRows(benchmark::State& state) {
    constexpr std::size_t N = 1024, K = 1024;
    const auto M = static_cast<std::size_t>(state.range(0));
    const bool weight = state.range(2) == 1;
    const auto a = randomValues(M * K, 1, 1), b = randomValues(N * K, 2);
    std::vector<float> c(M * N);
    platform::accel::RowWeights rows;
    rows.data = b.data();
    rows.ld = K;
    const Transpose tb = weight ? Transpose::yes : Transpose::no;
    for (auto _ : state) {
        switch (state.range(1)) {
            case 0: platform::accel::packedSgemm(Transpose::no, tb, M, N, K, 1, a.data(), K, b.data(), weight ? K : N, 0, c.data(), N); break;
            case 1: {
                const benchsupport::OpenBlasFloor openBlas;
                platform::accel::sgemmSerial(Transpose::no, tb, M, N, K, 1, a.data(), K, b.data(), weight ? K : N, 0, c.data(), N);
                break;
            }
            default: platform::accel::smallProducts(rows, a.data(), K, M, N, K, 0, c.data(), N);
        }
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * static_cast<double>(M * N * K) * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_FewRows)->ArgsProduct({{8, 16, 24, 32, 48, 64, 96}, {0, 1, 2}, {1}})->ArgsProduct({{8, 16, 24, 32, 48, 64, 96}, {0, 1}, {0}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Product)->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {1, 0}})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProductKeptWeights)->ArgsProduct({{0, 1}, {0}, {1, 0}})->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
