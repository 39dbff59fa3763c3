// Supertonic3 synthesis on stage models with the real interface widths (128
// text ids, text_emb 256 x 128, style 50 x 256, 144 latent channels, 3072
// samples per frame) and a vector estimator of realistic size (width 512,
// depthwise 1-D convolutions, feed-forward and cross-attention blocks,
// about 13 million random weights), written at start-up. Real-time factors
// are measured against the length of the audio each call produces; the text
// front end is measured on a long text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "platform/ml/MLModel.hpp"
#include "platform/system/Unicode.hpp"
#include "tests/support/Supertonic3Models.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Synthesizer.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3TextChunker.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"

using namespace zuruduve;

namespace {

// Measures text-to-speech cost at several levels: one chunk, a whole text, a single estimator
// call, a model load and the text front end. A shared Fixture writes a model repository once and
// opens it through two stores, one for each estimator option, with a synthesizer on top of each.
// The benchmarks reach it through fixture() before their loops, so writing and loading are not
// timed. runChunk and setRtf hold the timing shared by the synthesis cases, which divide compute
// time by audio length at 44.1 kHz.
const std::string kChunk = "The quick brown fox jumps over the lazy dog near the quiet river bank.";  // 70 characters

const std::string& twoParagraphs() {
    static const std::string text =
        "Morning light crept across the valley, waking the birds one by one. The farmers were already out, "
        "walking the long rows of barley and talking about the weather.\n\n"
        "By noon the market square was full. Children ran between the stalls, and the baker sold his last loaf "
        "before the church bell rang twice.";
    return text;
}

// tmp comes first so that it is destroyed last, after the stores and synthesizers that work from
// its files. Both stores read the same repository and differ only in the estimator option, which
// keeps their results comparable.
struct Fixture {
    testsupport::TempDirectory tmp;
    std::shared_ptr<Supertonic3ModelStore> dynamicStore, bucketStore;
    std::unique_ptr<Supertonic3Synthesizer> dynamicSynth, bucketSynth;
    Supertonic3VoiceStyle style;
    Fixture() {
        AppLogger::setMinimumLevel(AppLogger::Level::warning);
        testsupport::Supertonic3ModelOptions o;
        o.hidden = 512;
        o.layers = 6;
        o.secondsPerPosition = 0.06f;  // about 4.8 s for a 70-character chunk
        // Has to run before the style and the stores are loaded, as they read these files. The
        // stores are given the parent folder, while the repository itself sits in its supertonic-3
        // subfolder.
        testsupport::writeSupertonic3Repository(tmp.path() / "supertonic-3", o);
        const auto indexer = Supertonic3UnicodeProcessor::decodeIndexer(testsupport::supertonic3IndexerJson());
        style = Supertonic3VoiceStyle::load(tmp.path() / "supertonic-3" / "voice_styles" / "M1.json");
        dynamicStore = std::make_shared<Supertonic3ModelStore>(tmp.path(), ml::MLComputeUnits::cpuOnly,
                                                               Supertonic3VectorEstimator::fp16Dynamic());
        // Loading here moves the cost of loadIfNeeded into the fixture, so the first timed
        // synthesis does not carry it.
        dynamicStore->loadIfNeeded();
        bucketStore = std::make_shared<Supertonic3ModelStore>(tmp.path(), ml::MLComputeUnits::cpuOnly,
                                                              Supertonic3VectorEstimator::defaultOption());
        bucketStore->loadIfNeeded();
        // The synthesizer shares ownership of its store, and BM_EstimatorStep uses the same store
        // directly. Each synthesizer gets its own text processor, built from the same indexer.
        dynamicSynth = std::make_unique<Supertonic3Synthesizer>(AppLogger("Supertonic3Synthesizer"), dynamicStore,
                                                                Supertonic3UnicodeProcessor{indexer});
        bucketSynth = std::make_unique<Supertonic3Synthesizer>(AppLogger("Supertonic3Synthesizer"), bucketStore,
                                                               Supertonic3UnicodeProcessor{indexer});
    }
};

// Built on the first call and kept until exit, so a run filtered down to any fixture-based
// benchmark still works, whichever comes first.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Real-time factor: compute seconds per second of audio produced.
void setRtf(benchmark::State& state, double computeSeconds, double audioSeconds) {
    state.counters["rtf"] = audioSeconds > 0 ? computeSeconds / audioSeconds : 0;
    state.counters["audio_s"] = audioSeconds / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

// The benchmark argument is the number of steps passed to infer. Audio length is taken from the
// samples returned, so the factor stays right if the model predicts another duration.
void runChunk(benchmark::State& state, Supertonic3Synthesizer& s) {
    const int steps = static_cast<int>(state.range(0));
    double compute = 0, audio = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto r = s.infer(kChunk, "en", fixture().style, steps, 1.05f);
        compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        audio += static_cast<double>(r.samples.size()) / 44100.0;
    }
    setRtf(state, compute, audio);
}

void BM_ChunkFp16Dynamic(benchmark::State& state) { runChunk(state, *fixture().dynamicSynth); }
BENCHMARK(BM_ChunkFp16Dynamic)->Arg(5)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs under cpuOnly like the dynamic case, so the gap between the two comes from the estimator
// option and not from the hardware.
void BM_ChunkAneBucketedInt4(benchmark::State& state) { runChunk(state, *fixture().bucketSynth); }
BENCHMARK(BM_ChunkAneBucketedInt4)->Arg(5)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two paragraphs through the engine's chunking and silences; time to first
// audio is the first chunk's synthesis.
void BM_TwoParagraphs(benchmark::State& state) {
    auto& f = fixture();
    const int steps = static_cast<int>(state.range(0));
    // Chunked once, before the loop, so the timings below hold synthesis only; BM_TextFrontEnd
    // measures the chunking.
    const auto chunks = Supertonic3Manager::chunksFor(twoParagraphs(), "en");
    double compute = 0, audio = 0, first = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t samples = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            samples += f.bucketSynth->infer(chunks[i], "en", f.style, steps, 1.05f).samples.size();
            // Read straight after the first chunk, while start still marks the beginning of the
            // iteration, so it is the wait before any sound could play.
            if (i == 0) first += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Counts 2205 samples, 0.05 s at 44.1 kHz, for the pause before every chunk but the
            // first: three chunks add 4410. The pause enters the audio length only; no silent
            // samples are created.
            if (i > 0) samples += 2205;
        }
        compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        audio += static_cast<double>(samples) / 44100.0;
    }
    setRtf(state, compute, audio);
    state.counters["first_audio_ms"] = 1000.0 * first / static_cast<double>(state.iterations());
    state.counters["chunks"] = static_cast<double>(chunks.size());
}
BENCHMARK(BM_TwoParagraphs)->Arg(5)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One estimator call on the dynamic model at P frames.
void BM_EstimatorStep(benchmark::State& state) {
    auto& f = fixture();
    const std::int64_t P = state.range(0);
    // Fetched before the loop, so choosing or loading the model is not part of the step time.
    auto [model, padded] = f.dynamicStore->vectorEstimator(P);
    ml::MLMultiArray noisy({1, 144, P}, ml::MLMultiArrayDataType::Float32);
    ml::MLMultiArray mask({1, 1, P}, ml::MLMultiArrayDataType::Float32);
    ml::MLMultiArray emb({1, 256, 128}, ml::MLMultiArrayDataType::Float32);
    ml::MLMultiArray styleTtl({1, 50, 256}, ml::MLMultiArrayDataType::Float32);
    ml::MLMultiArray textMask({1, 1, 128}, ml::MLMultiArrayDataType::Float32);
    ml::MLMultiArray step({1}, ml::MLMultiArrayDataType::Float32), total({1}, ml::MLMultiArrayDataType::Float32);
    // Marks all P positions as real frames, so none of the latent is treated as padding.
    for (std::int64_t i = 0; i < P; ++i) mask.setValue(i, 1.0);
    // One provider serves all iterations, so the loop times prediction without the cost of
    // building inputs. The keys have to match the model's input names.
    ml::MLDictionaryFeatureProvider in({{"noisy_latent", ml::MLFeatureValue::withMultiArray(noisy)},
                                        {"latent_mask", ml::MLFeatureValue::withMultiArray(mask)},
                                        {"text_emb", ml::MLFeatureValue::withMultiArray(emb)},
                                        {"style_ttl", ml::MLFeatureValue::withMultiArray(styleTtl)},
                                        {"text_mask", ml::MLFeatureValue::withMultiArray(textMask)},
                                        {"current_step", ml::MLFeatureValue::withMultiArray(step)},
                                        {"total_step", ml::MLFeatureValue::withMultiArray(total)}});
    for (auto _ : state) benchmark::DoNotOptimize(model.prediction(in));
    // Seconds of audio P frames stand for, per second of compute.
    state.counters["audio_s_per_step"] = static_cast<double>(P) * 3072.0 / 44100.0;
}
BENCHMARK(BM_EstimatorStep)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

// Loads the 256-frame int4 bundle straight from disk, without going through a store, so every
// iteration makes a full load call. The fixture is needed only for the files it wrote.
void BM_BucketLoadInt4(benchmark::State& state) {
    auto& f = fixture();
    const auto path = f.tmp.path() / "supertonic-3" / "VectorEstimatorVariants" / "VectorEstimator_L256_int4.mlmodelc";
    ml::MLModelConfiguration c;
    c.computeUnits = ml::MLComputeUnits::cpuOnly;
    for (auto _ : state) benchmark::DoNotOptimize(ml::MLModel::load(path, c));
}
BENCHMARK(BM_BucketLoadInt4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Chunking, normalising and encoding a long text (Latin and Korean).
void BM_TextFrontEnd(benchmark::State& state) {
    const bool korean = state.range(0) != 0;
    std::string text;
    // size() counts UTF-8 bytes, not characters. A Hangul syllable takes three bytes, so the
    // Korean text reaches 20000 with far fewer characters, which is why the counter below uses
    // graphemes.
    while (text.size() < 20000)
        text += korean ? "오늘은 날씨가 맑고 따뜻합니다. 우리는 공원에서 산책을 했습니다.\n\n" : twoParagraphs() + "\n\n";
    const std::string lang = korean ? "ko" : "en";
    const Supertonic3UnicodeProcessor p{Supertonic3UnicodeProcessor::decodeIndexer(testsupport::supertonic3IndexerJson())};
    for (auto _ : state) {
        // chunksFor sits in the loop header and runs once per iteration, so chunking is timed
        // together with encoding. Each chunk is encoded as a batch of one.
        for (const auto& c : Supertonic3Manager::chunksFor(text, lang)) benchmark::DoNotOptimize(p.encode({c}, {lang}));
    }
    // kIsRate divides by elapsed seconds, and the factor of 1000 turns that into milliseconds.
    // With 20000 graphemes, 50 iterations and 2 s, the result is 1000000 / 1000 / 2 = 500. Without
    // UseRealTime the elapsed time is CPU time.
    state.counters["chars_per_ms"] = benchmark::Counter(
        static_cast<double>(state.iterations() * platform::system::unicode::graphemeCount(text)) / 1000.0,
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TextFrontEnd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
