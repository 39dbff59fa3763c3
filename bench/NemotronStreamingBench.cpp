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
#include "bench/NemotronBenchModels.hpp"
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

using namespace benchsupport::nemotron;
constexpr std::int64_t LOGITS = 1025, BLANK = 1024;

std::int64_t layerCount() {
    if (const char* v = std::getenv("NEMOTRON_BENCH_LAYERS")) {
        const int n = std::atoi(v);
        if (n > 0 && n <= 48) return n;
    }
    return 24;
}

void writeStepModels(const fs::path& folder) {
    writeDecoder(folder / "decoder.mlmodelc", LOGITS);
    writeJoint(folder / "joint.mlmodelc", LOGITS, BLANK);
    {
        // The same weights as the pair: the same seeds in the same order.
        ConformerBuilder b;
        auto net = predictionNetwork(b, LOGITS);
        auto& w = b.w;
        auto enc = w.input("encoder", "fp32", {1, D, 1});
        b.seed = 1000;
        w.output(joint(b, LOGITS, BLANK, enc, net.out));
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
            writeEncoder(folder / "encoder" / "encoder_int8.mlmodelc", chunkMelFrames, layers, false);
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
