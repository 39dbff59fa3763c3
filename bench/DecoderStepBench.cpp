// One decode step of an 8-layer GPT-style decoder with random fp16 weights
// written at start-up: width 1024, 16 heads of 64, MLP 4096 with GELU, pre
// layer norms, learned positions, a key/value cache of 512 positions per layer
// held in fp16 model states and written with slice_update at the "position"
// input, an additive "mask" input [1, 1, 1, 512], one token in and logits
// over 8192 ids out.
//
// BM_DecoderStep/<threads> (1 = one core, 0 = all cores of the task pool)
// times one stateful prediction at position 300 and counts the heap
// allocations per step. BM_PoolDispatch/<threads> is the cost of one
// parallelFor call over the pool with no work in it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include "bench/AllocationCounter.hpp"
#include "bench/BenchSupport.hpp"
#include "bench/KvStateUpdate.hpp"
#include "bench/RandomFp16Weight.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/RandomValues.hpp"

namespace {

using testsupport::MilValue;
using testsupport::ModelWriter;

// D must equal HEADS * HEAD (16 * 64 = 1024), because heads() and the merge after attention
// reshape between the two forms without changing the element count.
constexpr std::int32_t LAYERS = 8, D = 1024, HEADS = 16, HEAD = 64, MLP = 4096, CONTEXT = 512, VOCAB = 8192;
// Has to stay below CONTEXT, since it indexes the position table, the cache row and the mask.
constexpr std::int32_t POSITION = 300;

// Shared by the builders below for constant names and random seeds, so the order of the build
// calls decides which values each layer gets.
unsigned seedCounter = 1;

// The bias is made in a statement of its own, so its name and seed read the counter before the
// weight call is given it. The output shape is fixed to one token.
MilValue linear(ModelWriter& w, const MilValue& x, std::int32_t in, std::int32_t out) {
    auto bias = w.constant("b" + std::to_string(seedCounter), "fp32", {out},
                           testsupport::randomValues(static_cast<std::size_t>(out), seedCounter + 7000, 0.01f));
    return w.op("linear", {{"x", x}, {"weight", benchsupport::randomFp16Weight(w, seedCounter, {out, in}, in)}, {"bias", bias}},
                "fp32", {1, 1, out});
}

// Takes only D-wide values. The name suffix uses the counter before the increment and the beta
// seed uses it after.
MilValue layerNorm(ModelWriter& w, const MilValue& x) {
    const std::string n = std::to_string(seedCounter++);
    return w.op("layer_norm",
                {{"x", x}, {"axes", w.ints({-1})},
                 {"gamma", w.constant("g" + n, "fp32", {D}, std::vector<float>(D, 1.0f))},
                 {"beta", w.constant("be" + n, "fp32", {D}, testsupport::randomValues(D, seedCounter + 9000, 0.01f))},
                 {"epsilon", w.scalar(1e-5f)}},
                "fp32", {1, 1, D});
}

// [1, 1, D] -> [1, HEADS, 1, HEAD]
MilValue heads(ModelWriter& w, const MilValue& x) {
    // The 1024 values split into 16 rows of 64; the transpose then puts the head axis second, the
    // layout the caches use.
    auto r = w.op("reshape", {{"x", x}, {"shape", w.ints({1, 1, HEADS, HEAD})}}, "fp32", {1, 1, HEADS, HEAD});
    return w.op("transpose", {{"x", r}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, HEADS, 1, HEAD});
}

std::filesystem::path writeDecoder() {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    auto token = w.input("token", "int32", {1, 1});
    auto position = w.input("position", "int32", {1});
    auto mask = w.input("mask", "fp32", {1, 1, 1, CONTEXT});
    auto embedding = benchsupport::randomFp16Weight(w, seedCounter, {VOCAB, D}, 1);
    auto positions = benchsupport::randomFp16Weight(w, seedCounter, {CONTEXT, D}, 16);
    // Indices [1, 1] give a [1, 1, D] row while the position's [1] gives [1, D]; the add
    // broadcasts them to [1, 1, D].
    auto tokenRow = w.op("gather", {{"x", embedding}, {"indices", token}, {"axis", w.scalarInt(0)}}, "fp32", {1, 1, D});
    auto positionRow = w.op("gather", {{"x", positions}, {"indices", position}, {"axis", w.scalarInt(0)}}, "fp32", {1, D});
    MilValue x = w.op("add", {{"x", tokenRow}, {"y", positionRow}}, "fp32", {1, 1, D});
    // Built once from the position input and passed to all 16 cache updates, two per layer.
    const benchsupport::KvSlice slice(w, position);
    const std::vector<std::int64_t> cacheShape{1, HEADS, CONTEXT, HEAD};
    for (int l = 0; l < LAYERS; ++l) {
        auto h = layerNorm(w, x);
        auto q = heads(w, linear(w, h, D, D));
        MilValue caches[2];
        for (int kv = 0; kv < 2; ++kv) {
            // The projection is computed in fp32, so the new row is cast to match the fp16 cache
            // it is written into.
            auto row = w.op("cast", {{"x", heads(w, linear(w, h, D, D))}, {"dtype", w.string("fp16")}}, "fp16",
                            {1, HEADS, 1, HEAD});
            caches[kv] = benchsupport::updateKvState(w, (kv == 0 ? "key_" : "value_") + std::to_string(l), row, slice, cacheShape);
        }
        // One query row meets all 512 cache rows whatever the position, and the mask alone hides
        // the unused ones. Its two middle axes of size 1 broadcast over heads and query.
        auto att = w.op("scaled_dot_product_attention",
                        {{"query", q}, {"key", caches[0]}, {"value", caches[1]}, {"attn_mask", mask}}, "fp32",
                        {1, HEADS, 1, HEAD});
        auto merged = w.op("transpose", {{"x", att}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, 1, HEADS, HEAD});
        auto flat = w.op("reshape", {{"x", merged}, {"shape", w.ints({1, 1, D})}}, "fp32", {1, 1, D});
        x = w.op("add", {{"x", x}, {"y", linear(w, flat, D, D)}}, "fp32", {1, 1, D});
        // Normalizes x after the attention residual was added, so the MLP sees this layer's
        // attention result.
        auto up = w.op("gelu", {{"x", linear(w, layerNorm(w, x), D, MLP)}, {"mode", w.string("EXACT")}}, "fp32", {1, 1, MLP});
        x = w.op("add", {{"x", x}, {"y", linear(w, up, MLP, D)}}, "fp32", {1, 1, D});
    }
    auto logits = linear(w, layerNorm(w, x), D, VOCAB);
    w.output(w.op("reshape", {{"x", logits}, {"shape", w.ints({1, VOCAB})}}, "fp32", {1, VOCAB}, "logits"));
    return w.write(benchsupport::modelFolder("decoder_step"));
}

void BM_DecoderStep(benchmark::State& state) {
    // Static, so writing and loading the model happens once and both thread counts run the same
    // weights.
    static const auto model = std::make_unique<ml::MLModel>(ml::MLModel::load(writeDecoder()));
    const benchsupport::Threads threads(state);
    // Each call starts from a new state, and every step rewrites row 300, so iterations repeat the
    // same work. Rows 0 to 299 are never filled here, though the mask admits them.
    const ml::MLState st = model->makeState();
    ml::MLMultiArray token({1, 1}, ml::MLMultiArrayDataType::Int32), position({1}, ml::MLMultiArrayDataType::Int32);
    *static_cast<std::int32_t*>(token.dataPointer()) = 17;
    *static_cast<std::int32_t*>(position.dataPointer()) = POSITION;
    // The mask is added to the attention scores: 0 keeps a position and -1e4 all but removes it.
    // With POSITION 300, entries 0 to 300 are open (301) and the other 211 are closed.
    std::vector<float> visible(CONTEXT, -1e4f);
    for (int i = 0; i <= POSITION; ++i) visible[static_cast<std::size_t>(i)] = 0.0f;
    const ml::MLDictionaryFeatureProvider in(
        {{"token", token}, {"position", position}, {"mask", benchsupport::arrayOf({1, 1, 1, CONTEXT}, visible)}});
    ml::MLDictionaryFeatureProvider out;
    // An untimed first prediction keeps one-time setup out of the loop and fills the output that
    // later steps reuse.
    model->predict(in, st, {}, out);
    benchsupport::keepExample("decoder_step", in, out);
    // Read after the warm-up and the saved example, so their allocations stay out of the per-step
    // average.
    const long before = benchsupport::allocationCount();
    for (auto _ : state) {
        model->predict(in, st, {}, out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["allocations_per_step"] =
        static_cast<double>(benchsupport::allocationCount() - before) / static_cast<double>(state.iterations());
    state.counters["weights_MB"] = static_cast<double>(model->residentWeightBytes()) / (1024.0 * 1024.0);
    state.SetLabel(std::to_string(platform::accel::poolThreads()) + " threads");
}
// Wall time is reported because the main thread's CPU time would leave out work done on pool
// threads.
BENCHMARK(BM_DecoderStep)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// One split over the pool with nothing to do: what a dispatch costs.
void BM_PoolDispatch(benchmark::State& state) {
    const benchsupport::Threads threads(state);
    // Read after the thread setting is applied, so the range has one index per thread of the pool
    // being measured.
    const std::size_t chunks = platform::accel::poolThreads();
    for (auto _ : state)
        platform::accel::parallelFor(chunks, 1, [](std::size_t b, std::size_t e) { benchmark::DoNotOptimize(b + e); });
    state.SetLabel(std::to_string(chunks) + " chunks");
}
BENCHMARK(BM_PoolDispatch)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
