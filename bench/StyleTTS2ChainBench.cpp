// The StyleTTS2 engine on synthetic stages of realistic width, and its host
// paths:
// - BM_ChainRealTimeFactor/N: one pipeline run over N token ids (about 5
//   frames per id) with a text encoder of three 512-channel convolutions, a
//   4-layer BERT of 768 hidden, a sampler of a 256-wide block unrolled five
//   times, 512-channel duration, F0 and decoder stages and a x300 upsampling
//   decoder (512 -> 256 -> 128 -> 64); "rtf" is compute time over audio time.
//   "rtf_sgemm_alignment" is the same chain with the alignment done the
//   former way (an sgemm against the 0/1 alignment matrix for both
//   products): each iteration also times both alignment forms at the
//   chain's shapes (5 frames per token, 512 channels), and the difference is
//   added to the measured chain.
// - BM_TimeToFirstAudio: one sentence through a warm manager (text, one chunk).
// - BM_FirstBucketLoad: a fresh store loading the 128-token BERT and sampler.
// - BM_ReferenceMel/S: the reference mel of S seconds of 24 kHz audio;
//   "frames_per_s" is mel frames computed per second, "peak_mb" the
//   process's peak resident memory afterwards.
// - BM_AlignmentProduct: the token-to-frame product at 512 channels x 256
//   tokens x 2000 frames by sgemm against the 0/1 alignment (the former way),
//   and by the pipeline's row gather (StyleTTS2GlueOps::expandAligned);
//   "gather_over_sgemm" is the ratio of their times in the same run, and
//   "identical" is 1 when both give the same bits on finite random input.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include <cmath>
#include <cstdlib>

#include "bench/BenchSupport.hpp"
#include "platform/accel/Blas.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RaveziVudStageModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"

using namespace zuruduve;
using testsupport::MilValue;
using testsupport::ModelWriter;
namespace fs = std::filesystem;
namespace Names = ModelNames::StyleTTS2;

namespace {

// Times a speech pipeline, whole and in parts, on model bundles filled with random weights.
// Builder adds weights and layers to a ModelWriter, the write functions each save one stage, and
// Setup puts the full set in a temporary folder together with reference audio. setup() builds that
// folder once, on first use, and warmStore() loads models from it, so both are first reached
// outside the timed spans. Stage shapes have to agree along the chain: 512 channels between
// stages, two pitch values per frame and 300 audio samples per frame.
constexpr std::int64_t kIds = 178, kMaxN = 256, kMaxF = 4096, kBins = 50;

// Holds a reference to the writer, so it must not outlive it. Constant names come from n and
// random seeds from seed, and both advance with each weight, so no two weights in a bundle share a
// name or a seed. A new Builder starts again at seed 1, which gives the same stage written for
// different token counts the same sequence of seeds.
struct Builder {
    ModelWriter& w;
    unsigned seed = 1;
    int n = 0;
    std::string name() { return "p" + std::to_string(n++); }
    // Scales the random values by 1 / sqrt(fanIn) so that sums over many inputs keep a moderate
    // size through deep stacks. A 512-channel convolution of width 5 has fanIn 2560, hence a scale
    // of about 0.0198.
    MilValue weight(std::vector<std::int64_t> shape, std::int64_t fanIn) {
        std::int64_t count = 1;
        for (auto d : shape) count *= d;
        return w.constant(name(), "fp32", std::move(shape),
                          benchsupport::randomValues(static_cast<std::size_t>(count), seed++,
                                                     1.0f / std::sqrt(static_cast<float>(fanIn))));
    }
    // x [1, in, L] -> relu(conv k) [1, out, L]
    MilValue conv(const MilValue& x, std::int64_t in, std::int64_t out, std::int64_t k, bool relu = true) {
        // Stride 1 with "same" padding keeps the length L, so convolutions can be stacked and
        // added back to their input without any cropping.
        auto y = w.op("conv", {{"x", x}, {"weight", weight({out, in, k}, in * k)}, {"strides", w.ints({1})},
                               {"pad_type", w.string("same")}, {"pad", w.ints({0, 0})}, {"dilations", w.ints({1})},
                               {"groups", w.scalarInt(1)}},
                      "fp32", {1, out, -1});
        return relu ? w.op("relu", {{"x", y}}, "fp32", {1, out, -1}) : y;
    }
    // The kernel is as wide as the stride and nothing is padded, so each input position fills its
    // own block of outputs and the length becomes exactly L * stride. With stride 5, 10 positions
    // give (10 - 1) * 5 + 5 = 50. The decoder relies on this to line up with the harmonic source.
    MilValue up(const MilValue& x, std::int64_t in, std::int64_t out, std::int64_t stride) {
        auto y = w.op("conv_transpose", {{"x", x}, {"weight", weight({in, out, stride}, in)},
                                         {"strides", w.ints({static_cast<std::int32_t>(stride)})},
                                         {"pad_type", w.string("valid")}, {"pad", w.ints({0, 0})},
                                         {"dilations", w.ints({1})}, {"groups", w.scalarInt(1)}},
                      "fp32", {1, out, -1});
        return w.op("relu", {{"x", y}}, "fp32", {1, out, -1});
    }
    MilValue linear(const MilValue& x, std::int64_t in, std::int64_t out, std::vector<std::int64_t> shape) {
        return w.op("linear", {{"x", x}, {"weight", weight({out, in}, in)}}, "fp32", std::move(shape));
    }
    // Looks ids up as rows of a kIds-row table, so a valid id lies in 0 to 177. The fanIn of 1
    // leaves the table values at full scale, since a lookup sums nothing.
    MilValue embed(const MilValue& ids, std::int64_t c, std::int64_t len) {
        return w.op("gather", {{"x", weight({kIds, c}, 1)}, {"indices", ids}, {"axis", w.scalarInt(0)}}, "fp32",
                    {1, len, c});
    }
    // Swaps the last two axes, turning [1, length, channels] into [1, channels, length] or back.
    // Convolutions want channels first and linear layers want them last.
    MilValue transpose(const MilValue& x, std::vector<std::int64_t> shape) {
        return w.op("transpose", {{"x", x}, {"perm", w.ints({0, 2, 1})}}, "fp32", std::move(shape));
    }
};

void writeTextEncoder(const fs::path& bundle) {
    ModelWriter w;
    Builder b{w};
    auto ids = w.input("tokens", "int32", {1, -1});
    // Lengths and mask are declared as part of the stage's interface, but the graph computes from
    // tokens alone.
    w.input("input_lengths", "int32", {1});
    w.input("text_mask", "fp32", {1, -1});
    w.rangeDims("tokens", {{1, 1}, {1, kMaxN}});
    w.rangeDims("text_mask", {{1, 1}, {1, kMaxN}});
    auto x = b.transpose(b.embed(ids, 512, -1), {1, 512, -1});
    for (int l = 0; l < 3; ++l) x = b.conv(x, 512, 512, 5);
    // Multiplying by 1.0 changes no value; the extra op exists to give the output the name t_en.
    // The other stages use the same device for their named outputs.
    w.output(w.op("mul", {{"x", x}, {"y", w.scalar(1.0f)}}, "fp32", {1, 512, -1}, "t_en"));
    w.write(bundle);
}

// Writes a model for exactly t tokens: t is baked into the input and reshape shapes, so every
// supported length needs a bundle of its own. Each layer is attention followed by a relu
// feed-forward block, both added back to x.
void writeBert(const fs::path& bundle, std::int64_t t) {
    // The ios18 target is needed because scaled_dot_product_attention belongs to that operator
    // set.
    ModelWriter w("ios18");
    Builder b{w};
    constexpr std::int64_t H = 768, heads = 12, FF = 2048;
    auto ids = w.input("tokens", "int32", {1, t});
    w.input("attention_mask", "int32", {1, t});
    auto x = b.embed(ids, H, t);
    for (int l = 0; l < 4; ++l) {
        // Cuts the 768 channels into 12 heads of 64 and moves the head axis ahead of the tokens:
        // [1, t, 768] to [1, t, 12, 64] to [1, 12, t, 64]. Attention then runs over tokens within
        // each head.
        auto split = [&](const MilValue& v) {
            auto r = w.op("reshape", {{"x", v}, {"shape", w.ints({1, static_cast<std::int32_t>(t), heads, H / heads})}},
                          "fp32", {1, t, heads, H / heads});
            return w.op("transpose", {{"x", r}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, heads, t, H / heads});
        };
        auto q = split(b.linear(x, H, H, {1, t, H})), k = split(b.linear(x, H, H, {1, t, H})),
             v = split(b.linear(x, H, H, {1, t, H}));
        auto a = w.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}}, "fp32",
                      {1, heads, t, H / heads});
        // Undoes split in reverse order. The transpose must come before the reshape, or values of
        // different tokens would be mixed into one row.
        auto back = w.op("transpose", {{"x", a}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, t, heads, H / heads});
        auto flat = w.op("reshape", {{"x", back}, {"shape", w.ints({1, static_cast<std::int32_t>(t), H})}}, "fp32", {1, t, H});
        x = w.op("add", {{"x", x}, {"y", b.linear(flat, H, H, {1, t, H})}}, "fp32", {1, t, H});
        auto f = w.op("relu", {{"x", b.linear(x, H, FF, {1, t, FF})}}, "fp32", {1, t, FF});
        x = w.op("add", {{"x", x}, {"y", b.linear(f, FF, H, {1, t, H})}}, "fp32", {1, t, H});
    }
    w.output(w.op("mul", {{"x", x}, {"y", w.scalar(1.0f)}}, "fp32", {1, t, H}, "bert_dur"));
    // Second output: the 768 hidden channels projected to 512 and turned channels first, the
    // layout in which the duration stage takes its d_en input.
    w.output(b.transpose(b.linear(x, H, 512, {1, t, 512}), {1, 512, t}));
    w.write(bundle);
}

void writeRefEncoder(const fs::path& bundle) {
    ModelWriter w;
    Builder b{w};
    auto mel = w.input("mel", "fp32", {1, 1, 80, -1});
    w.rangeDims("mel", {{1, 1}, {1, 1}, {80, 80}, {1, 100000}});
    auto x = w.op("reshape", {{"x", mel}, {"shape", w.ints({1, 80, -1})}}, "fp32", {1, 80, -1});
    x = b.conv(x, 80, 256, 5);
    x = b.conv(x, 256, 256, 5);
    // Averaging over the frame axis gives a fixed [1, 256] whatever the length of the reference,
    // so the cost of this stage grows with the audio while its result does not.
    auto m = w.op("reduce_mean", {{"x", x}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(false)}}, "fp32", {1, 256});
    w.output(b.linear(m, 256, 256, {1, 256}));
    w.write(bundle);
}

void writeSampler(const fs::path& bundle, std::int64_t t) {
    ModelWriter w;
    Builder b{w};
    auto noise = w.input("noise_init", "fp32", {1, 1, 256});
    w.input("noises_aux", "fp32", {4, 1, 1, 256});
    auto emb = w.input("embedding", "fp32", {1, t, 768});
    auto features = w.input("features", "fp32", {1, 256});
    // Averages the projected embedding over the tokens. After this the work no longer depends on
    // t, so only the projection and the mean get dearer with longer text.
    auto ctx = w.op("reduce_mean", {{"x", b.linear(emb, 768, 256, {1, t, 256})}, {"axes", w.ints({1})},
                                    {"keep_dims", w.boolean(false)}},
                    "fp32", {1, 256});
    auto x = w.op("reshape", {{"x", noise}, {"shape", w.ints({1, 256})}}, "fp32", {1, 256});
    // The steps are unrolled into the graph, and b.linear is called inside the loop, so each of
    // the five steps owns its own pair of weight matrices. Changing the step count therefore
    // changes the bundle size as well as the run time.
    for (int step = 0; step < 5; ++step) {
        auto h = w.op("add", {{"x", x}, {"y", w.op("add", {{"x", ctx}, {"y", features}}, "fp32", {1, 256})}}, "fp32", {1, 256});
        auto f = w.op("relu", {{"x", b.linear(h, 256, 1024, {1, 1024})}}, "fp32", {1, 1024});
        x = w.op("add", {{"x", x}, {"y", b.linear(f, 1024, 256, {1, 256})}}, "fp32", {1, 256});
    }
    w.output(w.op("tanh", {{"x", x}}, "fp32", {1, 256}, "s_pred"));
    w.write(bundle);
}

void writeDurationPredictor(const fs::path& bundle) {
    ModelWriter w;
    Builder b{w};
    auto dEn = w.input("d_en", "fp32", {1, 512, -1});
    w.input("s", "fp32", {1, 128});
    w.input("text_mask", "fp32", {1, -1});
    w.rangeDims("d_en", {{1, 1}, {512, 512}, {1, kMaxN}});
    w.rangeDims("text_mask", {{1, 1}, {1, kMaxN}});
    auto x = b.conv(b.conv(dEn, 512, 512, 3), 512, 512, 3);
    auto rows = b.transpose(x, {1, -1, 512});
    // d carries one row of 512 values per token, the same width as the text encoding, so both can
    // go through the alignment at equal cost.
    w.output(w.op("mul", {{"x", rows}, {"y", w.scalar(1.0f)}}, "fp32", {1, -1, 512}, "d"));
    // About 5 frames per token: 50 bins of sigmoid 0.1.
    auto raw = w.op("mul", {{"x", b.linear(rows, 512, kBins, {1, -1, kBins})}, {"y", w.scalar(0.0f)}}, "fp32", {1, -1, kBins});
    // The product with 0 above wipes out the random weights' effect while the linear layer stays
    // in the graph. Every logit is then -2.1972246, whose sigmoid is 0.1, and the 50 bins add up
    // to 5 for each token. Audio length thus follows from the token count alone, and the chain
    // benchmark's fixed durations of 5 depend on it.
    w.output(w.op("add", {{"x", raw}, {"y", w.scalar(-2.1972246f)}}, "fp32", {1, -1, kBins}, "logits"));
    w.write(bundle);
}

// [1, 1, F] repeated `reps` times per frame, as [1, F * reps].
MilValue repeat(ModelWriter& w, const MilValue& m, std::int32_t reps) {
    // Making each frame a row of its own is what keeps copies next to each other. With frames a,
    // b, c and reps 2 the rows become (a a), (b b), (c c) and flatten to a a b b c c; tiling the
    // flat row would give a b c a b c.
    auto col = w.op("reshape", {{"x", m}, {"shape", w.ints({1, -1, 1})}}, "fp32", {1, -1, 1});
    auto tiled = w.op("tile", {{"x", col}, {"reps", w.ints({1, 1, reps})}}, "fp32", {1, -1, reps});
    return w.op("reshape", {{"x", tiled}, {"shape", w.ints({1, -1})}}, "fp32", {1, -1});
}

void writeF0(const fs::path& bundle) {
    ModelWriter w;
    Builder b{w};
    auto en = w.input("en", "fp32", {1, 512, -1});
    w.input("s", "fp32", {1, 128});
    w.rangeDims("en", {{1, 1}, {512, 512}, {1, kMaxF}});
    auto x = b.conv(b.conv(en, 512, 256, 3), 256, 256, 3);
    auto m = b.conv(x, 256, 1, 3, false);
    // Pitch and energy both run at two values per frame, matching the 2 * kMaxF range the
    // decoder's first stage accepts.
    auto f0 = repeat(w, m, 2);
    w.output(w.op("mul", {{"x", f0}, {"y", w.scalar(100.0f)}}, "fp32", {1, -1}, "F0_pred"));
    w.output(w.op("mul", {{"x", f0}, {"y", w.scalar(0.1f)}}, "fp32", {1, -1}, "N_pred"));
    // Stretches the one-channel curve to 300 values per frame, the audio rate of the final
    // decoder, where this output is added to the wave sample by sample.
    auto har = w.op("sin", {{"x", repeat(w, m, 300)}}, "fp32", {1, -1});
    w.output(w.op("reshape", {{"x", har}, {"shape", w.ints({1, 1, -1})}}, "fp32", {1, 1, -1}, "har_source"));
    w.write(bundle);
}

void writeDecoderPre(const fs::path& bundle) {
    ModelWriter w;
    Builder b{w};
    auto asr = w.input("asr", "fp32", {1, 512, -1});
    w.input("f0_pred", "fp32", {1, -1});
    w.input("n_pred", "fp32", {1, -1});
    w.input("ref", "fp32", {1, 128});
    w.rangeDims("asr", {{1, 1}, {512, 512}, {1, kMaxF}});
    w.rangeDims("f0_pred", {{1, 1}, {1, 2 * kMaxF}});
    w.rangeDims("n_pred", {{1, 1}, {1, 2 * kMaxF}});
    auto x = b.conv(b.conv(asr, 512, 512, 3), 512, 512, 3);
    // Doubles the frame rate. This is the first factor of the total x300; the second decoder stage
    // supplies the other 150.
    auto y = b.up(x, 512, 512, 2);
    w.output(w.op("mul", {{"x", y}, {"y", w.scalar(1.0f)}}, "fp32", {1, 512, -1}, "x_pre"));
    w.write(bundle);
}

void writeDecoderUpsample(const fs::path& bundle) {
    ModelWriter w;
    Builder b{w};
    auto x = w.input("x_pre", "fp32", {1, 512, -1});
    w.input("ref", "fp32", {1, 128});
    auto har = w.input("har_source", "fp32", {1, 1, -1});
    w.rangeDims("x_pre", {{1, 1}, {512, 512}, {1, 2 * kMaxF}});
    w.rangeDims("har_source", {{1, 1}, {1, 1}, {1, 300 * kMaxF}});
    // The three upsampling strides 5, 5 and 6 multiply to 150. On an input of two positions per
    // frame that gives 300 samples per frame, the length of har_source. Changing one stride means
    // adjusting the others or the 300 in writeF0, or the add below gets unequal lengths.
    auto h = b.up(x, 512, 256, 5);
    h = w.op("add", {{"x", h}, {"y", b.conv(h, 256, 256, 3)}}, "fp32", {1, 256, -1});
    h = b.up(h, 256, 128, 5);
    h = w.op("add", {{"x", h}, {"y", b.conv(h, 128, 128, 3)}}, "fp32", {1, 128, -1});
    h = b.up(h, 128, 64, 6);
    h = w.op("add", {{"x", h}, {"y", b.conv(h, 64, 64, 3)}}, "fp32", {1, 64, -1});
    auto post = b.conv(h, 64, 1, 7, false);
    auto wave = w.op("add", {{"x", post}, {"y", w.op("mul", {{"x", har}, {"y", w.scalar(0.1f)}}, "fp32", {1, 1, -1})}},
                     "fp32", {1, 1, -1});
    auto t = w.op("tanh", {{"x", wave}}, "fp32", {1, 1, -1});
    auto flat = w.op("reshape", {{"x", t}, {"shape", w.ints({1, -1})}}, "fp32", {1, -1});
    // Audio leaves the model as fp16, flattened to [1, samples]; tanh has already bounded it to
    // the range -1 to 1.
    w.output(w.op("cast", {{"x", flat}, {"dtype", w.string("fp16")}}, "fp16", {1, -1}, "audio"));
    w.write(bundle);
}

// Owns everything on disk. tmp is declared first, so it exists before the constructor body needs a
// path and is destroyed after the other members.
struct Setup {
    testsupport::TempDirectory tmp{"styletts2-bench"};
    fs::path models, reference;
    std::vector<float> mel;
    std::int64_t melFrames = 0;
    Setup() {
        AppLogger::setMinimumLevel(AppLogger::Level::error);
        // Must be set before any object looks up the cache folder, because the front-end files
        // written further down go into this same directory. The last argument 1 replaces a value
        // already in the environment.
        setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
        setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);  // nothing is fetched: everything is on disk
        models = tmp / "models";
        const fs::path folder = models / "styletts2";
        writeTextEncoder(folder / Names::textEncoderFile);
        // The unsuffixed BERT and sampler take exactly 57 tokens. The loop below adds suffixed
        // bundles for 64, 128 and 256; a BERT and a sampler are written for each length, as the
        // two run on the same token count.
        writeBert(folder / Names::bertFile, 57);
        writeRefEncoder(folder / Names::refEncoderFile);
        writeSampler(folder / Names::fusedDiffusionSamplerFile, 57);
        writeDurationPredictor(folder / Names::durationPredictorFile);
        writeF0(folder / Names::fusedF0nHarSourceFile);
        writeDecoderPre(folder / Names::decoderPreFile);
        writeDecoderUpsample(folder / Names::decoderUpsampleFile);
        for (int t : {64, 128, 256}) {
            writeBert(folder / (std::string(Names::bert) + "_t" + std::to_string(t) + ".mlmodelc"), t);
            writeSampler(folder / (std::string(Names::fusedDiffusionSampler) + "_t" + std::to_string(t) + ".mlmodelc"), t);
        }
        testsupport::writeRaveziVudEnglishFrontEnd(tmp / "cache" / "zuruduve" / "Models" / "kokoro",
                                                   {{"hello", {"h", "\u0259", "l", "\u02c8", "O"}}});
        reference = tmp / "reference.wav";
        testsupport::writeFloatWav(reference, 24000, 1, benchsupport::randomValues(3 * 24000, 3, 0.2f));
        // Passes the same count, seed and scale as the WAV above, so the precomputed mel and the
        // reference file describe the same three seconds. Keep the two calls in step.
        const auto m = StyleTTS2MelExtractor().compute(benchsupport::randomValues(3 * 24000, 3, 0.2f));
        mel = m.mel;
        melFrames = m.frames;
    }
};

// The function-local static makes the first caller pay for writing all bundles; later calls return
// the same object, which lives until the program exits.
Setup& setup() {
    static Setup s;
    return s;
}

std::shared_ptr<StyleTTS2ModelStore> warmStore() {
    static std::shared_ptr<StyleTTS2ModelStore> store = [] {
        auto s = std::make_shared<StyleTTS2ModelStore>(setup().models, ml::MLComputeUnits::cpuOnly);
        s->loadIfNeeded();
        // Asks for the models at the lengths BM_ChainRealTimeFactor registers, so that their first
        // request falls outside its timing. A new Arg there needs its length here too.
        for (int n : {57, 128, 256}) {
            s->bertModel(n);
            s->samplerModel(n);
        }
        return s;
    }();
    return store;
}

// The former alignment: the 0/1 matrix [tokens, frames] and an sgemm of
// features [channels, tokens] against it.
std::vector<float> sgemmAligned(const std::vector<float>& features, std::size_t channels,
                                const std::vector<std::int64_t>& durations) {
    const std::size_t n = durations.size();
    std::size_t frames = 0;
    for (auto d : durations) frames += static_cast<std::size_t>(d);
    std::vector<float> matrix(n * frames, 0.0f);
    // start is the sum of the durations before token i, so the runs of ones follow each other
    // without gap or overlap. It has to be advanced before i: the other order would add the next
    // token's duration and read past the end on the last one.
    for (std::size_t i = 0, start = 0; i < n; start += static_cast<std::size_t>(durations[i]), ++i)
        std::fill_n(matrix.begin() + static_cast<std::ptrdiff_t>(i * frames + start), durations[i], 1.0f);
    std::vector<float> out(channels * frames);
    using platform::accel::Transpose;
    platform::accel::sgemm(Transpose::no, Transpose::no, channels, frames, n, 1.0f, features.data(), n, matrix.data(),
                           frames, 0.0f, out.data(), frames);
    return out;
}

void BM_ChainRealTimeFactor(benchmark::State& state) {
    const StyleTTS2Synthesizer synthesizer(warmStore());
    const auto n = static_cast<std::size_t>(state.range(0));
    // All ids lie inside the 178-row embedding table. Their values hardly matter to the cost; the
    // count n sets it.
    std::vector<std::int32_t> ids(n, 50);
    ids[0] = 0;
    // The duration stage gives every token 5 frames; d and the text encoding are 512 channels.
    const std::vector<std::int64_t> durations(n, 5);
    const auto features = benchsupport::randomValues(512 * n, 11, 1.0f);
    double compute = 0, audio = 0, former = 0, gather = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto samples = synthesizer.synthesize(ids, setup().mel, setup().melFrames, 0.3f, 0.7f, 1);
        const auto t1 = std::chrono::steady_clock::now();
        // Two products per iteration, because the chain aligns two feature matrices, d and the
        // text encoding. DoNotOptimize keeps the compiler from dropping the unused results.
        for (int product = 0; product < 2; ++product) benchmark::DoNotOptimize(sgemmAligned(features, 512, durations).data());
        const auto t2 = std::chrono::steady_clock::now();
        // Building the alignment is part of the gather's timed span; it is done once and serves
        // both expansions.
        const auto alignment = StyleTTS2GlueOps::buildAlignment(durations);
        for (int product = 0; product < 2; ++product)
            benchmark::DoNotOptimize(StyleTTS2GlueOps::expandAligned(features, 512, n, alignment).data());
        const auto t3 = std::chrono::steady_clock::now();
        compute += std::chrono::duration<double>(t1 - start).count();
        former += std::chrono::duration<double>(t2 - t1).count();
        gather += std::chrono::duration<double>(t3 - t2).count();
        audio += static_cast<double>(samples.size()) / 24000.0;
        state.counters["frames"] = static_cast<double>(samples.size() + 50) / 300.0;
    }
    state.counters["rtf"] = audio > 0 ? compute / audio : 0;
    // Swaps one alignment cost for the other without running a second chain. With 0.50 s of
    // compute, 0.08 s of sgemm, 0.01 s of gather and 5 s of audio, rtf is 0.100 and this value is
    // 0.57 / 5 = 0.114.
    state.counters["rtf_sgemm_alignment"] = audio > 0 ? (compute + former - gather) / audio : 0;
    state.counters["audio_s"] = audio / static_cast<double>(state.iterations());
}
// The wall time the library reports covers the whole loop body, both alignment timings included;
// the cost of the chain itself is in the rtf counter.
BENCHMARK(BM_ChainRealTimeFactor)->Arg(57)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TimeToFirstAudio(benchmark::State& state) {
    // The library may call this function several times while it settles on an iteration count. The
    // static keeps one initialized manager across those calls, outside the timed loop.
    static std::unique_ptr<StyleTTS2Manager> manager = [] {
        auto m = std::make_unique<StyleTTS2Manager>(setup().models, ml::MLComputeUnits::cpuOnly);
        m->initialize();
        return m;
    }();
    for (auto _ : state)
        benchmark::DoNotOptimize(manager->synthesizeText("Hello, the kettle is on and the tea is ready.", setup().reference).data());
}
BENCHMARK(BM_TimeToFirstAudio)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstBucketLoad(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        // A new store in each iteration has no bucket loaded yet. Its construction and
        // loadIfNeeded stay outside the clock, and manual timing reports only the two requests for
        // 100 tokens, a length between the 64 and 128 buckets.
        StyleTTS2ModelStore store(setup().models, ml::MLComputeUnits::cpuOnly);
        store.loadIfNeeded();
        const auto start = std::chrono::steady_clock::now();
        store.bertModel(100);
        store.samplerModel(100);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_FirstBucketLoad)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ReferenceMel(benchmark::State& state) {
    const StyleTTS2MelExtractor extractor;
    const auto audio = benchsupport::randomValues(static_cast<std::size_t>(state.range(0)) * 24000, 5, 0.3f);
    double frames = 0, seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto mel = extractor.compute(audio);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        frames += static_cast<double>(mel.frames);
        benchmark::DoNotOptimize(mel.mel.data());
    }
    state.counters["frames_per_s"] = seconds > 0 ? frames / seconds : 0;
    // VmHWM is the high-water mark of the whole process and does not fall, so benchmarks run
    // earlier in the same process count towards it. Run one case by itself to see its own peak.
    state.counters["peak_mb"] = benchsupport::statusMb("VmHWM:");
}
BENCHMARK(BM_ReferenceMel)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AlignmentProduct(benchmark::State& state) {
    constexpr std::size_t channels = 512, tokens = 256;
    std::vector<std::int64_t> d(tokens);
    std::size_t frames = 0;
    // Durations cycle through 7, 8 and 9. The first 255 tokens give 85 * 24 = 2040 frames and the
    // last one 7 more, 2047 in all.
    for (std::size_t i = 0; i < tokens; ++i) frames += static_cast<std::size_t>(d[i] = 7 + static_cast<std::int64_t>(i % 3));
    const auto features = benchsupport::randomValues(channels * tokens, 9, 1.0f);
    double sgemm = 0, rows = 0;
    bool identical = true;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const auto a = sgemmAligned(features, channels, d);
        auto t1 = std::chrono::steady_clock::now();
        const auto b = StyleTTS2GlueOps::expandAligned(features, channels, tokens, StyleTTS2GlueOps::buildAlignment(d));
        auto t2 = std::chrono::steady_clock::now();
        sgemm += std::chrono::duration<double>(t1 - t0).count();
        rows += std::chrono::duration<double>(t2 - t1).count();
        // Runs after t2, so the check costs neither side any time. Sizes are compared first so
        // that memcmp stays within both buffers, and a single mismatch keeps the flag false for
        // the rest of the run. Comparing bits is stricter than ==, which treats 0.0 and -0.0 as
        // equal.
        identical = identical && a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["sgemm_ms"] = 1000 * sgemm / static_cast<double>(state.iterations());
    state.counters["gather_ms"] = 1000 * rows / static_cast<double>(state.iterations());
    state.counters["gather_over_sgemm"] = sgemm > 0 ? rows / sgemm : 0;
    state.counters["identical"] = identical ? 1 : 0;
}
BENCHMARK(BM_AlignmentProduct)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Defines main for this program, so the file has to be linked into an executable of its own.
BENCHMARK_MAIN();
