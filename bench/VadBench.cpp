// Cost of one live voice-activity step (VadManager::processStreamingChunk on
// a 4096-sample block) on a model of the real model's size and shape: an
// STFT-like strided convolution (258 filters of 256 taps), a magnitude, four
// 1-D convolutions, a 128-unit LSTM over the 8 frames and a 1x1 decoder with
// a sigmoid, random weights. Target: under 2 ms on one core.
//
// Counters: allocs_per_chunk (operator new calls during one step, the model
// runtime's included), bytes_per_chunk, and for comparison the same for the
// bare model prediction; the difference is the manager's own share (the
// three returned state arrays).
//
// Argument of each benchmark: 1 = one core, 0 = all cores of the task pool.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "platform/accel/MatrixParallel.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/support/VadModelWriter.hpp"
#include "zuruduve/VAD/VadManager.hpp"

// ---- allocation counting ------------------------------------------------------------

namespace {
// Running totals over the whole process. Nothing resets them and a delete takes nothing off, so a
// benchmark reads them before and after a step and keeps the difference. They are atomic because
// allocations from other threads, such as the task pool's, land here too.
std::atomic<long> gAllocations{0};
// Sums the sizes callers asked for, before the rounding in countedAligned and without the heap's
// own overhead.
std::atomic<long> gBytes{0};

// Relaxed order is enough, since the counters are plain sums and guard no other data. malloc(0)
// may return null, which would be taken for a failure and thrown as bad_alloc, so an empty request
// asks for one byte.
void* counted(std::size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    gBytes.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Serves types aligned more strictly than plain operator new guarantees. Without this pair of
// overloads their allocations would bypass the counters.
void* countedAligned(std::size_t n, std::align_val_t a) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    gBytes.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
    const auto al = static_cast<std::size_t>(a);
    // Rounds up to the next multiple: n = 100 with al = 64 gives 163 / 64 * 64 = 128. An empty
    // request takes one full alignment unit, so the result is not null on success.
    const std::size_t rounded = n == 0 ? al : (n + al - 1) / al * al;  // aligned_alloc wants a multiple
    if (void* p = std::aligned_alloc(al, rounded)) return p;
    throw std::bad_alloc();
}
}  // namespace

// Counting replacements of the global allocator. GCC sees malloc/free
// through the inlined operators and warns of a mismatch that is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, std::align_val_t a) { return countedAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return countedAligned(n, a); }
// Memory from malloc and from aligned_alloc both goes back through free, so the sized, array and
// aligned forms can share one body and ignore their extra arguments.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using testsupport::MilValue;
using testsupport::ModelWriter;

// Holds the parallelism setting for the life of one benchmark run. The setting is global, so it
// must be made before the work that is measured, and the benchmark needs an Arg for range(0) to
// read.
struct Threads {
    explicit Threads(const benchmark::State& s) {
        platform::accel::setMaxParallelism(static_cast<std::size_t>(s.range(0)));
    }
    // Goes back to 0, all cores, even when the benchmark leaves by an exception, so a one-core run
    // does not limit the next benchmark.
    ~Threads() { platform::accel::setMaxParallelism(0); }
};

// A deviation of 1 / sqrt(fanIn) keeps a sum of fanIn products at about the scale of its inputs,
// so values neither explode nor fade through the layers; a fan-in of 256 gives 0.0625. fanIn must
// be positive. The generator is shared by reference, so reordering the calls changes the weights.
std::vector<float> randomWeights(std::size_t n, int fanIn, std::mt19937& rng) {
    std::normal_distribution<float> d(0.0f, 1.0f / std::sqrt(static_cast<float>(fanIn)));
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// The realistic-size model with the real feature names and shapes.
void writeRealisticVad(const std::filesystem::path& folder) {
    // A fixed seed gives the same weights in each run, which keeps timings comparable.
    std::mt19937 rng(13);
    ModelWriter w;
    // The three input names are repeated in the provider of BM_PredictionOnlyRealistic and must
    // stay equal to it. The audio length is 64 more than the 4096 samples of a block.
    auto audio = w.input("audio_input", "fp32", {1, 4160});
    auto hidden = w.input("hidden_state", "fp32", {1, 128});
    auto cell = w.input("cell_state", "fp32", {1, 128});
    // The convolution wants a channel axis between batch and samples. With 256 taps, a stride of
    // 128 and no padding, 4160 samples give (4160 - 256) / 128 + 1 = 31 frames, rounded down.
    auto x = w.op("reshape", {{"x", audio}, {"shape", w.ints({1, 1, 4160})}}, "fp32", {1, 1, 4160});
    // STFT as a strided convolution: 129 real and 129 imaginary filters, 31 frames.
    auto stft = w.op("conv",
                     {{"x", x},
                      {"weight", w.constant("stft", "fp32", {258, 1, 256}, randomWeights(258 * 256, 256, rng))},
                      {"strides", w.ints({128})},
                      {"pad_type", w.string("valid")},
                      {"dilations", w.ints({1})},
                      {"groups", w.scalarInt(1)}},
                     "fp32", {1, 258, 31});
    // The end index is exclusive: channels 0 to 128 are taken as the real part, and 129 to 257
    // below as the imaginary part.
    auto re = w.op("slice_by_index", {{"x", stft}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, 129, 31})}},
                   "fp32", {1, 129, 31});
    auto im = w.op("slice_by_index", {{"x", stft}, {"begin", w.ints({0, 129, 0})}, {"end", w.ints({1, 258, 31})}},
                   "fp32", {1, 129, 31});
    // Squares and adds the two halves element by element. The sum cannot be negative, so the
    // square root that follows is defined.
    auto power = w.op("add",
                      {{"x", w.op("mul", {{"x", re}, {"y", re}}, "fp32", {1, 129, 31})},
                       {"y", w.op("mul", {{"x", im}, {"y", im}}, "fp32", {1, 129, 31})}},
                      "fp32", {1, 129, 31});
    MilValue e = w.op("sqrt", {{"x", power}}, "fp32", {1, 129, 31});
    // One encoder convolution; frames is the output length, which has to agree with the stride.
    struct Layer {
        int in, out, stride, frames;
    };
    int n = 0;
    // With kernel 3 and padding 1 the length becomes (frames - 1) / stride + 1, so the strides
    // take 31 to 31, 16, 8 and 8. Each layer's in must equal the out before it, starting from the
    // 129 magnitude bins.
    for (const Layer l : {Layer{129, 128, 1, 31}, Layer{128, 64, 2, 16}, Layer{64, 64, 2, 8}, Layer{64, 128, 1, 8}}) {
        // The running number keeps the constants' names distinct, from enc0_w to enc3_b.
        const std::string p = "enc" + std::to_string(n++) + "_";
        auto y = w.op("conv",
                      {{"x", e},
                       {"weight", w.constant(p + "w", "fp32", {l.out, l.in, 3},
                                             randomWeights(static_cast<std::size_t>(l.out * l.in * 3), l.in * 3, rng))},
                       {"bias", w.constant(p + "b", "fp32", {l.out}, randomWeights(static_cast<std::size_t>(l.out), 8, rng))},
                       {"strides", w.ints({l.stride})},
                       {"pad_type", w.string("custom")},
                       {"pad", w.ints({1, 1})},
                       {"dilations", w.ints({1})},
                       {"groups", w.scalarInt(1)}},
                      "fp32", {1, l.out, l.frames});
        // Becomes the input of the next layer, and after the last one the LSTM's source.
        e = w.op("relu", {{"x", y}}, "fp32", {1, l.out, l.frames});
    }
    // Moves frames to the front, {1, 128, 8} to {8, 1, 128}, because the LSTM steps along the
    // first axis.
    auto seq = w.op("transpose", {{"x", e}, {"perm", w.ints({2, 0, 1})}}, "fp32", {8, 1, 128});
    // The 512 rows are 4 x 128, one block of 128 units for the three gates and the cell candidate.
    // With output_sequence on, outs[0] holds the output of all 8 frames, while outs[1] and outs[2]
    // are the final hidden and cell state.
    auto outs = w.opN("lstm",
                      {{"x", seq},
                       {"initial_h", hidden},
                       {"initial_c", cell},
                       {"weight_ih", w.constant("lstm_ih", "fp32", {512, 128}, randomWeights(512 * 128, 128, rng))},
                       {"weight_hh", w.constant("lstm_hh", "fp32", {512, 128}, randomWeights(512 * 128, 128, rng))},
                       {"bias", w.constant("lstm_b", "fp32", {512}, randomWeights(512, 8, rng))},
                       {"direction", w.string("forward")},
                       {"output_sequence", w.boolean(true)},
                       {"recurrent_activation", w.string("sigmoid")},
                       {"cell_activation", w.string("tanh")},
                       {"activation", w.string("tanh")}},
                      {{"fp32", {8, 1, 128}}, {"fp32", {1, 128}}, {"fp32", {1, 128}}});
    auto y = w.op("relu", {{"x", outs[0]}}, "fp32", {8, 1, 128});
    // Turns {8, 1, 128} back to {1, 128, 8}, so the units are channels again for the 1x1 decoder.
    auto frames = w.op("transpose", {{"x", y}, {"perm", w.ints({1, 2, 0})}}, "fp32", {1, 128, 8});
    auto logits = w.op("conv",
                       {{"x", frames},
                        {"weight", w.constant("dec_w", "fp32", {1, 128, 1}, randomWeights(128, 128, rng))},
                        {"bias", w.constant("dec_b", "fp32", {1}, {0.0f})},
                        {"strides", w.ints({1})},
                        {"pad_type", w.string("valid")},
                        {"dilations", w.ints({1})},
                        {"groups", w.scalarInt(1)}},
                       "fp32", {1, 1, 8});
    auto prob = w.op("sigmoid", {{"x", logits}}, "fp32", {1, 1, 8});
    // Averages the 8 frame probabilities and drops that axis, {1, 1, 8} to {1, 1}.
    w.output(w.op("reduce_mean", {{"x", prob}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(false)}}, "fp32",
                  {1, 1}, "vad_output"));
    // The identity only gives the state its output name. Its shape equals that of the hidden_state
    // input, so it can be fed back on the next step.
    w.output(w.op("identity", {{"x", outs[1]}}, "fp32", {1, 128}, "new_hidden_state"));
    w.output(w.op("identity", {{"x", outs[2]}}, "fp32", {1, 128}, "new_cell_state"));
    w.write(folder);
}

// Owns the folder both models live in; the paths are valid as long as this object is.
struct Models {
    testsupport::TempDirectory dir;
    std::filesystem::path realistic, tiny;
    Models() {
        realistic = dir.path() / "Realistic.mlmodelc";
        writeRealisticVad(realistic);
        tiny = testsupport::VadModelWriter{}.write(dir.path(), "Tiny.mlmodelc");
    }
    // Built on first use and kept until the process ends, so the files are written once, outside
    // the timed loops.
    static Models& shared() {
        static Models m;
        return m;
    }
};

// A second of speech-like noise and a second of quiet, cut into blocks.
std::vector<std::vector<float>> blocks() {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<std::vector<float>> out;
    for (int b = 0; b < 8; ++b) {
        std::vector<float> v(4096);
        // Blocks 0 to 3 are 100 times stronger than blocks 4 to 7, so the steps see both loud and
        // quiet input.
        const float level = b < 4 ? 0.3f : 0.003f;
        // The sine starts again at phase zero in each block; the noise runs on from one block to
        // the next.
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = level * (noise(rng) + std::sin(0.05f * static_cast<float>(i)));
        out.push_back(std::move(v));
    }
    return out;
}

// Runs one stream through the whole benchmark: each step takes the state the last one returned.
void streamingSteps(benchmark::State& state, const std::filesystem::path& model) {
    Threads threads(state);
    zuruduve::VadManager manager(zuruduve::VadConfig::defaultConfig(), ml::MLModel::load(model));
    const auto input = blocks();
    const zuruduve::VadSegmentationConfig config(0.15, 0.45, 14.0, 0.1);
    auto stream = manager.makeStreamState();
    // Warm the pool and the runtime's scratch.
    for (const auto& b : input) stream = manager.processStreamingChunk(b, stream, config, true, 2).state;
    // Warming used all eight blocks, so measuring starts again at block 0 and then goes round them
    // as a ring.
    std::size_t i = 0;
    long allocations = 0, bytes = 0, steps = 0;
    for (auto _ : state) {
        // The readings enclose just the step, so the bookkeeping below stays out of the counters,
        // though not out of the time.
        const long a0 = gAllocations.load(), b0 = gBytes.load();
        auto r = manager.processStreamingChunk(input[i++ % input.size()], stream, config, true, 2);
        allocations += gAllocations.load() - a0;
        bytes += gBytes.load() - b0;
        ++steps;
        benchmark::DoNotOptimize(r.probability);
        // Moved rather than copied, which spares the timed loop a copy of the state arrays.
        stream = std::move(r.state);
    }
    state.counters["allocs_per_chunk"] = static_cast<double>(allocations) / static_cast<double>(steps);
    state.counters["bytes_per_chunk"] = static_cast<double>(bytes) / static_cast<double>(steps);
}

void BM_StreamingChunkRealistic(benchmark::State& state) { streamingSteps(state, Models::shared().realistic); }
// Times are shown in microseconds, so the 2 ms target reads as 2000 in the one-core row.
BENCHMARK(BM_StreamingChunkRealistic)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The tiny energy model: what the manager itself costs around a prediction.
void BM_StreamingChunkTinyModel(benchmark::State& state) { streamingSteps(state, Models::shared().tiny); }
BENCHMARK(BM_StreamingChunkTinyModel)->Arg(1)->Unit(benchmark::kMicrosecond);

// The bare prediction on the realistic model, inputs made once.
void BM_PredictionOnlyRealistic(benchmark::State& state) {
    Threads threads(state);
    auto model = ml::MLModel::load(Models::shared().realistic);
    ml::MLMultiArray audio({1, 4160}, ml::MLMultiArrayDataType::Float32);
    ml::MLMultiArray hidden({1, 128}, ml::MLMultiArrayDataType::Float32);
    ml::MLMultiArray cell({1, 128}, ml::MLMultiArrayDataType::Float32);
    const auto input = blocks();
    audio.setFloats(input[0].data(), input[0].size());
    // Built outside the loop, so making the inputs costs the measured predictions nothing.
    const ml::MLDictionaryFeatureProvider provider({{"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}});
    // One untimed prediction first, so that first-call setup stays out of the averages.
    benchmark::DoNotOptimize(model.prediction(provider));
    long allocations = 0, bytes = 0, steps = 0;
    for (auto _ : state) {
        // Same method and counter names as streamingSteps, so the two results can be subtracted
        // directly.
        const long a0 = gAllocations.load(), b0 = gBytes.load();
        auto out = model.prediction(provider);
        allocations += gAllocations.load() - a0;
        bytes += gBytes.load() - b0;
        ++steps;
        benchmark::DoNotOptimize(out);
    }
    state.counters["allocs_per_chunk"] = static_cast<double>(allocations) / static_cast<double>(steps);
    state.counters["bytes_per_chunk"] = static_cast<double>(bytes) / static_cast<double>(steps);
}
// One core only; compare it with the one-core row of BM_StreamingChunkRealistic.
BENCHMARK(BM_PredictionOnlyRealistic)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
