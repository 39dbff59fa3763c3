// The 8x striding front of the Parakeet encoder on the runtime, against the
// sgemm floor of the im2col products the same convolutions would take:
// conv 1->256 3x3 s2 pad 1 over [1, 1, 1501, 128], then depthwise 3x3 s2 and
// pointwise 1x1, twice, then linear 4096->1024 over the 188 frames.
//
// Argument: 1 = one core, 0 = all cores of the task pool. The model benchmark
// measures the floor with the same thread setting in the same run and reports
// floor_over_model (> 1: faster than the floor).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "platform/accel/Blas.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using platform::accel::Transpose;
using testsupport::ModelWriter;

namespace {

constexpr int kFrames = 1501, kMel = 128, kCh = 256, kOut = 1024;
constexpr int kH1 = 751, kW1 = 64, kH2 = 376, kW2 = 32, kH3 = 188, kW3 = 16;

std::vector<float> randomValues(std::size_t n, unsigned seed, float scale = 0.05f) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = d(g);
    return v;
}

struct Threads {
    explicit Threads(const benchmark::State& s) { platform::accel::setMaxParallelism(static_cast<std::size_t>(s.range(0))); }
    ~Threads() { platform::accel::setMaxParallelism(0); }
};

struct FrontEnd {
    testsupport::TempDirectory dir;
    std::unique_ptr<MLModel> model;
    std::vector<float> input = randomValues(std::size_t{kFrames} * kMel, 1, 1);

    FrontEnd() {
        ModelWriter w;
        auto conv = [&](const MilValue& x, const std::string& name, int cin, int k, int groups, int stride, int pad,
                        std::vector<std::int64_t> outShape) {
            auto wt = w.constant(name + "_w", "fp32", {kCh, cin / groups, k, k},
                                 randomValues(std::size_t{kCh} * (cin / groups) * k * k, static_cast<unsigned>(name.size() * 7 + cin)));
            auto b = w.constant(name + "_b", "fp32", {kCh}, randomValues(kCh, static_cast<unsigned>(name.size() + k)));
            return w.op("conv",
                        {{"x", x}, {"weight", wt}, {"bias", b}, {"strides", w.ints({stride, stride})}, {"pad_type", w.string("custom")},
                         {"pad", w.ints({pad, pad, pad, pad})}, {"dilations", w.ints({1, 1})}, {"groups", w.scalarInt(groups)}},
                        "fp32", std::move(outShape));
        };
        auto x = w.input("audio_signal", "fp32", {1, 1, kFrames, kMel});
        auto c1 = conv(x, "conv0", 1, 3, 1, 2, 1, {1, kCh, kH1, kW1});
        auto d1 = conv(c1, "dw1", kCh, 3, kCh, 2, 1, {1, kCh, kH2, kW2});
        auto p1 = conv(d1, "pw1", kCh, 1, 1, 1, 0, {1, kCh, kH2, kW2});
        auto d2 = conv(p1, "dw2", kCh, 3, kCh, 2, 1, {1, kCh, kH3, kW3});
        auto p2 = conv(d2, "pw2", kCh, 1, 1, 1, 0, {1, kCh, kH3, kW3});
        auto t = w.op("transpose", {{"x", p2}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, kH3, kCh, kW3});
        auto r = w.op("reshape", {{"x", t}, {"shape", w.ints({1, kH3, kCh * kW3})}}, "fp32", {1, kH3, kCh * kW3});
        auto lw = w.constant("out_w", "fp32", {kOut, kCh * kW3}, randomValues(std::size_t{kOut} * kCh * kW3, 9));
        auto lb = w.constant("out_b", "fp32", {kOut}, randomValues(kOut, 10));
        w.output(w.op("linear", {{"x", r}, {"weight", lw}, {"bias", lb}}, "fp32", {1, kH3, kOut}, "encoded"));
        model = std::make_unique<MLModel>(MLModel::load(w.write(dir / "FrontEnd.mlmodelc")));
    }
    static FrontEnd& shared() {
        static FrontEnd f;
        return f;
    }
};

// The products of the im2col lowering, on columns prepared once (the floor
// leaves out the im2col copies themselves). Groups run in parallel, one
// product each; ungrouped products split inside sgemm.
struct Floor {
    struct Product {
        int groups, M, N, K;
        bool transposedB = false;
        std::vector<float> a, b, c;
    };
    std::vector<Product> products;

    Floor() {
        add(1, kCh, kH1 * kW1, 9);          // conv 1->256
        add(kCh, 1, kH2 * kW2, 9);          // depthwise
        add(1, kCh, kH2 * kW2, kCh);        // pointwise
        add(kCh, 1, kH3 * kW3, 9);          // depthwise
        add(1, kCh, kH3 * kW3, kCh);        // pointwise
        add(1, kH3, kOut, kCh * kW3, true);  // linear: x [188, 4096] * W^T
    }
    void add(int groups, int M, int N, int K, bool transposedB = false) {
        Product p{groups, M, N, K, transposedB, {}, {}, {}};
        const auto g = static_cast<std::size_t>(groups);
        p.a = randomValues(g * static_cast<std::size_t>(M) * static_cast<std::size_t>(K), 20);
        p.b = randomValues(g * static_cast<std::size_t>(K) * static_cast<std::size_t>(N), 21, 1);
        p.c.resize(g * static_cast<std::size_t>(M) * static_cast<std::size_t>(N));
        products.push_back(std::move(p));
    }
    void run() {
        for (auto& p : products) {
            const auto M = static_cast<std::size_t>(p.M), N = static_cast<std::size_t>(p.N), K = static_cast<std::size_t>(p.K);
            if (p.groups == 1) {
                platform::accel::sgemm(Transpose::no, p.transposedB ? Transpose::yes : Transpose::no, M, N, K, 1, p.a.data(), K,
                                       p.b.data(), p.transposedB ? K : N, 0, p.c.data(), N);
                continue;
            }
            platform::accel::parallelFor(static_cast<std::size_t>(p.groups), 1, [&](std::size_t gb, std::size_t ge) {
                for (std::size_t g = gb; g < ge; ++g)
                    platform::accel::sgemmSerial(Transpose::no, Transpose::no, M, N, K, 1, p.a.data() + g * M * K, K,
                                                 p.b.data() + g * K * N, N, 0, p.c.data() + g * M * N, N);
            });
        }
    }
    double flops() const {
        double f = 0;
        for (const auto& p : products) f += 2.0 * p.groups * p.M * p.N * p.K;
        return f;
    }
    // Best of a few runs, in seconds.
    double seconds() {
        double best = 1e9;
        for (int i = 0; i < 5; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            run();
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        return best;
    }
    static Floor& shared() {
        static Floor f;
        return f;
    }
};

void BM_ConvFrontEndModel(benchmark::State& state) {
    Threads threads(state);
    FrontEnd& f = FrontEnd::shared();
    MLMultiArray a({1, 1, kFrames, kMel}, MLMultiArrayDataType::Float32);
    a.setFloats(f.input.data(), f.input.size());
    MLDictionaryFeatureProvider in({{"audio_signal", a}});
    const double floor = Floor::shared().seconds();
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto out = f.model->prediction(in);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(out);
    }
    state.counters["floor_ms"] = floor * 1e3;
    state.counters["floor_over_model"] = floor / (total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ConvFrontEndModel)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_ConvFrontEndSgemmFloor(benchmark::State& state) {
    Threads threads(state);
    Floor& fl = Floor::shared();
    for (auto _ : state) {
        fl.run();
        benchmark::DoNotOptimize(fl.products.back().c.data());
    }
    state.counters["GFLOP/s"] = benchmark::Counter(fl.flops() * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvFrontEndSgemmFloor)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
