// processChunk of the multilingual Nemotron recogniser on a model set of
// the real widths with random weights, written at start-up (never
// committed): the cache-aware encoder of 24 conformer layers of width 1024
// (int8 linear weights) with a "prompt_id" input, T = 14 frames per 1120 ms
// chunk; the 2 x 640 LSTM decoder and the 640 -> 13,088 joint (blank
// favoured), decoded on the bare path.
//
// BM_MultilingualChunk/<prefetch>/<tokenPrealloc> feeds the manager two
// chunks of new audio per iteration (so the first has a look-ahead) and
// reports per chunk: mean and p95 latency, the real-time factor against
// 1.12 s, µs per symbol step and allocations. BM_MultilingualEncoderOnly is
// the reference: the bare encoder prediction. BM_PartialCallback times the
// callback's transcript after ten minutes of tokens. NEMOTRON_BENCH_LAYERS
// overrides the layer count for a quick look.
//
// BM_StatefulChunk/<copy> runs the same encoder in its stateful form (the
// caches, 7.7 MB, kept as model state and updated in place) one chunk per
// iteration. A failed chunk is rolled back without copying that state; with
// copy = 1 the hook re-adds the per-chunk copy of every state buffer into
// fresh memory that the rollback used to make, so the two rows are the chunk
// time before and after in the same run; copy_ms_per_chunk is the copy's own
// time, the part the change removes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <numeric>

#include "bench/AllocationCounter.hpp"
#include "bench/BenchSupport.hpp"
#include "bench/NemotronBenchModels.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StreamingAsrModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace benchsupport::nemotron;
using Manager = zuruduve::StreamingNemotronMultilingualAsrManager;
using State = zuruduve::NemotronMultilingualStreamState;
constexpr std::int64_t LOGITS = 13088, BLANK = 13087, CHUNK_MEL = 112;

std::int64_t layerCount() {
    if (const char* v = std::getenv("NEMOTRON_BENCH_LAYERS")) {
        const int n = std::atoi(v);
        if (n > 0 && n <= 48) return n;
    }
    return 24;
}

struct MultilingualSet {
    testsupport::TempDirectory dir{"nemotron-ml-bench"};
    fs::path folder = dir / "multilingual_1120ms";
    std::int64_t layers = layerCount();
    MultilingualSet() {
        benchsupport::inChild([&] {
            fs::create_directories(folder);
            writeEncoder(folder / "encoder.mlmodelc", CHUNK_MEL, layers, true);
            writeEncoder(folder / "encoder_stateful.mlmodelc", CHUNK_MEL, layers, true, true);
            writeDecoder(folder / "decoder.mlmodelc", LOGITS);
            writeJoint(folder / "joint.mlmodelc", LOGITS, BLANK);
            testsupport::StreamingAsrModels::writeVocabulary(folder / "tokenizer.json", LOGITS);
        });
    }
    static MultilingualSet& shared() {
        static MultilingualSet s;
        return s;
    }
    zuruduve::NemotronMultilingualStreamingConfig config() const {
        zuruduve::NemotronMultilingualStreamingConfig c;  // 1120 ms, 128 bins, 13,087 + blank
        c.cacheChannelShape = {1, layers, CONTEXT, D};
        c.cacheTimeShape = {1, layers, D, CONV_CACHE};
        return c;
    }
};

// A manager holding the set as a load leaves it (options, buffers, reset state).
std::unique_ptr<Manager> loaded(const MultilingualSet& set, Manager::PredictionHook hook, bool stateful = false) {
    auto m = std::make_unique<Manager>(cpuOnly());
    m->withStreamState([&](State& s) {
        s.config = set.config();
        s.melExtractor.emplace(s.config.melFeatures);
        s.prefetchMelExtractor.emplace(s.config.melFeatures);
        s.encoder =
            ml::MLModel::load(set.folder / (stateful ? "encoder_stateful.mlmodelc" : "encoder.mlmodelc"), cpuOnly());
        s.decoder = ml::MLModel::load(set.folder / "decoder.mlmodelc", cpuOnly());
        s.joint = ml::MLModel::load(set.folder / "joint.mlmodelc", cpuOnly());
        s.tokenizer = std::make_shared<const zuruduve::NemotronMultilingualTokenizer>(set.folder / "tokenizer.json",
                                                                                     s.config.langTagTokenIds);
        s.encoderPredictionOptions = Manager::makePredictionOptions(s.encoder);
        s.decoderPredictionOptions = Manager::makePredictionOptions(s.decoder);
        s.jointPredictionOptions = Manager::makePredictionOptions(s.joint);
        s.encoderStepBuf = ml::MLMultiArray({1, s.config.encoderDim, 1}, ml::MLMultiArrayDataType::Float32);
        s.encoderProjStepBuf = ml::MLMultiArray({1, 1, 640}, ml::MLMultiArrayDataType::Float32);
        s.tokenInputBuf = ml::MLMultiArray({1, 1}, ml::MLMultiArrayDataType::Int32);
        s.tokenLenBuf = ml::MLMultiArray({1}, ml::MLMultiArrayDataType::Int32);
        s.tokenLenBuf->setValue(0, 1.0);
    });
    m->resetStates();
    m->setPredictionHook(std::move(hook));
    return m;
}

void BM_MultilingualChunk(benchmark::State& st) {
    zuruduve::AppLogger::setMinimumLevel(zuruduve::AppLogger::Level::warning);
    const bool prefetch = st.range(0) != 0, prealloc = st.range(1) != 0;
    testsupport::ScopedEnvironment env;
    env.set("ZURUDUVE_DISABLE_TRIPLE_STAGE", prefetch ? std::nullopt : std::optional<std::string>("1"));
    env.set("ZURUDUVE_DISABLE_TOKEN_PREALLOC", prealloc ? std::nullopt : std::optional<std::string>("1"));
    env.set("ZURUDUVE_DISABLE_BLANK_RESCUE", "1");
    auto& set = MultilingualSet::shared();
    std::atomic<long> steps{0};
    auto m = loaded(set, [&](std::string_view model, const ml::MLModel& network, const ml::MLFeatureProvider& input,
                             const ml::MLState* state, const ml::MLPredictionOptions& options,
                             ml::MLDictionaryFeatureProvider& result) {
        if (model == "joint") ++steps;
        state ? network.predict(input, *state, options, result) : network.predict(input, options, result);
    });
    const std::size_t C = 17920;
    unsigned seed = 1;
    const auto audio = [&] { return testsupport::randomValues(2 * C, seed++, 0.1f); };
    m->process(audio());  // warm
    std::vector<double> ms;
    long allocations = 0;
    double decodeNanos = 0;
    steps = 0;
    for (auto _ : st) {
        st.PauseTiming();
        const auto samples = audio();
        const std::uint64_t dec0 = m->decNanos();
        st.ResumeTiming();
        const long before = benchsupport::allocationCount();
        const auto start = std::chrono::steady_clock::now();
        m->process(samples);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 2);
        allocations += benchsupport::allocationCount() - before;
        decodeNanos += static_cast<double>(m->decNanos() - dec0);
    }
    const double chunks = 2.0 * static_cast<double>(st.iterations());
    const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
    st.counters["mean_ms"] = mean;
    st.counters["p95_ms"] = percentile(ms, 0.95);
    st.counters["RTF"] = mean / 1120.0;
    st.counters["us/step"] = steps ? decodeNanos / 1000.0 / static_cast<double>(steps.load()) : 0.0;
    st.counters["steps/chunk"] = static_cast<double>(steps.load()) / chunks;
    st.counters["allocs/chunk"] = static_cast<double>(allocations) / chunks;
    st.SetLabel(std::to_string(set.layers) + " layers" + (prefetch ? ", prefetch" : ", no prefetch") +
                (prealloc ? ", token buffers" : ", fresh token arrays"));
}
BENCHMARK(BM_MultilingualChunk)->Args({1, 1})->Args({0, 1})->Args({1, 0})->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

void BM_StatefulChunk(benchmark::State& st) {
    zuruduve::AppLogger::setMinimumLevel(zuruduve::AppLogger::Level::warning);
    const bool copy = st.range(0) != 0;
    testsupport::ScopedEnvironment env;
    env.set("ZURUDUVE_DISABLE_BLANK_RESCUE", "1");
    auto& set = MultilingualSet::shared();
    std::size_t stateBytes = 0, copiedBytes = 0;
    double copyMs = 0;
    auto m = loaded(
        set,
        [&](std::string_view model, const ml::MLModel& network, const ml::MLFeatureProvider& input,
            const ml::MLState* state, const ml::MLPredictionOptions& options, ml::MLDictionaryFeatureProvider& result) {
            if (state && copy && model == "encoder") {
                // What the rollback copied before every chunk.
                const auto start = std::chrono::steady_clock::now();
                std::vector<std::vector<char>> saved;
                for (const auto& name : state->names())
                    if (const auto buffer = state->multiArray(name)) {
                        const auto* bytes = static_cast<const char*>(buffer->dataPointer());
                        saved.emplace_back(bytes, bytes + buffer->byteCount());
                        copiedBytes += buffer->byteCount();
                    }
                benchmark::DoNotOptimize(saved.data());
                copyMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            }
            if (state) {
                stateBytes = 0;
                for (const auto& name : state->names())
                    if (const auto buffer = state->multiArray(name)) stateBytes += buffer->byteCount();
            }
            state ? network.predict(input, *state, options, result) : network.predict(input, options, result);
        },
        true);
    const std::size_t C = 17920;
    unsigned seed = 1;
    m->process(testsupport::randomValues(C, seed++, 0.1f));  // warm
    copiedBytes = 0;
    copyMs = 0;
    std::vector<double> ms;
    for (auto _ : st) {
        st.PauseTiming();
        const auto samples = testsupport::randomValues(C, seed++, 0.1f);
        st.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        m->process(samples);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    st.counters["mean_ms"] = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
    st.counters["median_ms"] = percentile(ms, 0.5);
    st.counters["state_MB"] = static_cast<double>(stateBytes) / 1e6;
    const double chunks = static_cast<double>(ms.size());
    // The copy's own share, less noisy than the chunk times on a busy machine.
    st.counters["copied_MB_per_chunk"] = static_cast<double>(copiedBytes) / 1e6 / chunks;
    st.counters["copy_ms_per_chunk"] = copyMs / chunks;
    st.SetLabel(std::to_string(set.layers) + " layers, stateful encoder" +
                (copy ? ", with the old per-chunk state copy" : ", no state copy"));
}
BENCHMARK(BM_StatefulChunk)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(8);

// The reference: the encoder prediction alone.
void BM_MultilingualEncoderOnly(benchmark::State& st) {
    auto& set = MultilingualSet::shared();
    const auto model = ml::MLModel::load(set.folder / "encoder.mlmodelc", cpuOnly());
    const std::int64_t total = CHUNK_MEL + PRE;
    ml::MLMultiArray mel({1, MEL, total}, ml::MLMultiArrayDataType::Float32);
    const auto v = testsupport::randomValues(static_cast<std::size_t>(mel.count()), 3, 1.0f);
    mel.setFloats(v.data(), v.size());
    ml::MLMultiArray one({1}, ml::MLMultiArrayDataType::Int32);
    one.setValue(0, static_cast<double>(total));
    const ml::MLDictionaryFeatureProvider input(
        {{"mel", mel},
         {"mel_length", one},
         {"prompt_id", ml::MLMultiArray({1}, ml::MLMultiArrayDataType::Int32)},
         {"cache_channel", ml::MLMultiArray({1, set.layers, CONTEXT, D}, ml::MLMultiArrayDataType::Float32)},
         {"cache_time", ml::MLMultiArray({1, set.layers, D, CONV_CACHE}, ml::MLMultiArrayDataType::Float32)},
         {"cache_len", ml::MLMultiArray({1}, ml::MLMultiArrayDataType::Int32)}});
    ml::MLDictionaryFeatureProvider out;
    model.predict(input, {}, out);
    for (auto _ : st) model.predict(input, {}, out);
    st.SetLabel("encoder only");
}
BENCHMARK(BM_MultilingualEncoderOnly)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// The transcript a partial callback gets after ten minutes (about 6,000 tokens).
void BM_PartialCallback(benchmark::State& st) {
    const auto& set = MultilingualSet::shared();
    const zuruduve::NemotronMultilingualTokenizer tokenizer(set.folder / "tokenizer.json", {});
    std::vector<std::int64_t> ids(6000);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>((i * 7919) % 13000);
    for (auto _ : st) benchmark::DoNotOptimize(tokenizer.decode(ids).text.size());
    st.SetLabel("6000 tokens");
}
BENCHMARK(BM_PartialCallback)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
