// The per-token work of a multilingual Chatterbox synthesis at production
// size, on synthetic models with random fp16 weights:
// - BM_DecodeStep/L: one stateful decode prediction on the guided batch of 2
//   (L layers 1024 wide, 16 x 64 heads, MLP 4096; each layer reads its fp16
//   key/value states [2, 16, 1024, 64], writes the step's row at cur_len with
//   slice_update, writes the states back and attends over the cache), plus
//   reading "logits" and "align_attn" back, at T threads (0: every core).
//   Reference: BM_DecodeWeights/L/T, the same step's weight products alone
//   as fp16 dot products at the same thread count: "over_products" is the
//   step's time over theirs, "rtf_decode" over the 40 ms a token stands for;
//   "over_products_paired" with the products run once after every step
//   (untimed in the step's figure), so both see the same load.
//   Reference BM_ReadBandwidth/T: the rate the pool streams memory; the
//   step reports "read_mb" (fp16 weights plus the keys and values attention
//   reads), "floor_ms" (those bytes at that rate) and "over_floor".
// - BM_KvStateUpdate/<variant>: the key/value cache update of the decode step
//   alone (60 fp16 states [2, 16, 1024, 64], one row each at cur_len). 0: the
//   chain read_state -> slice_update -> write_state with the updated cache
//   read after it, as above; 1: the same work with the chain broken (the
//   read value used after the update, an identity before the write), which
//   must copy as before; 2: the chain alone, then the state read again (the
//   converters' coreml_update_state form).
//   Reference: BM_KvStateCopy, one memcpy of every state.
// - BM_SeedState: moving the prefill cache (30 x 2,097,152 values per
//   array) into the decode state, per layer, for fp16 and fp32 prefill
//   outputs; reference BM_SeedStateTwoPass (both arrays converted to floats
//   first). Counter "peak_mb": resident growth during the call.
// - BM_SamplerMonitor: guidance, the alignment monitor (T = 1000 rows so far,
//   S = 220) and the sampler, per token.
// - BM_VocoderNoise: the 4.32 M Gaussian draws of the vocoder noise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include "bench/BenchSupport.hpp"
#include "bench/DecodeStepProducts.hpp"
#include "bench/KvStateUpdate.hpp"
#include "bench/RandomFp16Weight.hpp"
#include "platform/accel/Blas.hpp"
#include "platform/accel/Half.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxAlignmentAnalyzer.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/SplitMix64.hpp"

using namespace zuruduve;
using testsupport::MilValue;
using testsupport::ModelWriter;
namespace fs = std::filesystem;

namespace {

constexpr int kHidden = 1024, kHeads = 16, kHeadDim = 64, kContext = 1024, kMlp = 4096, kVocab = 8194;
unsigned seedCounter = 1;

MilValue weight(ModelWriter& w, std::vector<std::int64_t> shape, std::int64_t fanIn) {
    return benchsupport::randomFp16Weight(w, seedCounter, shape, fanIn);
}

MilValue linear(ModelWriter& w, const MilValue& x, std::int64_t in, std::int64_t out, std::vector<std::int64_t> shape) {
    return w.op("linear", {{"x", x}, {"weight", weight(w, {out, in}, in)}}, "fp32", std::move(shape));
}

// [2, 1, 1024] -> [2, 16, 1, 64]
MilValue heads(ModelWriter& w, const MilValue& x) {
    auto r = w.op("reshape", {{"x", x}, {"shape", w.ints({2, 1, kHeads, kHeadDim})}}, "fp32", {2, 1, kHeads, kHeadDim});
    return w.op("transpose", {{"x", r}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {2, kHeads, 1, kHeadDim});
}

fs::path writeDecode(const fs::path& folder, int layers) {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    MilValue x = w.input("inputs_embeds", "fp32", {2, 1, kHidden});
    auto cur = w.input("cur_len", "int32", {1});
    const benchsupport::KvSlice slice(w, cur);
    // Positions up to cur_len are visible.
    std::vector<std::int32_t> pos(kContext);
    for (int i = 0; i < kContext; ++i) pos[static_cast<std::size_t>(i)] = i;
    auto positions = w.constantInts("positions", "int32", {1, 1, 1, kContext}, pos);
    auto visible = w.op("less_equal", {{"x", positions}, {"y", cur}}, "bool", {1, 1, 1, kContext});
    const std::vector<std::int64_t> cacheShape{2, kHeads, kContext, kHeadDim};
    std::optional<MilValue> lastProbs;
    for (int l = 0; l < layers; ++l) {
        auto h = w.op("layer_norm", {{"x", x}, {"axes", w.ints({-1})}, {"epsilon", w.scalar(1e-5f)}}, "fp32", {2, 1, kHidden});
        auto q = heads(w, linear(w, h, kHidden, kHidden, {2, 1, kHidden}));
        MilValue caches[2];
        for (int kv = 0; kv < 2; ++kv) {
            auto row = heads(w, linear(w, h, kHidden, kHidden, {2, 1, kHidden}));
            auto rowHalf = w.op("cast", {{"x", row}, {"dtype", w.string("fp16")}}, "fp16", {2, kHeads, 1, kHeadDim});
            caches[kv] = benchsupport::updateKvState(w, (kv == 0 ? "kv_k_" : "kv_v_") + std::to_string(l), rowHalf,
                                                     slice, cacheShape);
        }
        auto att = w.op("scaled_dot_product_attention",
                        {{"query", q}, {"key", caches[0]}, {"value", caches[1]}, {"attn_mask", visible}}, "fp32",
                        {2, kHeads, 1, kHeadDim});
        if (l + 1 == layers) {
            // The monitor's heads: softmax of q.k over the cache for three heads.
            auto scores = w.op("matmul", {{"x", q}, {"y", caches[0]}, {"transpose_x", w.boolean(false)},
                                          {"transpose_y", w.boolean(true)}},
                               "fp32", {2, kHeads, 1, kContext});
            lastProbs = w.op("softmax", {{"x", scores}, {"axis", w.scalarInt(-1)}}, "fp32", {2, kHeads, 1, kContext});
        }
        auto merged = w.op("transpose", {{"x", att}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {2, 1, kHeads, kHeadDim});
        auto flat = w.op("reshape", {{"x", merged}, {"shape", w.ints({2, 1, kHidden})}}, "fp32", {2, 1, kHidden});
        x = w.op("add", {{"x", x}, {"y", linear(w, flat, kHidden, kHidden, {2, 1, kHidden})}}, "fp32", {2, 1, kHidden});
        auto h2 = w.op("layer_norm", {{"x", x}, {"axes", w.ints({-1})}, {"epsilon", w.scalar(1e-5f)}}, "fp32", {2, 1, kHidden});
        auto up = w.op("silu", {{"x", linear(w, h2, kHidden, kMlp, {2, 1, kMlp})}}, "fp32", {2, 1, kMlp});
        x = w.op("add", {{"x", x}, {"y", linear(w, up, kMlp, kHidden, {2, 1, kHidden})}}, "fp32", {2, 1, kHidden});
    }
    auto logits = linear(w, x, kHidden, kVocab, {2, 1, kVocab});
    w.output(w.op("reshape", {{"x", logits}, {"shape", w.ints({2, kVocab})}}, "fp32", {2, kVocab}, "logits"));
    auto three = w.op("slice_by_index", {{"x", *lastProbs}, {"begin", w.ints({0, 0, 0, 0})}, {"end", w.ints({1, 3, 1, kContext})}},
                      "fp32", {1, 3, 1, kContext});
    w.output(w.op("reshape", {{"x", three}, {"shape", w.ints({3, kContext})}}, "fp32", {3, kContext}, "align_attn"));
    return w.write(folder);
}

struct DecodeFixture {
    testsupport::TempDirectory dir;
    std::optional<ml::MLModel> model;
    int layers = -1;
};

DecodeFixture& decodeFixture(int layers) {
    static DecodeFixture f;
    if (f.layers != layers) {
        f.model.reset();
        f.model = ml::MLModel::load(writeDecode(f.dir / ("Decode" + std::to_string(layers) + ".mlmodelc"), layers));
        f.layers = layers;
    }
    return f;
}

// Layers and threads (0: every core of the pool), the key of a step and its products.
std::string stepKey(const benchmark::State& state) {
    return "chatterbox/" + std::to_string(state.range(0)) + "/" + std::to_string(state.range(1));
}

// The weight products of one decode step alone, as fp16 dot products on
// the batch's 2 rows: per layer q, k, v, o (1024 x 1024), up (4096 x 1024),
// down (1024 x 4096); then the 8194-row head.
benchsupport::DecodeStepProducts& productsOf(int layers) {
    static std::map<int, std::unique_ptr<benchsupport::DecodeStepProducts>> all;
    auto& products = all[layers];
    if (!products) {
        products = std::make_unique<benchsupport::DecodeStepProducts>(2);
        for (int l = 0; l < layers; ++l) {
            for (int k = 0; k < 4; ++k) products->add(kHidden, kHidden);
            products->add(kHidden, kMlp);
            products->add(kMlp, kHidden);
        }
        products->add(kHidden, kVocab);
    }
    return *products;
}

void BM_DecodeStep(benchmark::State& state) {
    const int layers = static_cast<int>(state.range(0));
    const benchsupport::Threads threads(state, 1);
    auto& f = decodeFixture(layers);
    const ml::MLState s = f.model->makeState();
    const auto embeds = benchsupport::arrayOf({2, 1, kHidden}, testsupport::randomValues(2 * kHidden, 3, 1.0f));
    ml::MLMultiArray cur({1}, ml::MLMultiArrayDataType::Int32);
    const ml::MLDictionaryFeatureProvider input({{"inputs_embeds", embeds}, {"cur_len", cur}});
    ml::MLDictionaryFeatureProvider out;
    std::int32_t position = 300;
    double spent = 0, cacheBytes = 0;
    benchsupport::PairedProducts paired(productsOf(layers));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Attention reads the fp16 keys and values of both rows up to the position.
        cacheBytes += static_cast<double>(position + 1) * 2 * kHeads * kHeadDim * 2 * 2 * layers;
        *static_cast<std::int32_t*>(cur.dataPointer()) = position;
        position = position >= 1000 ? 300 : position + 1;
        f.model->predict(input, s, {}, out);
        auto logits = ChatterboxMLSupport::outputFloats(out, "logits", 2 * kVocab, "decode outputs missing");
        auto align = ChatterboxMLSupport::outputFloats(out, "align_attn", 3 * kContext, "decode outputs missing");
        benchmark::DoNotOptimize(logits.data());
        benchmark::DoNotOptimize(align.data());
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        paired.run(state);
    }
    const double step = spent / static_cast<double>(state.iterations());
    state.counters["over_products"] = benchsupport::overProducts(step, stepKey(state));
    state.counters["over_products_paired"] = paired.over(spent);
    // A token stands for 40 ms of audio.
    state.counters["rtf_decode"] = step / 0.040;
    const double weights = layers * (4.0 * kHidden * kHidden + 2.0 * kHidden * kMlp) + static_cast<double>(kHidden) * kVocab;
    benchsupport::reportMemoryFloor(state, step, 2 * weights + cacheBytes / static_cast<double>(state.iterations()), state.range(1));
}

void BM_ReadBandwidth(benchmark::State& state) {
    const benchsupport::Threads threads(state);
    benchsupport::timeReadBandwidth(state);
}

void BM_DecodeWeights(benchmark::State& state) {
    const benchsupport::Threads threads(state, 1);
    benchsupport::timeProducts(state, productsOf(static_cast<int>(state.range(0))), stepKey(state));
}

// ---- The cache update alone --------------------------------------------------

fs::path writeKvUpdate(const fs::path& folder, int variant) {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    auto row = w.input("row", "fp32", {2, kHeads, 1, kHeadDim});
    auto cur = w.input("cur_len", "int32", {1});
    const benchsupport::KvSlice slice(w, cur);
    auto rowHalf = w.op("cast", {{"x", row}, {"dtype", w.string("fp16")}}, "fp16", {2, kHeads, 1, kHeadDim});
    const std::vector<std::int64_t> cacheShape{2, kHeads, kContext, kHeadDim};
    for (int l = 0; l < 30; ++l)
        for (const char* p : {"kv_k_", "kv_v_"}) {
            const std::string name = p + std::to_string(l);
            if (variant == 0) {
                benchsupport::updateKvState(w, name, rowHalf, slice, cacheShape);
                continue;
            }
            if (variant == 2) {
                // coreml_update_state as converters write it: the write, then
                // the state read again for attention.
                auto s = w.stateInput(name, "fp16", cacheShape);
                auto old = w.op("read_state", {{"input", s}}, "fp16", cacheShape);
                auto updated = benchsupport::sliceUpdateKv(w, old, rowHalf, slice, cacheShape);
                w.opN("write_state", {{"data", updated}, {"input", s}}, {});
                auto again = w.op("read_state", {{"input", s}}, "fp16", cacheShape);
                w.op("slice_by_index", {{"x", again}, {"begin", w.ints({0, 0, 0, 0})}, {"end", w.ints({1, 1, 1, 1})}}, "fp16",
                     {1, 1, 1, 1});
                continue;
            }
            auto s = w.stateInput(name, "fp16", cacheShape);
            auto old = w.op("read_state", {{"input", s}}, "fp16", cacheShape);
            auto updated = benchsupport::sliceUpdateKv(w, old, rowHalf, slice, cacheShape);
            w.op("slice_by_index", {{"x", old}, {"begin", w.ints({0, 0, 0, 0})}, {"end", w.ints({1, 1, 1, 1})}}, "fp16",
                 {1, 1, 1, 1});
            w.opN("write_state", {{"data", w.op("identity", {{"x", updated}}, "fp16", cacheShape)}, {"input", s}}, {});
        }
    w.output(w.op("identity", {{"x", rowHalf}}, "fp16", {2, kHeads, 1, kHeadDim}, "out"));
    return w.write(folder);
}

void BM_KvStateUpdate(benchmark::State& state) {
    const int variant = static_cast<int>(state.range(0));
    testsupport::TempDirectory dir;
    const auto model = ml::MLModel::load(writeKvUpdate(dir / "Kv.mlmodelc", variant));
    const ml::MLState s = model.makeState();
    const auto row = benchsupport::arrayOf({2, kHeads, 1, kHeadDim}, testsupport::randomValues(2 * kHeads * kHeadDim, 4, 1.0f));
    ml::MLMultiArray cur({1}, ml::MLMultiArrayDataType::Int32);
    const ml::MLDictionaryFeatureProvider input({{"row", row}, {"cur_len", cur}});
    ml::MLDictionaryFeatureProvider out;
    std::int32_t position = 300;
    for (auto _ : state) {
        *static_cast<std::int32_t*>(cur.dataPointer()) = position;
        position = position >= 1000 ? 300 : position + 1;
        model.predict(input, s, {}, out);
        benchmark::DoNotOptimize(out.dictionary().size());
    }
    static const char* const labels[] = {"chain, cache read after: in place", "chain broken: copies",
                                         "write, then read again: rows only"};
    state.SetLabel(labels[variant]);
}

void BM_KvStateCopy(benchmark::State& state) {
    const std::size_t bytes = 2ULL * kHeads * kContext * kHeadDim * 2;
    std::vector<std::vector<std::uint8_t>> from(60, std::vector<std::uint8_t>(bytes, 1)), to(60, std::vector<std::uint8_t>(bytes));
    for (auto _ : state) {
        for (std::size_t k = 0; k < 60; ++k) std::memcpy(to[k].data(), from[k].data(), bytes);
        benchmark::ClobberMemory();
    }
}

// ---- State seeding ---------------------------------------------------------

struct SeedFixture {
    testsupport::TempDirectory dir;
    std::optional<ml::MLModel> model;
    SeedFixture() {
        ModelWriter w("ios18", ModelWriter::Style::modern);
        auto x = w.input("x", "fp32", {1});
        for (int l = 0; l < 30; ++l)
            for (const char* p : {"kv_k_", "kv_v_"}) w.stateInput(p + std::to_string(l), "fp16", {2, kHeads, kContext, kHeadDim});
        w.output(w.op("identity", {{"x", x}}, "fp32", {1}, "y"));
        model = ml::MLModel::load(w.write(dir / "State.mlmodelc"));
    }
};

void seedBench(benchmark::State& state, bool twoPass) {
    static SeedFixture f;
    const auto type = state.range(0) == 16 ? ml::MLMultiArrayDataType::Float16 : ml::MLMultiArrayDataType::Float32;
    const std::int64_t per = 2LL * kHeads * kContext * kHeadDim;
    ml::MLMultiArray k({30 * per}, type), v({30 * per}, type);
    const ml::MLState s = f.model->makeState();
    double peak = 0;
    for (auto _ : state) {
        const double before = benchsupport::statusMb("VmRSS:");
        if (twoPass) {
            // Both arrays as floats first (about 503 MB), then converted per layer.
            const auto kf = ChatterboxMLSupport::floatBuffer(k);
            const auto vf = ChatterboxMLSupport::floatBuffer(v);
            for (int l = 0; l < 30; ++l) {
                platform::accel::floatToHalf(kf.data() + l * per,
                                             static_cast<std::uint16_t*>(s.multiArray("kv_k_" + std::to_string(l))->dataPointer()),
                                             static_cast<std::size_t>(per));
                platform::accel::floatToHalf(vf.data() + l * per,
                                             static_cast<std::uint16_t*>(s.multiArray("kv_v_" + std::to_string(l))->dataPointer()),
                                             static_cast<std::size_t>(per));
            }
            peak = std::max(peak, benchsupport::statusMb("VmRSS:") - before);
        } else {
            ChatterboxMLSupport::seedState(s, k, v, 30, per);
            peak = std::max(peak, benchsupport::statusMb("VmRSS:") - before);
        }
    }
    state.counters["peak_mb"] = peak;
}

void BM_SeedState(benchmark::State& state) { seedBench(state, false); }
void BM_SeedStateTwoPass(benchmark::State& state) { seedBench(state, true); }

// ---- Sampler and monitor ---------------------------------------------------

void BM_SamplerMonitor(benchmark::State& state) {
    const int textLen = 220, rows = 1000;
    ChatterboxAlignmentAnalyzer monitor(34, 34 + textLen, ChatterboxConstants::stopSpeechToken);
    std::vector<float> row(1024, 0.0f);
    row[34 + textLen - 1] = 1.0f;
    std::vector<float> headsRow;
    for (int h = 0; h < 3; ++h) headsRow.insert(headsRow.end(), row.begin(), row.end());
    std::vector<float> logits(2 * kVocab);
    auto r = testsupport::randomValues(logits.size(), 11, 4.0f);
    std::copy(r.begin(), r.end(), logits.begin());
    std::vector<int> generated{6561};
    for (int i = 0; i < rows; ++i) generated.push_back(i % 6561);
    // Fill the monitor to T = 1000 rows.
    std::vector<float> guided(kVocab);
    for (int i = 0; i < rows; ++i) monitor.step(guided, {row}, std::nullopt);
    SplitMix64 rng(1);
    for (auto _ : state) {
        for (int i = 0; i < kVocab; ++i) guided[static_cast<std::size_t>(i)] = logits[static_cast<std::size_t>(i)] * 1.5f -
                                                                              logits[static_cast<std::size_t>(kVocab + i)] * 0.5f;
        monitor.step(guided, {ChatterboxSynthesizer::decodeAlignRow(headsRow, 1024, 1024)}, 17);
        benchmark::DoNotOptimize(ChatterboxSynthesizer::sample(guided, generated, 0.8f, 2.0f, 0.05f, 1.0f, rng));
    }
}

void BM_VocoderNoise(benchmark::State& state) {
    SplitMix64 rng(3);
    for (auto _ : state) {
        auto noise = ChatterboxMLSupport::vocoderNoise(rng, 1000);
        benchmark::DoNotOptimize(noise.dataPointer());
    }
}

}  // namespace

BENCHMARK(BM_ReadBandwidth)->Arg(0)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_DecodeWeights)->Args({30, 0})->Args({30, 8})->Args({30, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeStep)->Args({30, 0})->Args({30, 8})->Args({30, 1})->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_KvStateUpdate)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvStateCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeedState)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SeedStateTwoPass)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SamplerMonitor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VocoderNoise)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
