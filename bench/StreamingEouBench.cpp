// The end-of-utterance recogniser's per-chunk step on models of the real
// size with random weights, written at start-up (never committed):
//
//   streaming_encoder  17 cache-aware conformer layers of width 512 (half
//                      feed-forward 2048, 8-head attention over a 70-frame
//                      context cache, GLU and a causal depthwise convolution
//                      of kernel 9 over an 8-frame cache), 8x frame stacking
//                      of pre-cache + chunk mel, about 100 M weights
//   decoder            embedding + LSTM of width 640
//   joint_decision     512 + 640 -> 640 -> 1027 logits -> argmax (the blank
//                      favoured, so steps are about one per frame as in
//                      speech with pauses)
//   decoder_joint_decision_fused  both in one model
//
// BM_EouChunk/<size>/<fused> times processBufferedAudio() for one shift of
// new audio (mel, encoder, decoder, commit) and reports p50 and p99 per
// chunk against the shift (80, 320, 1280 ms), allocations per chunk and the
// bytes of cache arrays that were not one of the manager's two buffers per
// cache (0: the encoder wrote its caches in place). BM_EouEncoderOnly is the
// reference: the bare encoder prediction on the same inputs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "bench/AllocationCounter.hpp"
#include "bench/CacheAwareConformer.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/StreamingAsrModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::MilValue;
using testsupport::ModelWriter;
using zuruduve::StreamingChunkSize;

// CONV_CACHE is KERNEL - 1: a causal kernel of 9 needs the 8 frames before the chunk to yield one
// output per new frame. Change the two together.
constexpr std::int64_t D = 512, FF = 2048, HEADS = 8, LAYERS = 17, CONTEXT = 70, CONV_CACHE = 8, KERNEL = 9;
// BLANK is the last class, VOCAB - 1, and jointDecision() uses it as an index into a bias of VOCAB
// entries, so it must stay below VOCAB.
constexpr std::int64_t PRED = 640, VOCAB = 1027, BLANK = 1026, MEL = 128;

// Shape, begin and end operands are int32 tensors while the sizes here are int64. The narrowing is
// unchecked, so pass only tensor dimensions.
std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

// Fixes the layer sizes for every model in this benchmark. The closing false is the field that the
// streaming chunk benchmark sets for its int8 form, so the weights here are not int8.
struct Builder : benchsupport::ConformerBuilder {
    Builder() : ConformerBuilder({D, FF, HEADS, CONTEXT, CONV_CACHE, KERNEL, false}) {}
};

// Eight mel frames become one encoder frame, and the division rounds down: 33 frames would give 4,
// and writeEncoder() leaves the 33rd out of the stack.
std::int64_t encoderFrames(StreamingChunkSize size) { return (size.preCacheSize() + size.melFrames()) / 8; }

// Writes the encoder for one chunk size. The shapes are fixed by that size, so each size needs its
// own model. Each cache input has a "new_" output of the same shape, which lets the outputs of one
// call serve as the cache inputs of the next.
void writeEncoder(const fs::path& folder, StreamingChunkSize size) {
    Builder b;
    auto& w = b.w;
    const std::int64_t F = size.melFrames(), P = size.preCacheSize(), T = encoderFrames(size);
    auto mel = w.input("audio_signal", "fp32", {1, MEL, F});
    w.input("audio_length", "int32", {1});
    auto pre = w.input("pre_cache", "fp32", {1, MEL, P});
    auto channel = w.input("cache_last_channel", "fp32", {LAYERS, 1, CONTEXT, D});
    auto time = w.input("cache_last_time", "fp32", {LAYERS, 1, D, CONV_CACHE});
    auto len = w.input("cache_last_channel_len", "int32", {1});

    // The pre-cache goes first on the time axis, so the frames stay oldest to newest. The joined
    // tensor feeds the layers and is also what the next pre-cache is cut from.
    auto all = w.op("concat", {{"values", std::vector<MilValue>{pre, mel}}, {"axis", w.scalarInt(2)}, {"interleave", w.boolean(false)}},
                    "fp32", {1, MEL, P + F});
    auto frames = w.op("reshape", {{"x", all}, {"shape", w.ints({i32(MEL), i32(P + F)})}}, "fp32", {MEL, P + F});
    // Time has to be the outer axis before the stacking reshape. Rows are then whole frames, and
    // eight neighbouring rows merge into one; reshaping the mel-major tensor would instead join
    // values of one mel bin.
    auto timeMajor = w.op("transpose", {{"x", frames}, {"perm", w.ints({1, 0})}}, "fp32", {P + F, MEL});
    // Cuts the frames to a multiple of 8, since the reshape below needs exactly 8 * T * MEL
    // values.
    auto used = w.op("slice_by_index", {{"x", timeMajor}, {"begin", w.ints({0, 0})}, {"end", w.ints({i32(8 * T), i32(MEL)})}},
                     "fp32", {8 * T, MEL});
    // Row t holds mel frames 8t to 8t + 7, which is 8 * 128 = 1024 values; the linear layer then
    // maps them to the width of 512.
    auto stacked = w.op("reshape", {{"x", used}, {"shape", w.ints({i32(T), i32(8 * MEL)})}}, "fp32", {T, 8 * MEL});
    MilValue x = b.linear(stacked, T, 8 * MEL, D);
    std::vector<MilValue> nextChannel, nextTime;
    // Layer l reads slice l of both caches and appends its next caches at position l. Keeping that
    // order matters, because the concats after the loop rebuild the layer axis from it.
    for (std::int64_t l = 0; l < LAYERS; ++l) {
        x = b.add(x, b.feedForward(x, T), {T, D});
        auto [att, ctx] = b.attention(x, b.layerSlice(channel, l, CONTEXT, D), T);
        x = b.add(x, att, {T, D});
        auto [conv, tail] = b.convolution(x, b.layerSlice(time, l, D, CONV_CACHE), T);
        x = b.add(x, conv, {T, D});
        x = b.add(x, b.feedForward(x, T), {T, D});
        x = b.norm(x, T);
        // The leading 1 becomes the layer axis: 17 pieces of {1, 1, 70, 512} joined on axis 0 give
        // the {17, 1, 70, 512} of the cache input.
        nextChannel.push_back(w.op("reshape", {{"x", ctx}, {"shape", w.ints({1, 1, i32(CONTEXT), i32(D)})}}, "fp32", {1, 1, CONTEXT, D}));
        nextTime.push_back(w.op("reshape", {{"x", tail}, {"shape", w.ints({1, 1, i32(D), i32(CONV_CACHE)})}}, "fp32", {1, 1, D, CONV_CACHE}));
    }
    // The layers work with time first, but the output is channels first, so the data is transposed
    // before the batch axis is added. A reshape alone would scramble the values.
    auto hiddenMajor = w.op("transpose", {{"x", x}, {"perm", w.ints({1, 0})}}, "fp32", {D, T});
    w.output(w.op("reshape", {{"x", hiddenMajor}, {"shape", w.ints({1, i32(D), i32(T)})}}, "fp32", {1, D, T}, "encoded_output"));
    // Keeps the last P of the P + F frames. With P = 9 and F = 16, for example, columns 16 to 24
    // remain. If F were smaller than P, part of the old pre-cache would be carried on.
    w.output(w.op("slice_by_index", {{"x", all}, {"begin", w.ints({0, 0, i32(F)})}, {"end", w.ints({1, i32(MEL), i32(P + F)})}},
                  "fp32", {1, MEL, P}, "new_pre_cache"));
    w.output(w.op("concat", {{"values", nextChannel}, {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}}, "fp32",
                  {LAYERS, 1, CONTEXT, D}, "new_cache_last_channel"));
    w.output(w.op("concat", {{"values", nextTime}, {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}}, "fp32",
                  {LAYERS, 1, D, CONV_CACHE}, "new_cache_last_time"));
    // Counts the valid context frames and stops at the cache length: with T = 4 a count of 68
    // grows to 72 and is stored as 70.
    auto grown = w.op("add", {{"x", len}, {"y", w.ints({i32(T)})}}, "int32", {1});
    w.output(w.op("minimum", {{"x", grown}, {"y", w.ints({i32(CONTEXT)})}}, "int32", {1}, "new_cache_last_channel_len"));
    w.write(folder);
}

// Embedding and one LSTM step of width 640 from "targets", "h_in", "c_in".
benchsupport::LstmStep lstmStep(Builder& b, const MilValue& targets, const MilValue& hIn, const MilValue& cIn) {
    return benchsupport::lstmStep(b, targets, hIn, cIn, VOCAB, PRED, 1);
}

// 512 + 640 -> 640 -> 1027 -> "token_id", the blank favoured.
MilValue jointDecision(Builder& b, const MilValue& enc, const MilValue& dec) {
    auto& w = b.w;
    // Encoder and decoder vectors are first brought to the same width of 640, so that they can be
    // added element by element.
    auto e = b.linear(w.op("reshape", {{"x", enc}, {"shape", w.ints({1, i32(D)})}}, "fp32", {1, D}), 1, D, PRED);
    auto sum = w.op("add", {{"x", e}, {"y", b.linear(dec, 1, PRED, PRED)}}, "fp32", {1, PRED});
    auto act = w.op("relu", {{"x", sum}}, "fp32", {1, PRED});
    std::vector<float> bias(VOCAB, 0.0f);
    // The other biases are 0, so the argmax is the blank unless another class beats the blank's
    // weighted sum by more than 40. Lowering this value can raise the number of steps per frame
    // and so change what the benchmark measures.
    bias[BLANK] = 40.0f;
    auto logits = b.linear(act, 1, PRED, VOCAB, bias);
    // Without kept dimensions the argmax has shape {1}; the reshape gives "token_id" its three
    // axes.
    auto best = w.op("reduce_argmax", {{"x", logits}, {"axis", w.scalarInt(1)}, {"keep_dims", w.boolean(false)}}, "int32", {1});
    return w.op("reshape", {{"x", best}, {"shape", w.ints({1, 1, 1})}}, "int32", {1, 1, 1}, "token_id");
}

// Writes the same step in two forms: decoder and joint as separate models, and both in one. None
// of the three depends on the chunk size. The fused model passes the LSTM output straight to the
// joint, while the separate ones hand it over as a {1, 640, 1} array.
void writeStepModels(const fs::path& folder) {
    {
        Builder b;
        auto& w = b.w;
        auto targets = w.input("targets", "int32", {1, 1});
        w.input("target_length", "int32", {1});
        auto net = lstmStep(b, targets, w.input("h_in", "fp32", {1, 1, PRED}), w.input("c_in", "fp32", {1, 1, PRED}));
        w.output(w.op("reshape", {{"x", net.out}, {"shape", w.ints({1, i32(PRED), 1})}}, "fp32", {1, PRED, 1}, "decoder"));
        w.output(net.h);
        w.output(net.c);
        w.write(folder / "decoder.mlmodelc");
    }
    {
        Builder b;
        // The joint starts from seed 1000 here and in the fused model, so the two forms begin from
        // the same point. Change both places together.
        b.seed = 1000;
        auto& w = b.w;
        auto enc = w.input("encoder_step", "fp32", {1, D, 1});
        auto dec = w.input("decoder_step", "fp32", {1, PRED, 1});
        w.output(jointDecision(b, enc, w.op("reshape", {{"x", dec}, {"shape", w.ints({1, i32(PRED)})}}, "fp32", {1, PRED})));
        w.write(folder / "joint_decision.mlmodelc");
    }
    {
        Builder b;
        auto& w = b.w;
        auto targets = w.input("targets", "int32", {1, 1});
        auto net = lstmStep(b, targets, w.input("h_in", "fp32", {1, 1, PRED}), w.input("c_in", "fp32", {1, 1, PRED}));
        auto enc = w.input("encoder_step", "fp32", {1, D, 1});
        // Set after the LSTM is built and before the joint, so the LSTM keeps the builder's
        // starting seed, as in the separate decoder, and the joint starts where the separate joint
        // does.
        b.seed = 1000;
        w.output(jointDecision(b, enc, net.out));
        w.output(net.h);
        w.output(net.c);
        w.write(folder / "decoder_joint_decision_fused.mlmodelc");
    }
}

// One set per chunk size on disk, written on first use.
struct EouSet {
    fs::path folder;
    // Returns a reference into a static map. Map nodes do not move on insertion, so a set obtained
    // earlier stays valid when another size is added. The map has no lock, so call this from one
    // thread.
    static EouSet& forSize(StreamingChunkSize s) {
        static testsupport::TempDirectory dir{"eou-bench"};
        static std::map<int, EouSet> sets;
        const int key = static_cast<int>(static_cast<StreamingChunkSize::Case>(s));
        auto it = sets.find(key);
        if (it != sets.end()) return it->second;
        EouSet set{dir / s.modelSubdirectory()};
        std::filesystem::create_directories(set.folder);
        writeEncoder(set.folder / "streaming_encoder.mlmodelc", s);
        writeStepModels(set.folder);
        testsupport::StreamingAsrModels::writeVocabulary(set.folder / "vocab.json", VOCAB);
        // The entry is added only after all files are written. If a writer throws, no half-written
        // set is remembered and the next call writes it again.
        return sets.emplace(key, set).first->second;
    }
};

// Any argument other than 0 or 1 selects the 1280 ms size, so a new size needs its own case here
// as well as in the registered ranges.
StreamingChunkSize sizeOf(std::int64_t arg) {
    return arg == 0 ? StreamingChunkSize::ms160 : arg == 1 ? StreamingChunkSize::ms320 : StreamingChunkSize::ms1280;
}

// Mono at 16000 Hz, so n samples last n / 16 ms, which the shift computation in BM_EouChunk relies
// on.
platform::audio::PcmBuffer noise(std::size_t n, unsigned seed) {
    return *platform::audio::PcmBuffer::adopting(*platform::audio::AudioFormat::standard(16000, 1),
                                                 testsupport::randomValues(n, seed, 0.1f));
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is p * n rounded down
// and capped at n - 1: of 60 samples, p = 0.5 picks index 30 and p = 0.99 picks index 59, the
// slowest one. The vector must not be empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(std::min<double>(static_cast<double>(v.size() - 1), p * static_cast<double>(v.size())))];
}

void BM_EouChunk(benchmark::State& st) {
    zuruduve::AppLogger::setMinimumLevel(zuruduve::AppLogger::Level::warning);
    const StreamingChunkSize size = sizeOf(st.range(0));
    const bool fused = st.range(1) != 0;
    auto& set = EouSet::forSize(size);
    // Set before the manager is created and the models are loaded. All runs share one process, so
    // the other branch has to clear the variable, or a fused run would leave it set for a later
    // reference run.
    if (fused) setenv("LIRRA_EOU_FUSED", "1", 1); else unsetenv("LIRRA_EOU_FUSED");
    zuruduve::StreamingEouAsrManager m({}, size, 1280);
    m.loadModels(set.folder);
    long steps = 0;
    m.setPredictionObserver([&](std::string_view model) {
        // Counts every prediction except the encoder's. A reference step makes two, decoder and
        // joint, and a fused step one, hence the divisor in the steps counter.
        if (model != "streaming_encoder") ++steps;
    });
    // Supplies the part of the first chunk that exceeds one shift, so that adding one shift
    // completes a chunk.
    m.appendAudio(noise(static_cast<std::size_t>(size.chunkSamples() - size.shiftSamples()), 7));
    const auto shift = static_cast<std::size_t>(size.shiftSamples());
    for (int i = 0; i < 3; ++i) {  // warm
        m.appendAudio(noise(shift, 100 + i));
        m.processBufferedAudio();
    }
    // Records where the caches live after two consecutive chunks, enough to see both of the
    // manager's alternating buffers per cache. The addresses are only compared, never read
    // through.
    std::set<const void*> buffers;
    for (int i = 0; i < 2; ++i) {
        m.appendAudio(noise(shift, 200 + i));
        m.processBufferedAudio();
        const auto c = *m.encoderCaches();
        for (const auto* a : {&c.preCache, &c.cacheLastChannel, &c.cacheLastTime, &c.cacheLastChannelLen})
            buffers.insert(a->dataPointer());
    }
    std::vector<double> ms;
    long allocations = 0;
    double newCacheBytes = 0;
    unsigned seed = 300;
    // Drops the steps counted during the warm-up chunks, so the counter covers the timed ones
    // alone.
    steps = 0;
    for (auto _ : st) {
        // Making and appending the noise stays outside the measured time. The seed grows with each
        // chunk, so the audio differs from chunk to chunk.
        st.PauseTiming();
        m.appendAudio(noise(shift, seed++));
        st.ResumeTiming();
        const long before = benchsupport::allocationCount();
        // A separate clock keeps one duration per chunk, which the percentiles need; the
        // benchmark's own timer gives only a total.
        const auto start = std::chrono::steady_clock::now();
        m.processBufferedAudio();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        allocations += benchsupport::allocationCount() - before;
        st.PauseTiming();
        const auto c = *m.encoderCaches();
        // A cache at an address not seen in the two recorded chunks counts with its full size, so
        // zero means that all four stayed in known buffers.
        for (const auto* a : {&c.preCache, &c.cacheLastChannel, &c.cacheLastTime, &c.cacheLastChannelLen})
            if (!buffers.count(a->dataPointer())) newCacheBytes += static_cast<double>(a->byteCount());
        st.ResumeTiming();
    }
    const double chunks = static_cast<double>(ms.size());
    // There are 16 samples per millisecond: a shift of 5120 samples is 320 ms.
    const double shiftMs = static_cast<double>(shift) / 16.0;
    st.counters["p50_ms"] = percentile(ms, 0.5);
    st.counters["p99_ms"] = percentile(ms, 0.99);
    st.counters["shift_ms"] = shiftMs;
    // Below 1, the chunk at the 99th percentile is finished in less time than the audio it adds
    // lasts.
    st.counters["p99/shift"] = percentile(ms, 0.99) / shiftMs;
    // Audio time over processing time: 60 chunks of 320 ms handled in 1920 ms in total give 10.
    st.counters["RTFx"] = shiftMs * chunks / std::accumulate(ms.begin(), ms.end(), 0.0);
    st.counters["allocs/chunk"] = static_cast<double>(allocations) / chunks;
    st.counters["newCacheBytes/chunk"] = newCacheBytes / chunks;
    st.counters["rnntSteps/chunk"] = static_cast<double>(steps) / chunks / (fused ? 1.0 : 2.0);
    st.SetLabel(m.displayName() + (fused ? " fused" : " reference"));
}
// The fixed 60 iterations give each size and form the same number of samples, so their percentiles
// pick the same ranks.
BENCHMARK(BM_EouChunk)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60)
    ->UseRealTime();

// The reference: the encoder prediction alone on the same inputs.
void BM_EouEncoderOnly(benchmark::State& st) {
    // Must use the same set as BM_EouChunk for the comparison to hold. Nothing is fed back: each
    // call gets the same mel and cache arrays, so the manager's audio, decoding and cache handling
    // are left out.
    const StreamingChunkSize size = sizeOf(st.range(0));
    auto& set = EouSet::forSize(size);
    const auto model = ml::MLModel::load(set.folder / "streaming_encoder.mlmodelc");
    ml::MLMultiArray mel({1, MEL, size.melFrames()}, ml::MLMultiArrayDataType::Float32);
    const auto v = testsupport::randomValues(static_cast<std::size_t>(mel.count()), 3, 1.0f);
    mel.setFloats(v.data(), v.size());
    ml::MLMultiArray length({1}, ml::MLMultiArrayDataType::Int32);
    length.setValue(0, size.melFrames());
    ml::MLDictionaryFeatureProvider input({{"audio_signal", mel},
                                           {"audio_length", length},
                                           {"pre_cache", ml::MLMultiArray({1, MEL, size.preCacheSize()}, ml::MLMultiArrayDataType::Float32)},
                                           {"cache_last_channel", ml::MLMultiArray({LAYERS, 1, CONTEXT, D}, ml::MLMultiArrayDataType::Float32)},
                                           {"cache_last_time", ml::MLMultiArray({LAYERS, 1, D, CONV_CACHE}, ml::MLMultiArrayDataType::Float32)},
                                           {"cache_last_channel_len", ml::MLMultiArray({1}, ml::MLMultiArrayDataType::Int32)}});
    ml::MLDictionaryFeatureProvider out;
    // One untimed call, so that first-call work stays out of the samples.
    model.predict(input, {}, out);
    std::vector<double> ms;
    long allocations = 0;
    for (auto _ : st) {
        const long before = benchsupport::allocationCount();
        const auto start = std::chrono::steady_clock::now();
        model.predict(input, {}, out);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        allocations += benchsupport::allocationCount() - before;
    }
    st.counters["allocs/call"] = static_cast<double>(allocations) / static_cast<double>(ms.size());
    st.counters["p50_ms"] = percentile(ms, 0.5);
    st.counters["p99_ms"] = percentile(ms, 0.99);
    st.SetLabel(size.modelSubdirectory() + " encoder only");
}
// The decoder alone: one chunk's encoder frames through the RNN-T search.
void BM_EouDecoderOnly(benchmark::State& st) {
    // The step models are the same for each chunk size, so any set would do here.
    auto& set = EouSet::forSize(StreamingChunkSize::ms160);
    const bool fused = st.range(0) != 0;
    // The two separate models are passed in both cases; only the optional third one selects the
    // fused form.
    zuruduve::RnntDecoder decoder(ml::MLModel::load(set.folder / "decoder.mlmodelc"),
                                  ml::MLModel::load(set.folder / "joint_decision.mlmodelc"),
                                  fused ? std::optional(ml::MLModel::load(set.folder / "decoder_joint_decision_fused.mlmodelc"))
                                        : std::nullopt);
    ml::MLMultiArray frames({1, D, 4}, ml::MLMultiArrayDataType::Float32);
    const auto v = testsupport::randomValues(static_cast<std::size_t>(frames.count()), 5, 1.0f);
    frames.setFloats(v.data(), v.size());
    zuruduve::DecodeResult result;
    // Runs once before counting, so that first-use allocations of the decoder and the result do
    // not enter the average. Both objects are then reused by every iteration.
    decoder.decodeWithEOU(frames, 0, 0, 2, result);
    long allocations = 0, calls = 0;
    for (auto _ : st) {
        const long before = benchsupport::allocationCount();
        decoder.decodeWithEOU(frames, 0, 0, 2, result);
        allocations += benchsupport::allocationCount() - before;
        ++calls;
    }
    st.counters["allocs/chunk"] = static_cast<double>(allocations) / static_cast<double>(calls);
    st.SetLabel(fused ? "fused, 2 frames" : "reference, 2 frames");
}
// No iteration count is set, so the library chooses it; that is why the function counts its calls
// itself.
BENCHMARK(BM_EouDecoderOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_EouEncoderOnly)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
