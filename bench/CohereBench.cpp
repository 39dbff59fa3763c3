// The Cohere recogniser's hot paths at the real sizes: the mel front end on
// a 35 s window (against the real-time length and the shared log-mel front
// end on the same audio), and decoder steps of an 8-layer, 1024-wide
// decoder with 8 x 128 heads, float16 caches of 108 positions,
// cross-attention over 438 encoder frames of 1280 and 16,384 logits (random
// int8 weights): latency and heap allocations per step, against the same
// matrix products run alone through sgemm/sgemv; and conformer layers of
// the encoder's width (1280, 438 frames of a 35 s window, int8 weights),
// timed per layer and scaled to the 48 layers of the real encoder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "bench/AllocationCounter.hpp"
#include "bench/BenchSupport.hpp"
#include "platform/accel/Blas.hpp"
#include "platform/accel/Fft.hpp"
#include "platform/system/TaskPool.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Cohere/CoherePipeline.hpp"
#include "zuruduve/Shared/AudioMelSpectrogram.hpp"

namespace {

using testsupport::MilValue;
using testsupport::ModelWriter;
using Config = zuruduve::CohereAsrConfig;

constexpr int kD = Config::decoderHiddenSize;
constexpr int kHeads = Config::numDecoderHeads;
constexpr int kHeadDim = Config::headDim;
constexpr int kSeq = Config::maxSeqLen;
constexpr int kLayers = Config::numDecoderLayers;
constexpr int kEncoderFrames = 438;
constexpr int kEncoderWidth = Config::encoderHiddenSize;
constexpr int kFfn = 4096;
constexpr int kVocab = Config::vocabSize;

// The Cohere front end, plan and decoder benchmarks all take their mel object from here, so their
// rows describe one and the same configuration.
zuruduve::CohereMelSpectrogram referenceMel() {
    using M = Config::MelSpec;
    return zuruduve::CohereMelSpectrogram(
        {Config::sampleRate, 400, M::hopLength, M::nMels, M::fMin, M::fMax, M::preemphasis, 2.0f, 0x1p-24f, 1e-5f});
}

// A sine of amplitude 0.3 over weaker noise drawn with a fixed seed, so benchmarks that ask for
// the same length measure the same signal. A step of 0.11 rad per sample is about 280 Hz at 16
// kHz.
std::vector<float> speechLike(std::size_t n) {
    auto v = benchsupport::randomValues(n, 7, 0.1f);
    for (std::size_t i = 0; i < n; ++i) v[i] += 0.3f * std::sin(0.11f * static_cast<float>(i));
    return v;
}

// An encoder stand-in of the real output shape, so the decoder is what is measured.
void writeEncoder(const std::filesystem::path& folder) {
    ModelWriter w;
    auto features = w.input("input_features", "fp32", {1, 128, 3500});
    w.input("feature_length", "int32", {1});
    // The graph has no weights: it keeps the first 438 frames of all 128 bins and only rearranges
    // them, which costs little next to a decoder step.
    auto frames = w.op("slice_by_index",
                       {{"x", features}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, 128, kEncoderFrames})}}, "fp32",
                       {1, 128, kEncoderFrames});
    auto t = w.op("transpose", {{"x", frames}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, kEncoderFrames, 128});
    // 1280 / 128 = 10 copies of the channels give the width the decoder expects. The width has to
    // stay a multiple of 128, because the integer division would otherwise round down and
    // contradict the declared shape.
    w.output(w.op("tile", {{"x", t}, {"reps", w.ints({1, 1, kEncoderWidth / 128})}}, "fp32",
                  {1, kEncoderFrames, kEncoderWidth}, "hidden_states"));
    w.write(folder / "cohere_encoder.mlmodelc");
}

// Pre-norm decoder layers: self-attention over the external caches, cross-
// attention over the encoder states, a 4096-wide feed-forward block.
void writeDecoder(const std::filesystem::path& folder) {
    ModelWriter w("ios18");
    // Both counters advance with each weight, so every matrix gets its own seed and its own
    // constant name. Adding or moving a layer shifts the values of all weights made after it.
    unsigned seed = 11;
    int names = 0;
    const auto name = [&] { return "w" + std::to_string(names++); };
    const auto weight = [&](int out, int in) {
        return w.int8Weight(name(), {out, in}, benchsupport::randomValues(std::size_t(out) * in, seed++, 0.03f));
    };
    // There is no bias, and each call creates a new matrix. Two calls on the same input are
    // therefore two separate projections, which is how queries, keys and values are told apart
    // below.
    const auto linear = [&](const MilValue& x, int out, int in, std::int64_t rows) {
        return w.op("linear", {{"x", x}, {"weight", weight(out, in)}}, "fp32", {1, rows, out});
    };
    const auto norm = [&](const MilValue& x) {
        return w.op("layer_norm", {{"x", x}, {"axes", w.ints({-1})}, {"epsilon", w.scalar(1e-5f)}}, "fp32", x.shape);
    };
    // Splits the width into heads and moves the head axis forward: [1, rows, 1024] becomes [1,
    // rows, 8, 128] and then [1, 8, rows, 128], so that attention runs over the rows within each
    // head.
    const auto heads = [&](const MilValue& x, std::int64_t rows) {
        auto r = w.op("reshape", {{"x", x}, {"shape", w.ints({1, int(rows), kHeads, kHeadDim})}}, "fp32", {1, rows, kHeads, kHeadDim});
        return w.op("transpose", {{"x", r}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, kHeads, rows, kHeadDim});
    };
    // The inverse of heads for a single row. The 1 is fixed in the shapes, which fits because a
    // decoder step has one query position.
    const auto merge = [&](const MilValue& a) {
        auto t = w.op("transpose", {{"x", a}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, 1, kHeads, kHeadDim});
        return w.op("reshape", {{"x", t}, {"shape", w.ints({1, 1, kD})}}, "fp32", {1, 1, kD});
    };
    // The result is declared with the shape of a, so b may broadcast to a but must not be the
    // larger operand.
    const auto add = [&](const MilValue& a, const MilValue& b) {
        return w.op("add", {{"x", a}, {"y", b}}, "fp32", a.shape);
    };
    const auto toFloat = [&](const MilValue& v) {
        return w.op("cast", {{"x", v}, {"dtype", w.string("fp32")}}, "fp32", v.shape);
    };

    auto inputId = w.input("input_id", "int32", {1, 1});
    auto positionId = w.input("position_id", "int32", {1, 1});
    auto encoder = w.input("encoder_hidden_states", "fp32", {1, kEncoderFrames, kEncoderWidth});
    // Masks arrive as fp16 and are widened once here, outside the layer loop, since all layers
    // share them. The shape [1, 1, 1, n] broadcasts over the heads and the single query row.
    auto cross = toFloat(w.input("cross_attention_mask", "fp16", {1, 1, 1, kEncoderFrames}));
    auto self = toFloat(w.input("attention_mask", "fp16", {1, 1, 1, kSeq}));
    std::vector<MilValue> kCaches, vCaches;
    // The inputs are declared as all key caches and then all value caches, whereas the outputs at
    // the end alternate key and value for each layer. Code that pairs them by index has to allow
    // for the two orders.
    for (int l = 0; l < kLayers; ++l) kCaches.push_back(w.input("k_cache_" + std::to_string(l), "fp16", {1, kHeads, kSeq, kHeadDim}));
    for (int l = 0; l < kLayers; ++l) vCaches.push_back(w.input("v_cache_" + std::to_string(l), "fp16", {1, kHeads, kSeq, kHeadDim}));

    // One row of 1024 per token id, so gather on axis 0 picks the row of input_id. With indices of
    // shape [1, 1] the result is already [1, 1, 1024].
    auto embedding = weight(kVocab, kD);
    auto x = w.op("gather", {{"x", embedding}, {"indices", inputId}, {"axis", w.scalarInt(0)}}, "fp32", {1, 1, kD});
    std::vector<std::int32_t> positions(kSeq);
    for (int q = 0; q < kSeq; ++q) positions[q] = q;
    // Compares the positions 0 to 107 with position_id and gives a boolean column. For position_id
    // = 3 only row 3 is true; for a position outside the range no row is true, and the caches
    // would pass through unchanged.
    auto here = w.op("equal", {{"x", w.constantInts("positions", "int32", {1, 1, kSeq, 1}, positions)},
                               {"y", w.op("reshape", {{"x", positionId}, {"shape", w.ints({1, 1, 1, 1})}}, "int32", {1, 1, 1, 1})}},
                     "bool", {1, 1, kSeq, 1});
    std::vector<MilValue> outs;
    for (int l = 0; l < kLayers; ++l) {
        auto h = norm(x);
        auto q = heads(linear(h, kD, kD, 1), 1);
        // Projects the current token, casts it to the fp16 of the cache and selects it into the
        // row marked by here; all other rows come from the incoming cache. The graph keeps no
        // state of its own, so the whole updated cache is an output, named after its input with
        // "_out" appended, and the caller must feed it to the next step.
        const auto written = [&](const MilValue& cache) {
            auto fresh = w.op("cast", {{"x", heads(linear(h, kD, kD, 1), 1)}, {"dtype", w.string("fp16")}}, "fp16",
                              {1, kHeads, 1, kHeadDim});
            return w.op("select", {{"cond", here}, {"a", fresh}, {"b", cache}}, "fp16", {1, kHeads, kSeq, kHeadDim},
                        cache.name + "_out");
        };
        auto k = written(kCaches[l]);
        auto v = written(vCaches[l]);
        outs.push_back(k);
        outs.push_back(v);
        // Attention reads the updated caches and not the incoming ones, so the current token can
        // attend to itself, provided that the mask admits its position.
        auto a = w.op("scaled_dot_product_attention",
                      {{"query", q}, {"key", toFloat(k)}, {"value", toFloat(v)}, {"attn_mask", self}}, "fp32",
                      {1, kHeads, 1, kHeadDim});
        x = add(x, linear(merge(a), kD, kD, 1));

        h = norm(x);
        auto cq = heads(linear(h, kD, kD, 1), 1);
        // The graph projects all 438 encoder rows again in each layer and each step; there is no
        // cache input for them. The two products come to 2 x 438 x 1280 x 1024, about 1.15 billion
        // multiply-adds per layer, far more than the single-row products around them.
        auto ck = heads(linear(encoder, kD, kEncoderWidth, kEncoderFrames), kEncoderFrames);
        auto cv = heads(linear(encoder, kD, kEncoderWidth, kEncoderFrames), kEncoderFrames);
        auto c = w.op("scaled_dot_product_attention", {{"query", cq}, {"key", ck}, {"value", cv}, {"attn_mask", cross}},
                      "fp32", {1, kHeads, 1, kHeadDim});
        x = add(x, linear(merge(c), kD, kD, 1));

        h = norm(x);
        auto f = w.op("gelu", {{"x", linear(h, kFfn, kD, 1)}}, "fp32", {1, 1, kFfn});
        x = add(x, linear(f, kD, kFfn, 1));
    }
    // A last norm comes before the projection because the pre-norm layers leave the residual sum
    // unnormalised. The logits leave as [1, 16384] in fp16.
    auto logits = linear(norm(x), kVocab, kD, 1);
    auto flat = w.op("reshape", {{"x", logits}, {"shape", w.ints({1, kVocab})}}, "fp32", {1, kVocab});
    w.output(w.op("cast", {{"x", flat}, {"dtype", w.string("fp16")}}, "fp16", {1, kVocab}, "logits"));
    // Layer by layer, keys before values, as the real model lists them.
    for (const auto& o : outs) w.output(o);
    w.write(folder / "cohere_decoder_cache_external_v2.mlmodelc");
}


// Four times the encoder width: 4 x 1280 = 5120.
constexpr int kEncoderFfn = 5120;
constexpr int kEncoderHeads = 16;
// Enough to time a layer without building the full encoder. BM_CohereEncoderLayers divides by this
// count before it scales up, so changing it leaves the meaning of the result intact.
constexpr int kBenchEncoderLayers = 2;

// Macaron feed-forward halves around self-attention and a convolution block
// (pointwise GLU, depthwise kernel 9, pointwise), then a layer norm.
void writeEncoderLayers(const std::filesystem::path& bundle) {
    ModelWriter w("ios18");
    unsigned seed = 101;
    int names = 0;
    // Dh is 1280 / 16 = 80. The head count must divide the width exactly, or the reshapes in heads
    // and after attention would not hold the same number of elements.
    const int T = kEncoderFrames, D = kEncoderWidth, Hh = kEncoderHeads, Dh = D / Hh;
    const auto weight = [&](int out, int in) {
        return w.int8Weight("e" + std::to_string(names++), {out, in},
                            benchsupport::randomValues(std::size_t(out) * in, seed++, 0.02f));
    };
    const auto linear = [&](const MilValue& x, int out, int in) {
        return w.op("linear", {{"x", x}, {"weight", weight(out, in)}}, "fp32", {1, T, out});
    };
    const auto norm = [&](const MilValue& x) {
        return w.op("layer_norm", {{"x", x}, {"axes", w.ints({-1})}, {"epsilon", w.scalar(1e-5f)}}, "fp32", x.shape);
    };
    const auto add = [&](const MilValue& a, const MilValue& b) { return w.op("add", {{"x", a}, {"y", b}}, "fp32", a.shape); };
    const auto half = [&](const MilValue& x) { return w.op("mul", {{"x", x}, {"y", w.scalar(0.5f)}}, "fp32", x.shape); };
    // Contains its own norm and the factor 0.5 but not the residual, which the caller adds. Each
    // layer uses it twice, before attention and after the convolution, so the two halves add up to
    // one full feed-forward step.
    const auto ffn = [&](const MilValue& x) {
        auto h = w.op("silu", {{"x", linear(norm(x), kEncoderFfn, D)}}, "fp32", {1, T, kEncoderFfn});
        return half(linear(h, D, kEncoderFfn));
    };
    const auto heads = [&](const MilValue& x) {
        auto r = w.op("reshape", {{"x", x}, {"shape", w.ints({1, T, Hh, Dh})}}, "fp32", {1, T, Hh, Dh});
        return w.op("transpose", {{"x", r}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, Hh, T, Dh});
    };
    auto x = w.input("x", "fp32", {1, T, D});
    for (int l = 0; l < kBenchEncoderLayers; ++l) {
        x = add(x, ffn(x));
        auto h = norm(x);
        // No mask is passed, so each of the 438 frames attends to all of them: 438 x 438 scores
        // for each of the 16 heads.
        auto a = w.op("scaled_dot_product_attention",
                      {{"query", heads(linear(h, D, D))}, {"key", heads(linear(h, D, D))}, {"value", heads(linear(h, D, D))}},
                      "fp32", {1, Hh, T, Dh});
        auto merged = w.op("reshape", {{"x", w.op("transpose", {{"x", a}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, T, Hh, Dh})},
                                       {"shape", w.ints({1, T, D})}},
                           "fp32", {1, T, D});
        x = add(x, linear(merged, D, D));
        // The projection doubles the width to 2560 for the gated linear unit. Columns 0 to 1279
        // are the values; columns 1280 to 2559 go through the sigmoid and scale them elementwise.
        auto g = linear(norm(x), 2 * D, D);
        auto gate = w.op("sigmoid", {{"x", w.op("slice_by_index", {{"x", g}, {"begin", w.ints({0, 0, D})}, {"end", w.ints({1, T, 2 * D})}}, "fp32", {1, T, D})}},
                         "fp32", {1, T, D});
        auto glu = w.op("mul", {{"x", w.op("slice_by_index", {{"x", g}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, T, D})}}, "fp32", {1, T, D})}, {"y", gate}},
                        "fp32", {1, T, D});
        // The convolution runs over the last axis, so time has to move there first; the transpose
        // after it restores [1, T, D] for the linear layer.
        auto channels = w.op("transpose", {{"x", glu}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, D, T});
        // With groups equal to D each channel has its own 9 weights. Padding of 4 on both sides
        // keeps the length: 438 + 8 - 9 + 1 = 438, as the residual addition needs.
        auto depthwise = w.op("conv",
                              {{"x", channels}, {"weight", w.constant("dw" + std::to_string(l), "fp32", {D, 1, 9},
                                                                      benchsupport::randomValues(std::size_t(D) * 9, seed++, 0.1f))},
                               {"strides", w.ints({1})}, {"pad_type", w.string("custom")}, {"pad", w.ints({4, 4})},
                               {"dilations", w.ints({1})}, {"groups", w.scalarInt(D)}},
                              "fp32", {1, D, T});
        auto back = w.op("silu", {{"x", w.op("transpose", {{"x", depthwise}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, T, D})}}, "fp32", {1, T, D});
        x = add(x, linear(back, D, D));
        x = norm(add(x, ffn(x)));
    }
    w.output(w.op("identity", {{"x", x}}, "fp32", {1, T, D}, "y"));
    w.write(bundle);
}

// Holds the files and the models loaded from them. dir must stay declared before models: members
// are initialised in that order, and the initialiser of models already writes into dir.
// Destruction runs in reverse, so the directory also outlives the loaded models.
struct Models {
    testsupport::TempDirectory dir{"cohere-bench"};
    zuruduve::CoherePipeline::LoadedModels models;
    Models()
        : models([&] {
              // The writers hand nothing back; the loader below gets their work only through the
              // files in dir.
              benchsupport::inChild([&] {
                  writeEncoder(dir.path());
                  writeDecoder(dir.path());
              });
              std::string vocab = "{";
              for (int id = 0; id < kVocab; ++id) vocab += (id ? ", \"" : "\"") + std::to_string(id) + "\": \"\\u2581t" + std::to_string(id) + "\"";
              testsupport::writeFile(dir / "vocab.json", vocab + "}");
              // All three folder arguments are the same directory because both models and
              // vocab.json were written there.
              return zuruduve::CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(),
                                                          zuruduve::CoherePipeline::DecoderVariant::v2,
                                                          ml::MLComputeUnits::cpuOnly);
          }()) {}
};

// Built on the first call and then shared by all later runs, so the cost of writing and loading
// arises once, outside the timed loop, and not at all when the decoder benchmark is filtered out.
Models& models() {
    static Models m;
    return m;
}

void BM_CohereMelFrontEnd35s(benchmark::State& state) {
    benchsupport::Threads threads(state);
    const auto mel = referenceMel();
    const auto audio = speechLike(Config::maxSamples);
    for (auto _ : state) benchmark::DoNotOptimize(mel.compute(audio));
    // Seconds of audio handled per second of running time. Ten iterations in 0.5 s give 10 x 35 /
    // 0.5 = 700.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * Config::maxAudioSeconds, benchmark::Counter::kIsRate);
}

// A 2 s clip, where the transform plans weigh most: the plan of each
// thread is now made once and kept. With planPerBlock = 1 the loop adds what
// the front end used to do on top, one new plan for every block of frames
// the split makes, so the two rows are before and after in the same run.
void BM_CohereMelPlans2s(benchmark::State& state) {
    benchsupport::Threads threads(state);
    const bool planPerBlock = state.range(1) != 0;
    const auto mel = referenceMel();
    const auto audio = speechLike(2 * Config::sampleRate);
    // Each inner vector of mel holds one value per frame, so the length of the first one is the
    // frame count.
    const std::size_t frames = mel.compute(audio).mel.front().size();
    // A thread argument of 0 stands for the whole shared pool.
    const std::size_t pool = state.range(0) == 0 ? platform::system::TaskPool::shared().threadCount()
                                                 : static_cast<std::size_t>(state.range(0));
    // Rounds the frames up to blocks of 64, with at most one block per thread and at least one in
    // total. For 201 frames this is 264 / 64 = 4 blocks on eight threads and 1 block on one
    // thread. The count is worked out here and not asked of the front end, so it has to follow any
    // change to the split there.
    const std::size_t blocks = std::max<std::size_t>(1, std::min(pool, (frames + 63) / 64));
    benchmark::DoNotOptimize(mel.compute(audio));  // every thread's plan made
    long allocations = 0;
    for (auto _ : state) {
        // The count is read around the extra plans as well as the transform, so the difference
        // between the two rows is what the plans allocate.
        const long before = benchsupport::allocationCount();
        if (planPerBlock)
            for (std::size_t b = 0; b < blocks; ++b)
                benchmark::DoNotOptimize(platform::accel::RealFft::make(static_cast<std::size_t>(mel.nFFT())));
        benchmark::DoNotOptimize(mel.compute(audio));
        allocations += benchsupport::allocationCount() - before;
    }
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["allocs/call"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.SetLabel(planPerBlock ? "a plan per block (before)" : "a plan per thread (after)");
}

// One transform plan of the front end's length: what each block paid before.
void BM_CohereFftPlan(benchmark::State& state) {
    const auto mel = referenceMel();
    for (auto _ : state) benchmark::DoNotOptimize(platform::accel::RealFft::make(static_cast<std::size_t>(mel.nFFT())));
    state.SetLabel("n = " + std::to_string(mel.nFFT()));
}

// The shared streaming front end on the same 35 s, for scale (no
// normalisation, frame by frame on one thread).
void BM_SharedMelFrontEnd35s(benchmark::State& state) {
    zuruduve::AudioMelSpectrogram mel(16000, 128, 512, 160, 400);
    const auto audio = speechLike(Config::maxSamples);
    for (auto _ : state) benchmark::DoNotOptimize(mel.computeFlat(audio));
    // The same formula and the same audio as in BM_CohereMelFrontEnd35s, so the two counters can
    // be compared directly.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * Config::maxAudioSeconds, benchmark::Counter::kIsRate);
}

// Decoding of a 2 s clip: the prompt's 10 steps and `range(1)` more; the
// per-step figures come from the difference of the two sizes.
void BM_CohereDecoderSteps(benchmark::State& state) {
    benchsupport::Threads threads(state);
    // Fetched before the loop, since the first call writes and loads the models.
    auto& m = models();
    const zuruduve::CoherePipeline pipeline(referenceMel());
    const auto audio = speechLike(32000);
    const int extra = static_cast<int>(state.range(1));
    double decoderSeconds = 0;
    long allocations = 0;
    std::size_t steps = 0;
    for (auto _ : state) {
        // The allocations cover the whole transcribe call, front end and encoder included, while
        // decoderSeconds is the part the result reports for the decoder. Only the difference of
        // two rows isolates a step: 500 allocations at 10 steps and 900 at 50 would mean 400 / 40
        // = 10 per step.
        const long before = benchsupport::allocationCount();
        const auto r = pipeline.transcribe(audio, m.models, Config::Language::english, extra, 1.1f, 3);
        allocations += benchsupport::allocationCount() - before;
        decoderSeconds += r.decoderSeconds;
        // The step count follows the tokens that came out, not the limit passed in, so a run that
        // stops early is still divided by its own length. 41 token ids count as 50 steps.
        steps += 9 + r.tokenIds.size();
    }
    state.counters["steps"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
    state.counters["ms_per_step"] = 1e3 * decoderSeconds / static_cast<double>(steps);
    state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// The decoder's matrix products alone, float32 through sgemm/sgemv: per layer
// six 1024 x 1024 and two 4096 x 1024 vector products and the cross-attention
// keys and values (438 x 1280 by 1280 x 2048), then the 16,384 logits.
void BM_DecoderProductsReference(benchmark::State& state) {
    benchsupport::Threads threads(state);
    using platform::accel::Transpose;
    const auto square = benchsupport::randomValues(std::size_t(kD) * kD, 1);
    const auto up = benchsupport::randomValues(std::size_t(kFfn) * kD, 2);
    // Keys and values share one matrix of 2 x 1024 columns, so a single sgemm does the work of
    // both projections.
    const auto kv = benchsupport::randomValues(std::size_t(kEncoderWidth) * 2 * kD, 3);
    const auto out = benchsupport::randomValues(std::size_t(kVocab) * kD, 4);
    const auto encoder = benchsupport::randomValues(std::size_t(kEncoderFrames) * kEncoderWidth, 5);
    // The buffers fit the largest use: x the 4096 inputs of the second feed-forward product, y the
    // 16,384 logits. Beta is 0 in all calls, so each product overwrites its output and nothing
    // builds up between iterations.
    std::vector<float> x(kFfn, 0.1f), y(kVocab), keys(std::size_t(kEncoderFrames) * 2 * kD);
    for (auto _ : state) {
        for (int l = 0; l < kLayers; ++l) {
            for (int k = 0; k < 6; ++k) platform::accel::sgemv(Transpose::no, kD, kD, 1, square.data(), kD, x.data(), 0, y.data());
            platform::accel::sgemv(Transpose::no, kFfn, kD, 1, up.data(), kD, x.data(), 0, y.data());
            // Reads the same 4096 x 1024 values as a 1024 x 4096 matrix, which is why the leading
            // dimension changes to 4096. The element count is equal, and only the amount of work
            // matters here.
            platform::accel::sgemv(Transpose::no, kD, kFfn, 1, up.data(), kFfn, x.data(), 0, y.data());
            platform::accel::sgemm(Transpose::no, Transpose::no, kEncoderFrames, 2 * kD, kEncoderWidth, 1, encoder.data(),
                                   kEncoderWidth, kv.data(), 2 * kD, 0, keys.data(), 2 * kD);
        }
        platform::accel::sgemv(Transpose::no, kVocab, kD, 1, out.data(), kD, x.data(), 0, y.data());
        benchmark::DoNotOptimize(y.data());
    }
}


// Conformer layers at the encoder's width over one 35 s window.
void BM_CohereEncoderLayers(benchmark::State& state) {
    benchsupport::Threads threads(state);
    // Both are static, so the layers are written and loaded once for all thread settings. dir
    // comes first because the initialiser of model writes into it.
    static testsupport::TempDirectory dir("cohere-encoder-bench");
    static const ml::MLModel model = [] {
        benchsupport::inChild([] { writeEncoderLayers(dir / "Layers.mlmodelc"); });
        return ml::MLModel::load(dir / "Layers.mlmodelc");
    }();
    const auto x = benchsupport::arrayOf({1, kEncoderFrames, kEncoderWidth},
                                         benchsupport::randomValues(std::size_t(kEncoderFrames) * kEncoderWidth, 9, 1.0f));
    // Lives outside the loop, so each prediction is handed the same result object.
    ml::MLDictionaryFeatureProvider result;
    for (auto _ : state) model.predict(ml::MLDictionaryFeatureProvider({{"x", x}}), {}, result);
    state.counters["layers"] = kBenchEncoderLayers;
    // Seconds per call / layers * 48 / 35 s of audio.
    state.counters["rtf_48_layers"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBenchEncoderLayers * Config::maxAudioSeconds / Config::numEncoderLayers,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
}  // namespace

// Real time throughout: the pool's workers do not show in the main thread's CPU time.
BENCHMARK(BM_CohereMelFrontEnd35s)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// The pairs are the thread argument and planPerBlock, so each "before" row is followed directly by
// its "after" row.
BENCHMARK(BM_CohereMelPlans2s)->Args({1, 1})->Args({1, 0})->Args({0, 1})->Args({0, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CohereFftPlan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SharedMelFrontEnd35s)->Unit(benchmark::kMillisecond)->UseRealTime();
// The pairs are the thread argument and the extra tokens; the 0 and 40 rows of one thread setting
// belong together for the per-step difference.
BENCHMARK(BM_CohereDecoderSteps)->Args({1, 0})->Args({1, 40})->Args({0, 0})->Args({0, 40})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderProductsReference)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// The iteration count is fixed at two, so the library does not repeat these long predictions to
// find one by itself.
BENCHMARK(BM_CohereEncoderLayers)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_MAIN();
