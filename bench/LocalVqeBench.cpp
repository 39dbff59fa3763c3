// Streaming LocalVQE cost per model call. "Tiny": the delay-line test model,
// so the figure is the stream's own cost (buffering, input refill, state
// feedback, delay handling) plus a near-empty prediction. "Dense1M": a model
// of about the small release's size (three dense layers per 256-sample frame,
// ~1M weights, a recurrent state), for the order of a real call. The 16 ms
// chunk must stay well under 16 ms per call; for the 256 ms chunk the
// "x_realtime" counter is audio seconds processed per second.
#include <benchmark/benchmark.h>

#include <random>

#include "platform/ml/MLModel.hpp"
#include "tests/support/LocalVqeModels.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeStream.hpp"

namespace {

testsupport::TempDirectory& folder() {
    static testsupport::TempDirectory dir("localvqe-bench");
    return dir;
}

ml::MLModel tinyModel(int n) {
    testsupport::LocalVqeModelWriter w;
    w.samplesPerCall = n;
    return ml::MLModel::load(w.write(folder().path(), "tiny" + std::to_string(n) + ".mlmodelc"));
}

std::vector<float> randomValues(std::size_t n, unsigned seed, float scale) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

ml::MLModel denseModel(int n, int hidden = 768) {
    testsupport::ModelWriter w;
    const std::int64_t F = n / 256, H = hidden;
    auto mic = w.input("mic", "fp32", {1, n});
    auto ref = w.input("ref", "fp32", {1, n});
    auto state = w.input("in_h", "fp32", {1, H});
    auto x = w.op("sub", {{"x", mic}, {"y", ref}}, "fp32", {1, n});
    auto frames = w.op("reshape", {{"x", x}, {"shape", w.ints({static_cast<std::int32_t>(F), 256})}}, "fp32", {F, 256});
    auto w1 = w.constant("w1", "fp32", {H, 256}, randomValues(static_cast<std::size_t>(H * 256), 1, 0.05f));
    auto w2 = w.constant("w2", "fp32", {H, H}, randomValues(static_cast<std::size_t>(H * H), 2, 0.03f));
    auto w3 = w.constant("w3", "fp32", {256, H}, randomValues(static_cast<std::size_t>(H * 256), 3, 0.03f));
    auto h1 = w.op("relu", {{"x", w.op("linear", {{"x", frames}, {"weight", w1}}, "fp32", {F, H})}}, "fp32", {F, H});
    auto mixed = w.op("add", {{"x", h1}, {"y", state}}, "fp32", {F, H});
    auto h2 = w.op("relu", {{"x", w.op("linear", {{"x", mixed}, {"weight", w2}}, "fp32", {F, H})}}, "fp32", {F, H});
    auto y = w.op("linear", {{"x", h2}, {"weight", w3}}, "fp32", {F, 256});
    w.output(w.op("reshape", {{"x", y}, {"shape", w.ints({1, n})}}, "fp32", {1, n}, "enhanced"));
    w.output(w.op("reduce_mean", {{"x", h2}, {"axes", w.ints({0})}, {"keep_dims", w.boolean(true)}}, "fp32", {1, H},
                  "out_h"));
    return ml::MLModel::load(w.write(folder().path() / ("dense" + std::to_string(n) + ".mlmodelc")));
}

void run(benchmark::State& state, const ml::MLModel& model, int n) {
    zuruduve::LocalVqeStream stream(model, n);
    const auto mic = randomValues(static_cast<std::size_t>(n), 7, 0.1f);
    const auto ref = randomValues(static_cast<std::size_t>(n), 8, 0.1f);
    for (auto _ : state) benchmark::DoNotOptimize(stream.enhance(mic, ref));
    const double audioSeconds = static_cast<double>(n) / 16000.0;
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * audioSeconds, benchmark::Counter::kIsRate);
}

void BM_Tiny16ms(benchmark::State& state) {
    static const auto model = tinyModel(256);
    run(state, model, 256);
}
void BM_Tiny256ms(benchmark::State& state) {
    static const auto model = tinyModel(4096);
    run(state, model, 4096);
}
void BM_Dense1M16ms(benchmark::State& state) {
    static const auto model = denseModel(256);
    run(state, model, 256);
}
void BM_Dense1M256ms(benchmark::State& state) {
    static const auto model = denseModel(4096);
    run(state, model, 4096);
}

// A caller pushing 10 ms blocks (160 samples) to the 16 ms stream: the
// buffering path between whole calls.
void BM_Tiny16msOddBlocks(benchmark::State& state) {
    static const auto model = tinyModel(256);
    zuruduve::LocalVqeStream stream(model, 256);
    const auto mic = randomValues(160, 7, 0.1f), ref = randomValues(160, 8, 0.1f);
    for (auto _ : state) benchmark::DoNotOptimize(stream.enhance(mic, ref));
}

}  // namespace

BENCHMARK(BM_Tiny16ms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tiny256ms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dense1M16ms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dense1M256ms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tiny16msOddBlocks)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
