// The English Nemotron recogniser's per-chunk work on models of the real
// size with random weights, written at start-up (never committed):
//
//   encoder/encoder_int8  24 cache-aware conformer layers of width 1024 (half
//                      feed-forward 4096, 8-head attention over a 70-frame
//                      context cache, GLU and a causal depthwise convolution
//                      of kernel 9 over an 8-frame cache), 8x frame stacking,
//                      linear weights int8 per output channel (about 0.6 G
//                      weights); "mel" [1, 128, chunk + 9] -> "encoded"
//                      [1, 1024, chunk / 8] and the three caches
//   decoder            embedding + 2-layer LSTM of width 640
//   joint              1024 + 640 -> 640 -> 1025 logits, the blank favoured
//                      (about one step per frame, as in speech with pauses)
//   decoder_joint      both in one model
//
// BM_NemotronChunk/<ms>/<fused> times processBufferedAudio() for one chunk of
// new audio (mel, encoder, greedy decoding, commit) and reports p50 and p99
// per chunk, the real-time factor (time per chunk / chunk length), the share
// of the decoding loop, decoding steps per second and allocations per
// chunk. BM_NemotronEncoderOnly is the reference: the bare encoder
// prediction on the same inputs. NEMOTRON_BENCH_LAYERS overrides the layer
// count for a quick look.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "bench/AllocationCounter.hpp"
#include "bench/BenchSupport.hpp"
#include "bench/CacheAwareConformer.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/StreamingAsrModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace {

namespace fs = std::filesystem;
using benchsupport::ConformerBuilder;
using testsupport::MilValue;

constexpr std::int64_t D = 1024, FF = 4096, HEADS = 8, CONTEXT = 70, CONV_CACHE = 8, KERNEL = 9;
constexpr std::int64_t PRED = 640, PRED_LAYERS = 2, LOGITS = 1025, BLANK = 1024, MEL = 128, PRE = 9;

std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

std::int64_t layerCount() {
    if (const char* v = std::getenv("NEMOTRON_BENCH_LAYERS")) {
        const int n = std::atoi(v);
        if (n > 0 && n <= 48) return n;
    }
    return 24;
}

void writeEncoder(const fs::path& folder, std::int64_t chunkMelFrames, std::int64_t layers) {
    ConformerBuilder b({D, FF, HEADS, CONTEXT, CONV_CACHE, KERNEL, true});
    auto& w = b.w;
    const std::int64_t total = chunkMelFrames + PRE, T = chunkMelFrames / 8;
    auto mel = w.input("mel", "fp32", {1, MEL, total});
    w.input("mel_length", "int32", {1});
    auto channel = w.input("cache_channel", "fp32", {1, layers, CONTEXT, D});
    auto time = w.input("cache_time", "fp32", {1, layers, D, CONV_CACHE});
    auto len = w.input("cache_len", "int32", {1});

    auto frames = w.op("reshape", {{"x", mel}, {"shape", w.ints({i32(MEL), i32(total)})}}, "fp32", {MEL, total});
    auto timeMajor = w.op("transpose", {{"x", frames}, {"perm", w.ints({1, 0})}}, "fp32", {total, MEL});
    auto used = w.op("slice_by_index", {{"x", timeMajor}, {"begin", w.ints({0, 0})}, {"end", w.ints({i32(8 * T), i32(MEL)})}},
                     "fp32", {8 * T, MEL});
    auto stacked = w.op("reshape", {{"x", used}, {"shape", w.ints({i32(T), i32(8 * MEL)})}}, "fp32", {T, 8 * MEL});
    MilValue x = b.linear(stacked, T, 8 * MEL, D);
    std::vector<MilValue> nextChannel, nextTime;
    for (std::int64_t l = 0; l < layers; ++l) {
        x = b.add(x, b.feedForward(x, T), {T, D});
        auto [att, ctx] = b.attention(x, b.layerSlice(channel, l, CONTEXT, D, 1), T);
        x = b.add(x, att, {T, D});
        auto [conv, tail] = b.convolution(x, b.layerSlice(time, l, D, CONV_CACHE, 1), T);
        x = b.add(x, conv, {T, D});
        x = b.add(x, b.feedForward(x, T), {T, D});
        x = b.norm(x, T);
        nextChannel.push_back(w.op("reshape", {{"x", ctx}, {"shape", w.ints({1, 1, i32(CONTEXT), i32(D)})}}, "fp32", {1, 1, CONTEXT, D}));
        nextTime.push_back(w.op("reshape", {{"x", tail}, {"shape", w.ints({1, 1, i32(D), i32(CONV_CACHE)})}}, "fp32", {1, 1, D, CONV_CACHE}));
    }
    auto hiddenMajor = w.op("transpose", {{"x", x}, {"perm", w.ints({1, 0})}}, "fp32", {D, T});
    w.output(w.op("reshape", {{"x", hiddenMajor}, {"shape", w.ints({1, i32(D), i32(T)})}}, "fp32", {1, D, T}, "encoded"));
    w.output(w.op("concat", {{"values", nextChannel}, {"axis", w.scalarInt(1)}, {"interleave", w.boolean(false)}}, "fp32",
                  {1, layers, CONTEXT, D}, "cache_channel_out"));
    w.output(w.op("concat", {{"values", nextTime}, {"axis", w.scalarInt(1)}, {"interleave", w.boolean(false)}}, "fp32",
                  {1, layers, D, CONV_CACHE}, "cache_time_out"));
    auto grown = w.op("add", {{"x", len}, {"y", w.ints({i32(T)})}}, "int32", {1});
    w.output(w.op("minimum", {{"x", grown}, {"y", w.ints({i32(CONTEXT)})}}, "int32", {1}, "cache_len_out"));
    w.write(folder);
}

// 1024 + 640 -> 640 -> 1025 "logits" [1, 1, 1, 1025], the blank favoured.
MilValue joint(ConformerBuilder& b, const MilValue& enc, const MilValue& dec) {
    auto& w = b.w;
    auto e = b.linear(w.op("reshape", {{"x", enc}, {"shape", w.ints({1, i32(D)})}}, "fp32", {1, D}), 1, D, PRED, {}, false);
    auto sum = w.op("add", {{"x", e}, {"y", b.linear(dec, 1, PRED, PRED, {}, false)}}, "fp32", {1, PRED});
    auto act = w.op("relu", {{"x", sum}}, "fp32", {1, PRED});
    std::vector<float> bias(LOGITS, 0.0f);
    bias[BLANK] = 40.0f;
    auto logits = b.linear(act, 1, PRED, LOGITS, bias, false);
    return w.op("reshape", {{"x", logits}, {"shape", w.ints({1, 1, 1, i32(LOGITS)})}}, "fp32", {1, 1, 1, LOGITS}, "logits");
}

// The prediction network of "token", "token_length", "h_in", "c_in".
benchsupport::LstmStep predictionNetwork(ConformerBuilder& b) {
    auto& w = b.w;
    const std::vector<std::int64_t> state{PRED_LAYERS, 1, PRED};
    auto token = w.input("token", "int32", {1, 1});
    w.input("token_length", "int32", {1});
    return benchsupport::lstmStep(b, token, w.input("h_in", "fp32", state), w.input("c_in", "fp32", state), LOGITS, PRED,
                                  PRED_LAYERS);
}

void writeStepModels(const fs::path& folder) {
    {
        ConformerBuilder b;
        auto net = predictionNetwork(b);
        auto& w = b.w;
        w.output(w.op("reshape", {{"x", net.out}, {"shape", w.ints({1, i32(PRED), 1})}}, "fp32", {1, PRED, 1}, "decoder_out"));
        w.output(net.h);
        w.output(net.c);
        w.write(folder / "decoder.mlmodelc");
    }
    {
        ConformerBuilder b({}, 1000);
        auto& w = b.w;
        auto enc = w.input("encoder", "fp32", {1, D, 1});
        auto dec = w.input("decoder", "fp32", {1, PRED, 1});
        w.output(joint(b, enc, w.op("reshape", {{"x", dec}, {"shape", w.ints({1, i32(PRED)})}}, "fp32", {1, PRED})));
        w.write(folder / "joint.mlmodelc");
    }
    {
        // The same weights as the pair: the same seeds in the same order.
        ConformerBuilder b;
        auto net = predictionNetwork(b);
        auto& w = b.w;
        auto enc = w.input("encoder", "fp32", {1, D, 1});
        b.seed = 1000;
        w.output(joint(b, enc, net.out));
        w.output(net.h);
        w.output(net.c);
        w.write(folder / "decoder_joint.mlmodelc");
    }
}

std::string metadata(std::int64_t chunkMelFrames, std::int64_t layers) {
    const auto s = [](std::int64_t v) { return std::to_string(v); };
    return "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": " + s(chunkMelFrames) +
           ", \"chunk_ms\": " + s(chunkMelFrames * 10) + ", \"pre_encode_cache\": 9, \"total_mel_frames\": " +
           s(chunkMelFrames + PRE) + ", \"vocab_size\": 1024, \"blank_idx\": 1024, \"encoder_dim\": 1024, " +
           "\"decoder_hidden\": 640, \"decoder_layers\": 2, \"cache_channel_shape\": [1, " + s(layers) +
           ", 70, 1024], \"cache_time_shape\": [1, " + s(layers) + ", 1024, 8]}";
}

// One model set on disk at a time (each encoder is about 0.6 GB), written in
// a child process so the writer's buffers stay out of this one.
struct NemotronSet {
    testsupport::TempDirectory dir{"nemotron-bench"};
    fs::path folder;
    std::int64_t chunkMelFrames, layers = layerCount();
    explicit NemotronSet(std::int64_t chunk) : chunkMelFrames(chunk) {
        folder = dir / ("nemotron_" + std::to_string(chunk * 10) + "ms");
        benchsupport::inChild([&] {
            fs::create_directories(folder / "encoder");
            writeEncoder(folder / "encoder" / "encoder_int8.mlmodelc", chunkMelFrames, layers);
            writeStepModels(folder);
            testsupport::StreamingAsrModels::writeVocabulary(folder / "tokenizer.json", LOGITS);
            testsupport::writeFile(folder / "metadata.json", metadata(chunkMelFrames, layers));
        });
    }
    static NemotronSet& forChunk(std::int64_t chunkMs) {
        static std::unique_ptr<NemotronSet> current;
        if (!current || current->chunkMelFrames * 10 != chunkMs) {
            current.reset();
            current = std::make_unique<NemotronSet>(chunkMs / 10);
        }
        return *current;
    }
};

ml::MLModelConfiguration cpuOnly() {
    ml::MLModelConfiguration c;
    c.computeUnits = ml::MLComputeUnits::cpuOnly;
    return c;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(std::min<double>(static_cast<double>(v.size() - 1), p * static_cast<double>(v.size())))];
}

void BM_NemotronChunk(benchmark::State& st) {
    zuruduve::AppLogger::setMinimumLevel(zuruduve::AppLogger::Level::warning);
    const std::int64_t chunkMs = st.range(0);
    const bool fused = st.range(1) != 0;
    auto& set = NemotronSet::forChunk(chunkMs);
    zuruduve::StreamingNemotronAsrManager m(cpuOnly());
    {
        // Without the fused model in the folder the separate pair decodes.
        const fs::path fusedModel = set.folder / "decoder_joint.mlmodelc", aside = set.folder / "decoder_joint.off";
        if (!fused) fs::rename(fusedModel, aside);
        m.loadModels(set.folder);
        if (!fused) fs::rename(aside, fusedModel);
    }

    using Clock = std::chrono::steady_clock;
    long steps = 0;
    Clock::time_point firstStep{};
    m.setPredictionObserver([&](std::string_view model, const ml::MLFeatureProvider&) {
        if (model == "encoder") return;
        if (model != "decoder") ++steps;  // one joint or fused call per step
        if (firstStep == Clock::time_point{}) firstStep = Clock::now();
    });
    const auto chunkSamples = static_cast<std::size_t>(m.config().chunkSamples());
    unsigned seed = 1;
    const auto feed = [&] { m.appendSamples(testsupport::randomValues(chunkSamples, seed++, 0.1f)); };
    for (int i = 0; i < 2; ++i) {  // warm
        feed();
        m.processBufferedAudio();
    }
    std::vector<double> ms;
    double decodeSeconds = 0;
    long allocations = 0;
    steps = 0;
    for (auto _ : st) {
        st.PauseTiming();
        feed();
        firstStep = {};
        st.ResumeTiming();
        const long before = benchsupport::allocationCount();
        const auto start = Clock::now();
        m.processBufferedAudio();
        const auto end = Clock::now();
        allocations += benchsupport::allocationCount() - before;
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        if (firstStep != Clock::time_point{}) decodeSeconds += std::chrono::duration<double>(end - firstStep).count();
    }
    const double chunks = static_cast<double>(ms.size());
    const double total = std::accumulate(ms.begin(), ms.end(), 0.0);
    st.counters["p50_ms"] = percentile(ms, 0.5);
    st.counters["p99_ms"] = percentile(ms, 0.99);
    st.counters["chunk_ms"] = static_cast<double>(chunkMs);
    st.counters["RTF"] = total / chunks / static_cast<double>(chunkMs);
    st.counters["decode_share"] = decodeSeconds * 1000.0 / total;
    st.counters["steps/chunk"] = static_cast<double>(steps) / chunks;
    st.counters["steps/s"] = decodeSeconds > 0 ? static_cast<double>(steps) / decodeSeconds : 0.0;
    st.counters["allocs/chunk"] = static_cast<double>(allocations) / chunks;
    st.SetLabel(m.displayName() + ", " + std::to_string(set.layers) + " layers" + (fused ? ", fused" : ", separate"));
}
// The reference: the encoder prediction alone on the same inputs.
void BM_NemotronEncoderOnly(benchmark::State& st) {
    const std::int64_t chunkMs = st.range(0);
    auto& set = NemotronSet::forChunk(chunkMs);
    const auto model = ml::MLModel::load(set.folder / "encoder" / "encoder_int8.mlmodelc", cpuOnly());
    const std::int64_t total = set.chunkMelFrames + PRE;
    ml::MLMultiArray mel({1, MEL, total}, ml::MLMultiArrayDataType::Float32);
    const auto v = testsupport::randomValues(static_cast<std::size_t>(mel.count()), 3, 1.0f);
    mel.setFloats(v.data(), v.size());
    ml::MLMultiArray length({1}, ml::MLMultiArrayDataType::Int32);
    length.setValue(0, static_cast<double>(total));
    ml::MLDictionaryFeatureProvider input(
        {{"mel", mel},
         {"mel_length", length},
         {"cache_channel", ml::MLMultiArray({1, set.layers, CONTEXT, D}, ml::MLMultiArrayDataType::Float32)},
         {"cache_time", ml::MLMultiArray({1, set.layers, D, CONV_CACHE}, ml::MLMultiArrayDataType::Float32)},
         {"cache_len", ml::MLMultiArray({1}, ml::MLMultiArrayDataType::Int32)}});
    ml::MLDictionaryFeatureProvider out;
    model.predict(input, {}, out);
    std::vector<double> ms;
    for (auto _ : st) {
        const auto start = std::chrono::steady_clock::now();
        model.predict(input, {}, out);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    st.counters["p50_ms"] = percentile(ms, 0.5);
    st.counters["RTF"] = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size()) /
                         static_cast<double>(chunkMs);
    st.SetLabel(std::to_string(chunkMs) + "ms encoder only");
}
// By chunk size, so that each size's set is written once.
BENCHMARK(BM_NemotronChunk)->Args({560, 1})->Args({560, 0})->Unit(benchmark::kMillisecond)->Iterations(16)->UseRealTime();
BENCHMARK(BM_NemotronEncoderOnly)->Arg(560)->Unit(benchmark::kMillisecond)->Iterations(16)->UseRealTime();
BENCHMARK(BM_NemotronChunk)->Args({1120, 1})->Args({1120, 0})->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();
BENCHMARK(BM_NemotronEncoderOnly)->Arg(1120)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();
BENCHMARK(BM_NemotronChunk)->Args({2240, 1})->Args({2240, 0})->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();
BENCHMARK(BM_NemotronEncoderOnly)->Arg(2240)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
