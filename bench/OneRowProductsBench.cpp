// One row of x against an fp16 weight matrix W [N, K] of 64 MB (twice the
// last-level cache, so W comes from memory every call), as a decode step's
// linear layers and logits head run it, in GB/s of weights read (the rate
// counter GB). Beside it in the same run, over the same bytes split the
// same way:
//  - a plain streaming read (vector loads OR-ed together): memory's speed,
//  - one dotHalf per row of W: the weight kernels' fused dot product.
// Arguments: K, threads (1 = one core, 0 = all cores of the task pool).
// Run with ZURUDUVE_ML_ISA=avx2 for the AVX2 kernels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench/BenchSupport.hpp"
#include "platform/accel/Half.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/SmallProducts.hpp"
#include "platform/accel/WeightKernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using benchsupport::randomValues;
using benchsupport::Threads;

constexpr std::size_t kWeightBytes = std::size_t{64} << 20;
// Rows per chunk of the references' split: at least 256 KB of W.
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;

struct Weights {
    std::size_t K, N;
    std::vector<std::uint16_t> w;
    std::vector<float> x, out;
    explicit Weights(std::size_t k) : K(k), N(kWeightBytes / (2 * k)), w(N * K), x(randomValues(K, 2)), out(N) {
        const auto v = randomValues(w.size(), 1, 0.05f);
        for (std::size_t i = 0; i < w.size(); ++i) w[i] = platform::accel::floatToHalf(v[i]);
    }
};

const Weights& weightsFor(std::size_t K) {
    static std::vector<std::unique_ptr<Weights>> cache;
    for (const auto& p : cache)
        if (p->K == K) return *p;
    // One matrix at a time: 64 MB each.
    cache.clear();
    cache.push_back(std::make_unique<Weights>(K));
    return *cache.back();
}

void report(benchmark::State& state, const Weights& m) {
    state.counters["GB"] = benchmark::Counter(static_cast<double>(m.N * m.K * 2) * static_cast<double>(state.iterations()) / 1e9,
                                                benchmark::Counter::kIsRate);
    state.counters["N"] = static_cast<double>(m.N);
}

void BM_OneRowFp16(benchmark::State& state) {
    const Threads threads(state, 1);
    const Weights& m = weightsFor(static_cast<std::size_t>(state.range(0)));
    platform::accel::RowWeights w;
    w.codec = platform::accel::RowWeights::Codec::f16;
    w.data = m.w.data();
    w.ld = m.K;
    float* out = const_cast<float*>(m.out.data());
    for (auto _ : state) {
        platform::accel::smallProductsParallel(w, m.x.data(), m.K, 1, m.N, m.K, 0, out, m.N);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    report(state, m);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::uint64_t orOf(const std::uint16_t* p, std::size_t n) noexcept {
    __m256i a[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64)
        for (int j = 0; j < 4; ++j)
            a[j] = _mm256_or_si256(a[j], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 16 * static_cast<std::size_t>(j))));
    const __m256i s = _mm256_or_si256(_mm256_or_si256(a[0], a[1]), _mm256_or_si256(a[2], a[3]));
    std::uint64_t r = static_cast<std::uint64_t>(_mm256_extract_epi64(s, 0) | _mm256_extract_epi64(s, 1) |
                                                 _mm256_extract_epi64(s, 2) | _mm256_extract_epi64(s, 3));
    for (; i < n; ++i) r |= p[i];
    return r;
}
#else
std::uint64_t orOf(const std::uint16_t* p, std::size_t n) noexcept {
    std::uint64_t r = 0;
    for (std::size_t i = 0; i < n; ++i) r |= p[i];
    return r;
}
#endif

// Rows of W in chunks of about kChunkBytes over the pool.
template <class Rows>
void overRows(const Weights& m, Rows rows) {
    platform::accel::parallelFor(m.N, std::max<std::size_t>(1, kChunkBytes / (2 * m.K)), rows);
}

void BM_StreamRead(benchmark::State& state) {
    const Threads threads(state, 1);
    const Weights& m = weightsFor(static_cast<std::size_t>(state.range(0)));
    std::vector<std::uint64_t> bits(m.N);
    for (auto _ : state) {
        overRows(m, [&](std::size_t b, std::size_t e) { bits[b] = orOf(m.w.data() + b * m.K, (e - b) * m.K); });
        benchmark::DoNotOptimize(bits.data());
        benchmark::ClobberMemory();
    }
    report(state, m);
}

void BM_DotHalfRows(benchmark::State& state) {
    const Threads threads(state, 1);
    const Weights& m = weightsFor(static_cast<std::size_t>(state.range(0)));
    float* out = const_cast<float*>(m.out.data());
    for (auto _ : state) {
        overRows(m, [&](std::size_t b, std::size_t e) {
            for (std::size_t n = b; n < e; ++n) out[n] = platform::accel::dotHalf(m.w.data() + n * m.K, m.x.data(), m.K);
        });
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    report(state, m);
}

struct Form {
    const char* name;
    void (*fn)(benchmark::State&);
};
constexpr Form kForms[] = {{"BM_OneRowFp16", BM_OneRowFp16}, {"BM_StreamRead", BM_StreamRead}, {"BM_DotHalfRows", BM_DotHalfRows}};

}  // namespace

// K outermost so each matrix is built once, the three forms side by side at
// each shape (a loaded machine then disturbs them alike).
int main(int argc, char** argv) {
    for (const int K : {256, 768, 1024, 2048, 4096})
        for (const int t : {1, 0})
            for (const auto& [name, fn] : kForms) benchmark::RegisterBenchmark(name, fn)->Args({K, t})->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
