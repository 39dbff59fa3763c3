// Quantised activations and value-sized tensors, each against a reference
// measured in the same run:
//  - a W8A8 linear layer 1024->4096 over 188 frames and a W8A8 1-D
//    convolution (256 channels, kernel 9, 1500 frames): quantize ->
//    dequantize pairs around the product, int8 weights per output channel,
//    against the same layer with fp16 weights and no pairs;
//  - range_1d, fill and tile of 10^8 elements written into a caller's
//    backing, against memset and std::iota over the same 10^8 floats.
// Argument: threads (1 = one core, 0 = all cores of the task pool). Times
// are CPU times of the calling thread with one core and wall-clock times
// with all cores; use medians (--benchmark_repetitions) on a loaded machine.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <string>

#include "bench/BenchSupport.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLPredictionOptions.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using benchsupport::arrayOf;
using benchsupport::randomValues;
using benchsupport::Threads;
using testsupport::MilValue;
using testsupport::ModelWriter;

namespace {

// Must stay a multiple of 1000, the length of the tensor that the tile model repeats. 10^8 is also
// exact as a float (390625 * 2^8), so it survives the cast in BM_ValueSized. One buffer of this
// many floats takes 400 MB.
constexpr std::int64_t kElements = 100'000'000;

// A quantize -> dequantize pair (int8, per tensor), as the converter writes them.
MilValue pair(ModelWriter& w, const MilValue& v, float scale) {
    // Both ops share one scale, so the pair gives back v rounded to a multiple of it and clamped
    // to the int8 range. With scale 0.01, 0.314 becomes 31 and then 0.31, and the range is -1.28
    // to 1.27.
    const auto q = w.op("quantize", {{"input", v}, {"scale", w.scalar(scale)}, {"output_dtype", w.string("int8")}}, "int8", v.shape);
    return w.op("dequantize", {{"input", q}, {"scale", w.scalar(scale)}}, "fp32", v.shape);
}

// Builds, writes and loads a model on the first call for a key; later calls return the stored
// model without running make. The key must therefore name everything that make varies, such as
// w8a8.
template <class Make>
const MLModel& modelFor(const std::string& key, Make make) {
    // Each lambda type instantiates the template anew, so linearModel, convModel and makerModel
    // each have their own map and directory.
    static std::map<std::string, std::unique_ptr<MLModel>> models;
    static testsupport::TempDirectory dir;
    // A new key inserts a null pointer, which marks the model as not built yet. If building or
    // loading throws, the entry stays null and the next call tries again.
    auto& m = models[key];
    if (!m) {
        ModelWriter w("ios17");
        make(w);
        m = std::make_unique<MLModel>(MLModel::load(w.write(dir / (key + ".mlmodelc"))));
    }
    return *m;
}

const MLModel& linearModel(bool w8a8) {
    return modelFor(w8a8 ? "linear_w8a8" : "linear_fp16", [w8a8](ModelWriter& w) {
        // Fixed seeds give both variants the same source weights, so they differ in storage type
        // and pairs, not in the numbers they start from.
        const auto wv = randomValues(4096 * 1024, 1), bv = randomValues(4096, 2);
        MilValue x = w.input("x", "fp32", {1, 188, 1024});
        if (w8a8) x = pair(w, x, 0.01f);
        // Weights are laid out {outputs, inputs}: 4,194,304 values, 4 MB as int8 or 8 MB as fp16.
        const MilValue weight = w8a8 ? w.int8Weight("w", {4096, 1024}, wv) : w.constant("w", "fp16", {4096, 1024}, wv);
        MilValue y = w.op("linear", {{"x", x}, {"weight", weight}, {"bias", w.constant("b", "fp32", {4096}, bv)}}, "fp32",
                          {1, 188, 4096});
        if (w8a8) y = pair(w, y, 0.01f);
        // The closing identity names the output y in both variants, since the ops made by pair()
        // are given no name.
        w.output(w.op("identity", {{"x", y}}, "fp32", {1, 188, 4096}, "y"));
    });
}

const MLModel& convModel(bool w8a8) {
    return modelFor(w8a8 ? "conv_w8a8" : "conv_fp16", [w8a8](ModelWriter& w) {
        const auto wv = randomValues(256 * 256 * 9, 3), bv = randomValues(256, 4);
        MilValue x = w.input("x", "fp32", {1, 256, 1500});
        if (w8a8) x = pair(w, x, 0.01f);
        const MilValue weight = w8a8 ? w.int8Weight("w", {256, 256, 9}, wv) : w.constant("w", "fp16", {256, 256, 9}, wv);
        // "same" padding with stride 1 and kernel 9 adds 4 frames on each side, so 1500 frames go
        // in and 1500 come out.
        MilValue y = w.op("conv",
                          {{"x", x},
                           {"weight", weight},
                           {"bias", w.constant("b", "fp32", {256}, bv)},
                           {"pad_type", w.string("same")},
                           {"strides", w.ints({1})},
                           {"dilations", w.ints({1})},
                           {"groups", w.scalarInt(1)}},
                          "fp32", {1, 256, 1500});
        if (w8a8) y = pair(w, y, 0.01f);
        w.output(w.op("identity", {{"x", y}}, "fp32", {1, 256, 1500}, "y"));
    });
}

void runModel(benchmark::State& state, const MLModel& m, const MLDictionaryFeatureProvider& in,
              const MLPredictionOptions& options = {}) {
    MLDictionaryFeatureProvider out;
    // One untimed prediction keeps first-call work out of the figures. The loop then passes the
    // same, already filled, out object again.
    m.predict(in, options, out);
    for (auto _ : state) {
        m.predict(in, options, out);
        benchmark::DoNotOptimize(out);
    }
}

void BM_LinearW8A8(benchmark::State& state) {
    // The 1 is the position of the thread argument: range(0) picks the variant and range(1) the
    // threads.
    Threads t(state, 1);
    const bool w8a8 = state.range(0) == 1;
    MLDictionaryFeatureProvider in({{"x", arrayOf({1, 188, 1024}, randomValues(188 * 1024, 5, 1.0f))}});
    runModel(state, linearModel(w8a8), in);
    state.SetLabel(w8a8 ? "W8A8" : "fp16 weights");
}

void BM_ConvW8A8(benchmark::State& state) {
    Threads t(state, 1);
    const bool w8a8 = state.range(0) == 1;
    MLDictionaryFeatureProvider in({{"x", arrayOf({1, 256, 1500}, randomValues(256 * 1500, 6, 1.0f))}});
    runModel(state, convModel(w8a8), in);
    state.SetLabel(w8a8 ? "W8A8" : "fp16 weights");
}

// ---- value-sized tensors of 10^8 elements ----------------------------------------

enum Maker { range = 0, fill = 1, tile = 2 };

// The output length comes from the value of n, not from its shape, hence the -1 in each output
// shape. maker indexes names, so it must be 0, 1 or 2.
const MLModel& makerModel(int maker) {
    static const char* const names[] = {"range", "fill", "tile"};
    return modelFor(names[maker], [maker](ModelWriter& w) {
        MilValue y;
        if (maker == range) {
            const auto n = w.input("n", "fp32", {});
            y = w.op("range_1d", {{"start", w.scalar(0)}, {"end", n}, {"step", w.scalar(1)}}, "fp32", {-1}, "y");
        } else if (maker == fill) {
            const auto shape = w.input("n", "int32", {1});
            y = w.op("fill", {{"shape", shape}, {"value", w.scalar(1.5f)}}, "fp32", {-1}, "y");
        } else {
            const auto reps = w.input("n", "int32", {1});
            y = w.op("tile", {{"x", w.constant("x", "fp32", {1000}, randomValues(1000, 7))}, {"reps", reps}}, "fp32", {-1}, "y");
        }
        w.output(y);
    });
}

void BM_ValueSized(benchmark::State& state) {
    Threads t(state, 1);
    const int maker = static_cast<int>(state.range(0));
    // For tile, n is a repeat count: 100,000 repeats of 1000 values. For range it is the end value
    // and for fill the length, both 10^8.
    const float n = maker == tile ? static_cast<float>(kElements / 1000) : static_cast<float>(kElements);
    MLDictionaryFeatureProvider in(
        {{"n", arrayOf({1}, {n}, maker == range ? MLMultiArrayDataType::Float32 : MLMultiArrayDataType::Int32)}});
    MLPredictionOptions options;
    // The backing's length must equal what the model produces, and its key "y" must match the
    // output name set in makerModel.
    MLMultiArray backing({kElements}, MLMultiArrayDataType::Float32);
    options.outputBackings.emplace("y", backing);
    runModel(state, makerModel(maker), in, options);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kElements * 4);
    static const char* const labels[] = {"range_1d", "fill", "tile"};
    state.SetLabel(labels[maker]);
}

void BM_MemsetReference(benchmark::State& state) {
    // Filling the vector here touches its pages before timing starts, so the loop measures writing
    // rather than first-touch page faults.
    std::vector<float> v(static_cast<std::size_t>(kElements), 0.0f);
    for (auto _ : state) {
        std::memset(v.data(), 0, v.size() * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kElements * 4);
}

void BM_IotaReference(benchmark::State& state) {
    std::vector<float> v(static_cast<std::size_t>(kElements), 0.0f);
    for (auto _ : state) {
        std::iota(v.begin(), v.end(), 0.0f);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kElements * 4);
}

}  // namespace

// The first list is the variant, the second the threads, giving four runs. MeasureProcessCPUTime
// counts CPU time over all threads of the process, so work done on the pool is included.
BENCHMARK(BM_LinearW8A8)->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ConvW8A8)->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
// UseRealTime bases iteration counts and byte rates on wall-clock time, as for the two references
// below, so the rates compare directly.
BENCHMARK(BM_ValueSized)->ArgsProduct({{0, 1, 2}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemsetReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IotaReference)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
