// The runtime's workloads with weights resident in fp32, fp16 or int8 (per
// output channel, constexpr_affine_dequantize), against the bare sgemm/sgemv
// calls on the same products in fp32, measured in the same run:
//  - the joint network (linear 1024->640, add, relu, linear 640->1030),
//  - a linear layer 1024->4096 over 188 frames and over one row,
//  - a 1-D convolution, 256 channels, kernel 9, 1500 frames,
//  - one 2-layer LSTM-640 step (the transducer prediction network),
//  - a transformer block (width 1024, 16 heads, feed-forward 4096, 188
//    frames), against the sum of its sgemm calls,
//  - a linear layer 1024->4096 with half its weights pruned (sparse fp16 and
//    sparse int8, iOS18) against the same layer dense in fp16 and int8: what
//    keeping the sparse form costs in speed for the memory it saves.
// Arguments: weight form (0 fp32, 1 fp16, 2 int8), threads (1 = one core,
// 0 = all cores of the task pool). Bare references take only the threads.
// The compute-bound products also report the CPU time of all threads, which
// a loaded machine disturbs far less than the wall-clock time.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "bench/BenchSupport.hpp"
#include "platform/accel/Blas.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"

using namespace ml;
using platform::accel::Transpose;
using testsupport::MilValue;
using testsupport::ModelWriter;

namespace {

using benchsupport::arrayOf;
using benchsupport::randomValues;
using benchsupport::Threads;

// Builds small models with ModelWriter, writes and loads them through modelFor, and times predict
// on them beside direct BLAS calls on products of the same size. Each model benchmark gives
// modelFor a builder, makes its input from fixed seeds and, except for the pruned layer, hands
// both to runModel, which warms up, times and reports. The bare benchmarks read the same lazily
// filled weight vectors and report from the same operation counts, so the GFLOP/s figures of a
// pair compare directly. A Threads object is created first, before a model is loaded or a loop
// timed.
enum Form { fp32 = 0, fp16 = 1, int8 = 2 };
// Any value other than 0 and 1 yields "int8", so form 3 of the pruned benchmark gets the same
// suffix as form 2 in modelFor's keys.
const char* formName(int f) { return f == fp32 ? "fp32" : f == fp16 ? "fp16" : "int8"; }

// A weight [rows, ...] in the given form; int8 is symmetric per output channel.
MilValue weight(ModelWriter& w, int form, const std::string& name, const std::vector<std::int64_t>& shape,
                const std::vector<float>& v) {
    if (form == fp32) return w.constant(name, "fp32", shape, v);
    if (form == fp16) return w.constant(name, "fp16", shape, v);
    // The first dimension of the shape is the output channel in each caller, as in {kOutLin, kIn},
    // which is what makes the int8 scales per output.
    return w.int8Weight(name, shape, v);
}

// Models per (workload, form), written and loaded once.
template <class Make>
const MLModel& modelFor(const std::string& key, int form, Make make, const char* opset = "ios17") {
    // The map is static inside a template, so each builder lambda type has a map of its own. The
    // folder name has no such separation: key plus form name must differ between all benchmarks,
    // or two models would be written to one place. Models stay loaded until the program exits,
    // which keeps the returned reference valid.
    static std::map<std::string, std::unique_ptr<MLModel>> models;
    // Indexing inserts an empty pointer on first use, which the test below takes as "not built
    // yet". If building or loading throws, the entry stays empty and the next call tries again.
    auto& m = models[key + formName(form)];
    if (!m) {
        ModelWriter w(opset);
        make(w, form);
        m = std::make_unique<MLModel>(MLModel::load(w.write(benchsupport::modelFolder(key + formName(form)))));
    }
    return *m;
}

void setCounters(benchmark::State& state, double flops, const MLModel* model) {
    // kIsRate divides the total by the measured time, which is wall-clock time because the
    // benchmarks here are registered with UseRealTime. For the joint, 2,629,120 operations per
    // call and 1000 calls in one second give about 2.63 GFLOP/s.
    state.counters["GFLOP/s"] = benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
    // Bare references pass null, as they have no loaded model, and so report no memory figure.
    if (model) state.counters["weights_MB"] = static_cast<double>(model->residentWeightBytes()) / (1024.0 * 1024.0);
}

void runModel(benchmark::State& state, const MLModel& m, const MLDictionaryFeatureProvider& in, double flops) {
    // One output provider serves the warm-up and all timed calls, so its construction is not part
    // of the measured time.
    MLDictionaryFeatureProvider out;
    // Two calls before timing: the second packs fp32 weights' panels.
    for (int i = 0; i < 2; ++i) m.predict(in, {}, out);
    for (auto _ : state) {
        m.predict(in, {}, out);
        benchmark::DoNotOptimize(out);
    }
    setCounters(state, flops, &m);
    // The label takes the first benchmark argument as a Form, so only benchmarks whose range(0)
    // follows that enum may call runModel.
    state.SetLabel(std::string(formName(static_cast<int>(state.range(0)))) + " " +
                   platform::accel::isaName(platform::accel::activeIsa()));
}

// ---- joint network ---------------------------------------------------------------------

constexpr int kEnc = 1024, kHid = 640, kOut = 1030;
// Generated on first call and then shared, so the model and the bare reference multiply the same
// numbers. Starting the product with size_t makes the whole multiplication run in that type.
const std::vector<float>& jw1() { static const auto v = randomValues(std::size_t{kHid} * kEnc, 1); return v; }
const std::vector<float>& jw2() { static const auto v = randomValues(std::size_t{kOut} * kHid, 3); return v; }
// One multiplication and one addition per weight: 2 * (640 * 1024 + 1030 * 640) = 2,629,120. The
// biases, the add and the relu are left out of the count.
constexpr double kJointFlops = 2.0 * (kHid * kEnc + kOut * kHid);

void BM_Joint(benchmark::State& state) {
    // The index names the benchmark argument that holds the thread count: 1 here, after the form,
    // and 0 in the bare benchmarks, where it is the sole argument.
    Threads t(state, 1);
    const int form = static_cast<int>(state.range(0));
    // The builder runs only when this form has no loaded model yet. It captures nothing and takes
    // the form as a parameter, so one lambda type, and one map in modelFor, covers all three
    // forms.
    const auto& m = modelFor("joint", form, [](ModelWriter& w, int f) {
        auto x = w.input("encoder_step", "fp32", {1, kEnc});
        auto d = w.input("decoder_step", "fp32", {1, kHid});
        // Weights are laid out as {outputs, inputs}, the reverse of the "1024 -> 640" reading
        // order.
        auto h = w.op("linear", {{"x", x}, {"weight", weight(w, f, "w1", {kHid, kEnc}, jw1())}, {"bias", w.constant("b1", "fp32", {kHid}, randomValues(kHid, 2))}},
                      "fp32", {1, kHid});
        auto r = w.op("relu", {{"x", w.op("add", {{"x", h}, {"y", d}}, "fp32", {1, kHid})}}, "fp32", {1, kHid});
        w.output(w.op("linear", {{"x", r}, {"weight", weight(w, f, "w2", {kOut, kHid}, jw2())}, {"bias", w.constant("b2", "fp32", {kOut}, randomValues(kOut, 4))}},
                      "fp32", {1, kOut}, "logits"));
    });
    // Seed 5 and scale 1 match the vector in BM_JointBareSgemv, so both first products see the
    // same encoder input.
    MLDictionaryFeatureProvider in({{"encoder_step", arrayOf({1, kEnc}, randomValues(kEnc, 5, 1))},
                                    {"decoder_step", arrayOf({1, kHid}, randomValues(kHid, 6, 1))}});
    runModel(state, m, in, kJointFlops);
}
BENCHMARK(BM_Joint)->ArgsProduct({{0, 1, 2}, {1, 0}})->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_JointBareSgemv(benchmark::State& state) {
    Threads t(state, 0);
    const auto x = randomValues(kEnc, 5, 1);
    // h carries the first product straight into the second. There is no bias, decoder add or relu
    // in between, so this is the cost of the two products alone.
    std::vector<float> h(kHid), y(kOut);
    for (auto _ : state) {
        // The leading dimension equals the column count, as the rows lie next to each other. Beta
        // 0 overwrites h, so nothing accumulates from one iteration to the next.
        platform::accel::sgemv(Transpose::no, kHid, kEnc, 1, jw1().data(), kEnc, x.data(), 0, h.data());
        platform::accel::sgemv(Transpose::no, kOut, kHid, 1, jw2().data(), kHid, h.data(), 0, y.data());
        benchmark::DoNotOptimize(y.data());
    }
    setCounters(state, kJointFlops, nullptr);
}
BENCHMARK(BM_JointBareSgemv)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- linear 1024 -> 4096, 188 frames and one row ----------------------------------------

constexpr int kFrames = 188, kIn = 1024, kOutLin = 4096;
// Shared by the dense, bare and pruned linear benchmarks: 4096 * 1024 = 4,194,304 values, 16 MiB
// as fp32.
const std::vector<float>& lw() { static const auto v = randomValues(std::size_t{kOutLin} * kIn, 7); return v; }

// Rows is a template parameter so that the captureless builder can use it in its shapes. It is
// also part of the model key, since the input shape is fixed when the model is written and 188
// rows and one row need separate models.
template <int Rows>
void linearBench(benchmark::State& state) {
    Threads t(state, 1);
    const int form = static_cast<int>(state.range(0));
    const auto& m = modelFor("linear" + std::to_string(Rows), form, [](ModelWriter& w, int f) {
        auto x = w.input("x", "fp32", {1, Rows, kIn});
        w.output(w.op("linear", {{"x", x}, {"weight", weight(w, f, "w", {kOutLin, kIn}, lw())}, {"bias", w.constant("b", "fp32", {kOutLin}, randomValues(kOutLin, 8))}},
                      "fp32", {1, Rows, kOutLin}, "y"));
    });
    MLDictionaryFeatureProvider in({{"x", arrayOf({1, Rows, kIn}, randomValues(std::size_t{Rows} * kIn, 9, 1))}});
    // Makes one additional prediction to store with its input. It runs before runModel, so it
    // never counts as timed work.
    if (benchsupport::keepingModels()) benchsupport::keepExample("linear" + std::to_string(Rows) + formName(form), in, m.prediction(in));
    runModel(state, m, in, 2.0 * Rows * kIn * kOutLin);
}
void BM_LinearFrames(benchmark::State& s) { linearBench<kFrames>(s); }
void BM_LinearRow(benchmark::State& s) { linearBench<1>(s); }
// Process CPU time is reported next to the wall-clock time, while the rate counters still follow
// the wall clock because of UseRealTime.
BENCHMARK(BM_LinearFrames)->ArgsProduct({{0, 1, 2}, {1, 0}})->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinearRow)->ArgsProduct({{0, 1, 2}, {1, 0}})->UseRealTime()->Unit(benchmark::kMicrosecond);

template <int Rows>
void linearBare(benchmark::State& state) {
    Threads t(state, 0);
    const auto x = randomValues(std::size_t{Rows} * kIn, 9, 1);
    std::vector<float> y(std::size_t{Rows} * kOutLin);
    for (auto _ : state) {
        // A single row is a plain matrix-vector product. For more rows the input is [Rows, 1024]
        // and the weight is stored as [4096, 1024], so the weight is transposed to give [Rows,
        // 4096]. Rows is constant, yet both branches must compile for both values.
        if (Rows == 1) platform::accel::sgemv(Transpose::no, kOutLin, kIn, 1, lw().data(), kIn, x.data(), 0, y.data());
        else platform::accel::sgemm(Transpose::no, Transpose::yes, Rows, kOutLin, kIn, 1, x.data(), kIn, lw().data(), kIn, 0, y.data(), kOutLin);
        benchmark::DoNotOptimize(y.data());
    }
    setCounters(state, 2.0 * Rows * kIn * kOutLin, nullptr);
}
void BM_LinearFramesBareSgemm(benchmark::State& s) { linearBare<kFrames>(s); }
void BM_LinearRowBareSgemv(benchmark::State& s) { linearBare<1>(s); }
BENCHMARK(BM_LinearFramesBareSgemm)->Arg(1)->Arg(0)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinearRowBareSgemv)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- 1-D conv: 256 channels, kernel 9, 1500 frames ----------------------------------------

constexpr int kCh = 256, kK = 9, kT = 1500;
const std::vector<float>& cw() { static const auto v = randomValues(std::size_t{kCh} * kCh * kK, 10); return v; }
// Each of the 256 * 1500 outputs sums 256 * 9 = 2304 products, which makes about 1.77 billion
// operations per call. The count relies on "same" padding keeping all 1500 frames.
constexpr double kConvFlops = 2.0 * kCh * kCh * kK * kT;

void BM_Conv1d(benchmark::State& state) {
    Threads t(state, 1);
    const int form = static_cast<int>(state.range(0));
    const auto& m = modelFor("conv", form, [](ModelWriter& w, int f) {
        auto x = w.input("x", "fp32", {1, kCh, kT});
        // The weight is {output channels, input channels, kernel}; the first two are equal here,
        // so swapping them would not show up as a shape error.
        w.output(w.op("conv", {{"x", x}, {"weight", weight(w, f, "w", {kCh, kCh, kK}, cw())}, {"pad_type", w.string("same")}}, "fp32",
                      {1, kCh, kT}, "y"));
    });
    MLDictionaryFeatureProvider in({{"x", arrayOf({1, kCh, kT}, randomValues(std::size_t{kCh} * kT, 11, 1))}});
    runModel(state, m, in, kConvFlops);
}
BENCHMARK(BM_Conv1d)->ArgsProduct({{0, 1, 2}, {1, 0}})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Conv1dBareSgemm(benchmark::State& state) {
    Threads t(state, 0);
    // Stands for the input already unfolded into columns: 256 * 9 = 2304 rows by 1500 frames. It
    // is filled with random values directly, so the reference contains no unfolding work, only the
    // product of the [256, 2304] weight with it.
    const auto col = randomValues(std::size_t{kCh} * kK * kT, 11, 1);
    std::vector<float> y(std::size_t{kCh} * kT);
    for (auto _ : state) {
        platform::accel::sgemm(Transpose::no, Transpose::no, kCh, kT, kCh * kK, 1, cw().data(), kCh * kK, col.data(), kT, 0, y.data(), kT);
        benchmark::DoNotOptimize(y.data());
    }
    setCounters(state, kConvFlops, nullptr);
}
BENCHMARK(BM_Conv1dBareSgemm)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- LSTM step: 2 layers, width 640 --------------------------------------------------------

constexpr int kWidth = 640, kLayers = 2;
// Layer l uses index 2l for the input weights and 2l + 1 for the recurrent ones, so i must lie in
// 0..3; the lookup is not checked. All four [2560, 640] matrices are generated on the first call,
// whichever index is asked for.
const std::vector<float>& lstmW(int i) {
    static const std::array<std::vector<float>, 4> v{randomValues(std::size_t{4} * kWidth * kWidth, 20), randomValues(std::size_t{4} * kWidth * kWidth, 21),
                                                     randomValues(std::size_t{4} * kWidth * kWidth, 22), randomValues(std::size_t{4} * kWidth * kWidth, 23)};
    return v[static_cast<std::size_t>(i)];
}
// Two layers, two matrices per layer and four gate blocks of 640 * 640 per matrix, at two
// operations per weight: 13,107,200. Gate activations and element-wise products are not counted.
constexpr double kLstmFlops = 2.0 * kLayers * 2 * 4 * kWidth * kWidth;

void BM_LstmStep(benchmark::State& state) {
    Threads t(state, 1);
    const int form = static_cast<int>(state.range(0));
    const auto& m = modelFor("lstm", form, [](ModelWriter& w, int f) {
        MilValue x = w.input("x", "fp32", {1, 1, kWidth});
        for (int l = 0; l < kLayers; ++l) {
            const std::string s = std::to_string(l);
            auto h = w.input("h" + s, "fp32", {1, kWidth});
            auto c = w.input("c" + s, "fp32", {1, kWidth});
            // The op yields the output sequence, the last h and the last c. Only the sequence is
            // used, as input of the next layer or as the model's output.
            auto outs = w.opN("lstm",
                              {{"x", x}, {"initial_h", h}, {"initial_c", c},
                               {"weight_ih", weight(w, f, "wi" + s, {4 * kWidth, kWidth}, lstmW(2 * l))},
                               {"weight_hh", weight(w, f, "wh" + s, {4 * kWidth, kWidth}, lstmW(2 * l + 1))},
                               {"bias", w.constant("b" + s, "fp32", {4 * kWidth}, randomValues(4 * kWidth, 30 + static_cast<unsigned>(l)))}},
                              {{"fp32", {1, 1, kWidth}}, {"fp32", {1, kWidth}}, {"fp32", {1, kWidth}}});
            x = outs[0];
        }
        w.output(x);
    });
    std::map<std::string, MLFeatureValue> feed{{"x", arrayOf({1, 1, kWidth}, randomValues(kWidth, 40, 1))}};
    // The names must match the inputs declared in the builder. State is fed as fixed values and
    // the new state is not read back, so every timed call does the same step.
    for (int l = 0; l < kLayers; ++l) {
        feed.emplace("h" + std::to_string(l), arrayOf({1, kWidth}, randomValues(kWidth, 41, 1)));
        feed.emplace("c" + std::to_string(l), arrayOf({1, kWidth}, randomValues(kWidth, 42, 1)));
    }
    runModel(state, m, MLDictionaryFeatureProvider(feed), kLstmFlops);
}
BENCHMARK(BM_LstmStep)->ArgsProduct({{0, 1, 2}, {1, 0}})->UseRealTime()->Unit(benchmark::kMicrosecond);

// The step's four matrix-vector products in fp32 (the sgemv floor).
void BM_LstmStepBareSgemv(benchmark::State& state) {
    Threads t(state, 0);
    // x serves as both the input and the hidden vector, which have the same width of 640. g holds
    // the four gate blocks together.
    std::vector<float> x(kWidth, 0.1f), g(4 * kWidth);
    for (auto _ : state) {
        for (int l = 0; l < kLayers; ++l) {
            platform::accel::sgemv(Transpose::no, 4 * kWidth, kWidth, 1, lstmW(2 * l).data(), kWidth, x.data(), 0, g.data());
            // Beta 1 adds the recurrent product to the input product already in g, as the LSTM
            // sums the two before its activations. The call above has beta 0 and has to come
            // first, because it clears the previous layer's result.
            platform::accel::sgemv(Transpose::no, 4 * kWidth, kWidth, 1, lstmW(2 * l + 1).data(), kWidth, x.data(), 1, g.data());
        }
        benchmark::DoNotOptimize(g.data());
    }
    setCounters(state, kLstmFlops, nullptr);
}
BENCHMARK(BM_LstmStepBareSgemv)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- transformer block: width 1024, 16 heads, feed-forward 4096, 188 frames ------------

constexpr int kD = 1024, kHeads = 16, kFfn = 4096;
// Indices 0 to 3 are the query, key, value and output projections, 4 widens to 4096 and 5 narrows
// back to 1024. The order must agree with the calls of lin in the builder and with the bare loop.
const std::vector<float>& blockW(int i) {
    static const std::array<std::vector<float>, 6> v{
        randomValues(std::size_t{kD} * kD, 50, 0.03f),   randomValues(std::size_t{kD} * kD, 51, 0.03f),
        randomValues(std::size_t{kD} * kD, 52, 0.03f),   randomValues(std::size_t{kD} * kD, 53, 0.03f),
        randomValues(std::size_t{kFfn} * kD, 54, 0.03f), randomValues(std::size_t{kD} * kFfn, 55, 0.015f)};
    return v[static_cast<std::size_t>(i)];
}
// The first term covers the four projections and two feed-forward layers over 188 frames, about
// 4.73 billion operations. The second covers attention: scores and weighted sums each take 2 * 188
// * 188 * 64 per head, which over 16 heads adds up to 4 * 188 * 188 * 1024, about 0.14 billion.
// Positions hidden by the causal mask are counted too.
constexpr double kBlockFlops = 2.0 * kFrames * (4.0 * kD * kD + 2.0 * kD * kFfn) + 4.0 * kFrames * kFrames * kD;

void BM_TransformerBlock(benchmark::State& state) {
    Threads t(state, 1);
    const int form = static_cast<int>(state.range(0));
    const auto& m = modelFor("block", form, [](ModelWriter& w, int f) {
        constexpr int T = kFrames, D = kD, Hh = kHeads, Dh = kD / kHeads, F = kFfn;
        auto x = w.input("x", "fp32", {1, T, D});
        // i picks both the weight and the bias seed, while n names the constants, so each call
        // needs its own name.
        auto lin = [&](const MilValue& in, const std::string& n, int i, int out, int inDim) {
            return w.op("linear", {{"x", in}, {"weight", weight(w, f, n, {out, inDim}, blockW(i))}, {"bias", w.constant(n + "_b", "fp32", {out}, randomValues(static_cast<std::size_t>(out), 60 + static_cast<unsigned>(i), 0.1f))}},
                        "fp32", {1, T, out});
        };
        // Splits 1024 columns into 16 heads of 64 and moves the head axis ahead of time, [1, 188,
        // 1024] to [1, 16, 188, 64], so attention runs over the frames of each head separately.
        auto heads = [&](const MilValue& v) {
            auto r = w.op("reshape", {{"x", v}, {"shape", w.ints({1, T, Hh, Dh})}}, "fp32", {1, T, Hh, Dh});
            return w.op("transpose", {{"x", r}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, Hh, T, Dh});
        };
        auto q = heads(lin(x, "q", 0, D, D));
        auto k = heads(lin(x, "k", 1, D, D));
        auto v = heads(lin(x, "v", 2, D, D));
        // Entry (i, j) is 1 where frame i may look at frame j, that is at itself and earlier
        // frames. Row 0 has a single 1 and row 187 has 188 of them.
        std::vector<std::int32_t> causal;
        for (int i = 0; i < T; ++i)
            for (int j = 0; j < T; ++j) causal.push_back(j <= i ? 1 : 0);
        // This op belongs to the iOS 18 opset, which is why the model is built with "ios18" and
        // not the default of modelFor.
        auto a = w.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}, {"attn_mask", w.constantInts("causal", "bool", {T, T}, causal)}},
                      "fp32", {1, Hh, T, Dh});
        // The transpose must come before the reshape: it puts the 16 parts of each frame side by
        // side again. Reshaping directly would have the right size but mix frames and heads.
        auto merged = w.op("reshape", {{"x", w.op("transpose", {{"x", a}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, T, Hh, Dh})}, {"shape", w.ints({1, T, D})}},
                           "fp32", {1, T, D});
        auto h = w.op("add", {{"x", x}, {"y", lin(merged, "o", 3, D, D)}}, "fp32", {1, T, D});
        auto n = w.op("layer_norm", {{"x", h}, {"axes", w.ints({-1})}, {"epsilon", w.scalar(1e-5f)}}, "fp32", {1, T, D});
        auto f1 = w.op("relu", {{"x", lin(n, "ff1", 4, F, D)}}, "fp32", {1, T, F});
        // The residual adds h, the value before layer_norm; the normalised n only feeds the
        // feed-forward layers.
        w.output(w.op("add", {{"x", h}, {"y", lin(f1, "ff2", 5, D, F)}}, "fp32", {1, T, D}, "y"));
    }, "ios18");
    MLDictionaryFeatureProvider in({{"x", arrayOf({1, kFrames, kD}, randomValues(std::size_t{kFrames} * kD, 61, 1))}});
    runModel(state, m, in, kBlockFlops);
}
BENCHMARK(BM_TransformerBlock)->ArgsProduct({{0, 1, 2}, {1, 0}})->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The block's matrix products alone: q, k, v, o projections, per-head scores
// and weighted sums, and the two feed-forward layers.
void BM_TransformerBlockBareSgemm(benchmark::State& state) {
    Threads t(state, 0);
    const std::size_t T = kFrames, D = kD, Dh = kD / kHeads, F = kFfn;
    // Sized for the widest use, the last product, which reads 188 rows of 4096 columns. The
    // 1024-wide products read just the front part of the same buffer, and y is sized likewise.
    const auto x = randomValues(T * F, 61, 1);
    std::vector<float> y(T * F), s(T * T);
    for (auto _ : state) {
        for (int p = 0; p < 4; ++p)
            platform::accel::sgemm(Transpose::no, Transpose::yes, T, D, D, 1.0f, x.data(), D, blockW(p).data(), D, 0.0f, y.data(), D);
        for (int h = 0; h < kHeads; ++h) {
            // Offset h * 64 with a stride of 1024 selects one head's columns without copying; head
            // 3 covers columns 192 to 255. x takes the place of queries, keys and values, and no
            // scaling, mask or softmax is applied to the scores.
            platform::accel::sgemm(Transpose::no, Transpose::yes, T, T, Dh, 1.0f, x.data() + h * Dh, D, x.data() + h * Dh, D, 0.0f, s.data(), T);
            platform::accel::sgemm(Transpose::no, Transpose::no, T, Dh, T, 1.0f, s.data(), T, x.data() + h * Dh, D, 0.0f, y.data() + h * Dh, D);
        }
        platform::accel::sgemm(Transpose::no, Transpose::yes, T, F, D, 1.0f, x.data(), D, blockW(4).data(), D, 0.0f, y.data(), F);
        platform::accel::sgemm(Transpose::no, Transpose::yes, T, D, F, 1.0f, x.data(), F, blockW(5).data(), F, 0.0f, y.data(), D);
        benchmark::DoNotOptimize(y.data());
    }
    setCounters(state, kBlockFlops, nullptr);
}
BENCHMARK(BM_TransformerBlockBareSgemm)->Arg(1)->Arg(0)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// ---- sparse weights: linear 1024 -> 4096 with half the weights pruned ---------------------

// Form 0: dense fp16, 1: sparse fp16, 2: dense int8 per channel, 3: sparse
// int8 per channel (constexpr_sparse_blockwise_shift_scale). Weights of
// pruned positions are zero in the dense forms too.
const char* sparseFormName(int f) { return f == 0 ? "fp16" : f == 1 ? "sparse fp16" : f == 2 ? "int8" : "sparse int8"; }

MilValue prunedWeight(ModelWriter& w, int form, const std::string& name) {
    const std::vector<std::int64_t> shape{kOutLin, kIn};
    const auto& v = lw();
    std::vector<std::int32_t> keep(v.size());
    // The generator restarts from the same seed on every call, so all four forms prune the same
    // positions and differ only in how the weight is stored.
    std::mt19937 g(70);
    std::bernoulli_distribution half(0.5);
    std::vector<float> pruned(v.size()), kept;
    for (std::size_t k = 0; k < v.size(); ++k) {
        keep[k] = half(g) ? 1 : 0;
        pruned[k] = keep[k] ? v[k] : 0.0f;
        // Kept values are collected in row order, the order of the set bits in the mask. The
        // sparse ops pair values and mask bits by that order alone.
        if (keep[k]) kept.push_back(v[k]);
    }
    if (form == 0) return w.constant(name, "fp16", shape, pruned);
    if (form == 2) return w.int8Weight(name, shape, pruned);
    // One bit per weight: 4,194,304 positions take 512 KiB, whatever type the kept values have.
    const auto mask = w.blobConstant(name + "_m", "uint1", shape, testsupport::packBits(keep, 1));
    const auto count = static_cast<std::int64_t>(kept.size());
    if (form == 1)
        return w.op("constexpr_sparse_to_dense", {{"nonzero_data", w.constant(name + "_v", "fp16", {count}, kept)}, {"mask", mask}}, "fp32", shape, name);
    // Symmetric int8 per output row over the kept values.
    std::vector<float> scale(kOutLin, 0.0f);
    // k / kIn is the output row, so k = 5000 belongs to row 4. The largest kept magnitude of a row
    // maps to 127: with a maximum of 2.54 the scale is 0.02, and a weight of 1.0 is stored as 50.
    for (std::size_t k = 0; k < v.size(); ++k)
        if (keep[k]) scale[k / kIn] = std::max(scale[k / kIn], std::fabs(v[k]) / 127.0f);
    std::string bytes;
    // The walk has the same order as the one that filled kept, so bytes and mask stay aligned. The
    // lower bound on the scale avoids dividing by zero in a row whose kept weights are all zero.
    for (std::size_t k = 0; k < v.size(); ++k)
        if (keep[k]) bytes.push_back(static_cast<char>(static_cast<std::int8_t>(std::lround(v[k] / std::max(scale[k / kIn], 1e-12f)))));
    // Scales of shape [4096, 1] apply along each row. The op returns the mask and the dequantized
    // kept values, still sparse; the op after it spreads them into the full matrix.
    const auto parts = w.opN("constexpr_sparse_blockwise_shift_scale",
                             {{"data_mask", mask}, {"nonzero_data", w.blobConstant(name + "_q", "int8", {count}, bytes)},
                              {"scale", w.constant(name + "_s", "fp32", {kOutLin, 1}, scale)}},
                             {{"uint1", shape}, {"fp32", {count}}});
    return w.op("constexpr_sparse_to_dense", {{"nonzero_data", parts[1]}, {"mask", parts[0]}}, "fp32", shape, name);
}

template <int Rows>
void prunedLinear(benchmark::State& state) {
    Threads t(state, 1);
    const int form = static_cast<int>(state.range(0));
    // The form number goes into the key because formName gives "int8" for both 2 and 3; without it
    // the dense and sparse int8 models would share one entry.
    const auto& m = modelFor("pruned" + std::to_string(Rows) + "_" + std::to_string(form), form, [](ModelWriter& w, int f) {
        auto x = w.input("x", "fp32", {1, Rows, kIn});
        w.output(w.op("linear", {{"x", x}, {"weight", prunedWeight(w, f, "w")}}, "fp32", {1, Rows, kOutLin}, "y"));
    }, "ios18");
    MLDictionaryFeatureProvider in({{"x", arrayOf({1, Rows, kIn}, randomValues(std::size_t{Rows} * kIn, 9, 1))}});
    MLDictionaryFeatureProvider out;
    m.predict(in, {}, out);
    for (auto _ : state) {
        m.predict(in, {}, out);
        benchmark::DoNotOptimize(out);
    }
    // The count is that of the full dense product for every form, so pruned weights count as if
    // multiplied. This keeps the sparse and dense rates comparable as speeds for the same layer.
    setCounters(state, 2.0 * Rows * kIn * kOutLin, &m);
    // Timing and label are done here and not in runModel, whose label would read the form number
    // as a Form.
    state.SetLabel(std::string(sparseFormName(form)) + " " + platform::accel::isaName(platform::accel::activeIsa()));
}
void BM_PrunedLinearFrames(benchmark::State& s) { prunedLinear<kFrames>(s); }
void BM_PrunedLinearRow(benchmark::State& s) { prunedLinear<1>(s); }
BENCHMARK(BM_PrunedLinearFrames)->ArgsProduct({{0, 1, 2, 3}, {1, 0}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrunedLinearRow)->ArgsProduct({{0, 1, 2, 3}, {1, 0}})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
