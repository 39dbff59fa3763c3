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
// BM_Stage* time one call of each model. BM_StageFmDecoderStep/<threads> also
// runs, in the same iterations, the floor of a decoder step: each of its
// products (the linears of every layer and each head's two attention
// products) through platform::accel::sgemm on its own. It reports
// "gflop_per_pass", "gflop_s" (the step's rate), "sgemm_gflop_s" (the
// floor's), "x_floor" (the step's time over the floor's) and "x_floor_cpu"
// (the same in processor time). BM_FmDecoderLayerParts/<threads> takes one
// decoder layer apart the same way. BM_Manager*/<threads> give "rtf" (compute
// over audio seconds), "x_floor" (the call over its decoder steps' floor,
// timed once per call) and, for one sentence, "first_audio_ms". <threads>
// caps the task pool (1 = one core, 0 = all). BM_ManagerFirstTextCall
// is a fresh manager's first call of the text form: "g2p_load_ms" (loading the
// bundled pronunciation data), "first_audio_ms" (the whole call) and
// "g2p_load_share" (the first over the second).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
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
#include "zuruduve/TTS/LuxTts/LuxTtsConstants.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsManager.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsMelExtractor.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsSolver.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsSynthesizer.hpp"

using namespace zuruduve;

namespace {

std::vector<float> benchPrompt(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = 0.3f * static_cast<float>(std::sin(0.0577 * static_cast<double>(i)) +
                                           0.2 * std::sin(0.31 * static_cast<double>(i)));
    return out;
}

void BM_PromptMel5s(benchmark::State& state) {
    const auto audio = benchPrompt(120000);
    LuxTtsMelExtractor mel;
    for (auto _ : state) benchmark::DoNotOptimize(mel.extract(audio));
    state.SetItemsProcessed(state.iterations() * 469);
}
BENCHMARK(BM_PromptMel5s)->Unit(benchmark::kMillisecond);

void BM_EulerUpdateFullState(benchmark::State& state) {
    std::vector<float> x = LuxTtsSynthesizer::gaussianNoise(1, 1024 * 100);
    const std::vector<float> v = LuxTtsSynthesizer::gaussianNoise(2, 1024 * 100);
    for (auto _ : state) {
        LuxTtsSolver::anchorEulerUpdate(x.data(), v.data(), x.size(), 1.0f / 7, 1.0f / 3, false);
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
    AppLogger::setMinimumLevel(AppLogger::Level::warning);
    testsupport::TempDirectory tmp;
    testsupport::writeLuxTtsRepository(tmp.path() / "luxtts");
    auto store = std::make_shared<LuxTtsModelStore>(tmp.path(), "gpu", ml::MLComputeUnits::cpuOnly);
    store->loadIfNeeded();
    LuxTtsSynthesizer synth(store);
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
// The flow decoder's transformer: guidance doubles the batch.
constexpr std::int64_t kDecoderBatch = 2, kDecoderWidth = 768, kDecoderHeads = 12, kDecoderLayers = 12;

std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

// Pre-norm transformer layers with random fp16 weights over [batch, rows, width].
struct TransformerBuilder {
    ModelWriter& w;
    std::int64_t batch, rows, width, heads;
    unsigned seed = 1;

    std::vector<std::int64_t> shape(std::int64_t c) const { return {batch, rows, c}; }
    MilValue linear(const MilValue& x, std::int64_t in, std::int64_t out) {
        return w.op("linear", {{"x", x}, {"weight", benchsupport::randomFp16Weight(w, seed, {out, in}, in)}}, "fp32",
                    shape(out));
    }
    MilValue norm(const MilValue& x) {
        return w.op("layer_norm", {{"x", x}, {"axes", w.ints({-1})}, {"epsilon", w.scalar(1e-5f)}}, "fp32", shape(width));
    }
    MilValue add(const MilValue& a, const MilValue& b) { return w.op("add", {{"x", a}, {"y", b}}, "fp32", shape(width)); }
    MilValue split(const MilValue& x) {
        const std::int64_t hd = width / heads;
        auto r = w.op("reshape", {{"x", x}, {"shape", w.ints({i32(batch), i32(rows), i32(heads), i32(hd)})}}, "fp32",
                      {batch, rows, heads, hd});
        return w.op("transpose", {{"x", r}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {batch, heads, rows, hd});
    }
    // Heads of [batch, rows, width] projections, attended and merged back.
    MilValue attention(const MilValue& q, const MilValue& k, const MilValue& v) {
        const std::int64_t hd = width / heads;
        auto a = w.op("scaled_dot_product_attention", {{"query", split(q)}, {"key", split(k)}, {"value", split(v)}}, "fp32",
                      {batch, heads, rows, hd});
        auto back = w.op("transpose", {{"x", a}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {batch, rows, heads, hd});
        return w.op("reshape", {{"x", back}, {"shape", w.ints({i32(batch), i32(rows), i32(width)})}}, "fp32", shape(width));
    }
    MilValue gelu(const MilValue& x) { return w.op("gelu", {{"x", x}}, "fp32", shape(4 * width)); }
    MilValue layer(MilValue x) {
        auto h = norm(x);
        auto q = linear(h, width, width);
        auto k = linear(h, width, width);
        auto v = linear(h, width, width);
        auto flat = attention(q, k, v);
        x = add(x, linear(flat, width, width));
        auto f = gelu(linear(norm(x), width, 4 * width));
        return add(x, linear(f, 4 * width, width));
    }
};

void writeRealTextEncoder(const fs::path& bundle) {
    ModelWriter w("ios18");
    TransformerBuilder b{w, 1, kTokens, 512, 8};
    auto tokens = w.input("tokens", "int32", {1, kTokens});
    auto mask = w.input("padding_mask", "fp32", {1, kTokens});
    auto table = w.constant("embedding", "fp32", {128, 512}, benchsupport::randomValues(128 * 512, 7, 0.5f));
    auto x = w.op("gather", {{"x", table}, {"indices", tokens}, {"axis", w.scalarInt(0)}}, "fp32", {1, kTokens, 512});
    auto maskCol = w.op("expand_dims", {{"x", mask}, {"axes", w.ints({2})}}, "fp32", {1, kTokens, 1});
    x = w.op("mul", {{"x", x}, {"y", maskCol}}, "fp32", {1, kTokens, 512});
    for (int l = 0; l < 4; ++l) x = b.layer(x);
    auto out = b.linear(b.norm(x), 512, kMel);
    w.output(w.op("mul", {{"x", out}, {"y", w.scalar(1.0f)}}, "fp32", {1, kTokens, kMel}, "token_embeds"));
    w.write(bundle);
}

// The conditional and unconditional velocities as one batch of two (the
// unconditional one without the text), mixed by the guidance scale.
void writeRealFmDecoder(const fs::path& bundle) {
    constexpr std::int64_t D = kDecoderWidth;
    ModelWriter w("ios18");
    TransformerBuilder b{w, kDecoderBatch, kFrames, D, kDecoderHeads};
    const std::vector<std::int64_t> one{1, kFrames, kMel}, two{2, kFrames, kMel};
    auto t = w.input("t", "fp32", {1});
    auto x = w.input("x", "fp32", one);
    auto text = w.input("text_condition", "fp32", one);
    auto speech = w.input("speech_condition", "fp32", one);
    auto guidance = w.input("guidance_scale", "fp32", {1});
    auto mask = w.input("padding_mask", "fp32", {1, kFrames});
    auto noText = w.op("mul", {{"x", text}, {"y", w.scalar(0.0f)}}, "fp32", one);
    auto cond = w.op("concat", {{"values", std::vector<MilValue>{x, text, speech}}, {"axis", w.scalarInt(2)}, {"interleave", w.boolean(false)}}, "fp32",
                     {1, kFrames, 3 * kMel});
    auto uncond = w.op("concat", {{"values", std::vector<MilValue>{x, noText, speech}}, {"axis", w.scalarInt(2)}, {"interleave", w.boolean(false)}},
                       "fp32", {1, kFrames, 3 * kMel});
    auto both = w.op("concat", {{"values", std::vector<MilValue>{cond, uncond}}, {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}}, "fp32",
                     {2, kFrames, 3 * kMel});
    auto h = b.linear(both, 3 * kMel, D);
    h = w.op("add", {{"x", h}, {"y", t}}, "fp32", b.shape(D));
    auto maskCol = w.op("expand_dims", {{"x", mask}, {"axes", w.ints({2})}}, "fp32", {1, kFrames, 1});
    h = w.op("mul", {{"x", h}, {"y", maskCol}}, "fp32", b.shape(D));
    for (int l = 0; l < kDecoderLayers; ++l) h = b.layer(h);
    auto v = b.linear(b.norm(h), D, kMel);
    auto halves = w.opN("split", {{"x", v}, {"num_splits", w.scalarInt(2)}, {"axis", w.scalarInt(0)}},
                        {{"fp32", one}, {"fp32", one}});
    auto diff = w.op("sub", {{"x", halves[0]}, {"y", halves[1]}}, "fp32", one);
    auto scaled = w.op("mul", {{"x", diff}, {"y", guidance}}, "fp32", one);
    w.output(w.op("add", {{"x", halves[1]}, {"y", scaled}}, "fp32", one, "v"));
    w.write(bundle);
}

struct ConvBuilder {
    ModelWriter& w;
    unsigned seed = 100;
    MilValue weight(std::vector<std::int64_t> shape, std::int64_t fanIn) {
        std::int64_t n = 1;
        for (auto d : shape) n *= d;
        const unsigned s = seed++;
        return w.constant("c" + std::to_string(s), "fp32", std::move(shape),
                          benchsupport::randomValues(static_cast<std::size_t>(n), s, 1.0f / std::sqrt(static_cast<float>(fanIn))));
    }
    MilValue conv(const MilValue& x, std::int64_t in, std::int64_t out, std::int64_t k, std::int64_t len) {
        return w.op("conv", {{"x", x}, {"weight", weight({out, in, k}, in * k)}, {"strides", w.ints({1})},
                             {"pad_type", w.string("same")}, {"pad", w.ints({0, 0})}, {"dilations", w.ints({1})},
                             {"groups", w.scalarInt(1)}},
                    "fp32", {1, out, len});
    }
    MilValue up(const MilValue& x, std::int64_t in, std::int64_t out, std::int64_t len) {
        auto y = w.op("conv_transpose", {{"x", x}, {"weight", weight({in, out, 8}, in)}, {"strides", w.ints({8})},
                                         {"pad_type", w.string("valid")}, {"pad", w.ints({0, 0})},
                                         {"dilations", w.ints({1})}, {"groups", w.scalarInt(1)}},
                      "fp32", {1, out, len * 8});
        auto a = w.op("leaky_relu", {{"x", y}, {"alpha", w.scalar(0.1f)}}, "fp32", {1, out, len * 8});
        return w.op("add", {{"x", a}, {"y", conv(a, out, out, 3, len * 8)}}, "fp32", {1, out, len * 8});
    }
};

void writeRealVocoder(const fs::path& bundle, std::int64_t bucket) {
    ModelWriter w;
    ConvBuilder b{w};
    auto mel = w.input("mel", "fp32", {1, kMel, bucket});
    auto x = b.conv(mel, kMel, 512, 7, bucket);
    x = b.up(x, 512, 256, bucket);
    x = b.up(x, 256, 128, bucket * 8);
    x = b.up(x, 128, 64, bucket * 64);
    auto post = w.op("tanh", {{"x", b.conv(x, 64, 1, 7, bucket * 512)}}, "fp32", {1, 1, bucket * 512});
    w.output(w.op("reshape", {{"x", post}, {"shape", w.ints({1, i32(bucket * 512)})}}, "fp32", {1, bucket * 512}, "audio"));
    w.write(bundle);
}

std::vector<std::int32_t> ids(std::size_t count) {
    std::vector<std::int32_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = 1 + static_cast<std::int32_t>(i % 26);
    return out;
}

struct RealSetup {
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
        for (const auto& entry : fs::recursive_directory_iterator(repo))
            if (entry.is_regular_file())
                hub.addFile(testsupport::kLuxTtsRepo, fs::relative(entry.path(), repo).generic_string(),
                            testsupport::readFile(entry.path()));
        fs::remove_all(repo);
        env.set("REGISTRY_URL", hub.baseURL()).unset("MODEL_REGISTRY_URL");
        env.set("XDG_CACHE_HOME", (tmp.path() / "cache").string()).unset("ZURUDUVE_LUXTTS_VARIANT");
        models = tmp.path() / "models";
        manager = std::make_unique<LuxTtsManager>(models, "gpu", ml::MLComputeUnits::cpuOnly);
        manager->initialize();
        store = std::make_shared<LuxTtsModelStore>(models, "gpu", ml::MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        // The manager's passes through the default synthesizer, counted.
        synth = std::make_unique<LuxTtsSynthesizer>(store);
        manager->setPassProducer([this](const std::vector<std::int32_t>& p, const std::vector<std::int32_t>& t,
                                        const std::vector<float>& a, float speed, std::uint64_t seed) {
            ++passes;
            return synth->synthesize(p, t, a, speed, seed);
        });
        clip = tmp.path() / "prompt.wav";
        testsupport::writeFloatWav(clip, 24000, 1, benchPrompt(72000));
    }
};

RealSetup& real() {
    static RealSetup s;
    return s;
}

ml::MLFeatureValue array(const std::vector<std::int64_t>& shape, float value = 0,
                         ml::MLMultiArrayDataType type = ml::MLMultiArrayDataType::Float32) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return ml::MLFeatureValue::withMultiArray(
        benchsupport::arrayOf(shape, std::vector<float>(static_cast<std::size_t>(n), value), type));
}

// Products as sgemm runs them alone, each on its own operands: C[m, n] =
// A[m, k] times B[n, k]^T (a linear's weight, or the keys) or B[k, n] (the values).
struct ProductFloor {
    struct Product {
        std::size_t m, n, k, count;
        bool bRows;  // B is [n, k]
    };
    std::vector<Product> products;
    std::vector<float> a, b, c;

    explicit ProductFloor(std::vector<Product> list) : products(std::move(list)) {
        std::size_t na = 0, nb = 0, nc = 0;
        for (const auto& p : products) {
            na = std::max(na, p.m * p.k);
            nb = std::max(nb, p.n * p.k);
            nc = std::max(nc, p.m * p.n);
        }
        a = benchsupport::randomValues(na, 11, 1.0f);
        b = benchsupport::randomValues(nb, 12, 0.05f);
        c.assign(nc, 0.0f);
    }
    double gflop() const {
        double f = 0;
        for (const auto& p : products) f += 2.0 * static_cast<double>(p.m * p.n * p.k * p.count);
        return f * 1e-9;
    }
    // Seconds of one run of every product.
    double run() {
        using platform::accel::Transpose;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& p : products)
            for (std::size_t i = 0; i < p.count; ++i)
                platform::accel::sgemm(Transpose::no, p.bRows ? Transpose::yes : Transpose::no, p.m, p.n, p.k, 1.0f, a.data(), p.k,
                                       b.data(), p.bRows ? p.k : p.n, 0.0f, c.data(), p.n);
        benchmark::DoNotOptimize(c.data());
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

constexpr auto kRows = static_cast<std::size_t>(kDecoderBatch * kFrames), kWidth = static_cast<std::size_t>(kDecoderWidth);

// The linears of `layers` decoder layers: q, k, v, out, and the feed-forward pair.
std::vector<ProductFloor::Product> layerLinears(std::size_t layers) {
    return {{kRows, kWidth, kWidth, 4 * layers, true}, {kRows, 4 * kWidth, kWidth, layers, true}, {kRows, kWidth, 4 * kWidth, layers, true}};
}

// Each head's scores and weighted values in `layers` decoder layers.
std::vector<ProductFloor::Product> layerAttention(std::size_t layers) {
    const auto frames = static_cast<std::size_t>(kFrames), heads = static_cast<std::size_t>(kDecoderBatch * kDecoderHeads);
    const std::size_t e = kWidth / static_cast<std::size_t>(kDecoderHeads);
    return {{frames, frames, e, heads * layers, true}, {frames, e, frames, heads * layers, false}};
}

// One decoder step: the input projection, every layer, the output projection.
ProductFloor& decoderFloor() {
    static ProductFloor f = [] {
        const auto mel = static_cast<std::size_t>(kMel), layers = static_cast<std::size_t>(kDecoderLayers);
        std::vector<ProductFloor::Product> all{{kRows, kWidth, 3 * mel, 1, true}, {kRows, mel, kWidth, 1, true}};
        for (const auto& part : {layerLinears(layers), layerAttention(layers)}) all.insert(all.end(), part.begin(), part.end());
        return ProductFloor(std::move(all));
    }();
    return f;
}

void BM_StageTextEncoder(benchmark::State& state) {
    const auto model = real().store->textEncoder();
    ml::MLDictionaryFeatureProvider in({{"tokens", array({1, kTokens}, 3, ml::MLMultiArrayDataType::Int32)},
                                        {"padding_mask", array({1, kTokens}, 1)}});
    for (auto _ : state) benchmark::DoNotOptimize(model.prediction(in));
}
BENCHMARK(BM_StageTextEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();

// One of the pass's four decoder steps, each followed by its floor.
void BM_StageFmDecoderStep(benchmark::State& state) {
    const auto model = real().store->fmDecoder();
    auto& floor = decoderFloor();
    const benchsupport::Threads threads(state);
    const std::vector<std::int64_t> one{1, kFrames, kMel};
    ml::MLDictionaryFeatureProvider in({{"t", array({1}, 0.5f)}, {"x", array(one, 0.1f)},
                                        {"text_condition", array(one, 0.2f)}, {"speech_condition", array(one, 0.3f)},
                                        {"guidance_scale", array({1}, 3.0f)}, {"padding_mask", array({1, kFrames}, 1)}});
    double step = 0, products = 0, stepCpu = 0, productsCpu = 0;
    for (auto _ : state) {
        const double cpu0 = benchsupport::cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(model.prediction(in));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu1 = benchsupport::cpuSeconds();
        state.SetIterationTime(s);
        step += s;
        products += floor.run();
        stepCpu += cpu1 - cpu0;
        productsCpu += benchsupport::cpuSeconds() - cpu1;
    }
    const double gflop = floor.gflop();
    state.counters["gflop_per_pass"] = gflop;
    state.counters["gflop_s"] = gflop * static_cast<double>(state.iterations()) / step;
    state.counters["sgemm_gflop_s"] = gflop * static_cast<double>(state.iterations()) / products;
    state.counters["x_floor"] = step / products;
    // Processor time over processor time: on a machine shared with other work
    // the wall-time ratio at several threads depends on who else runs.
    state.counters["x_floor_cpu"] = stepCpu / productsCpu;
}
BENCHMARK(BM_StageFmDecoderStep)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_StageFmDecoderStep)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// One decoder layer and its parts as models of their own, at the decoder's
// shapes: the whole layer, its six linears in a chain, the attention of its
// projections (heads split, attended, merged), its gelu and one layer norm.
struct LayerParts {
    ml::MLModel layer, linears, attention, gelu, norm;
    LayerParts()
        : layer(part("layer", [](TransformerBuilder& b, const MilValue& x) { return b.layer(x); })),
          linears(part("linears",
                       [](TransformerBuilder& b, MilValue x) {
                           for (int i = 0; i < 4; ++i) x = b.linear(x, b.width, b.width);
                           return b.linear(b.linear(x, b.width, 4 * b.width), 4 * b.width, b.width);
                       })),
          attention(part("attention",
                         [](TransformerBuilder& b, const MilValue& x) {
                             auto k = b.w.input("k", "fp32", b.shape(b.width));
                             auto v = b.w.input("v", "fp32", b.shape(b.width));
                             return b.attention(x, k, v);
                         })),
          gelu(part("gelu", [](TransformerBuilder& b, const MilValue& x) { return b.gelu(x); }, 4)),
          norm(part("norm", [](TransformerBuilder& b, const MilValue& x) { return b.norm(x); })) {}

    template <class Build>
    static ml::MLModel part(const std::string& name, Build build, std::int64_t widen = 1) {
        ModelWriter w("ios18");
        TransformerBuilder b{w, kDecoderBatch, kFrames, kDecoderWidth, kDecoderHeads};
        const auto y = build(b, w.input("x", "fp32", b.shape(widen * kDecoderWidth)));
        w.output(w.op("identity", {{"x", y}}, "fp32", y.shape, "y"));
        return ml::MLModel::load(w.write(benchsupport::modelFolder("luxtts_decoder_" + name)));
    }
};

// Milliseconds of one prediction of `model`, each input [batch, frames, width] of 0.5.
double predictionMs(const ml::MLModel& model, const std::vector<std::string>& inputs, std::int64_t width) {
    std::map<std::string, ml::MLFeatureValue> features;
    for (const auto& name : inputs) features.emplace(name, array({kDecoderBatch, kFrames, width}, 0.5f));
    const ml::MLDictionaryFeatureProvider in(std::move(features));
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(model.prediction(in));
    return 1000.0 * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A decoder layer taken apart, in the same run: "<part>_ms" per prediction,
// and "x_floor_<part>" against the same products through sgemm alone.
void BM_FmDecoderLayerParts(benchmark::State& state) {
    static LayerParts parts;
    static ProductFloor linearFloor(layerLinears(1)), attentionFloor(layerAttention(1));
    const benchsupport::Threads threads(state);
    std::map<std::string, double> ms;
    double linearFloorMs = 0, attentionFloorMs = 0;
    for (auto _ : state) {
        const double layer = predictionMs(parts.layer, {"x"}, kDecoderWidth);
        state.SetIterationTime(layer / 1000.0);
        ms["layer"] += layer;
        ms["linears"] += predictionMs(parts.linears, {"x"}, kDecoderWidth);
        ms["attention"] += predictionMs(parts.attention, {"x", "k", "v"}, kDecoderWidth);
        ms["gelu"] += predictionMs(parts.gelu, {"x"}, 4 * kDecoderWidth);
        ms["norm"] += predictionMs(parts.norm, {"x"}, kDecoderWidth);
        linearFloorMs += 1000.0 * linearFloor.run();
        attentionFloorMs += 1000.0 * attentionFloor.run();
    }
    const double n = static_cast<double>(state.iterations());
    for (const auto& [name, total] : ms) state.counters[name + "_ms"] = total / n;
    state.counters["x_floor_layer"] = ms["layer"] / (linearFloorMs + attentionFloorMs);
    state.counters["x_floor_linears"] = ms["linears"] / linearFloorMs;
    state.counters["x_floor_attention"] = ms["attention"] / attentionFloorMs;
}
BENCHMARK(BM_FmDecoderLayerParts)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_StageVocoder(benchmark::State& state) {
    const int bucket = static_cast<int>(state.range(0));
    const auto model = real().store->vocoder(bucket);
    ml::MLDictionaryFeatureProvider in({{"mel", array({1, kMel, bucket}, 0.1f)}});
    for (auto _ : state) benchmark::DoNotOptimize(model.prediction(in));
    state.counters["audio_s"] = bucket * 512.0 / 48000.0;
}
BENCHMARK(BM_StageVocoder)->Arg(282)->Arg(555)->Unit(benchmark::kMillisecond)->UseRealTime();

// Text of `textIds` ids cloned from a 3 s clip of `promptIds` ids, through the manager.
void runManager(benchmark::State& state, std::size_t textIds, std::size_t promptIds) {
    auto& s = real();
    auto& floor = decoderFloor();
    const benchsupport::Threads threads(state);
    double compute = 0, audio = 0, floorSeconds = 0;
    s.passes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto r = s.manager->synthesizeTokenIds(ids(textIds), s.clip, ids(promptIds), 1.0f, 42, 0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        compute += seconds;
        audio += static_cast<double>(r.samples.size()) / r.sampleRate;
        floorSeconds += floor.run();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rtf"] = compute / audio;
    state.counters["audio_s"] = audio / n;
    state.counters["passes"] = s.passes / n;
    state.counters["x_floor"] = compute / (floorSeconds * LuxTtsConstants::numSteps * s.passes / n);
    // The manager hands the audio over whole, so the first audio comes with the call's end.
    state.counters["first_audio_ms"] = 1000.0 * compute / n;
}

void BM_ManagerOnePassSentence(benchmark::State& state) { runManager(state, 102, 60); }
BENCHMARK(BM_ManagerOnePassSentence)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_ManagerThreeSpans(benchmark::State& state) { runManager(state, 160, 40); }
BENCHMARK(BM_ManagerThreeSpans)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_ManagerFirstTextCall(benchmark::State& state) {
    auto& s = real();
    double load = 0, first = 0, audio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        LuxTtsManager m(s.models, "gpu", ml::MLComputeUnits::cpuOnly);
        m.initialize();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(m.englishG2p().entryCount());
        const auto loaded = std::chrono::steady_clock::now();
        const auto r = m.synthesize("Dr. Smith paid $1,234.56 on 3/4.", s.clip, "The quick brown fox jumps over the dog.",
                                    1.0f, 42, 0);
        const auto end = std::chrono::steady_clock::now();
        load += std::chrono::duration<double>(loaded - start).count();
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

