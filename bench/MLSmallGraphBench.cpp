// Graphs outside the fused paths, with random weights written at start-up
// (never committed), each at one core and at all cores of the pool:
//  - BM_SoftmaxScores: a plain softmax op over attention scores of a long
//    window, 8 heads x 64 queries x 1500 keys;
//  - BM_GeluFeedForward: the exact (erf) GELU over a feed-forward's 188 x 4096;
//  - BM_SmallDecoderStep: one token through a 2-layer transformer decoder
//    of width 384 (6 heads, feed-forward 1536 with the exact GELU), each
//    layer attending over a 128-step key/value cache given as inputs;
//  - BM_DepthwiseStack: four depthwise convolutions (kernel 5, 256 channels,
//    256 frames), each followed by a ReLU.
// The argument is the threads: 1 = one core, 0 = all cores of the pool.
// With ZURUDUVE_BENCH_MODELS set, the models are kept there for bench/ort.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "bench/BenchSupport.hpp"
#include "bench/ConformerBenchModel.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/system/TaskPool.hpp"
#include "tests/support/RandomValues.hpp"

namespace {

using testsupport::MilValue;
using testsupport::ModelWriter;

using Writer = std::filesystem::path (*)(const std::filesystem::path&);

// Writes and loads a model the first time its name is asked for and returns the cached one
// afterwards, whichever writer is passed then, so each graph needs its own name. The reference
// stays valid because the map owns the model through a pointer and never erases it. There is no
// lock: call it from one thread at a time.
const ml::MLModel& load(const std::string& name, Writer write) {
    static std::map<std::string, std::unique_ptr<ml::MLModel>> models;
    // A new name inserts a null pointer. If writing or loading throws, the entry stays null and
    // the next call tries again.
    auto& m = models[name];
    if (!m) m = std::make_unique<ml::MLModel>(ml::MLModel::load(write(benchsupport::modelFolder(name))));
    return *m;
}

// The element count is the product of the dimensions, for example 8 x 64 x 1500 = 768,000; an
// empty shape counts as one value.
ml::MLMultiArray randomArray(const std::vector<std::int64_t>& shape, unsigned seed, float scale = 1.0f) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return benchsupport::arrayOf(shape, testsupport::randomValues(n, seed, scale));
}

// Shared body of the benchmarks here. The thread setting is applied before the model is loaded and
// stays in force until the label is built. The name is both the cache key and the name under which
// the example is kept, and the feature names in the input must match those the writer declares.
void run(benchmark::State& state, const std::string& name, Writer write, const ml::MLDictionaryFeatureProvider& in) {
    const benchsupport::Threads threads(state);
    const ml::MLModel& model = load(name, write);
    // Kept outside the loop so that every step passes the same provider back to predict.
    ml::MLDictionaryFeatureProvider out;
    // Two untimed predictions keep first-use work out of the measurement, and they fill the output
    // that keepExample receives next.
    for (int i = 0; i < 2; ++i) model.predict(in, {}, out);
    benchsupport::keepExample(name, in, out);
    std::int64_t solo = 0;
    for (auto _ : state) {
        model.predict(in, {}, out);
        benchmark::DoNotOptimize(out);
        // Sampled once after each step, not during it: 30 steps out of 1000 that end with no
        // helpers available give 0.03.
        solo += platform::system::TaskPool::shared().helpersAvailable() ? 0 : 1;
    }
    // The share of steps after which the pool kept splits on their callers.
    state.counters["solo"] = static_cast<double>(solo) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.SetLabel(std::to_string(platform::accel::poolThreads()) + " threads");
}

// ---- one op -------------------------------------------------------------------------

constexpr std::int64_t kHeads = 8, kQueries = 64, kKeys = 1500, kFrames = 188, kFF = 4096;

std::filesystem::path writeSoftmax(const std::filesystem::path& folder) {
    ModelWriter w;
    auto x = w.input("scores", "fp32", {kHeads, kQueries, kKeys});
    // Normalizes along the keys: 8 x 64 = 512 independent rows of 1500 scores each.
    w.output(w.op("softmax", {{"x", x}, {"axis", w.scalarInt(-1)}}, "fp32", {kHeads, kQueries, kKeys}, "y"));
    return w.write(folder);
}

void BM_SoftmaxScores(benchmark::State& state) {
    run(state, "softmax_scores", writeSoftmax, ml::MLDictionaryFeatureProvider({{"scores", randomArray({kHeads, kQueries, kKeys}, 1, 8.0f)}}));
}
BENCHMARK(BM_SoftmaxScores)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::filesystem::path writeGelu(const std::filesystem::path& folder) {
    ModelWriter w;
    auto x = w.input("x", "fp32", {kFrames, kFF});
    // Elementwise over 188 x 4096 = 770,048 values, so the shape affects only how the work can be
    // split.
    w.output(w.op("gelu", {{"x", x}, {"mode", w.string("EXACT")}}, "fp32", {kFrames, kFF}, "y"));
    return w.write(folder);
}

void BM_GeluFeedForward(benchmark::State& state) {
    run(state, "gelu_feed_forward", writeGelu, ml::MLDictionaryFeatureProvider({{"x", randomArray({kFrames, kFF}, 2, 3.0f)}}));
}
BENCHMARK(BM_GeluFeedForward)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- a small decoder's step ------------------------------------------------------------

constexpr std::int32_t kWidth = 384, kDecoderHeads = 6, kHeadWidth = kWidth / kDecoderHeads, kDecoderFF = 1536, kCache = 128,
                       kLayers = 2;

// Appends a decoder's ops to one writer. The methods share the writer, the random stream and the
// name counter, so the order of calls decides both the constants' names and the values they get;
// reordering them makes a different model.
struct SmallDecoder {
    ModelWriter w{"ios18"};  // scaled_dot_product_attention is an iOS 18 op
    benchsupport::Random rng{23};
    // Keeps constant names unique across layers. The first layer starts with a norm and then the
    // query projection, which gives g_0, be_1, w_2, b_3.
    int n = 0;

    std::string name(const char* what) { return std::string(what) + "_" + std::to_string(n++); }
    MilValue linear(const MilValue& x, std::int32_t in, std::int32_t out) {
        // Weights are [out, in]. A sum of in random products grows like sqrt(in), so the scale of
        // 1 / sqrt(in), about 0.051 for 384 inputs, keeps activations from growing with the width.
        const auto weight = w.constant(name("w"), "fp32", {out, in}, rng.values(static_cast<std::size_t>(out * in), 1.0f / std::sqrt(float(in))));
        return w.op("linear", {{"x", x}, {"weight", weight}, {"bias", w.constant(name("b"), "fp32", {out}, rng.values(static_cast<std::size_t>(out), 0.01f))}},
                    "fp32", {1, out});
    }
    // Gamma of ones and beta of zeros leave the plain normalization unchanged; epsilon keeps the
    // division finite when all values of a row are equal.
    MilValue norm(const MilValue& x) {
        return w.op("layer_norm",
                    {{"x", x},
                     {"axes", w.ints({-1})},
                     {"gamma", w.constant(name("g"), "fp32", {kWidth}, std::vector<float>(kWidth, 1.0f))},
                     {"beta", w.constant(name("be"), "fp32", {kWidth}, std::vector<float>(kWidth, 0.0f))},
                     {"epsilon", w.scalar(1e-5f)}},
                    "fp32", {1, kWidth});
    }
    MilValue add(const MilValue& a, const MilValue& b) { return w.op("add", {{"x", a}, {"y", b}}, "fp32", {1, kWidth}); }
    // Normalizes before each half and adds the half's result to its unnormalized input: first
    // attention onto x, then the feed-forward onto h. The index only names this layer's cache
    // inputs.
    MilValue layer(const MilValue& x, int index) {
        auto n0 = norm(x);
        // The 384 values of the query split into 6 heads of 64; the transpose then moves the heads
        // to the front, where attention treats them as a batch of 6 queries of length 1.
        auto q = w.op("reshape", {{"x", linear(n0, kWidth, kWidth)}, {"shape", w.ints({1, kDecoderHeads, kHeadWidth})}}, "fp32",
                      {1, kDecoderHeads, kHeadWidth});
        q = w.op("transpose", {{"x", q}, {"perm", w.ints({1, 0, 2})}}, "fp32", {kDecoderHeads, 1, kHeadWidth});
        // Keys and values come straight from the inputs. The token's own key and value are not
        // computed and nothing is appended, so each head always attends over exactly 128 steps.
        auto k = w.input("key_" + std::to_string(index), "fp32", {kDecoderHeads, kCache, kHeadWidth});
        auto v = w.input("value_" + std::to_string(index), "fp32", {kDecoderHeads, kCache, kHeadWidth});
        auto o = w.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}}, "fp32", {kDecoderHeads, 1, kHeadWidth});
        // Undoes the split: [6, 1, 64] becomes [1, 6, 64], then 6 x 64 = 384 values in one row for
        // the output projection.
        o = w.op("transpose", {{"x", o}, {"perm", w.ints({1, 0, 2})}}, "fp32", {1, kDecoderHeads, kHeadWidth});
        o = w.op("reshape", {{"x", o}, {"shape", w.ints({1, kWidth})}}, "fp32", {1, kWidth});
        auto h = add(x, linear(o, kWidth, kWidth));
        auto up = w.op("gelu", {{"x", linear(norm(h), kWidth, kDecoderFF)}, {"mode", w.string("EXACT")}}, "fp32", {1, kDecoderFF});
        return add(h, linear(up, kDecoderFF, kWidth));
    }
};

std::filesystem::path writeDecoder(const std::filesystem::path& folder) {
    SmallDecoder d;
    MilValue x = d.w.input("token", "fp32", {1, kWidth});
    for (int l = 0; l < kLayers; ++l) x = d.layer(x, l);
    // norm gives its result no name, so an identity op supplies the output name y.
    d.w.output(d.w.op("identity", {{"x", d.norm(x)}}, "fp32", {1, kWidth}, "y"));
    return d.w.write(folder);
}

void BM_SmallDecoderStep(benchmark::State& state) {
    std::map<std::string, ml::MLFeatureValue> in{{"token", randomArray({1, kWidth}, 3)}};
    for (int l = 0; l < kLayers; ++l) {
        // The names must match those SmallDecoder::layer declares. Every step gets these same
        // arrays, so the work per step does not grow as it would with a filling cache.
        in.emplace("key_" + std::to_string(l), randomArray({kDecoderHeads, kCache, kHeadWidth}, 10 + static_cast<unsigned>(l)));
        in.emplace("value_" + std::to_string(l), randomArray({kDecoderHeads, kCache, kHeadWidth}, 20 + static_cast<unsigned>(l)));
    }
    run(state, "small_decoder_step", writeDecoder, ml::MLDictionaryFeatureProvider(in));
}
BENCHMARK(BM_SmallDecoderStep)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- a stack of depthwise convolutions -------------------------------------------------

constexpr std::int32_t kChannels = 256, kSteps = 256, kKernel = 5, kDepthwiseLayers = 4;

std::filesystem::path writeDepthwise(const std::filesystem::path& folder) {
    ModelWriter w;
    // One stream runs through all layers, so each draws its own 1280 weights and 256 biases.
    benchsupport::Random rng{29};
    MilValue x = w.input("x", "fp32", {1, kChannels, kSteps});
    for (int l = 0; l < kDepthwiseLayers; ++l) {
        // With 256 groups each channel has its own filter, hence the weight shape [256, 1, 5].
        // Padding of 5 / 2 = 2 on both sides keeps the length, 256 + 4 - 5 + 1 = 256, as the
        // declared shape requires; an even kernel would not.
        auto c = w.op("conv",
                      {{"x", x},
                       {"weight", w.constant("dw" + std::to_string(l), "fp32", {kChannels, 1, kKernel}, rng.values(kChannels * kKernel, 0.4f))},
                       {"bias", w.constant("db" + std::to_string(l), "fp32", {kChannels}, rng.values(kChannels, 0.1f))},
                       {"strides", w.ints({1})},
                       {"pad_type", w.string("custom")},
                       {"pad", w.ints({kKernel / 2, kKernel / 2})},
                       {"dilations", w.ints({1})},
                       {"groups", w.scalarInt(kChannels)}},
                      "fp32", {1, kChannels, kSteps});
        x = w.op("relu", {{"x", c}}, "fp32", {1, kChannels, kSteps});
    }
    // The loop leaves its relu results unnamed, so the identity op gives the last one the output
    // name y.
    w.output(w.op("identity", {{"x", x}}, "fp32", {1, kChannels, kSteps}, "y"));
    return w.write(folder);
}

void BM_DepthwiseStack(benchmark::State& state) {
    run(state, "depthwise_stack", writeDepthwise, ml::MLDictionaryFeatureProvider({{"x", randomArray({1, kChannels, kSteps}, 4)}}));
}
BENCHMARK(BM_DepthwiseStack)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
