// The vector functions, row reductions, word transposes and direct
// convolution kernels on each instruction set the CPU has, each against the
// portable build of the same kernel timed in the same run (counter
// "x portable": the portable time over this path's, best of the runs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchSupport.hpp"
#include "platform/accel/DirectConv.hpp"
#include "platform/accel/VectorMath.hpp"
#include "platform/accel/VectorOps.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "tests/support/EveryIsa.hpp"

namespace {

using platform::accel::Isa;

// The steady clock cannot jump backwards when the system time is set. The result is in seconds,
// the unit SetIterationTime expects.
double secondsOf(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Times fn on `isa` and on the portable path alternately; the ratio of the
// best times goes to the counters.
void compare(benchmark::State& state, Isa isa, const std::function<void()>& fn) {
    // Both start at infinity, so the first measured time replaces them.
    double best = std::numeric_limits<double>::infinity(), portable = best;
    for (auto _ : state) {
        // The override is global state, so it is set again before each of the two calls.
        // Alternating them within one iteration lets a change in clock speed or load touch both
        // paths alike.
        platform::accel::overrideIsa(isa);
        const double t = secondsOf(fn);
        platform::accel::overrideIsa(Isa::generic);
        const double p = secondsOf(fn);
        best = std::min(best, t);
        portable = std::min(portable, p);
        // Reports this path's time alone. It counts only if the benchmark is registered with
        // UseManualTime; otherwise the portable call would be timed too.
        state.SetIterationTime(t);
    }
    // Lifts the override; without this, later code would stay on the portable path.
    platform::accel::overrideIsa(std::nullopt);
    // Above 1 means faster than portable: best times of 2 and 10 microseconds give 5.
    state.counters["x portable"] = portable / best;
    state.SetLabel(platform::accel::isaName(isa));
}

constexpr std::size_t kRow = 4096;

// A depthwise geometry of S dims, padded alike on both sides, no dilation.
platform::accel::ConvShape planeShape(int S, std::array<std::int64_t, 2> D, std::array<std::int64_t, 2> K,
                                      std::array<std::int64_t, 2> stride, std::array<std::int64_t, 2> pad) {
    platform::accel::ConvShape g;
    g.S = S;
    // Only the first S entries are read, so the zero stride a 1-D caller passes as filler never
    // reaches the division below. S can be at most 2, the size of the arrays.
    for (std::size_t d = 0; d < static_cast<std::size_t>(S); ++d) {
        g.D[d] = D[d];
        g.K[d] = K[d];
        g.stride[d] = stride[d];
        g.dil[d] = 1;
        g.before[d] = g.after[d] = pad[d];
        // Output length with rounding down: 64 wide, padding 1, kernel 3 and stride 2 give 63 / 2
        // + 1 = 32, and 188 frames with padding 4 and kernel 9 stay 188.
        g.Do[d] = (D[d] + 2 * pad[d] - K[d]) / stride[d] + 1;
    }
    return g;
}

// The lambdas registered here run after this function has returned, so the buffers they use are
// static, and whatever else they need is captured by value.
void registerAll() {
    static const auto x = benchsupport::randomValues(kRow, 1, 8.0f);
    static std::vector<float> out(kRow);
    static const auto words = benchsupport::randomValues(256 * 256, 2);
    static std::vector<float> wordsOut(256 * 256);
    for (const Isa isa : testsupport::everyIsa()) {
        // Portable is already the baseline inside compare. On a CPU with no other path, nothing is
        // registered.
        if (isa == Isa::generic) continue;
        const std::string at = std::string("/") + platform::accel::isaName(isa);
        const std::pair<const char*, platform::accel::VectorFunction> fns[] = {
            {"silu", platform::accel::VectorFunction::silu},
            {"geluExact", platform::accel::VectorFunction::geluExact},
            {"tanh", platform::accel::VectorFunction::tanh},
        };
        // The init capture copies f, because a structured binding cannot be captured directly in
        // C++17 and the fns array is gone when the benchmark runs.
        for (const auto& [name, f] : fns)
            benchmark::RegisterBenchmark((std::string("VectorMath/") + name + "/4096" + at).c_str(), [isa, f = f](benchmark::State& s) {
                compare(s, isa, [&] { platform::accel::applyFunction(f, x.data(), out.data(), kRow); });
            })->UseManualTime();
        // This kernel returns a value, which DoNotOptimize keeps alive so that the work for it is
        // not dropped.
        benchmark::RegisterBenchmark(("VectorMath/exponentialsShifted/4096" + at).c_str(), [isa](benchmark::State& s) {
            compare(s, isa, [&] { benchmark::DoNotOptimize(platform::accel::exponentialsShifted(x.data(), 8.0f, out.data(), kRow)); });
        })->UseManualTime();
        benchmark::RegisterBenchmark(("VectorOps/exponentialsBelow/4096" + at).c_str(), [isa](benchmark::State& s) {
            compare(s, isa, [&] { benchmark::DoNotOptimize(platform::accel::exponentialsBelow(x.data(), 8.0f, out.data(), kRow)); });
        })->UseManualTime();
        benchmark::RegisterBenchmark(("VectorOps/normalizeLayer/4096" + at).c_str(), [isa](benchmark::State& s) {
            compare(s, isa, [&] { platform::accel::normalizeLayer(x.data(), kRow, 1e-5f, x.data(), nullptr, out.data()); });
        })->UseManualTime();
        benchmark::RegisterBenchmark(("VectorOps/maxValue/4096" + at).c_str(), [isa](benchmark::State& s) {
            compare(s, isa, [&] { benchmark::DoNotOptimize(platform::accel::maxValue(x.data(), kRow)); });
        })->UseManualTime();
        benchmark::RegisterBenchmark(("VectorOps/transposeWords/256x256" + at).c_str(), [isa](benchmark::State& s) {
            compare(s, isa, [&] {
                // The floats are passed as plain 32-bit words. Both row strides are 256, so the
                // matrices are packed without gaps.
                platform::accel::transposeWords(reinterpret_cast<const std::int32_t*>(words.data()), 256, 256, 256,
                                                reinterpret_cast<std::int32_t*>(wordsOut.data()), 256);
            });
        })->UseManualTime();
        // A conformer's depthwise 1-D conv (kernel 9 over 188 frames, 64
        // channels) and a front end's 3x3 stride-2 planes (16 channels).
        struct Plane {
            const char* name;
            platform::accel::ConvShape g;
            int channels;
        };
        // A plane must fit in the shared row of 4096 values: 64 x 60 is 3840, and its output of 32
        // x 30 is smaller still. Both kernels have 9 weights, 9 x 1 or 3 x 3, so one weight array
        // serves both.
        const Plane planes[] = {
            {"depthwise1d/k9x188", planeShape(1, {188, 0}, {9, 0}, {1, 0}, {4, 0}), 64},
            {"depthwise2d/3x3s2/64x60", planeShape(2, {64, 60}, {3, 3}, {2, 2}, {1, 1}), 16},
        };
        // p is captured by copy because planes ends with the loop body; its name points to a
        // literal, which lives on.
        for (const auto& p : planes)
            benchmark::RegisterBenchmark((std::string("DirectConv/") + p.name + at).c_str(), [isa, p](benchmark::State& s) {
                static const auto w = benchsupport::randomValues(9, 3);
                compare(s, isa, [&] {
                    // The channels share one input, one kernel and one output, so a sample times
                    // 64 or 16 runs over the same memory.
                    for (int c = 0; c < p.channels; ++c) platform::accel::depthwisePlane(p.g, x.data(), w.data(), 0.1f, out.data());
                });
            })->UseManualTime();
        // Multiplies 32 x 9 by 9 x 4096 into 32 x 4096, a product with a very short inner
        // dimension. The statics are filled before compare starts its clock.
        benchmark::RegisterBenchmark(("DirectConv/thinProduct/32x4096x9" + at).c_str(), [isa](benchmark::State& s) {
            static const auto a = benchsupport::randomValues(32 * 9, 5);
            static const auto b = benchsupport::randomValues(9 * kRow, 6);
            static std::vector<float> c(32 * kRow);
            compare(s, isa, [&] { platform::accel::smallKProduct(32, kRow, 9, a.data(), b.data(), kRow, a.data(), c.data(), kRow); });
        })->UseManualTime();
    }
}

}  // namespace

// Written out instead of BENCHMARK_MAIN because the list of benchmarks depends on the CPU.
// registerAll must come before RunSpecifiedBenchmarks, which would otherwise find nothing to run.
int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
