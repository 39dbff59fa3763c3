// Chatterbox Nano and NeuTTS at production size, on synthetic models with
// random fp16 weights (written at start-up, never committed):
// - BM_NanoDecodeStep: one stateful decode prediction (12 layers 768 wide,
//   12 x 64 heads, MLP 3072, fp16 states [1, 12, 1536, 64] updated with
//   slice_update, logits over 6563 ids) plus reading the logits back.
// - BM_NeuTtsDecodeStep: the same for NeuTTS (28 layers 1024 wide, 8 query
//   heads over 4 key/value heads of 128 (grouped-query attention), MLP 2048,
//   states [1, 4, 2048, 128], logits over 65,536 speech ids plus a 16,384-id
//   text vocabulary).
// - BM_NeuTtsSampleTopK: sampleTopK with k = 50 over those 81,920 logits.
// - BM_NanoSample: the Nano sampler with top-k 1000, top-p 0.95 and a
//   repetition penalty over 200 ids of history.
// - BM_NeuTtsCodec: a synthetic codec decoder (code embedding 65536 x 512,
//   four 512-wide layers, a 480-sample head) on 2000 codes.
// - BM_Encode: both byte-level tokenizers on 100 words, with 8,000 merges.
// - BM_NanoFirstAudio: one sentence through ChatterboxNanoSynthesizer from
//   text to samples (a 512-position prefill of the same 12 layers, 60
//   decode steps, tile-model flow and vocoder), on 4 cores. The audio of a
//   synthesis arrives at its end, so this is the time to first audio; the
//   counter "rtf" is synthesis time over audio length.
// - BM_NanoDecodeProducts, BM_NeuTtsDecodeProducts: the references of the two
//   decode steps, measured in the same run: the step's bare products (every
//   linear of every layer and the logits head) as fp16 dot products over
//   weights of the same shapes, split over the task pool as the runtime's
//   products are; the decode-step benchmarks report "over_products", their
//   time over that floor at the same thread count (the argument: 0 = every
//   core of the pool, else that many), "allocs_per_step" (heap allocations
//   of a step, logits read back included) and "rtf_decode", the step's time
//   over the audio one token stands for (20 ms for NeuTTS, 40 ms for Nano).
//   "over_products_paired" is the same ratio with the products run once
//   after every step, untimed in the step's figure: on a busy machine both
//   then see the same load.
// - BM_NeuTtsDecodeMemory: one synthesis through NeuTtsSynthesizer over the
//   test kit's production-size bundle (cheap stages with the real 28-layer
//   key/value shapes: prefill outputs of 2 x 117 MB fp32, decode states of
//   117 MB fp16), with a thread sampling the resident set every
//   millisecond (large blocks mapped and unmapped one by one); "decode_mb"
//   is the most memory held during the decode loop and "peak_mb" during the
//   whole synthesis, both above the resident set just before it.
// - BM_ReadBandwidth: the rate the pool streams memory at each thread count;
//   the decode steps report "read_mb" (their fp16 weights plus the keys and
//   values attention reads), "floor_ms" (that streamed at this rate) and
//   "over_floor", their time over it: a step near 1 is bound by memory.
//   BM_NanoFirstAudio reports its stages per synthesis ("prefill_ms",
//   "decode_ms", "flow_ms", "vocoder_ms", "other_ms").
// The other figures have no reference run and are reported as they are.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "bench/AllocationCounter.hpp"
#include "bench/BenchSupport.hpp"
#include "bench/DecodeStepProducts.hpp"
#include "bench/KvStateUpdate.hpp"
#include "bench/RandomFp16Weight.hpp"
#include "platform/accel/Half.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ByteLevelBpeFiles.hpp"
#include "tests/support/ChatterboxTestModels.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/NeuTtsTestModels.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoTokenizer.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/SplitMix64.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsConstants.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsModels.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsSynthesizer.hpp"
#include "zuruduve/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"

using namespace zuruduve;
using testsupport::MilValue;
using testsupport::ModelWriter;
namespace fs = std::filesystem;

namespace {

unsigned seedCounter = 1;

struct Shape {
    int layers, hidden, qHeads, kvHeads, headDim, context, mlp;
    std::int64_t vocab;
    std::string logitsName;
};

const Shape kNano{12, 768, 12, 12, 64, 1536, 3072, 6563, "logits"};
const Shape kNeuTts{28, 1024, 8, 4, 128, 2048, 2048, 65536 + 16384, "logits"};

MilValue linear(ModelWriter& w, const MilValue& x, std::int64_t in, std::int64_t out, std::vector<std::int64_t> shape) {
    return w.op("linear", {{"x", x}, {"weight", benchsupport::randomFp16Weight(w, seedCounter, {out, in}, in)}}, "fp32",
                std::move(shape));
}

// [1, T, heads * d] -> [1, heads, T, d]
MilValue split(ModelWriter& w, const MilValue& x, int t, int heads, int d) {
    auto r = w.op("reshape", {{"x", x}, {"shape", w.ints({1, t, heads, d})}}, "fp32", {1, t, heads, d});
    return w.op("transpose", {{"x", r}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, heads, t, d});
}

// Key/value heads repeated for the query heads: [1, kv, n, d] -> [1, q, n, d].
MilValue grouped(ModelWriter& w, const MilValue& x, const Shape& s, int n) {
    if (s.qHeads == s.kvHeads) return x;
    const int g = s.qHeads / s.kvHeads;
    auto r = w.op("reshape", {{"x", x}, {"shape", w.ints({1, s.kvHeads, 1, n, s.headDim})}}, "fp32",
                  {1, s.kvHeads, 1, n, s.headDim});
    auto t = w.op("tile", {{"x", r}, {"reps", w.ints({1, 1, g, 1, 1})}}, "fp32", {1, s.kvHeads, g, n, s.headDim});
    return w.op("reshape", {{"x", t}, {"shape", w.ints({1, s.qHeads, n, s.headDim})}}, "fp32", {1, s.qHeads, n, s.headDim});
}

// The rest of a layer after attention: output projection and MLP.
MilValue finishLayer(ModelWriter& w, const MilValue& x, const MilValue& att, const Shape& s, int t) {
    const int qWidth = s.qHeads * s.headDim;
    auto merged = w.op("transpose", {{"x", att}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, t, s.qHeads, s.headDim});
    auto flat = w.op("reshape", {{"x", merged}, {"shape", w.ints({1, t, qWidth})}}, "fp32", {1, t, qWidth});
    auto y = w.op("add", {{"x", x}, {"y", linear(w, flat, qWidth, s.hidden, {1, t, s.hidden})}}, "fp32", {1, t, s.hidden});
    auto h = w.op("layer_norm", {{"x", y}, {"axes", w.ints({-1})}, {"epsilon", w.scalar(1e-5f)}}, "fp32", {1, t, s.hidden});
    auto up = w.op("silu", {{"x", linear(w, h, s.hidden, s.mlp, {1, t, s.mlp})}}, "fp32", {1, t, s.mlp});
    return w.op("add", {{"x", y}, {"y", linear(w, up, s.mlp, s.hidden, {1, t, s.hidden})}}, "fp32", {1, t, s.hidden});
}

// The stateful decode model. Nano takes "inputs_embeds" [1, 1, hidden];
// NeuTTS "input_ids" [1, 1] through an embedding table. With `eosAfter`
// the end id is boosted from that cur_len on, so a synthesis ends.
fs::path writeDecode(const fs::path& folder, const Shape& s, bool ids, int eosAfter = -1, int eosId = 6562) {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    MilValue x;
    if (ids) {
        auto tok = w.input("input_ids", "int32", {1, 1});
        auto table = benchsupport::randomFp16Weight(w, seedCounter, {s.vocab, s.hidden}, 1);
        x = w.op("gather", {{"x", table}, {"indices", tok}, {"axis", w.scalarInt(0)}}, "fp32", {1, 1, s.hidden});
    } else {
        x = w.input("inputs_embeds", "fp32", {1, 1, s.hidden});
    }
    auto cur = w.input("cur_len", "int32", {1});
    const benchsupport::KvSlice slice(w, cur);
    std::vector<std::int32_t> pos(static_cast<std::size_t>(s.context));
    for (int i = 0; i < s.context; ++i) pos[static_cast<std::size_t>(i)] = i;
    auto positions = w.constantInts("positions", "int32", {1, 1, 1, s.context}, pos);
    auto visible = w.op("less_equal", {{"x", positions}, {"y", cur}}, "bool", {1, 1, 1, s.context});
    const std::vector<std::int64_t> cacheShape{1, s.kvHeads, s.context, s.headDim};
    const int kvWidth = s.kvHeads * s.headDim, qWidth = s.qHeads * s.headDim;
    for (int l = 0; l < s.layers; ++l) {
        auto h = w.op("layer_norm", {{"x", x}, {"axes", w.ints({-1})}, {"epsilon", w.scalar(1e-5f)}}, "fp32", {1, 1, s.hidden});
        auto q = split(w, linear(w, h, s.hidden, qWidth, {1, 1, qWidth}), 1, s.qHeads, s.headDim);
        MilValue caches[2];
        for (int kv = 0; kv < 2; ++kv) {
            auto row = split(w, linear(w, h, s.hidden, kvWidth, {1, 1, kvWidth}), 1, s.kvHeads, s.headDim);
            auto half = w.op("cast", {{"x", row}, {"dtype", w.string("fp16")}}, "fp16", {1, s.kvHeads, 1, s.headDim});
            auto full = benchsupport::updateKvState(w, (kv == 0 ? "kv_k_" : "kv_v_") + std::to_string(l), half, slice,
                                                    cacheShape);
            caches[kv] = grouped(w, full, s, s.context);
        }
        auto att = w.op("scaled_dot_product_attention",
                        {{"query", q}, {"key", caches[0]}, {"value", caches[1]}, {"attn_mask", visible}}, "fp32",
                        {1, s.qHeads, 1, s.headDim});
        x = finishLayer(w, x, att, s, 1);
    }
    auto logits = linear(w, x, s.hidden, s.vocab, {1, 1, s.vocab});
    auto flat = w.op("reshape", {{"x", logits}, {"shape", w.ints({1, static_cast<std::int32_t>(s.vocab)})}}, "fp32",
                     {1, s.vocab}, eosAfter < 0 ? s.logitsName : "");
    if (eosAfter >= 0) {
        std::vector<float> boost(static_cast<std::size_t>(s.vocab), 0.0f);
        boost[static_cast<std::size_t>(eosId)] = 1000.0f;
        auto late = w.op("greater_equal", {{"x", cur}, {"y", w.scalarInt(eosAfter)}}, "bool", {1});
        auto lateF = w.op("cast", {{"x", late}, {"dtype", w.string("fp32")}}, "fp32", {1});
        auto add = w.op("mul", {{"x", w.constant("boost", "fp32", {1, s.vocab}, boost)}, {"y", lateF}}, "fp32", {1, s.vocab});
        flat = w.op("add", {{"x", flat}, {"y", add}}, "fp32", {1, s.vocab}, s.logitsName);
    }
    w.output(flat);
    return w.write(folder);
}

// The Nano prefill over the whole 512-position window: causal attention,
// caches padded to the context and stacked layer after layer, logits of the
// last position.
fs::path writeNanoPrefill(const fs::path& folder) {
    const Shape& s = kNano;
    const int t = ChatterboxNanoConstants::prefillLength;
    ModelWriter w("ios18", ModelWriter::Style::modern);
    MilValue x = w.input("inputs_embeds", "fp32", {1, t, s.hidden});
    w.input("input_len", "int32", {1});
    std::vector<float> mask(static_cast<std::size_t>(t) * t, 0.0f);
    for (int i = 0; i < t; ++i)
        for (int j = i + 1; j < t; ++j) mask[static_cast<std::size_t>(i * t + j)] = -1e4f;
    auto causal = w.constant("causal", "fp32", {1, 1, t, t}, mask);
    auto pad = w.op("fill", {{"shape", w.ints({1, s.kvHeads, s.context - t, s.headDim})}, {"value", w.scalar(0.0f)}}, "fp32",
                    {1, s.kvHeads, s.context - t, s.headDim});
    std::vector<MilValue> ks, vs;
    const int width = s.kvHeads * s.headDim;
    for (int l = 0; l < s.layers; ++l) {
        auto h = w.op("layer_norm", {{"x", x}, {"axes", w.ints({-1})}, {"epsilon", w.scalar(1e-5f)}}, "fp32", {1, t, s.hidden});
        auto q = split(w, linear(w, h, s.hidden, width, {1, t, width}), t, s.qHeads, s.headDim);
        auto k = split(w, linear(w, h, s.hidden, width, {1, t, width}), t, s.kvHeads, s.headDim);
        auto v = split(w, linear(w, h, s.hidden, width, {1, t, width}), t, s.kvHeads, s.headDim);
        auto att = w.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}, {"attn_mask", causal}},
                        "fp32", {1, s.qHeads, t, s.headDim});
        for (auto [src, dst] : {std::pair{k, &ks}, std::pair{v, &vs}})
            dst->push_back(w.op("concat", {{"values", std::vector<MilValue>{src, pad}}, {"axis", w.scalarInt(2)},
                                           {"interleave", w.boolean(false)}},
                                "fp32", {1, s.kvHeads, s.context, s.headDim}));
        x = finishLayer(w, x, att, s, t);
    }
    for (auto [list, name] : {std::pair{&ks, "kv_k"}, std::pair{&vs, "kv_v"}})
        w.output(w.op("concat", {{"values", *list}, {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}}, "fp32",
                      {s.layers, s.kvHeads, s.context, s.headDim}, name));
    auto last = w.op("slice_by_index", {{"x", x}, {"begin", w.ints({0, t - 1, 0})}, {"end", w.ints({1, t, s.hidden})}}, "fp32",
                     {1, 1, s.hidden});
    auto logits = linear(w, last, s.hidden, s.vocab, {1, 1, s.vocab});
    w.output(w.op("reshape", {{"x", logits}, {"shape", w.ints({static_cast<std::int32_t>(s.vocab)})}}, "fp32", {s.vocab}, "logits"));
    return w.write(folder);
}

fs::path writeCodec(const fs::path& folder) {
    constexpr int kWidth = 512, kCodes = 2000;
    ModelWriter w("ios18", ModelWriter::Style::modern);
    auto codes = w.input("codes", "int32", {1, -1});
    w.rangeDims("codes", {{1, 1}, {1, kCodes}});
    auto table = benchsupport::randomFp16Weight(w, seedCounter, {65536, kWidth}, 1);
    MilValue x = w.op("gather", {{"x", table}, {"indices", codes}, {"axis", w.scalarInt(0)}}, "fp32", {1, -1, kWidth});
    for (int l = 0; l < 4; ++l)
        x = w.op("gelu", {{"x", linear(w, x, kWidth, kWidth, {1, -1, kWidth})}}, "fp32", {1, -1, kWidth});
    auto frames = linear(w, x, kWidth, 480, {1, -1, 480});
    w.output(w.op("reshape", {{"x", frames}, {"shape", w.ints({1, -1})}}, "fp32", {1, -1}, "audio"));
    return w.write(folder);
}

// The linears of one decode step in order: per layer q, k, v, the output
// projection, the MLP's up and down; then the logits head.
std::unique_ptr<benchsupport::DecodeStepProducts> stepProducts(const Shape& s) {
    auto p = std::make_unique<benchsupport::DecodeStepProducts>();
    const auto qWidth = static_cast<std::size_t>(s.qHeads * s.headDim);
    const auto kvWidth = static_cast<std::size_t>(s.kvHeads * s.headDim);
    const auto hidden = static_cast<std::size_t>(s.hidden), mlp = static_cast<std::size_t>(s.mlp);
    for (int l = 0; l < s.layers; ++l) {
        p->add(hidden, qWidth);
        p->add(hidden, kvWidth);
        p->add(hidden, kvWidth);
        p->add(qWidth, hidden);
        p->add(hidden, mlp);
        p->add(mlp, hidden);
    }
    p->add(hidden, static_cast<std::size_t>(s.vocab));
    return p;
}

// The weights of those linears.
double stepWeights(const Shape& s) {
    const double q = s.qHeads * s.headDim, kv = s.kvHeads * s.headDim, h = s.hidden, mlp = s.mlp;
    return s.layers * (2 * h * q + 2 * h * kv + 2 * h * mlp) + h * static_cast<double>(s.vocab);
}

std::string threadKey(const std::string& name, const benchmark::State& state) { return name + "/" + std::to_string(state.range(0)); }

benchsupport::DecodeStepProducts& productsOf(const Shape& s, const std::string& name) {
    static std::map<std::string, std::unique_ptr<benchsupport::DecodeStepProducts>> all;
    auto& products = all[name];
    if (!products) products = stepProducts(s);
    return *products;
}

void productsBench(benchmark::State& state, const Shape& s, const std::string& name) {
    const benchsupport::Threads threads(state);
    benchsupport::timeProducts(state, productsOf(s, name), threadKey(name, state));
}

void BM_ReadBandwidth(benchmark::State& state) {
    const benchsupport::Threads threads(state);
    benchsupport::timeReadBandwidth(state);
}

void BM_NanoDecodeProducts(benchmark::State& state) { productsBench(state, kNano, "nano"); }
void BM_NeuTtsDecodeProducts(benchmark::State& state) { productsBench(state, kNeuTts, "neutts"); }

struct Decoder {
    testsupport::TempDirectory dir;
    std::optional<ml::MLModel> model;
    Decoder(const Shape& s, bool ids) { model = ml::MLModel::load(writeDecode(dir / "Decode.mlmodelc", s, ids)); }
};

void decodeBench(benchmark::State& state, const Shape& s, bool ids, const std::string& name, double tokenSeconds) {
    const benchsupport::Threads threads(state);
    static std::map<int, std::unique_ptr<Decoder>> cache;
    auto& d = cache[s.layers];
    if (!d) d = std::make_unique<Decoder>(s, ids);
    const ml::MLState st = d->model->makeState();
    ml::MLMultiArray cur({1}, ml::MLMultiArrayDataType::Int32);
    std::optional<ml::MLDictionaryFeatureProvider> input;
    if (ids) {
        ml::MLMultiArray tok({1, 1}, ml::MLMultiArrayDataType::Int32);
        *static_cast<std::int32_t*>(tok.dataPointer()) = 65536 + 17;
        input.emplace(ml::MLDictionaryFeatureProvider({{"input_ids", tok}, {"cur_len", cur}}));
    } else {
        input.emplace(ml::MLDictionaryFeatureProvider(
            {{"inputs_embeds", benchsupport::arrayOf({1, 1, s.hidden}, testsupport::randomValues(static_cast<std::size_t>(s.hidden), 3, 1.0f))},
             {"cur_len", cur}}));
    }
    ml::MLDictionaryFeatureProvider out;
    std::int32_t position = 500;
    // A first step makes the state's and the workspace's buffers; the
    // figures are of the steps after it.
    *static_cast<std::int32_t*>(cur.dataPointer()) = position - 1;
    d->model->predict(*input, st, {}, out);
    double spent = 0, cacheBytes = 0;
    long allocs = 0;
    benchsupport::PairedProducts paired(productsOf(s, name));
    for (auto _ : state) {
        const long before = benchsupport::allocationCount();
        const auto start = std::chrono::steady_clock::now();
        // Attention reads the fp16 keys and values up to the position.
        cacheBytes += static_cast<double>(position + 1) * s.kvHeads * s.headDim * 2 * 2 * s.layers;
        *static_cast<std::int32_t*>(cur.dataPointer()) = position;
        position = position >= s.context - 2 ? 500 : position + 1;
        d->model->predict(*input, st, {}, out);
        auto logits = NeuTtsSynthesizer::floatBuffer(*out.multiArray(s.logitsName));
        benchmark::DoNotOptimize(logits.data());
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        allocs += benchsupport::allocationCount() - before;
        paired.run(state);
    }
    const double step = spent / static_cast<double>(state.iterations());
    state.counters["over_products"] = benchsupport::overProducts(step, threadKey(name, state));
    state.counters["over_products_paired"] = paired.over(spent);
    state.counters["allocs_per_step"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    state.counters["rtf_decode"] = step / tokenSeconds;
    const double weightBytes = 2.0 * stepWeights(s);
    benchsupport::reportMemoryFloor(state, step, weightBytes + cacheBytes / static_cast<double>(state.iterations()), state.range(0));
}

void BM_NanoDecodeStep(benchmark::State& state) { decodeBench(state, kNano, false, "nano", 0.040); }
void BM_NeuTtsDecodeStep(benchmark::State& state) {
    decodeBench(state, kNeuTts, true, "neutts", static_cast<double>(NeuTtsConstants::hopLength) / NeuTtsConstants::sampleRate);
}

void BM_NeuTtsSampleTopK(benchmark::State& state) {
    const auto logits = testsupport::randomValues(static_cast<std::size_t>(kNeuTts.vocab), 7, 8.0f);
    SplitMix64 rng(1);
    for (auto _ : state) benchmark::DoNotOptimize(NeuTtsSynthesizer::sampleTopK(logits, 50, 1.0f, 70000, rng));
}

void BM_NanoSample(benchmark::State& state) {
    const auto logits = testsupport::randomValues(6563, 9, 8.0f);
    std::vector<int> history;
    for (int i = 0; i < 200; ++i) history.push_back((i * 37) % 6561);
    SplitMix64 rng(2);
    std::vector<float> scratch;
    for (auto _ : state) {
        scratch = logits;
        benchmark::DoNotOptimize(ChatterboxNanoSynthesizer::sample(scratch, history, 0.8f, 1000, 0.95f, 1.2f, rng));
    }
}

void BM_NeuTtsCodec(benchmark::State& state) {
    static testsupport::TempDirectory dir;
    static const ml::MLModel codec = ml::MLModel::load(writeCodec(dir / "Codec.mlmodelc"));
    ml::MLMultiArray codes({1, 2000}, ml::MLMultiArrayDataType::Int32);
    auto* p = static_cast<std::int32_t*>(codes.dataPointer());
    for (int i = 0; i < 2000; ++i) p[i] = (i * 7919) % 65536;
    for (auto _ : state) {
        auto out = codec.prediction(ml::MLDictionaryFeatureProvider({{"codes", codes}}));
        benchmark::DoNotOptimize(out.multiArray("audio")->dataPointer());
    }
}

// 100 words drawn from a pool of 1000 made-up words; the merges build every
// pool word from its bytes (and " " + word), about 8,000 in all.
struct EncodeFixture {
    testsupport::TempDirectory dir;
    std::string text;
    std::unique_ptr<ChatterboxNanoTokenizer> nano;
    std::unique_ptr<NeuTtsBpeTokenizer> neuTts;
    EncodeFixture() {
        const std::string letters = "etaoinshrdlcumwfgypbvkjxqz";
        std::vector<std::string> pool;
        std::uint64_t x = 12345;
        for (int i = 0; i < 1000; ++i) {
            std::string word;
            const int len = 3 + static_cast<int>(x % 6);
            for (int k = 0; k < len; ++k) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                word += letters[(x >> 33) % (k == 0 ? 26 : 12)];
            }
            pool.push_back(word);
        }
        testsupport::ByteLevelBpeFiles f;
        std::set<std::string> known;
        std::int64_t id = 0;
        auto addSymbol = [&](const std::string& s) {
            if (known.insert(s).second) f.vocab.push_back({s, id++});
        };
        for (int b = 32; b < 127; ++b) addSymbol(std::string(1, static_cast<char>(b)));
        std::set<std::pair<std::string, std::string>> seen;
        for (const auto& word : pool)
            for (const std::string& piece : {word, " " + word})
                for (std::size_t k = 2; k <= piece.size(); ++k) {
                    const std::pair<std::string, std::string> m{piece.substr(0, k - 1), piece.substr(k - 1, 1)};
                    if (seen.insert(m).second) f.merges.push_back(m);
                    addSymbol(piece.substr(0, k));
                }
        for (int i = 0; i < 100; ++i) text += (i ? " " : "") + pool[static_cast<std::size_t>((i * 97) % 1000)];
        text += ".";
        testsupport::writeFile(dir / "vocab.json", f.vocabJson());
        testsupport::writeFile(dir / "merges.txt", f.mergesTxt());
        testsupport::writeFile(dir / "added_tokens.json", "{\"[laugh]\": 90000}");
        testsupport::writeFile(dir / "tokenizer.json", f.tokenizerJson());
        nano = std::make_unique<ChatterboxNanoTokenizer>(dir / "vocab.json", dir / "merges.txt", dir / "added_tokens.json");
        neuTts = std::make_unique<NeuTtsBpeTokenizer>(dir / "tokenizer.json");
    }
};

void BM_Encode(benchmark::State& state) {
    static EncodeFixture f;
    const bool nano = state.range(0) == 0;
    state.SetLabel(nano ? "nano" : "neutts");
    for (auto _ : state) {
        auto ids = nano ? f.nano->encode(f.text) : f.neuTts->encode(f.text);
        benchmark::DoNotOptimize(ids.data());
    }
}

// One sentence through the Nano synthesizer: the bundle folder holds the
// random-weight prefill and decode, tile-model flow and vocoder, and the
// tables and tokenizer of the test kit at production width.
struct NanoBundle {
    testsupport::TempDirectory root;
    std::shared_ptr<const ChatterboxNanoModels> models;
    NanoBundle() {
        namespace names = ModelNames::ChatterboxNano;
        auto o = testsupport::ChatterboxTestModels::nanoProductionCheap();
        auto files = testsupport::ChatterboxTestModels::nanoSpeakingFiles(o);
        const fs::path repo = root / "chatterbox-nano";
        testsupport::ChatterboxTestModels::writeFiles(repo, files);
        fs::remove_all(repo / names::prefillFile);
        fs::remove_all(repo / names::decodeFile);
        writeNanoPrefill(repo / names::prefillFile);
        // About 60 speech tokens after a sentence of some 40 text ids.
        writeDecode(repo / names::decodeFile, kNano, false, 34 + 40 + 60);
        models = ChatterboxNanoModels::load(root.path());
    }
};

void BM_NanoFirstAudio(benchmark::State& state) {
    static NanoBundle b;
    benchsupport::Threads threads(state);
    const ChatterboxNanoSynthesizer synthesizer(b.models);
    double audio = 0, spent = 0;
    // Milliseconds per synthesis in each stage; "other_ms" is the rest
    // (tokenizer, embeddings, seeding the decode state from the prefill).
    std::map<std::string, double> stages;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto r = synthesizer.synthesize("The quick brown fox jumps over the lazy dog near the quiet river bank today.",
                                        0.8f, 1000, 0.95f, 1.2f, 1);
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        spent += total;
        audio += static_cast<double>(r.samples.size()) / 24000.0;
        state.counters["tokens"] = r.tokenCount;
        state.counters["steps"] = r.decodeSteps;
        stages["prefill_ms"] += r.prefillSeconds;
        stages["decode_ms"] += r.decodeSeconds;
        stages["flow_ms"] += r.flowSeconds;
        stages["vocoder_ms"] += r.vocoderSeconds;
        stages["other_ms"] += total - r.prefillSeconds - r.decodeSeconds - r.flowSeconds - r.vocoderSeconds;
    }
    for (const auto& [name, seconds] : stages) state.counters[name] = seconds * 1e3 / static_cast<double>(state.iterations());
    state.counters["rtf"] = audio > 0 ? spent / audio : 0;
}

// The resident set in MB, from /proc/self/statm.
double residentMb() {
    std::ifstream in("/proc/self/statm");
    double size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_NeuTtsDecodeMemory(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    testsupport::TempDirectory root;
    auto o = testsupport::NeuTtsTestModels::productionCheap();
    o.eosAt = 400;
    testsupport::NeuTtsTestModels::writeBundle(root / "neutts-2e", o);
    const auto models = NeuTtsModels::load(root.path());
    const NeuTtsSynthesizer synthesizer(models);
    // Large blocks come from mmap and go back at free, so the resident set
    // follows the live buffers, not what the heap kept from earlier runs.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    double decodeMb = 0, peakMb = 0;
    for (auto _ : state) {
        const double base = residentMb();
        std::vector<std::pair<Clock::time_point, double>> samples;
        std::atomic<bool> running{true};
        std::thread sampler([&] {
            while (running.load()) {
                samples.emplace_back(Clock::now(), residentMb());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto r = synthesizer.synthesize("Go", "sophie", "sad", 1.0f, 50, 2);
        const auto end = Clock::now();
        running = false;
        sampler.join();
        // The decode loop ends where the codec starts and lasted decodeSeconds.
        const auto codecStart = end - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(r.codecSeconds));
        const auto decodeStart =
            codecStart - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(r.decodeSeconds));
        for (const auto& [at, mb] : samples) {
            peakMb = std::max(peakMb, mb - base);
            if (at >= decodeStart && at <= codecStart) decodeMb = std::max(decodeMb, mb - base);
        }
        state.counters["tokens"] = r.generatedTokenCount;
    }
    state.counters["decode_mb"] = decodeMb;
    state.counters["peak_mb"] = peakMb;
}

}  // namespace

BENCHMARK(BM_ReadBandwidth)->Arg(0)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_NanoDecodeProducts)->Arg(0)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_NanoDecodeStep)->Arg(0)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_NeuTtsDecodeProducts)->Arg(0)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_NeuTtsDecodeStep)->Arg(0)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_NeuTtsSampleTopK)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NanoSample)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NeuTtsCodec)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NanoFirstAudio)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_NeuTtsDecodeMemory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
