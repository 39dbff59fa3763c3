// Runtime workloads of the recognisers at their real sizes with random
// weights written at start-up (never committed), the ones no other program
// here has in this shape:
//  - BM_ConformerBlock: one conformer block of width 1024 over 188 frames
//    (half feed-forward 4096, 8-head self-attention, GLU and depthwise
//    convolution of kernel 9, half feed-forward, layer norm), fp32 weights;
//  - BM_TdtJoint: the TDT joint, 1024 -> 640 and 640 -> 640, add, ReLU,
//    640 -> 8198, split into 8193 token and 5 duration logits, two argmaxes;
//  - BM_LstmStep/<form>: a two-layer LSTM step of width 640 after an fp16
//    embedding of 8193 ids, explicit h/c state in and out, fp16 weights;
//    form 0 as per-gate linears over [x, h], form 1 as the lstm op.
// The last argument is the threads: 1 = one core, 0 = all cores of the pool.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "bench/BenchSupport.hpp"
#include "bench/ConformerBenchModel.hpp"
#include "bench/RandomFp16Weight.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/RandomValues.hpp"

namespace {

using testsupport::MilValue;
using testsupport::ModelWriter;

// Writes three recogniser-sized models with random weights and times one predict call on each. A
// benchmark first sets up its Threads object, then gets its model from load, which calls the
// matching writer only on first use, and passes model and inputs to run for warm-up, timing and
// counters. The writers share the helper linear and the global seedCounter, which supplies seeds
// and bias names. Inputs are fixed and outputs are never fed back, so each iteration repeats the
// same work.
const ml::MLModel& load(const std::string& name, std::filesystem::path (*write)(const std::filesystem::path&)) {
    // One map serves all models of this program, and the name is both its key and the folder name.
    // Two writers under one name would get whichever model was loaded first.
    static std::map<std::string, std::unique_ptr<ml::MLModel>> models;
    auto& m = models[name];
    if (!m) m = std::make_unique<ml::MLModel>(ml::MLModel::load(write(benchsupport::modelFolder(name))));
    return *m;
}

void run(benchmark::State& state, const std::string& name, const ml::MLModel& model, const ml::MLDictionaryFeatureProvider& in) {
    ml::MLDictionaryFeatureProvider out;
    // Two calls before timing: the second packs the linear weights' panels.
    for (int i = 0; i < 2; ++i) model.predict(in, {}, out);
    // Stores the output of the last warm-up call with its input, ahead of the timed loop so that
    // the saving is not measured.
    benchsupport::keepExample(name, in, out);
    for (auto _ : state) {
        model.predict(in, {}, out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["weights_MB"] = static_cast<double>(model.residentWeightBytes()) / (1024.0 * 1024.0);
    // Reads the pool's thread count while the caller's Threads object still exists, so the label
    // shows the setting that was in force during the timing.
    state.SetLabel(std::to_string(platform::accel::poolThreads()) + " threads");
}

ml::MLMultiArray randomArray(const std::vector<std::int64_t>& shape, unsigned seed) {
    std::size_t n = 1;
    // The element count is the product of the dimensions: {188, 1024} gives 192,512. An empty
    // shape gives 1 and a zero dimension gives 0.
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return benchsupport::arrayOf(shape, testsupport::randomValues(n, seed, 1.0f));
}

// ---- conformer block ----------------------------------------------------------------

constexpr std::int64_t kFrames = 188;

std::filesystem::path writeBlock(const std::filesystem::path& folder) {
    benchsupport::ConformerBuilder b;
    b.rows = kFrames;
    // This must be a reference: the builder's methods add their ops to b.w, and the input, the
    // output and the final write have to go to that same writer.
    auto& w = b.w;
    MilValue x = w.input("x", "fp32", {kFrames, b.D});
    // Each stage is added back to its own input, and x then moves on to the sum. Only the
    // normalisation at the end has no residual around it.
    x = b.add(x, b.feedForward(x));
    x = b.add(x, b.attention(x));
    x = b.add(x, b.convolution(x));
    x = b.add(x, b.feedForward(x));
    // The identity op carries the output name "y" for the value returned by norm.
    w.output(w.op("identity", {{"x", b.norm(x)}}, "fp32", {kFrames, b.D}, "y"));
    return w.write(folder);
}

void BM_ConformerBlock(benchmark::State& state) {
    const benchsupport::Threads threads(state);
    run(state, "conformer_block", load("conformer_block", writeBlock),
        ml::MLDictionaryFeatureProvider({{"x", randomArray({kFrames, benchsupport::ConformerBuilder::D}, 1)}}));
}
BENCHMARK(BM_ConformerBlock)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- TDT joint ----------------------------------------------------------------------

constexpr std::int32_t kEncoder = 1024, kHidden = 640, kTokens = 8193, kDurations = 5;
unsigned seedCounter = 1;

MilValue linear(ModelWriter& w, const MilValue& x, std::int32_t in, std::int32_t out, std::vector<std::int64_t> shape) {
    // The bias name contains the counter's current value, so two linears in one model need
    // different values here or their biases would share a name. Adding 5000 sets the bias seed
    // apart from the counter value passed on for the weight.
    auto bias = w.constant("b" + std::to_string(seedCounter), "fp32", {out},
                           testsupport::randomValues(static_cast<std::size_t>(out), seedCounter + 5000, 0.01f));
    return w.op("linear", {{"x", x}, {"weight", benchsupport::randomFp16Weight(w, seedCounter, {out, in}, in)}, {"bias", bias}},
                "fp32", std::move(shape));
}

std::filesystem::path writeJoint(const std::filesystem::path& folder) {
    ModelWriter w;
    auto enc = w.input("encoder_step", "fp32", {1, kEncoder});
    auto dec = w.input("decoder_step", "fp32", {1, kHidden});
    auto sum = w.op("add", {{"x", linear(w, enc, kEncoder, kHidden, {1, kHidden})}, {"y", linear(w, dec, kHidden, kHidden, {1, kHidden})}},
                    "fp32", {1, kHidden});
    // A single layer produces both sets of logits, 8193 + 5 = 8198 columns.
    auto logits = linear(w, w.op("relu", {{"x", sum}}, "fp32", {1, kHidden}), kHidden, kTokens + kDurations, {1, kTokens + kDurations});
    // The sizes must add up to the logits' width on axis 1. Splitting before the argmax gives each
    // part its own winner, and the duration index starts at 0 again.
    auto parts = w.opN("split", {{"x", logits}, {"split_sizes", w.ints({kTokens, kDurations})}, {"axis", w.scalarInt(1)}},
                       {{"fp32", {1, kTokens}}, {"fp32", {1, kDurations}}});
    // Without kept dimensions the argmax over the last axis turns [1, 8193] into a single index of
    // shape [1].
    w.output(w.op("reduce_argmax", {{"x", parts[0]}, {"axis", w.scalarInt(-1)}, {"keep_dims", w.boolean(false)}}, "int32", {1}, "token"));
    w.output(w.op("reduce_argmax", {{"x", parts[1]}, {"axis", w.scalarInt(-1)}, {"keep_dims", w.boolean(false)}}, "int32", {1}, "duration"));
    return w.write(folder);
}

void BM_TdtJoint(benchmark::State& state) {
    const benchsupport::Threads threads(state);
    run(state, "tdt_joint", load("tdt_joint", writeJoint),
        ml::MLDictionaryFeatureProvider({{"encoder_step", randomArray({1, kEncoder}, 2)}, {"decoder_step", randomArray({1, kHidden}, 3)}}));
}
BENCHMARK(BM_TdtJoint)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- two-layer LSTM step ------------------------------------------------------------

constexpr std::int32_t kWidth = 640, kLayers = 2;

// "token" [1, 1], "h" and "c" [2, 1, 640] -> "out" [1, 640], "h_out", "c_out".
std::filesystem::path writeLstm(const std::filesystem::path& folder, bool op) {
    ModelWriter w;
    auto token = w.input("token", "int32", {1});
    auto hIn = w.input("h", "fp32", {kLayers, 1, kWidth});
    auto cIn = w.input("c", "fp32", {kLayers, 1, kWidth});
    // One id selects one row of the [8193, 640] table, so the result is already the [1, 640] input
    // of the first layer.
    MilValue x = w.op("gather", {{"x", benchsupport::randomFp16Weight(w, seedCounter, {kTokens, kWidth}, 1)}, {"indices", token},
                                 {"axis", w.scalarInt(0)}},
                      "fp32", {1, kWidth});
    std::vector<MilValue> hs, cs;
    for (std::int32_t l = 0; l < kLayers; ++l) {
        // Cuts layer l out of the stacked state; the end is exclusive, so l = 1 takes the range 1
        // to 2. The reshape then drops the leading axis, as both branches below work on [1, 640].
        const auto layer = [&](const MilValue& state) {
            auto s = w.op("slice_by_index", {{"x", state}, {"begin", w.ints({l, 0, 0})}, {"end", w.ints({l + 1, 1, kWidth})}}, "fp32",
                          {1, 1, kWidth});
            return w.op("reshape", {{"x", s}, {"shape", w.ints({1, kWidth})}}, "fp32", {1, kWidth});
        };
        auto h = layer(hIn), c = layer(cIn);
        MilValue hNext, cNext;
        if (op) {
            auto bias = w.constant("lb" + std::to_string(l), "fp32", {4 * kWidth},
                                   testsupport::randomValues(4 * kWidth, 6000 + static_cast<unsigned>(l), 0.01f));
            // The lstm op expects a sequence axis, so the single step becomes a sequence of length
            // 1.
            auto seq = w.op("reshape", {{"x", x}, {"shape", w.ints({1, 1, kWidth})}}, "fp32", {1, 1, kWidth});
            auto outs = w.opN("lstm",
                              {{"x", seq}, {"initial_h", h}, {"initial_c", c},
                               {"weight_ih", benchsupport::randomFp16Weight(w, seedCounter, {4 * kWidth, kWidth}, kWidth)},
                               {"weight_hh", benchsupport::randomFp16Weight(w, seedCounter, {4 * kWidth, kWidth}, kWidth)},
                               {"bias", bias}},
                              {{"fp32", {1, 1, kWidth}}, {"fp32", {1, kWidth}}, {"fp32", {1, kWidth}}});
            // Outputs 1 and 2 are the last h and c. Output 0, the sequence, is not needed, since
            // with one step it holds the same values as h.
            hNext = outs[1];
            cNext = outs[2];
        } else {
            // Joining input and hidden state lets one 1280 -> 640 linear per gate replace separate
            // input and recurrent weights. Four of them hold 3,276,800 weights, the same as the
            // op's two matrices of 2560 by 640.
            auto xh = w.op("concat", {{"values", std::vector<MilValue>{x, h}}, {"axis", w.scalarInt(1)}, {"interleave", w.boolean(false)}},
                           "fp32", {1, 2 * kWidth});
            const auto gate = [&](const char* activation) {
                return w.op(activation, {{"x", linear(w, xh, 2 * kWidth, kWidth, {1, kWidth})}}, "fp32", {1, kWidth});
            };
            auto i = gate("sigmoid"), f = gate("sigmoid"), z = gate("tanh"), o = gate("sigmoid");
            // The new cell state is f * c + i * z. It must exist before hNext, which is o * tanh
            // of the new cell state, not of the old one.
            cNext = w.op("add", {{"x", w.op("mul", {{"x", f}, {"y", c}}, "fp32", {1, kWidth})},
                                 {"y", w.op("mul", {{"x", i}, {"y", z}}, "fp32", {1, kWidth})}},
                         "fp32", {1, kWidth});
            hNext = w.op("mul", {{"x", o}, {"y", w.op("tanh", {{"x", cNext}}, "fp32", {1, kWidth})}}, "fp32", {1, kWidth});
        }
        x = hNext;
        // A leading axis of 1 is put back so that the concatenation on axis 0 after the loop gives
        // [2, 1, 640], the layout of the state inputs, with layer 0 first.
        hs.push_back(w.op("reshape", {{"x", hNext}, {"shape", w.ints({1, 1, kWidth})}}, "fp32", {1, 1, kWidth}));
        cs.push_back(w.op("reshape", {{"x", cNext}, {"shape", w.ints({1, 1, kWidth})}}, "fp32", {1, 1, kWidth}));
    }
    w.output(w.op("identity", {{"x", x}}, "fp32", {1, kWidth}, "out"));
    for (auto [parts, name] : {std::pair{&hs, "h_out"}, std::pair{&cs, "c_out"}})
        w.output(w.op("concat", {{"values", *parts}, {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}}, "fp32",
                      {kLayers, 1, kWidth}, name));
    return w.write(folder);
}

void BM_LstmStep(benchmark::State& state) {
    // The threads are the second argument here, after the form, hence the explicit index.
    const benchsupport::Threads threads(state, 1);
    const bool op = state.range(0) == 1;
    const std::string name = op ? "lstm_step_op" : "lstm_step_unrolled";
    // load takes a plain function pointer, so these lambdas cannot capture op and each writes its
    // value out. Both branches yield references, so no model is copied.
    const auto& model = op ? load(name, [](const std::filesystem::path& f) { return writeLstm(f, true); })
                           : load(name, [](const std::filesystem::path& f) { return writeLstm(f, false); });
    // The id has to be below 8193, the number of rows in the embedding table.
    ml::MLMultiArray token({1}, ml::MLMultiArrayDataType::Int32);
    *static_cast<std::int32_t*>(token.dataPointer()) = 17;
    run(state, name, model,
        ml::MLDictionaryFeatureProvider(
            {{"token", token}, {"h", randomArray({kLayers, 1, kWidth}, 4)}, {"c", randomArray({kLayers, 1, kWidth}, 5)}}));
}
BENCHMARK(BM_LstmStep)->ArgsProduct({{0, 1}, {1, 0}})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
