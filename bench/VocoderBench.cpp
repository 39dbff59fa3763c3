// An upsampling vocoder with random fp16 weights written at start-up:
// 200 frames x 512 channels, conv1d kernel 7, then three stages of leaky ReLU
// and conv_transpose1d (x8 512 -> 256, x8 256 -> 128, x4 128 -> 64), each
// followed by a residual block of three dilated conv1d (kernel 3, dilations
// 1, 3, 5, each after a leaky ReLU), then leaky ReLU, conv1d kernel 7 to one
// channel and tanh: 51 200 samples.
//
// BM_Vocoder/<threads> (1 = one core, 0 = all cores of the task pool) times
// the whole model; BM_VocoderStage/<stage>/<threads> one stage alone (0: the
// first conv, 1-3: an upsampling stage with its residual block, 4: the last
// conv and tanh). BM_VocoderFloor/<stage>/<threads> is the GEMM floor of the
// same convolutions, each as the product it is (conv: [Cout, Cin*K] x
// [Cin*K, T]; conv_transpose: [Cout*K, Cin] x [Cin, T]) through sgemm on
// prepared operands, in the same run; stage 5 is the whole model's floor.
// The counter "x_floor" is the model's time over its floor at the same
// setting (the floors run first).
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "bench/BenchSupport.hpp"
#include "platform/accel/Blas.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"

namespace {

using testsupport::MilValue;
using testsupport::ModelWriter;

constexpr std::int64_t FRAMES = 200, MEL = 512, STAGES = 5;

struct Conv {
    std::int64_t cin, cout, kernel, stride, dilation, inLength;  // stride > 1: conv_transpose with that stride
    bool transposed() const { return stride > 1; }
    std::int64_t outLength() const { return transposed() ? inLength * stride : inLength; }
    // The product: M x K times K x N.
    std::int64_t m() const { return transposed() ? cout * kernel : cout; }
    std::int64_t k() const { return transposed() ? cin : cin * kernel; }
    std::int64_t n() const { return inLength; }
};

struct UpStage {
    std::int64_t cin, cout, factor;
};
constexpr UpStage kUp[3] = {{512, 256, 8}, {256, 128, 8}, {128, 64, 4}};

// The convolutions of stage s, in order.
std::vector<Conv> stageConvs(std::int64_t s) {
    if (s == 0) return {{MEL, MEL, 7, 1, 1, FRAMES}};
    std::int64_t length = FRAMES;
    for (std::int64_t i = 0; i + 1 < s && i < 3; ++i) length *= kUp[i].factor;
    if (s == 4) return {{64, 1, 7, 1, 1, length}};
    const UpStage& u = kUp[s - 1];
    std::vector<Conv> c{{u.cin, u.cout, 2 * u.factor, u.factor, 1, length}};
    for (std::int64_t d : {1, 3, 5}) c.push_back({u.cout, u.cout, 3, 1, d, length * u.factor});
    return c;
}

std::vector<std::int64_t> stageInputShape(std::int64_t s) {
    const Conv first = stageConvs(s).front();
    return {1, first.cin, first.inLength};
}

unsigned seedCounter = 1;

MilValue conv(ModelWriter& w, const MilValue& x, const Conv& c) {
    const unsigned seed = seedCounter++;
    const std::vector<std::int64_t> shape = c.transposed() ? std::vector<std::int64_t>{c.cin, c.cout, c.kernel}
                                                           : std::vector<std::int64_t>{c.cout, c.cin, c.kernel};
    auto weight = w.constant("w" + std::to_string(seed), "fp16", shape,
                             testsupport::randomValues(static_cast<std::size_t>(c.cin * c.cout * c.kernel), seed,
                                                       1.0f / std::sqrt(static_cast<float>(c.cin * c.kernel))));
    auto bias = w.constant("b" + std::to_string(seed), "fp32", {c.cout},
                           testsupport::randomValues(static_cast<std::size_t>(c.cout), seed + 5000, 0.01f));
    const std::int32_t pad = c.transposed() ? static_cast<std::int32_t>(c.stride / 2)
                                            : static_cast<std::int32_t>(c.dilation * (c.kernel - 1) / 2);
    return w.op(c.transposed() ? "conv_transpose" : "conv",
                {{"x", x}, {"weight", weight}, {"bias", bias},
                 {"strides", w.ints({static_cast<std::int32_t>(c.transposed() ? c.stride : 1)})},
                 {"pad_type", w.string("custom")}, {"pad", w.ints({pad, pad})},
                 {"dilations", w.ints({static_cast<std::int32_t>(c.dilation)})}, {"groups", w.scalarInt(1)}},
                "fp32", {1, c.cout, c.outLength()});
}

MilValue leaky(ModelWriter& w, const MilValue& x) {
    return w.op("leaky_relu", {{"x", x}, {"alpha", w.scalar(0.1f)}}, "fp32", x.shape);
}

MilValue appendStage(ModelWriter& w, std::int64_t s, MilValue x) {
    const auto convs = stageConvs(s);
    if (s == 0) return conv(w, x, convs[0]);
    if (s == 4) return w.op("tanh", {{"x", conv(w, leaky(w, x), convs[0])}}, "fp32", {1, 1, convs[0].outLength()});
    x = conv(w, leaky(w, x), convs[0]);
    for (std::size_t i = 1; i < convs.size(); ++i)
        x = w.op("add", {{"x", x}, {"y", conv(w, leaky(w, x), convs[i])}}, "fp32", x.shape);
    return x;
}

std::string modelName(std::int64_t first, std::int64_t last) {
    return first == 0 && last == STAGES ? "vocoder" : "vocoder_stage" + std::to_string(first);
}

// Stages [first, last) as one model with input "mel" and output "audio".
const ml::MLModel& model(std::int64_t first, std::int64_t last) {
    static std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<ml::MLModel>> models;
    auto& m = models[{first, last}];
    if (!m) {
        ModelWriter w;
        MilValue x = w.input("mel", "fp32", stageInputShape(first));
        for (std::int64_t s = first; s < last; ++s) x = appendStage(w, s, x);
        w.output(w.op("identity", {{"x", x}}, "fp32", x.shape, "audio"));
        m = std::make_unique<ml::MLModel>(ml::MLModel::load(w.write(benchsupport::modelFolder(modelName(first, last)))));
    }
    return *m;
}

std::map<std::pair<std::int64_t, std::int64_t>, double>& floorSeconds() {  // (stage, threads)
    static std::map<std::pair<std::int64_t, std::int64_t>, double> s;
    return s;
}

void runModel(benchmark::State& state, std::int64_t first, std::int64_t last, std::int64_t stageKey, int threadsArg) {
    const auto& m = model(first, last);
    const auto shape = stageInputShape(first);
    const ml::MLDictionaryFeatureProvider in(
        {{"mel", benchsupport::arrayOf(shape, testsupport::randomValues(static_cast<std::size_t>(shape[1] * shape[2]), 3, 1.0f))}});
    ml::MLDictionaryFeatureProvider out;
    m.predict(in, {}, out);
    benchsupport::keepExample(modelName(first, last), in, out);
    const benchsupport::LoopTimer timer;
    for (auto _ : state) {
        m.predict(in, {}, out);
        benchmark::DoNotOptimize(out);
    }
    const double seconds = timer.secondsPerIteration(state);
    const auto threads = state.range(threadsArg);
    if (const auto f = floorSeconds().find({stageKey, threads}); f != floorSeconds().end() && f->second > 0)
        state.counters["x_floor"] = seconds / f->second;
    state.SetLabel(std::to_string(platform::accel::poolThreads()) + " threads");
}

void BM_VocoderFloor(benchmark::State& state) {
    const benchsupport::Threads threads(state, 1);
    const std::int64_t stage = state.range(0);
    struct Product {
        std::int64_t m, k, n;
        std::vector<float> a, b, c;
    };
    std::vector<Product> products;
    for (std::int64_t s = stage == STAGES ? 0 : stage; s < (stage == STAGES ? STAGES : stage + 1); ++s)
        for (const Conv& c : stageConvs(s))
            products.push_back({c.m(), c.k(), c.n(), testsupport::randomValues(static_cast<std::size_t>(c.m() * c.k()), 1, 0.05f),
                                testsupport::randomValues(static_cast<std::size_t>(c.k() * c.n()), 2, 1.0f),
                                std::vector<float>(static_cast<std::size_t>(c.m() * c.n()))});
    const auto run = [&] {
        for (auto& p : products)
            platform::accel::sgemm(platform::accel::Transpose::no, platform::accel::Transpose::no, static_cast<std::size_t>(p.m),
                                   static_cast<std::size_t>(p.n), static_cast<std::size_t>(p.k), 1, p.a.data(),
                                   static_cast<std::size_t>(p.k), p.b.data(), static_cast<std::size_t>(p.n), 0, p.c.data(),
                                   static_cast<std::size_t>(p.n));
    };
    run();
    double flops = 0;
    for (const auto& p : products) flops += 2.0 * static_cast<double>(p.m * p.k * p.n);
    const benchsupport::LoopTimer timer;
    for (auto _ : state) {
        run();
        benchmark::DoNotOptimize(products.back().c.data());
    }
    floorSeconds()[{stage, state.range(1)}] = timer.secondsPerIteration(state);
    state.counters["GFLOP/s"] = benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
    state.SetLabel(std::to_string(platform::accel::poolThreads()) + " threads");
}
BENCHMARK(BM_VocoderFloor)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 0}})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Vocoder(benchmark::State& state) {
    const benchsupport::Threads threads(state);
    runModel(state, 0, STAGES, STAGES, 0);
}
BENCHMARK(BM_Vocoder)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VocoderStage(benchmark::State& state) {
    const benchsupport::Threads threads(state, 1);
    runModel(state, state.range(0), state.range(0) + 1, state.range(0), 1);
}
BENCHMARK(BM_VocoderStage)->ArgsProduct({{0, 1, 2, 3, 4}, {1, 0}})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
