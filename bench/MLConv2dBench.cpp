// Convolutions outside the encoder benchmarks. The 2-D 3x3 convolutions of a speaker embedder's residual stages (32 to
// 128 channels over mel-by-frame maps, stride 1 and 2, padding 1) on the
// runtime, against im2col and OpenBLAS's sgemm on the same threads (the
// lowering these convs took before they had kernels of their own).
//
// BM_SpeakerConv/threads/shape: threads 1 = one core, 0 = all cores of the
// pool; shape indexes kShapes. The floor (im2col of a block of columns, then
// its product, blocks split over the threads) runs between the predictions;
// the counters compare the best of each in the same run (floor_over_model >
// 1: the runtime is faster).
//
// BM_DepthwiseStack/threads: four depthwise convs (k9, 256 channels over 400
// frames, each after the last) at one core and all: how the runtime's
// depthwise loops gain from threads on a small graph.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "bench/BenchSupport.hpp"
#include "platform/accel/Blas.hpp"
#include "platform/accel/DirectConv.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using platform::accel::Transpose;
using testsupport::ModelWriter;
using testsupport::randomValues;

namespace {

// kShapes fills this by position, so the order of the fields matters: channels in, mel bands,
// frames, channels out, then the one stride used on both axes.
struct ConvShape2d {
    const char* name;
    std::int64_t Cin, H, W, Cout, stride;
};

// 80 mel bands by 200 frames (2 s), then the maps of the later stages.
constexpr ConvShape2d kShapes[] = {
    {"32->32 s1 80x200", 32, 80, 200, 32, 1},   {"32->64 s2 80x200", 32, 80, 200, 64, 2},
    {"64->64 s1 40x100", 64, 40, 100, 64, 1},   {"64->128 s2 40x100", 64, 40, 100, 128, 2},
    {"128->128 s1 20x50", 128, 20, 50, 128, 1},
};

// Output length of a 3-wide kernel with one cell of padding on both sides; the division rounds
// down. For d = 80, stride 1 gives 79 / 1 + 1 = 80 and stride 2 gives 79 / 2 + 1 = 40, which is
// the height of the next stage's map.
std::int64_t outSize(std::int64_t d, std::int64_t stride) { return (d + 2 - 3) / stride + 1; }

// A model of one convolution together with the input, weights and bias it was made from, so that
// floor() computes the same convolution on the same numbers. Member order matters: the
// initialisers of x, w, b, Ho and Wo read s, and dir, declared before model, is removed only after
// the model is gone.
struct SpeakerConv {
    testsupport::TempDirectory dir;
    ConvShape2d s;
    std::unique_ptr<MLModel> model;
    std::vector<float> x, w, b;
    std::int64_t Ho, Wo;

    explicit SpeakerConv(const ConvShape2d& shape)
        : s(shape),
          x(randomValues(static_cast<std::size_t>(s.Cin * s.H * s.W), 1, 1)),
          w(randomValues(static_cast<std::size_t>(s.Cout * s.Cin * 9), 2, 0.05f)),
          b(randomValues(static_cast<std::size_t>(s.Cout), 3, 0.05f)),
          Ho(outSize(s.H, s.stride)),
          Wo(outSize(s.W, s.stride)) {
        ModelWriter mw;
        auto in = mw.input("x", "fp32", {1, s.Cin, s.H, s.W});
        // Flattened, this [Cout, Cin, 3, 3] layout is also the row-major Cout by Cin * 9 matrix
        // that floor() multiplies by, so w serves both sides without a copy.
        auto wt = mw.constant("w", "fp32", {s.Cout, s.Cin, 3, 3}, w);
        auto bias = mw.constant("b", "fp32", {s.Cout}, b);
        auto y = mw.op("conv",
                       {{"x", in}, {"weight", wt}, {"bias", bias}, {"strides", mw.ints({static_cast<int>(s.stride), static_cast<int>(s.stride)})},
                        {"pad_type", mw.string("custom")}, {"pad", mw.ints({1, 1, 1, 1})}, {"dilations", mw.ints({1, 1})},
                        {"groups", mw.scalarInt(1)}},
                       "fp32", {1, s.Cout, Ho, Wo}, "y");
        mw.output(y);
        model = std::make_unique<MLModel>(MLModel::load(mw.write(dir / "SpeakerConv.mlmodelc")));
    }
    MLDictionaryFeatureProvider feed() const {
        MLMultiArray a({1, s.Cin, s.H, s.W}, MLMultiArrayDataType::Float32);
        a.setFloats(x.data(), x.size());
        return MLDictionaryFeatureProvider({{"x", a}});
    }
    // im2col by blocks of columns, each multiplied by OpenBLAS, blocks over the pool.
    void floor(std::vector<float>& col, std::vector<float>& y) const {
        platform::accel::ConvShape g;
        g.S = 2;
        g.D = {s.H, s.W, 0};
        g.K = {3, 3, 0};
        g.Do = {Ho, Wo, 0};
        g.stride = {s.stride, s.stride, 0};
        g.dil = {1, 1, 0};
        g.before = {1, 1, 0};
        g.after = {1, 1, 0};
        // There is one column per output position and one row per weight of an output channel:
        // 32->32 s1 80x200 gives 80 * 200 = 16000 columns and 32 * 9 = 288 rows.
        const std::int64_t cols = Ho * Wo, rows = s.Cin * 9;
        const auto threads = static_cast<std::int64_t>(platform::accel::poolThreads());
        // Rounded up so that the blocks cover all columns; the last ones may be short or empty.
        // With 1000 columns on 64 threads a block is 16, block 62 gets the final 8 columns, and
        // block 63 would start at 1008 and is skipped below.
        const std::int64_t block = (cols + threads - 1) / threads;
        // The caller keeps both buffers between calls, so only the first call for a shape has to
        // grow them.
        col.resize(static_cast<std::size_t>(rows * cols));
        y.resize(static_cast<std::size_t>(s.Cout * cols));
        const benchsupport::OpenBlasFloor openBlas;
        platform::accel::parallelFor(static_cast<std::size_t>(threads), 1, [&](std::size_t tb, std::size_t te) {
            for (std::size_t t = tb; t < te; ++t) {
                const std::int64_t c0 = static_cast<std::int64_t>(t) * block, c1 = std::min(cols, c0 + block);
                if (c1 <= c0) continue;
                // Each block is a compact matrix of its own, rows by n. The blocks before it take
                // rows * c0 floats, so the threads write to disjoint ranges.
                float* c = col.data() + rows * c0;
                platform::accel::im2colBlock(g, x.data(), s.Cin, c0, c1, c);
                const auto n = static_cast<std::size_t>(c1 - c0);
                // The product below is added to what y holds (beta is 1), so its columns must be
                // set to the bias first. Without this, a repeated call would pile up on the last
                // result.
                for (std::int64_t o = 0; o < s.Cout; ++o)
                    std::fill(y.begin() + o * cols + c0, y.begin() + o * cols + c1, b[static_cast<std::size_t>(o)]);
                // The two strides differ: the im2col block is n wide, while y is the whole output,
                // cols wide, of which this block fills columns c0 to c1.
                platform::accel::sgemmSerial(Transpose::no, Transpose::no, static_cast<std::size_t>(s.Cout), n,
                                             static_cast<std::size_t>(rows), 1, w.data(), static_cast<std::size_t>(rows), c, n, 1,
                                             y.data() + c0, static_cast<std::size_t>(cols));
            }
        });
    }
    // A multiply and an add per weight and output position, bias left out: 32->32 s1 80x200 costs
    // 2 * 32 * 288 * 16000, about 0.295 GFLOP.
    double flops() const { return 2.0 * double(s.Cout) * double(s.Cin * 9) * double(Ho * Wo); }
};

double seconds(const std::chrono::steady_clock::time_point& t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SpeakerConv(benchmark::State& state) {
    const benchsupport::Threads threads(state);
    const auto index = static_cast<std::size_t>(state.range(1));
    // The library may call this function several times for one benchmark while it settles the
    // iteration count, so a model is built once per shape. The thread count is not part of the
    // key: both thread settings use the same model and data.
    static std::map<std::size_t, std::unique_ptr<SpeakerConv>> cache;
    auto& conv = cache[index];
    if (!conv) conv = std::make_unique<SpeakerConv>(kShapes[index]);
    const auto in = conv->feed();
    std::vector<float> col, y;
    // One untimed run of each side, so that first-use costs, such as growing col and y, stay out
    // of the best times.
    benchmark::DoNotOptimize(conv->model->prediction(in));
    conv->floor(col, y);
    double best = 1e9, floorBest = 1e9;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(conv->model->prediction(in));
        const double t = seconds(t0);
        // Only the prediction is reported as iteration time. The floor's time does not count
        // towards MinTime, so a run lasts noticeably longer than the 0.5 s asked for.
        state.SetIterationTime(t);
        best = std::min(best, t);
        const auto f0 = std::chrono::steady_clock::now();
        conv->floor(col, y);
        benchmark::DoNotOptimize(y.data());
        floorBest = std::min(floorBest, seconds(f0));
    }
    state.SetLabel(std::string(kShapes[index].name) + ", " + std::to_string(platform::accel::poolThreads()) + " threads");
    state.counters["best_ms"] = best * 1e3;
    state.counters["floor_ms"] = floorBest * 1e3;
    // For example, a floor of 3 ms against a prediction of 2 ms gives 1.5.
    state.counters["floor_over_model"] = floorBest / best;
    state.counters["GFLOP/s"] = conv->flops() / best / 1e9;
}
// The second list holds indices into kShapes, which are not range-checked: a new shape needs its
// index added here, and an index without a shape would read past the array.
BENCHMARK(BM_SpeakerConv)
    ->ArgsProduct({{1, 0}, {0, 1, 2, 3, 4}})
    ->ArgNames({"threads", "shape"})
    ->UseManualTime()
    ->MinTime(0.5)
    ->Unit(benchmark::kMillisecond);

// A chain of depthwise convolutions that keep the shape [1, 256, 400], so each output can feed the
// next layer directly.
struct DepthwiseStack {
    static constexpr std::int64_t kChannels = 256, kFrames = 400, kTaps = 9, kLayers = 4;
    testsupport::TempDirectory dir;
    std::unique_ptr<MLModel> model;
    std::vector<float> x = randomValues(static_cast<std::size_t>(kChannels * kFrames), 4, 1);

    DepthwiseStack() {
        ModelWriter mw;
        auto v = mw.input("x", "fp32", {1, kChannels, kFrames});
        for (std::int64_t l = 0; l < kLayers; ++l) {
            const std::string n = "dw" + std::to_string(l);
            // With as many groups as channels, each channel has a single filter of 9 taps, hence
            // the 1 in the shape. Seeds 10 to 13 for weights and 20 to 23 for biases give each
            // layer its own values.
            auto wt = mw.constant(n + "_w", "fp32", {kChannels, 1, kTaps},
                                  randomValues(static_cast<std::size_t>(kChannels * kTaps), static_cast<unsigned>(10 + l), 0.3f));
            auto bias = mw.constant(n + "_b", "fp32", {kChannels}, randomValues(kChannels, static_cast<unsigned>(20 + l), 0.05f));
            // Padding of 9 / 2 = 4 on both ends keeps the length: 400 + 8 - 9 + 1 = 400. Only the
            // last layer is given the name "y"; the others pass an empty name.
            v = mw.op("conv",
                      {{"x", v}, {"weight", wt}, {"bias", bias}, {"strides", mw.ints({1})}, {"pad_type", mw.string("custom")},
                       {"pad", mw.ints({kTaps / 2, kTaps / 2})}, {"dilations", mw.ints({1})}, {"groups", mw.scalarInt(kChannels)}},
                      "fp32", {1, kChannels, kFrames}, l + 1 == kLayers ? "y" : "");
        }
        mw.output(v);
        model = std::make_unique<MLModel>(MLModel::load(mw.write(dir / "DepthwiseStack.mlmodelc")));
    }
    MLDictionaryFeatureProvider feed() const {
        MLMultiArray a({1, kChannels, kFrames}, MLMultiArrayDataType::Float32);
        a.setFloats(x.data(), x.size());
        return MLDictionaryFeatureProvider({{"x", a}});
    }
};

void BM_DepthwiseStack(benchmark::State& state) {
    const benchsupport::Threads threads(state);
    // Built on the first call and shared by both thread settings, so they run the same weights and
    // input.
    static DepthwiseStack stack;
    const auto in = stack.feed();
    benchmark::DoNotOptimize(stack.model->prediction(in));
    for (auto _ : state) benchmark::DoNotOptimize(stack.model->prediction(in));
    state.SetLabel(std::to_string(platform::accel::poolThreads()) + " threads");
}
// Real time is used because CPU time would cover just the calling thread and miss the work done by
// the pool.
BENCHMARK(BM_DepthwiseStack)->ArgNames({"threads"})->Arg(1)->Arg(0)->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
