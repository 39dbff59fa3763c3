// An upsampling vocoder on the runtime, stage by stage against the GEMM floor
// of the products its convolutions are: 200 frames x 512 channels, conv k7 ->
// three stages of leaky ReLU, conv_transpose (x8 512->256, x8 256->128, x4
// 128->64, kernel twice the stride) and a residual block of three dilated
// convs (k3, dilations 1/3/5, each after a leaky ReLU) -> conv k7 to one
// channel -> tanh (51 200 samples); fp16 weights, fp32 biases.
//
// BM_Vocoder/threads/stage: stage 0 = conv_pre, 1/3/5 = the conv_transposes,
// 2/4/6 = the residual blocks, 7 = conv_post, 8 = the whole vocoder (threads
// 1 = one core, 0 = all cores of the pool). The floor is the packed sgemm of
// the same products (each conv as W[Cout, Cin K] times its im2col matrix,
// each conv_transpose as W^T[Cout K, Cin] times its input) on operands
// prepared once, split over the same threads by columns; it runs between the
// predictions, and the counters compare medians of each in the same run
// (floor_over_model > 1: faster than the floor). At one thread the CPU times
// of the calling thread are compared too (the machine is shared).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include "bench/BenchSupport.hpp"
#include "bench/RandomFp16Weight.hpp"
#include "platform/accel/Blas.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/PackedGemm.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using platform::accel::Transpose;
using testsupport::MilValue;
using testsupport::ModelWriter;
using testsupport::randomValues;

namespace {

constexpr std::int64_t kFrames = 200, kMel = 512;

struct Up {
    std::int64_t in, out, stride;
};
constexpr Up kUps[3] = {{512, 256, 8}, {256, 128, 8}, {128, 64, 4}};
constexpr int kStages = 8;

struct Product {
    std::int64_t M, N, K;
};

// Channels and length of the input of stage i.
std::vector<std::int64_t> stageInput(int i) {
    std::int64_t c = kMel, len = kFrames;
    for (int s = 1; s < i; s += 2) {
        c = kUps[(s - 1) / 2].out;
        len *= kUps[(s - 1) / 2].stride;
    }
    return {1, c, len};
}

// The products of stage i (conv_pre's input has 512 channels).
std::vector<Product> stageProducts(int i) {
    const auto in = stageInput(i);
    const std::int64_t c = in[1], len = in[2];
    if (i == 0) return {{kMel, len, kMel * 7}};
    if (i == 7) return {{1, len, c * 7}};
    if (i % 2 == 1) {
        const Up& u = kUps[(i - 1) / 2];
        return {{u.out * 2 * u.stride, len, u.in}};
    }
    return {{c, len, c * 3}, {c, len, c * 3}, {c, len, c * 3}};
}

struct Builder {
    ModelWriter& w;
    unsigned seed = 1;
    MilValue fp16(std::vector<std::int64_t> shape, std::int64_t fanIn) {
        return benchsupport::randomFp16Weight(w, seed, shape, fanIn);
    }
    MilValue bias(std::int64_t n) {
        const unsigned s = seed++;
        return w.constant("b" + std::to_string(s), "fp32", {n}, randomValues(static_cast<std::size_t>(n), s, 0.05f));
    }
    MilValue lrelu(const MilValue& x, std::vector<std::int64_t> shape) {
        return w.op("leaky_relu", {{"x", x}, {"alpha", w.scalar(0.1f)}}, "fp32", std::move(shape));
    }
    MilValue conv(const MilValue& x, std::int64_t in, std::int64_t out, std::int64_t k, std::int32_t dil, std::int64_t len) {
        const auto pad = static_cast<std::int32_t>((k - 1) / 2 * dil);
        return w.op("conv",
                    {{"x", x}, {"weight", fp16({out, in, k}, in * k)}, {"bias", bias(out)}, {"strides", w.ints({1})},
                     {"pad_type", w.string("custom")}, {"pad", w.ints({pad, pad})}, {"dilations", w.ints({dil})},
                     {"groups", w.scalarInt(1)}},
                    "fp32", {1, out, len});
    }
    MilValue up(const MilValue& x, const Up& u, std::int64_t len) {
        const auto s = static_cast<std::int32_t>(u.stride);
        return w.op("conv_transpose",
                    {{"x", x}, {"weight", fp16({u.in, u.out, 2 * u.stride}, u.in)}, {"bias", bias(u.out)},
                     {"strides", w.ints({s})}, {"pad_type", w.string("custom")}, {"pad", w.ints({s / 2, s / 2})},
                     {"dilations", w.ints({1})}, {"groups", w.scalarInt(1)}},
                    "fp32", {1, u.out, len * u.stride});
    }
    MilValue stage(int i, MilValue x) {
        const auto in = stageInput(i);
        const std::int64_t c = in[1], len = in[2];
        if (i == 0) return conv(x, kMel, kMel, 7, 1, len);
        if (i == 7) return w.op("tanh", {{"x", conv(lrelu(x, in), c, 1, 7, 1, len)}}, "fp32", {1, 1, len});
        if (i % 2 == 1) return up(lrelu(x, in), kUps[(i - 1) / 2], len);
        for (std::int32_t d : {1, 3, 5}) x = w.op("add", {{"x", x}, {"y", conv(lrelu(x, in), c, c, 3, d, len)}}, "fp32", in);
        return x;
    }
};

struct VocoderModel {
    testsupport::TempDirectory dir;
    std::unique_ptr<MLModel> model;
    std::vector<std::int64_t> inShape;
    std::vector<float> input;

    VocoderModel(int first, int last) : inShape(stageInput(first)) {
        std::size_t n = 1;
        for (auto d : inShape) n *= static_cast<std::size_t>(d);
        input = randomValues(n, 3, 1.0f);
        ModelWriter w;
        Builder b{w};
        auto x = w.input("x", "fp32", inShape);
        for (int i = first; i < last; ++i) x = b.stage(i, x);
        // A stage alone hands out one value, so that copying its large result out is not timed.
        if (last < kStages)
            x = w.op("slice_by_size", {{"x", x}, {"begin", w.ints({0, 0, 0})}, {"size", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1}, "y");
        else
            x = w.op("identity", {{"x", x}}, "fp32", {1, 1, 51200}, "y");
        w.output(x);
        model = std::make_unique<MLModel>(MLModel::load(w.write(dir / "Vocoder.mlmodelc")));
    }
    MLDictionaryFeatureProvider feed() const {
        MLMultiArray a(inShape, MLMultiArrayDataType::Float32);
        a.setFloats(input.data(), input.size());
        return MLDictionaryFeatureProvider({{"x", a}});
    }
};

double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Timing {
    double wall, cpu;
};
template <class F>
Timing timed(F&& f) {
    const auto w0 = std::chrono::steady_clock::now();
    const double c0 = threadCpu();
    f();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count(), threadCpu() - c0};
}

// The products of a stage range on the packed kernel, operands made once.
struct Floor {
    struct Operands {
        Product p;
        std::vector<float> a, b, c;
    };
    std::vector<Operands> ops;
    double flops = 0;

    Floor(int first, int last) {
        for (int i = first; i < last; ++i)
            for (const Product& p : stageProducts(i)) {
                Operands o{p, randomValues(static_cast<std::size_t>(p.M * p.K), 5, 0.05f),
                           randomValues(static_cast<std::size_t>(p.K * p.N), 6, 1.0f), std::vector<float>(static_cast<std::size_t>(p.M * p.N))};
                flops += 2.0 * double(p.M) * double(p.N) * double(p.K);
                ops.push_back(std::move(o));
            }
    }
    void run() {
        for (auto& o : ops) {
            const auto M = static_cast<std::size_t>(o.p.M), N = static_cast<std::size_t>(o.p.N), K = static_cast<std::size_t>(o.p.K);
            const std::size_t parts = std::min<std::size_t>(platform::accel::poolThreads(), (N + 63) / 64);
            const std::size_t chunk = (N + parts - 1) / parts;
            platform::accel::parallelFor(parts, 1, [&](std::size_t b, std::size_t e) {
                for (std::size_t t = b; t < e; ++t) {
                    const std::size_t n0 = t * chunk, n = std::min(chunk, N - std::min(N, n0));
                    if (n == 0) continue;
                    platform::accel::sgemmSerial(Transpose::no, Transpose::no, M, n, K, 1.0f, o.a.data(), K, o.b.data() + n0,
                                                 N, 0.0f, o.c.data() + n0, N);
                }
            });
        }
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_Vocoder(benchmark::State& state) {
    const benchsupport::Threads threads(state);
    const int stage = static_cast<int>(state.range(1));
    const int first = stage == kStages ? 0 : stage, last = stage == kStages ? kStages : stage + 1;
    static std::map<int, std::pair<std::unique_ptr<VocoderModel>, std::unique_ptr<Floor>>> cache;
    auto& [model, floor] = cache[stage];
    if (!model) {
        model = std::make_unique<VocoderModel>(first, last);
        floor = std::make_unique<Floor>(first, last);
    }
    const auto in = model->feed();
    benchmark::DoNotOptimize(model->model->prediction(in));
    floor->run();
    std::vector<double> mw, mc, fw, fc;
    for (auto _ : state) {
        const Timing t = timed([&] { benchmark::DoNotOptimize(model->model->prediction(in)); });
        state.SetIterationTime(t.wall);
        mw.push_back(t.wall);
        mc.push_back(t.cpu);
        const Timing f = timed([&] { floor->run(); });
        fw.push_back(f.wall);
        fc.push_back(f.cpu);
    }
    const std::size_t n = platform::accel::poolThreads();
    static const char* names[] = {"conv_pre", "up1", "res1", "up2", "res2", "up3", "res3", "conv_post", "vocoder"};
    state.SetLabel(std::string(names[stage]) + ", " + std::to_string(n) + " threads");
    state.counters["median_ms"] = median(mw) * 1e3;
    state.counters["floor_ms"] = median(fw) * 1e3;
    state.counters["floor_over_model"] = median(fw) / median(mw);
    state.counters["floor_GFLOPs"] = floor->flops / median(fw) / 1e9;
    if (n == 1) {
        state.counters["cpu_ms"] = median(mc) * 1e3;
        state.counters["floor_over_model_cpu"] = median(fc) / median(mc);
    }
}
BENCHMARK(BM_Vocoder)
    ->ArgsProduct({{1, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8}})
    ->ArgNames({"threads", "stage"})
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
