// LuxTTS host work: the 5 s prompt mel, the anchored Euler update over the
// full 1024 x 100 state, and one whole pass (text encoder, four decoder steps,
// vocoder) on the identity-like tiny models, so the figure is the engine's
// own arithmetic and copies per pass rather than model compute.
//
// Then the engine on models of realistic size with the real feature names and
// shapes, served by the fake hub and run through LuxTtsManager:
// - TextEncoder: 4 transformer layers of width 512 over the 256 tokens.
// - FmDecoder: 12 transformer layers of width 768 (about 85 M fp16 weights)
//   over the 1024 x 100 state, guidance as a doubled batch inside the graph.
// - Vocoder282 / Vocoder555: a x512 upsampling stack (512 -> 256 -> 128 -> 64
//   channels, x8 each) with a residual convolution per stage.
// BM_Stage* time one call of each model (the decoder step also reports its
// GFLOP, the rate reached and "over_floor" against BM_FmDecoderSgemmRate,
// this run's sgemm rate on its widest product); BM_Manager* give "rtf" (compute over
// audio seconds) and, for one sentence, "first_audio_ms". BM_ManagerFirstTextCall
// is a fresh manager's first call of the text form: "g2p_load_ms" (loading the
// bundled pronunciation data), "first_audio_ms" (the whole call) and
// "g2p_load_share" (the first over the second).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "bench/BenchSupport.hpp"
#include "bench/RandomFp16Weight.hpp"
#include "platform/accel/Blas.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/LuxTtsPhonemeTokens.hpp"
#include "tests/support/LuxTtsTestModels.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsManager.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsMelExtractor.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsSolver.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsSynthesizer.hpp"

using namespace zuruduve;

namespace {

// Two fixed sines instead of noise or a recording, so every run sees the same samples. The peak is
// at most 0.3 x 1.2 = 0.36, well inside the [-1, 1] range of a WAV. At 24 kHz the two tones lie
// near 220 Hz and 1.2 kHz.
std::vector<float> benchPrompt(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = 0.3f * static_cast<float>(std::sin(0.0577 * static_cast<double>(i)) +
                                           0.2 * std::sin(0.31 * static_cast<double>(i)));
    return out;
}

void BM_PromptMel5s(benchmark::State& state) {
    // 120000 samples are 5 s at the 24 kHz that the prompt clip in RealSetup also uses.
    const auto audio = benchPrompt(120000);
    LuxTtsMelExtractor mel;
    for (auto _ : state) benchmark::DoNotOptimize(mel.extract(audio));
    // Items are mel frames: at 256 samples a frame, 120000 / 256 = 468.75, counted as 469. Change
    // this together with the prompt length.
    state.SetItemsProcessed(state.iterations() * 469);
}
BENCHMARK(BM_PromptMel5s)->Unit(benchmark::kMillisecond);

void BM_EulerUpdateFullState(benchmark::State& state) {
    // The state is not reset between iterations: each update starts from the last one's result,
    // which keeps a 102400-float copy out of the timing.
    std::vector<float> x = LuxTtsSynthesizer::gaussianNoise(1, 1024 * 100);
    const std::vector<float> v = LuxTtsSynthesizer::gaussianNoise(2, 1024 * 100);
    for (auto _ : state) {
        LuxTtsSolver::anchorEulerUpdate(x.data(), v.data(), x.size(), 1.0f / 7, 1.0f / 3, false);
        // Makes the writes through x.data() count as observed, so the optimizer can't drop or
        // merge updates whose result is not read.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EulerUpdateFullState)->Unit(benchmark::kMicrosecond);

void BM_NoiseFullState(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(LuxTtsSynthesizer::gaussianNoise(42, 1024 * 100));
}
BENCHMARK(BM_NoiseFullState)->Unit(benchmark::kMicrosecond);

// One pass of 100 prompt frames and 200 generated frames on identity-like models.
void BM_HostPassIdentityModels(benchmark::State& state) {
    // Keeps messages below warning level out of the benchmark's output and its timed loop.
    AppLogger::setMinimumLevel(AppLogger::Level::warning);
    testsupport::TempDirectory tmp;
    testsupport::writeLuxTtsRepository(tmp.path() / "luxtts");
    auto store = std::make_shared<LuxTtsModelStore>(tmp.path(), "gpu", ml::MLComputeUnits::cpuOnly);
    // Loading comes before the timed loop, so the figure holds no model loading.
    store->loadIfNeeded();
    LuxTtsSynthesizer synth(store);
    // The sizes belong together: 25600 samples at 256 a frame are the 100 prompt frames, so 50
    // prompt ids means two frames an id, and 100 text ids at speed 1.0 give the 200 generated
    // frames.
    std::vector<std::int32_t> promptIds(50, 3), textIds(100, 5);
    const auto prompt = benchPrompt(25600);
    for (auto _ : state) benchmark::DoNotOptimize(synth.synthesize(promptIds, textIds, prompt, 1.0f, 42));
}
BENCHMARK(BM_HostPassIdentityModels)->Unit(benchmark::kMillisecond);

// Realistic-size models.
using testsupport::MilValue;
using testsupport::ModelWriter;
namespace fs = std::filesystem;

constexpr std::int64_t kTokens = 256, kFrames = 1024, kMel = 100;

// Shape operands are written as int32 while sizes here are computed as int64. The largest value
// passed is 555 * 512 = 284160, so the narrowing loses nothing.
std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

// Pre-norm transformer layers with random fp16 weights over [batch, rows, width].
struct TransformerBuilder {
    // Held by reference: the writer must outlive the builder. The builder is filled by position
    // (writer, batch, rows, width, heads), so the order of these fields matters to both callers.
    ModelWriter& w;
    // `width` must be a multiple of `heads`, since split() divides them without a check: 512 / 8
    // and 768 / 12 both give 64 per head.
    std::int64_t batch, rows, width, heads;
    unsigned seed = 1;

    std::vector<std::int64_t> shape(std::int64_t c) const { return {batch, rows, c}; }
    // The weight is laid out [out, in], as the linear op expects, and there is no bias. Only the
    // last dimension changes, so batch and rows carry through.
    MilValue linear(const MilValue& x, std::int64_t in, std::int64_t out) {
        return w.op("linear", {{"x", x}, {"weight", benchsupport::randomFp16Weight(w, seed, {out, in}, in)}}, "fp32",
                    shape(out));
    }
    // Declares its output as `width` wide, so it fits only the rows between layers, not the 4 *
    // width rows inside the MLP.
    MilValue norm(const MilValue& x) {
        return w.op("layer_norm", {{"x", x}, {"axes", w.ints({-1})}, {"epsilon", w.scalar(1e-5f)}}, "fp32", shape(width));
    }
    MilValue add(const MilValue& a, const MilValue& b) { return w.op("add", {{"x", a}, {"y", b}}, "fp32", shape(width)); }
    // Turns [batch, rows, width] into [batch, heads, rows, width / heads], because the attention
    // op works on the last two dimensions. In the decoder [2, 1024, 768] becomes [2, 1024, 12, 64]
    // and then [2, 12, 1024, 64].
    MilValue split(const MilValue& x) {
        const std::int64_t hd = width / heads;
        auto r = w.op("reshape", {{"x", x}, {"shape", w.ints({i32(batch), i32(rows), i32(heads), i32(hd)})}}, "fp32",
                      {batch, rows, heads, hd});
        return w.op("transpose", {{"x", r}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {batch, heads, rows, hd});
    }
    // One layer: attention and then an MLP, each fed the normalized rows and added back to the
    // unnormalized ones. No attention mask is given, so every row attends to every row and the
    // cost does not depend on how much of the input is padding.
    MilValue layer(MilValue x) {
        const std::int64_t hd = width / heads;
        auto h = norm(x);
        auto a = w.op("scaled_dot_product_attention",
                      {{"query", split(linear(h, width, width))}, {"key", split(linear(h, width, width))},
                       {"value", split(linear(h, width, width))}},
                      "fp32", {batch, heads, rows, hd});
        // The permutation swaps dimensions 1 and 2 and so undoes itself. It has to come before the
        // reshape: flattening while heads still precede rows would mix values of different rows.
        auto back = w.op("transpose", {{"x", a}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {batch, rows, heads, hd});
        auto flat = w.op("reshape", {{"x", back}, {"shape", w.ints({i32(batch), i32(rows), i32(width)})}}, "fp32",
                         shape(width));
        x = add(x, linear(flat, width, width));
        // The MLP widens each row four times and comes back, 768 -> 3072 -> 768 in the decoder.
        // That first product is the one BM_FmDecoderSgemmRate measures.
        auto f = w.op("gelu", {{"x", linear(norm(x), width, 4 * width)}}, "fp32", shape(4 * width));
        return add(x, linear(f, 4 * width, width));
    }
};

void writeRealTextEncoder(const fs::path& bundle) {
    // The graph uses scaled_dot_product_attention, an operator of the iOS 18 set, so the writer is
    // opened for that set. The vocoder needs no such operator and keeps the default.
    ModelWriter w("ios18");
    TransformerBuilder b{w, 1, kTokens, 512, 8};
    auto tokens = w.input("tokens", "int32", {1, kTokens});
    auto mask = w.input("padding_mask", "fp32", {1, kTokens});
    // The table has 128 rows, so token ids must stay in 0..127. ids() gives 1..26.
    auto table = w.constant("embedding", "fp32", {128, 512}, benchsupport::randomValues(128 * 512, 7, 0.5f));
    auto x = w.op("gather", {{"x", table}, {"indices", tokens}, {"axis", w.scalarInt(0)}}, "fp32", {1, kTokens, 512});
    // [1, 256] becomes [1, 256, 1] so the mask broadcasts over the 512 channels: 1 keeps a token's
    // embedding, 0 clears it. Cleared rows still pass through every layer.
    auto maskCol = w.op("expand_dims", {{"x", mask}, {"axes", w.ints({2})}}, "fp32", {1, kTokens, 1});
    x = w.op("mul", {{"x", x}, {"y", maskCol}}, "fp32", {1, kTokens, 512});
    for (int l = 0; l < 4; ++l) x = b.layer(x);
    auto out = b.linear(b.norm(x), 512, kMel);
    // Multiplying by one changes no value; it is there to give the result the output name
    // "token_embeds", which linear() has no way to set.
    w.output(w.op("mul", {{"x", out}, {"y", w.scalar(1.0f)}}, "fp32", {1, kTokens, kMel}, "token_embeds"));
    w.write(bundle);
}

// The conditional and unconditional velocities as one batch of two (the
// unconditional one without the text), mixed by the guidance scale.
void writeRealFmDecoder(const fs::path& bundle) {
    constexpr std::int64_t D = 768;
    ModelWriter w("ios18");
    // The batch of 2 holds both guidance branches, so one prediction does the work of two passes
    // through the layers.
    TransformerBuilder b{w, 2, kFrames, D, 12};
    const std::vector<std::int64_t> one{1, kFrames, kMel}, two{2, kFrames, kMel};
    auto t = w.input("t", "fp32", {1});
    auto x = w.input("x", "fp32", one);
    auto text = w.input("text_condition", "fp32", one);
    auto speech = w.input("speech_condition", "fp32", one);
    auto guidance = w.input("guidance_scale", "fp32", {1});
    auto mask = w.input("padding_mask", "fp32", {1, kFrames});
    // Scaling by zero keeps the [1, 1024, 100] shape, so the branch without text has the same 300
    // input channels as the other.
    auto noText = w.op("mul", {{"x", text}, {"y", w.scalar(0.0f)}}, "fp32", one);
    auto cond = w.op("concat", {{"values", std::vector<MilValue>{x, text, speech}}, {"axis", w.scalarInt(2)}, {"interleave", w.boolean(false)}}, "fp32",
                     {1, kFrames, 3 * kMel});
    auto uncond = w.op("concat", {{"values", std::vector<MilValue>{x, noText, speech}}, {"axis", w.scalarInt(2)}, {"interleave", w.boolean(false)}},
                       "fp32", {1, kFrames, 3 * kMel});
    // The conditional branch goes first along the batch axis. The mix after the split relies on
    // this order: halves[0] is conditional, halves[1] unconditional.
    auto both = w.op("concat", {{"values", std::vector<MilValue>{cond, uncond}}, {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}}, "fp32",
                     {2, kFrames, 3 * kMel});
    auto h = b.linear(both, 3 * kMel, D);
    // `t` has one element and broadcasts, so the same value is added to every channel of every row
    // in both branches.
    h = w.op("add", {{"x", h}, {"y", t}}, "fp32", b.shape(D));
    auto maskCol = w.op("expand_dims", {{"x", mask}, {"axes", w.ints({2})}}, "fp32", {1, kFrames, 1});
    h = w.op("mul", {{"x", h}, {"y", maskCol}}, "fp32", b.shape(D));
    for (int l = 0; l < 12; ++l) h = b.layer(h);
    auto v = b.linear(b.norm(h), D, kMel);
    auto halves = w.opN("split", {{"x", v}, {"num_splits", w.scalarInt(2)}, {"axis", w.scalarInt(0)}},
                        {{"fp32", one}, {"fp32", one}});
    auto diff = w.op("sub", {{"x", halves[0]}, {"y", halves[1]}}, "fp32", one);
    auto scaled = w.op("mul", {{"x", diff}, {"y", guidance}}, "fp32", one);
    // v = uncond + scale * (cond - uncond). With cond 0.5, uncond 0.2 and scale 3 this gives 0.2 +
    // 3 * 0.3 = 1.1; a scale of 1 gives the conditional velocity back.
    w.output(w.op("add", {{"x", halves[1]}, {"y", scaled}}, "fp32", one, "v"));
    w.write(bundle);
}

// Builds the vocoder's 1-D convolutions over [1, channels, length]. Lengths are passed in by the
// caller and only declared here, so each call must be given the length the previous step produced.
struct ConvBuilder {
    ModelWriter& w;
    unsigned seed = 100;
    MilValue weight(std::vector<std::int64_t> shape, std::int64_t fanIn) {
        std::int64_t n = 1;
        for (auto d : shape) n *= d;
        // The running seed both picks the values and names the constant ("c100", "c101", ...), so
        // no two weights of a graph share a name or their contents.
        const unsigned s = seed++;
        // A deviation of 1 / sqrt(fanIn) keeps the size of activations about level from layer to
        // layer. For the first convolution fanIn is 100 * 7 = 700, so about 0.038.
        return w.constant("c" + std::to_string(s), "fp32", std::move(shape),
                          benchsupport::randomValues(static_cast<std::size_t>(n), s, 1.0f / std::sqrt(static_cast<float>(fanIn))));
    }
    // "same" padding at stride 1 keeps the length, so `len` is also the output length and the zero
    // `pad` has no effect.
    MilValue conv(const MilValue& x, std::int64_t in, std::int64_t out, std::int64_t k, std::int64_t len) {
        return w.op("conv", {{"x", x}, {"weight", weight({out, in, k}, in * k)}, {"strides", w.ints({1})},
                             {"pad_type", w.string("same")}, {"pad", w.ints({0, 0})}, {"dilations", w.ints({1})},
                             {"groups", w.scalarInt(1)}},
                    "fp32", {1, out, len});
    }
    // Kernel and stride are both 8 without padding, so the output is (len - 1) * 8 + 8 = len * 8
    // samples, for instance 282 -> 2256. The kernels do not overlap: each output sample sums one
    // value per input channel, hence a fan-in of `in`. The weight is [in, out, k], the reverse of
    // conv().
    MilValue up(const MilValue& x, std::int64_t in, std::int64_t out, std::int64_t len) {
        auto y = w.op("conv_transpose", {{"x", x}, {"weight", weight({in, out, 8}, in)}, {"strides", w.ints({8})},
                                         {"pad_type", w.string("valid")}, {"pad", w.ints({0, 0})},
                                         {"dilations", w.ints({1})}, {"groups", w.scalarInt(1)}},
                      "fp32", {1, out, len * 8});
        auto a = w.op("leaky_relu", {{"x", y}, {"alpha", w.scalar(0.1f)}}, "fp32", {1, out, len * 8});
        // The residual convolution keeps channels and length, which the addition needs.
        return w.op("add", {{"x", a}, {"y", conv(a, out, out, 3, len * 8)}}, "fp32", {1, out, len * 8});
    }
};

void writeRealVocoder(const fs::path& bundle, std::int64_t bucket) {
    ModelWriter w;
    ConvBuilder b{w};
    auto mel = w.input("mel", "fp32", {1, kMel, bucket});
    auto x = b.conv(mel, kMel, 512, 7, bucket);
    // Each stage gets the length the one before it made: for bucket 282 that is 282 -> 2256 ->
    // 18048 -> 144384 samples, 512 per mel frame.
    x = b.up(x, 512, 256, bucket);
    x = b.up(x, 256, 128, bucket * 8);
    x = b.up(x, 128, 64, bucket * 64);
    // tanh bounds the samples to [-1, 1], whatever the random weights produce.
    auto post = w.op("tanh", {{"x", b.conv(x, 64, 1, 7, bucket * 512)}}, "fp32", {1, 1, bucket * 512});
    w.output(w.op("reshape", {{"x", post}, {"shape", w.ints({1, i32(bucket * 512)})}}, "fp32", {1, bucket * 512}, "audio"));
    w.write(bundle);
}

// Ids cycle through 1..26 and never give 0: index 25 gives 26, index 26 gives 1 again.
std::vector<std::int32_t> ids(std::size_t count) {
    std::vector<std::int32_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = 1 + static_cast<std::int32_t>(i % 26);
    return out;
}

struct RealSetup {
    // Declared first and so destroyed last: the folder outlives the hub, the manager and the store
    // that work with files under it.
    testsupport::TempDirectory tmp;
    testsupport::FakeHub hub;
    testsupport::ScopedEnvironment env;
    fs::path models, clip;
    std::shared_ptr<LuxTtsModelStore> store;
    std::unique_ptr<LuxTtsManager> manager;
    std::unique_ptr<LuxTtsSynthesizer> synth;
    int passes = 0;
    RealSetup() {
        AppLogger::setMinimumLevel(AppLogger::Level::warning);
        const fs::path repo = tmp.path() / "repo";
        writeRealTextEncoder(repo / "gpu" / "TextEncoder.mlmodelc");
        writeRealFmDecoder(repo / "gpu" / "FmDecoder.mlmodelc");
        writeRealVocoder(repo / "vocoder" / "Vocoder282.mlmodelc", 282);
        writeRealVocoder(repo / "vocoder" / "Vocoder555.mlmodelc", 555);
        testsupport::writeFile(repo / "tokens.txt", testsupport::luxTtsPhonemeTokensTxt());
        testsupport::writeFile(repo / "config.json", "{\"sample_rate\":48000}");
        // Each file is registered under its path relative to the repository, with forward slashes,
        // such as "gpu/TextEncoder.mlmodelc/...".
        for (const auto& entry : fs::recursive_directory_iterator(repo))
            if (entry.is_regular_file())
                hub.addFile(testsupport::kLuxTtsRepo, fs::relative(entry.path(), repo).generic_string(),
                            testsupport::readFile(entry.path()));
        // Only after every file has been read into the hub. From here on the manager has no local
        // copy to fall back on and must go through the hub.
        fs::remove_all(repo);
        // The environment has to be in place before the manager initializes: it points downloads
        // at the fake hub, and clearing the second variable keeps a value from the user's shell
        // out of the run.
        env.set("REGISTRY_URL", hub.baseURL()).unset("MODEL_REGISTRY_URL");
        // The cache goes under the temporary folder too, so the run neither reads nor fills the
        // user's own cache.
        env.set("XDG_CACHE_HOME", (tmp.path() / "cache").string()).unset("ZURUDUVE_LUXTTS_VARIANT");
        models = tmp.path() / "models";
        manager = std::make_unique<LuxTtsManager>(models, "gpu", ml::MLComputeUnits::cpuOnly);
        manager->initialize();
        // A second store over the same folder, opened after the manager's initialize(). It serves
        // the BM_Stage* benchmarks and the counting synthesizer below.
        store = std::make_shared<LuxTtsModelStore>(models, "gpu", ml::MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        // The manager's passes through the default synthesizer, counted.
        synth = std::make_unique<LuxTtsSynthesizer>(store);
        // The lambda keeps `this`, so the setup must not move or die before the manager stops
        // using it. real() ensures this with a single static object.
        manager->setPassProducer([this](const std::vector<std::int32_t>& p, const std::vector<std::int32_t>& t,
                                        const std::vector<float>& a, float speed, std::uint64_t seed) {
            ++passes;
            return synth->synthesize(p, t, a, speed, seed);
        });
        clip = tmp.path() / "prompt.wav";
        // 72000 samples at 24 kHz are the 3 s clip that the manager benchmarks clone from.
        testsupport::writeFloatWav(clip, 24000, 1, benchPrompt(72000));
    }
};

// Built on first use, so a filtered run that needs none of the large models does not write them.
// Callers fetch it before their timed loop, which keeps the setup out of the figures.
RealSetup& real() {
    static RealSetup s;
    return s;
}

// A tensor with every element set to `value`. The values start as floats whatever the `type`, so
// integer inputs such as tokens should be given whole numbers.
ml::MLFeatureValue array(const std::vector<std::int64_t>& shape, float value = 0,
                         ml::MLMultiArrayDataType type = ml::MLMultiArrayDataType::Float32) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return ml::MLFeatureValue::withMultiArray(
        benchsupport::arrayOf(shape, std::vector<float>(static_cast<std::size_t>(n), value), type));
}

void BM_StageTextEncoder(benchmark::State& state) {
    const auto model = real().store->textEncoder();
    ml::MLDictionaryFeatureProvider in({{"tokens", array({1, kTokens}, 3, ml::MLMultiArrayDataType::Int32)},
                                        {"padding_mask", array({1, kTokens}, 1)}});
    for (auto _ : state) benchmark::DoNotOptimize(model.prediction(in));
}
// Wall time, because the default CPU time covers only the calling thread and would miss work done
// on others.
BENCHMARK(BM_StageTextEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floating-point work of one decoder step (multiply-adds counted as
// two): per layer of the doubled batch's 2 x 1024 rows the q, k, v, o
// products (4 x 768^2 a row), the MLP's (8 x 768^2 a row) and the two
// attention products over 1024 positions (2 x 1024 x 768 a row); the input
// and output products.
double fmDecoderGflop() {
    constexpr double rows = 2.0 * kFrames, d = 768;
    const double perLayer = rows * (12 * d * d + 2 * kFrames * d);
    // With these sizes a layer is 2048 * (12 * 768^2 + 2048 * 768), about 17.7 G multiply-adds.
    // Twelve layers plus 0.63 G for input and output make 213.2 G, so about 426.5 GFLOP. Norms,
    // activations and softmax are not counted.
    return 2 * (12 * perLayer + rows * (3 * kMel * d + d * kMel)) / 1e9;
}

// The sgemm rate of this run on the decoder's widest product ([2048 x 768]
// times [768 x 3072]), GFLOP/s, filled by BM_FmDecoderSgemmRate.
double& sgemmRate() {
    // Zero means not measured yet; BM_StageFmDecoderStep tests for it.
    static double rate = 0;
    return rate;
}

void BM_FmDecoderSgemmRate(benchmark::State& state) {
    constexpr std::size_t M = 2 * kFrames, K = 768, N = 4 * 768;
    // `b` is stored as [3072 x 768] and multiplied transposed, the same [out, in] layout as the
    // weights of the linear op.
    const auto a = benchsupport::randomValues(M * K, 1), b = benchsupport::randomValues(N * K, 2);
    std::vector<float> c(M * N);
    double spent = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        platform::accel::sgemm(platform::accel::Transpose::no, platform::accel::Transpose::yes, M, N, K, 1.0f, a.data(), K, b.data(), K,
                               0.0f, c.data(), N);
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(c.data());
    }
    // One product is 2 * 2048 * 3072 * 768, about 9.66 GFLOP, so 0.05 s a call would be about 193
    // GFLOP/s. The library may call this function several times with growing iteration counts; the
    // last call's rate is the one kept.
    sgemmRate() = 2.0 * M * N * K / 1e9 / (spent / static_cast<double>(state.iterations()));
    state.counters["gflop_per_s"] = sgemmRate();
}
// Registered ahead of BM_StageFmDecoderStep so that, in the default order, the rate is known when
// the step needs it.
BENCHMARK(BM_FmDecoderSgemmRate)->Unit(benchmark::kMillisecond)->UseRealTime();

// One of the pass's four decoder steps: "gflop" per step, the rate reached
// and "over_floor", its time over the same work at this run's sgemm rate.
void BM_StageFmDecoderStep(benchmark::State& state) {
    const auto model = real().store->fmDecoder();
    const std::vector<std::int64_t> one{1, kFrames, kMel};
    ml::MLDictionaryFeatureProvider in({{"t", array({1}, 0.5f)}, {"x", array(one, 0.1f)},
                                        {"text_condition", array(one, 0.2f)}, {"speech_condition", array(one, 0.3f)},
                                        {"guidance_scale", array({1}, 3.0f)}, {"padding_mask", array({1, kFrames}, 1)}});
    double spent = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(model.prediction(in));
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double step = spent / static_cast<double>(state.iterations()), gflop = fmDecoderGflop();
    state.counters["gflop"] = gflop;
    state.counters["gflop_per_s"] = gflop / step;
    // The floor is the step's work at the sgemm rate: 426.5 GFLOP at 200 GFLOP/s is 2.13 s, so a
    // step of 3.2 s reports 1.5. When a filter leaves the rate benchmark out, the counter is
    // omitted instead of dividing by zero.
    if (sgemmRate() > 0) state.counters["over_floor"] = step / (gflop / sgemmRate());
}
BENCHMARK(BM_StageFmDecoderStep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StageVocoder(benchmark::State& state) {
    const int bucket = static_cast<int>(state.range(0));
    const auto model = real().store->vocoder(bucket);
    ml::MLDictionaryFeatureProvider in({{"mel", array({1, kMel, bucket}, 0.1f)}});
    for (auto _ : state) benchmark::DoNotOptimize(model.prediction(in));
    // Seconds of audio per call: 282 frames give 3.008 s and 555 give 5.92 s.
    state.counters["audio_s"] = bucket * 512.0 / 48000.0;
}
BENCHMARK(BM_StageVocoder)->Arg(282)->Arg(555)->Unit(benchmark::kMillisecond)->UseRealTime();

// Text of `textIds` ids cloned from a 3 s clip of `promptIds` ids, through the manager.
void runManager(benchmark::State& state, std::size_t textIds, std::size_t promptIds) {
    auto& s = real();
    double compute = 0, audio = 0;
    // The setup is shared between benchmarks, so the count has to start afresh here or it would
    // include earlier calls.
    s.passes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto r = s.manager->synthesizeTokenIds(ids(textIds), s.clip, ids(promptIds), 1.0f, 42, 0);
        compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        audio += static_cast<double>(r.samples.size()) / r.sampleRate;
    }
    const double n = static_cast<double>(state.iterations());
    // Totals over all iterations, so a value under 1 is faster than real time: 2 s of compute for
    // 4 s of audio gives 0.5.
    state.counters["rtf"] = compute / audio;
    state.counters["audio_s"] = audio / n;
    state.counters["passes"] = s.passes / n;
    // The manager hands the audio over whole, so the first audio comes with the call's end.
    state.counters["first_audio_ms"] = 1000.0 * compute / n;
}

// The clip has about 281 frames for 60 prompt ids. At that pace 102 text ids need about 478 more,
// and the sum of about 759 fits the 1024-frame state.
void BM_ManagerOnePassSentence(benchmark::State& state) { runManager(state, 102, 60); }
BENCHMARK(BM_ManagerOnePassSentence)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// With 40 prompt ids on the same clip each id lasts longer: 160 text ids come to about 1125
// frames, more than one 1024-frame state can hold. The "passes" counter shows how many were run.
void BM_ManagerThreeSpans(benchmark::State& state) { runManager(state, 160, 40); }
BENCHMARK(BM_ManagerThreeSpans)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ManagerFirstTextCall(benchmark::State& state) {
    auto& s = real();
    double load = 0, first = 0, audio = 0;
    for (auto _ : state) {
        // A fresh manager per iteration keeps each call a first call; its construction and
        // initialization are paused out of the benchmark's time.
        state.PauseTiming();
        LuxTtsManager m(s.models, "gpu", ml::MLComputeUnits::cpuOnly);
        m.initialize();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        // Asking for the entry count forces the pronunciation data to load now, so its time can be
        // told apart from the synthesis that follows.
        benchmark::DoNotOptimize(m.englishG2p().entryCount());
        const auto loaded = std::chrono::steady_clock::now();
        const auto r = m.synthesize("Dr. Smith paid $1,234.56 on 3/4.", s.clip, "The quick brown fox jumps over the dog.",
                                    1.0f, 42, 0);
        const auto end = std::chrono::steady_clock::now();
        load += std::chrono::duration<double>(loaded - start).count();
        // Counted from `start`, so it includes the load; that keeps "g2p_load_share" between 0 and
        // 1. A 300 ms load within a 2000 ms call gives 0.15.
        first += std::chrono::duration<double>(end - start).count();
        audio += static_cast<double>(r.samples.size()) / r.sampleRate;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["g2p_load_ms"] = 1000.0 * load / n;
    state.counters["first_audio_ms"] = 1000.0 * first / n;
    state.counters["g2p_load_share"] = load / first;
    state.counters["audio_s"] = audio / n;
}
BENCHMARK(BM_ManagerFirstTextCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

