// The 8x striding front of the Parakeet encoder on the runtime, against the
// sgemm floor of the im2col products the same convolutions would take:
// conv 1->256 3x3 s2 pad 1 over [1, 1, 1501, 128], then depthwise 3x3 s2 and
// pointwise 1x1, twice, then linear 4096->1024 over the 188 frames.
//
// Arguments: threads (1 = one core, 0 = all cores of the task pool) and the
// number of stages run (6 = the whole front end; fewer show where time goes).
// The floor runs with the same thread setting between the predictions; the
// counters give the best time of each, floor_over_model (> 1: faster than the
// floor) and the floor's arithmetic as GFLOP/s of the model's best time; at
// one thread also the best CPU times of the calling thread and their ratio.
// The floor is OpenBLAS's own sgemm; the runtime's products run on its packed
// AVX-512 tiles where OpenBLAS falls back to AVX2 (BM_Product compares them).
// Run together (stages >= 2), conv0 and dw1 are one fused step whose
// intermediate never leaves the caches, and from stages = 3 on pw1 joins it
// (dw1's result goes to its product band by band, from cache); dw2 and pw2
// are one step the same way; BM_ConvStage times each alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/accel/Blas.hpp"
#include "platform/accel/DirectConv.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/PackedGemm.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "bench/BenchSupport.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using platform::accel::Transpose;
using testsupport::MilValue;
using testsupport::randomValues;
using testsupport::ModelWriter;

namespace {

constexpr int kFrames = 1501, kMel = 128, kCh = 256, kOut = 1024;
constexpr int kH1 = 751, kW1 = 64, kH2 = 376, kW2 = 32, kH3 = 188, kW3 = 16;

struct Threads {
    explicit Threads(const benchmark::State& s) { platform::accel::setMaxParallelism(static_cast<std::size_t>(s.range(0))); }
    ~Threads() { platform::accel::setMaxParallelism(0); }
};

// Wall time, and the calling thread's CPU time: at one thread all the work
// runs on the calling thread, and its CPU time is what the work costs
// whatever else the machine runs.
struct Elapsed {
    double wall, cpu;
};

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Stopwatch {
    std::chrono::steady_clock::time_point wall0 = std::chrono::steady_clock::now();
    double cpu0 = threadCpuSeconds();
    Elapsed elapsed() const {
        return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(), threadCpuSeconds() - cpu0};
    }
};

// One stage of the front end: its op(s) appended to a writer, and the product
// the im2col lowering would run for it.
struct Stage {
    const char* name;
    std::vector<std::int64_t> inShape;
    int groups, M, N, K;
    bool transposedB;
};

const std::vector<Stage>& stages() {
    static const std::vector<Stage> s = {
        {"conv0", {1, 1, kFrames, kMel}, 1, kCh, kH1 * kW1, 9, false},
        {"dw1", {1, kCh, kH1, kW1}, kCh, 1, kH2 * kW2, 9, false},
        {"pw1", {1, kCh, kH2, kW2}, 1, kCh, kH2 * kW2, kCh, false},
        {"dw2", {1, kCh, kH2, kW2}, kCh, 1, kH3 * kW3, 9, false},
        {"pw2", {1, kCh, kH3, kW3}, 1, kCh, kH3 * kW3, kCh, false},
        {"linear", {1, kCh, kH3, kW3}, 1, kH3, kOut, kCh * kW3, true},
    };
    return s;
}

MilValue appendStage(ModelWriter& w, std::size_t index, const MilValue& x, const std::string& outName) {
    auto conv = [&](const std::string& name, int cin, int k, int groups, int stride, int pad, std::vector<std::int64_t> outShape) {
        auto wt = w.constant(name + "_w", "fp32", {kCh, cin / groups, k, k},
                             randomValues(std::size_t{kCh} * (cin / groups) * k * k, static_cast<unsigned>(name.size() * 7 + cin), 0.05f));
        auto b = w.constant(name + "_b", "fp32", {kCh}, randomValues(kCh, static_cast<unsigned>(name.size() + k), 0.05f));
        return w.op("conv",
                    {{"x", x}, {"weight", wt}, {"bias", b}, {"strides", w.ints({stride, stride})}, {"pad_type", w.string("custom")},
                     {"pad", w.ints({pad, pad, pad, pad})}, {"dilations", w.ints({1, 1})}, {"groups", w.scalarInt(groups)}},
                    "fp32", std::move(outShape), outName);
    };
    switch (index) {
        case 0: return conv("conv0", 1, 3, 1, 2, 1, {1, kCh, kH1, kW1});
        case 1: return conv("dw1", kCh, 3, kCh, 2, 1, {1, kCh, kH2, kW2});
        case 2: return conv("pw1", kCh, 1, 1, 1, 0, {1, kCh, kH2, kW2});
        case 3: return conv("dw2", kCh, 3, kCh, 2, 1, {1, kCh, kH3, kW3});
        case 4: return conv("pw2", kCh, 1, 1, 1, 0, {1, kCh, kH3, kW3});
        default: break;
    }
    auto t = w.op("transpose", {{"x", x}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, kH3, kCh, kW3});
    auto r = w.op("reshape", {{"x", t}, {"shape", w.ints({1, kH3, kCh * kW3})}}, "fp32", {1, kH3, kCh * kW3});
    auto lw = w.constant("out_w", "fp32", {kOut, kCh * kW3}, randomValues(std::size_t{kOut} * kCh * kW3, 9, 0.05f));
    auto lb = w.constant("out_b", "fp32", {kOut}, randomValues(kOut, 10, 0.05f));
    return w.op("linear", {{"x", r}, {"weight", lw}, {"bias", lb}}, "fp32", {1, kH3, kOut}, outName);
}

std::size_t elements(const std::vector<std::int64_t>& shape) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return n;
}

// A model of stages [first, first + count) and an input for it. A model
// ending before the last stage ends in a one-value slice, so that handing out
// its large result is not timed.
struct StageModel {
    testsupport::TempDirectory dir;
    std::unique_ptr<MLModel> model;
    std::vector<std::int64_t> inShape;
    std::vector<float> input;

    explicit StageModel(std::size_t count, std::size_t first = 0)
        : inShape(stages()[first].inShape), input(randomValues(elements(inShape), 1, 1)) {
        ModelWriter w;
        auto x = w.input("audio_signal", "fp32", inShape);
        for (std::size_t i = first; i < first + count; ++i) x = appendStage(w, i, x, i + 1 == stages().size() ? "encoded" : "");
        count += first;
        if (count < stages().size())
            x = w.op("slice_by_size", {{"x", x}, {"begin", w.ints({0, 0, 0, 0})}, {"size", w.ints({1, 1, 1, 1})}}, "fp32", {1, 1, 1, 1},
                     "encoded");
        w.output(x);
        const bool whole = first == 0 && count == stages().size();
        model = std::make_unique<MLModel>(MLModel::load(
            w.write(whole ? benchsupport::modelFolder("conv_subsampling") : dir / "FrontEnd.mlmodelc")));
    }
    Elapsed predict(const MLDictionaryFeatureProvider& in) {
        const Stopwatch watch;
        auto out = model->prediction(in);
        benchmark::DoNotOptimize(out);
        return watch.elapsed();
    }
    MLDictionaryFeatureProvider feed() const {
        MLMultiArray a(inShape, MLMultiArrayDataType::Float32);
        a.setFloats(input.data(), input.size());
        return MLDictionaryFeatureProvider({{"audio_signal", a}});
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

    Floor(std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            const Stage& s = stages()[i];
            add(s.groups, s.M, s.N, s.K, s.transposedB);
        }
    }
    void add(int groups, int M, int N, int K, bool transposedB) {
        Product p{groups, M, N, K, transposedB, {}, {}, {}};
        const auto g = static_cast<std::size_t>(groups);
        p.a = randomValues(g * static_cast<std::size_t>(M) * static_cast<std::size_t>(K), 20, 0.05f);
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
    Elapsed seconds() {
        const benchsupport::OpenBlasFloor openBlas;
        const Stopwatch watch;
        run();
        return watch.elapsed();
    }
};

// Stages [first, first + count) against the floor of the same stages. The
// floor runs between predictions (untimed), and the ratio compares the best
// of each, which is robust against other load on the machine.
void timeAgainstFloor(benchmark::State& state, std::size_t first, std::size_t count, const std::string& what) {
    // Built once per range: the benchmark runs its function several times.
    static std::map<std::pair<std::size_t, std::size_t>, std::pair<std::unique_ptr<StageModel>, std::unique_ptr<Floor>>> cache;
    auto& [mp, fp] = cache[{first, count}];
    if (!mp) {
        mp = std::make_unique<StageModel>(count, first);
        fp = std::make_unique<Floor>(first, first + count);
    }
    const auto in = mp->feed();
    mp->predict(in);  // first use: buffers are allocated and touched
    if (benchsupport::keepingModels() && first == 0 && count == stages().size()) benchsupport::keepExample("conv_subsampling", in, mp->model->prediction(in));
    fp->seconds();
    double floorSeconds = 1e9, model = 1e9, floorCpu = 1e9, modelCpu = 1e9;
    for (auto _ : state) {
        const Elapsed t = mp->predict(in);
        state.SetIterationTime(t.wall);
        model = std::min(model, t.wall);
        modelCpu = std::min(modelCpu, t.cpu);
        const Elapsed f = fp->seconds();
        floorSeconds = std::min(floorSeconds, f.wall);
        floorCpu = std::min(floorCpu, f.cpu);
    }
    const std::size_t threads = platform::accel::poolThreads();
    state.SetLabel(what + ", " + std::to_string(threads) + " threads");
    state.counters["best_ms"] = model * 1e3;
    state.counters["floor_ms"] = floorSeconds * 1e3;
    state.counters["floor_over_model"] = floorSeconds / model;
    state.counters["GFLOP/s"] = fp->flops() / model / 1e9;
    if (threads == 1) {
        // On a loaded machine the wall times wait for the CPU; the CPU times do not.
        state.counters["cpu_ms"] = modelCpu * 1e3;
        state.counters["floor_cpu_ms"] = floorCpu * 1e3;
        state.counters["floor_over_model_cpu"] = floorCpu / modelCpu;
    }
}

// The first `stages` stages of the front end (6: all of it), at 1 or all
// threads, against the floor of the same stages.
void BM_ConvFrontEnd(benchmark::State& state) {
    Threads threads(state);
    const auto count = static_cast<std::size_t>(state.range(1));
    timeAgainstFloor(state, 0, count,
                     count == stages().size() ? std::string("front end") : std::string("up to ") + stages()[count - 1].name);
}
BENCHMARK(BM_ConvFrontEnd)
    ->ArgsProduct({{1, 0}, {6, 1, 2, 3, 4, 5}})
    ->ArgNames({"threads", "stages"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

// One stage alone (0 = conv0 ... 5 = linear; its input handed in is timed
// too) against its own floor: where the time goes, with less noise than the
// differences of prefixes.
void BM_ConvStage(benchmark::State& state) {
    Threads threads(state);
    const auto index = static_cast<std::size_t>(state.range(1));
    timeAgainstFloor(state, index, 1, stages()[index].name);
}
BENCHMARK(BM_ConvStage)
    ->ArgsProduct({{1, 0}, {0, 1, 2, 3, 4, 5}})
    ->ArgNames({"threads", "stage"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

// Where the direct loops stop beating sgemm: C[256, 4096] = A[256, K] B[K, 4096]
// on one core, by the direct kernel (kind 0) and by sgemm (kind 1).
void BM_ThinProduct(benchmark::State& state) {
    const auto K = static_cast<std::size_t>(state.range(0));
    const bool direct = state.range(1) == 0;
    constexpr std::size_t M = 256, N = 4096;
    const auto a = randomValues(M * K, 30, 0.05f), b = randomValues(K * N, 31, 1), bias = randomValues(M, 32, 0.05f);
    std::vector<float> c(M * N);
    for (auto _ : state) {
        if (direct) {
            platform::accel::smallKProduct(M, N, K, a.data(), b.data(), N, bias.data(), c.data(), N);
        } else {
            for (std::size_t m = 0; m < M; ++m) std::fill(c.begin() + static_cast<std::ptrdiff_t>(m * N),
                                                          c.begin() + static_cast<std::ptrdiff_t>((m + 1) * N), bias[m]);
            platform::accel::sgemmSerial(Transpose::no, Transpose::no, M, N, K, 1, a.data(), K, b.data(), N, 1, c.data(), N);
        }
        benchmark::DoNotOptimize(c.data());
    }
    state.SetLabel(direct ? std::string("direct ") + platform::accel::directConvIsa() : "sgemm");
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * M * N * K * static_cast<double>(state.iterations()) / 1e9,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThinProduct)
    ->ArgsProduct({{9, 18, 27, 32, 48, 64}, {0, 1}})
    ->ArgNames({"K", "kind"})
    ->Unit(benchmark::kMicrosecond);

// One plane of each depthwise stage (3x3, stride 2, pad 1) on one core, the
// plane in cache: the loops' own speed, apart from memory.
void BM_DepthwisePlane(benchmark::State& state) {
    const bool first = state.range(0) == 1;
    platform::accel::ConvShape g;
    g.S = 2;
    g.D = {first ? kH1 : kH2, first ? kW1 : kW2, 0};
    g.Do = {first ? kH2 : kH3, first ? kW2 : kW3, 0};
    g.K = {3, 3, 0};
    g.stride = {2, 2, 0};
    g.dil = {1, 1, 0};
    g.before = {1, 1, 0};
    g.after = {1, 1, 0};
    const auto x = randomValues(static_cast<std::size_t>(g.inCount()), 50, 1), w = randomValues(9, 51, 0.3f);
    std::vector<float> y(static_cast<std::size_t>(g.outCount()));
    for (auto _ : state) {
        platform::accel::depthwisePlane(g, x.data(), w.data(), 0.1f, y.data());
        benchmark::DoNotOptimize(y.data());
    }
    state.SetLabel(first ? "dw1 plane" : "dw2 plane");
    state.counters["GFLOP/s"] = benchmark::Counter(18.0 * double(g.outCount()) * double(state.iterations()) / 1e9,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DepthwisePlane)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The products the runtime hands to sgemm, C[M, N] = A[M, K] op(B): by the
// packed AVX-512 kernel where it serves (kind 0) and by OpenBLAS (kind 1),
// on one core. transB = 1: B is [N, K] (a linear layer's weights).
void BM_Product(benchmark::State& state) {
    const auto M = static_cast<std::size_t>(state.range(0)), N = static_cast<std::size_t>(state.range(1)),
               K = static_cast<std::size_t>(state.range(2));
    const bool transB = state.range(3) != 0, openBlas = state.range(4) != 0;
    std::optional<benchsupport::OpenBlasFloor> floor;
    if (openBlas) floor.emplace();
    const auto a = randomValues(M * K, 40, 0.05f), b = randomValues(K * N, 41, 1);
    std::vector<float> c(M * N);
    for (auto _ : state) {
        platform::accel::sgemmSerial(Transpose::no, transB ? Transpose::yes : Transpose::no, M, N, K, 1, a.data(), K, b.data(),
                                     transB ? K : N, 0, c.data(), N);
        benchmark::DoNotOptimize(c.data());
    }
    floor.reset();
    state.SetLabel(openBlas || !platform::accel::packedGemmActive() ? "openblas" : "packed avx512");
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * double(M) * double(N) * double(K) * double(state.iterations()) / 1e9,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Product)
    ->ArgNames({"M", "N", "K", "transB", "openblas"})
    ->Args({256, 12032, 256, 0, 0})->Args({256, 12032, 256, 0, 1})
    ->Args({256, 3008, 256, 0, 0})->Args({256, 3008, 256, 0, 1})
    ->Args({188, 1024, 4096, 1, 0})->Args({188, 1024, 4096, 1, 1})
    ->Args({188, 4096, 1024, 1, 0})->Args({188, 4096, 1024, 1, 1})
    ->Args({64, 1024, 1024, 1, 0})->Args({64, 1024, 1024, 1, 1})
    ->Args({32, 1024, 1024, 1, 0})->Args({32, 1024, 1024, 1, 1})
    ->Args({16, 1024, 1024, 1, 0})->Args({16, 1024, 1024, 1, 1})
    ->Args({8, 640, 640, 1, 0})->Args({8, 640, 640, 1, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
