// One streaming conformer layer of width 1024 on a chunk of 14 new frames,
// with random weights written at start-up: half feed-forward 4096 (SiLU),
// 8-head self-attention whose keys and values are the 70-frame context cache
// input followed by the chunk, GLU and a depthwise convolution of kernel 9
// over the 8-frame convolution cache input and the chunk, batch norm, SiLU,
// pointwise 1024 -> 1024, half feed-forward, layer norm. The next caches are
// outputs. Activations are fp32; the linear weights are fp32 (the reference
// of the same layer), fp16, or int8 per output channel with fp32 scales.
//
// BM_StreamingChunk/<form>/<threads>: form 0 fp32, 1 fp16, 2 int8; threads
// 1 = one core, 0 = all cores of the task pool. The counter "x_fp32" is the
// time over the fp32 layer's at the same thread setting, measured in the same
// run (the fp32 run comes first in the argument order).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "bench/BenchSupport.hpp"
#include "bench/CacheAwareConformer.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/RandomValues.hpp"

namespace {

using testsupport::MilValue;

constexpr std::int64_t D = 1024, FF = 4096, HEADS = 8, CONTEXT = 70, CONV_CACHE = 8, KERNEL = 9, T = 14;
const char* const kForms[] = {"fp32", "fp16", "int8"};

std::filesystem::path writeChunk(int form) {
    benchsupport::ConformerDims dims{D, FF, HEADS, CONTEXT, CONV_CACHE, KERNEL, form == 2};
    dims.fp16 = form == 1;
    dims.batchNorm = true;
    benchsupport::ConformerBuilder b(dims);
    auto& w = b.w;
    MilValue x = w.input("x", "fp32", {T, D});
    auto channel = w.input("cache_channel", "fp32", {CONTEXT, D});
    auto time = w.input("cache_time", "fp32", {D, CONV_CACHE});
    x = b.add(x, b.feedForward(x, T), {T, D});
    auto [att, nextChannel] = b.attention(x, channel, T);
    x = b.add(x, att, {T, D});
    auto [conv, nextTime] = b.convolution(x, time, T);
    x = b.add(x, conv, {T, D});
    x = b.add(x, b.feedForward(x, T), {T, D});
    w.output(w.op("identity", {{"x", b.norm(x, T)}}, "fp32", {T, D}, "y"));
    w.output(w.op("identity", {{"x", nextChannel}}, "fp32", {CONTEXT, D}, "cache_channel_out"));
    w.output(w.op("identity", {{"x", nextTime}}, "fp32", {D, CONV_CACHE}, "cache_time_out"));
    return w.write(benchsupport::modelFolder(std::string("streaming_chunk_") + kForms[form]));
}

const ml::MLModel& chunkModel(int form) {
    static std::map<int, std::unique_ptr<ml::MLModel>> models;
    auto& m = models[form];
    if (!m) m = std::make_unique<ml::MLModel>(ml::MLModel::load(writeChunk(form)));
    return *m;
}

void BM_StreamingChunk(benchmark::State& state) {
    static std::map<std::int64_t, double> fp32Seconds;  // per thread setting
    const benchsupport::Threads threads(state, 1);
    const int form = static_cast<int>(state.range(0));
    const auto& model = chunkModel(form);
    const ml::MLDictionaryFeatureProvider in(
        {{"x", benchsupport::arrayOf({T, D}, testsupport::randomValues(T * D, 1, 1.0f))},
         {"cache_channel", benchsupport::arrayOf({CONTEXT, D}, testsupport::randomValues(CONTEXT * D, 2, 1.0f))},
         {"cache_time", benchsupport::arrayOf({D, CONV_CACHE}, testsupport::randomValues(D * CONV_CACHE, 3, 1.0f))}});
    ml::MLDictionaryFeatureProvider out;
    // Two calls before timing: the second packs the fp32 weights' panels.
    for (int i = 0; i < 2; ++i) model.predict(in, {}, out);
    benchsupport::keepExample(std::string("streaming_chunk_") + kForms[form], in, out);
    const benchsupport::LoopTimer timer;
    for (auto _ : state) {
        model.predict(in, {}, out);
        benchmark::DoNotOptimize(out);
    }
    const double seconds = timer.secondsPerIteration(state);
    if (form == 0) fp32Seconds[state.range(1)] = seconds;
    else if (fp32Seconds.count(state.range(1)) && fp32Seconds[state.range(1)] > 0)
        state.counters["x_fp32"] = seconds / fp32Seconds[state.range(1)];
    state.counters["weights_MB"] = static_cast<double>(model.residentWeightBytes()) / (1024.0 * 1024.0);
    state.SetLabel(std::string(kForms[form]) + " weights, " + std::to_string(platform::accel::poolThreads()) + " threads");
}
BENCHMARK(BM_StreamingChunk)->ArgsProduct({{0, 1, 2}, {1, 0}})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
