// Cost of one streaming Sortformer step (SortformerDiarizer::process on one
// new chunk of 7680 samples: mel frames, the model call, the state update
// and the timeline update) on a model of the published size: a kernel-8
// pre-encoder to 512, 17 conformer-style layers at 512 and 18 transformer
// layers at 192 over the 242 packed frames, a sigmoid head; random weights
// (about 117 M parameters), written at start-up.
//
// Reference: the real-time length of the audio. Counters:
//   rtf              processing time / audio time (one chunk core = 0.48 s)
//   allocs_per_chunk operator new calls per step, the runtime's included
// BM_Stream streams 1 or 10 minutes in 0.1 s pieces and reports its RTF.
// BM_OneCallAgainstPieces passes 10 minutes or one hour to the test kit's
// tiny model in one call and in 0.1 s pieces (CPU-time ratio).
// BM_TimelineAddChunk and BM_SpeakerCacheCompression time the two
// bookkeeping steps alone. A model of this class runs at RTF 0.03-0.04 on a
// 12-thread CPU.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>

#include "bench/AllocationCounter.hpp"
#include "bench/BenchSupport.hpp"
#include "tests/support/SortformerModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimeline.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerStateUpdater.hpp"

namespace {

using namespace zuruduve;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkSamples = 7680;  // one chunk core, 0.48 s
constexpr double kChunkSeconds = 0.48;

std::vector<float> audio(std::size_t n, unsigned seed) { return testsupport::sortformerTestAudio(n, seed); }

struct Realistic {
    testsupport::TempDirectory dir;
    std::optional<SortformerModels> models;
    Realistic() {
        const auto path = testsupport::SortformerModelWriter::realisticSize().write(dir.path());
        models.emplace(SortformerModels::load(SortformerConfig::defaultConfig(), path));
    }
};

Realistic& realistic() {
    static Realistic r;
    return r;
}

void BM_StreamingChunk(benchmark::State& state) {
    SortformerDiarizer d;
    d.initialize(*realistic().models);
    // Warm up until the speaker cache has been compressed: the steady state.
    d.process(audio(16680 + 40 * kChunkSamples, 1), std::nullopt);
    const auto piece = audio(kChunkSamples, 2);
    double seconds = 0;
    long allocs = 0;
    for (auto _ : state) {
        const long a0 = benchsupport::allocationCount();
        const auto t0 = Clock::now();
        auto u = d.process(piece, std::nullopt);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        allocs += benchsupport::allocationCount() - a0;
        benchmark::DoNotOptimize(u);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["rtf"] = seconds / (n * kChunkSeconds);
    state.counters["allocs_per_chunk"] = static_cast<double>(allocs) / n;
}
BENCHMARK(BM_StreamingChunk)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Argument: seconds of audio streamed (600 is the ten-minute reference run).
void BM_Stream(benchmark::State& state) {
    const auto streamSeconds = static_cast<double>(state.range(0));
    const auto stream = audio(static_cast<std::size_t>(16000 * streamSeconds), 3);
    for (auto _ : state) {
        SortformerDiarizer d;
        d.initialize(*realistic().models);
        const auto t0 = Clock::now();
        for (std::size_t at = 0; at < stream.size(); at += 1600)
            d.process(std::span<const float>(stream).subspan(at, std::min<std::size_t>(1600, stream.size() - at)),
                      std::nullopt);
        d.finalizeSession();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.counters["rtf"] = seconds / streamSeconds;
        state.counters["frames"] = static_cast<double>(d.numFramesProcessed());
    }
}
BENCHMARK(BM_Stream)->Arg(60)->Arg(600)->Unit(benchmark::kSecond)->Iterations(1);

// The test kit's tiny model (a linear map of the packed rows): the model is
// cheap, so the time is the diarizer's own buffer handling.
SortformerModels& tinyModels() {
    static testsupport::TempDirectory dir;
    static SortformerModels m =
        SortformerModels::load(SortformerConfig::defaultConfig(), testsupport::SortformerModelWriter{}.write(dir.path()));
    return m;
}

// Argument: seconds of audio (3600: one hour). The same audio in one
// process() call and in 0.1 s pieces, then finalizeSession(); ratio is the
// one-call CPU time over the pieces' (near 1 when the buffers stay linear).
void BM_OneCallAgainstPieces(benchmark::State& state) {
    const auto streamSeconds = static_cast<double>(state.range(0));
    const auto stream = audio(static_cast<std::size_t>(16000 * streamSeconds), 6);
    for (auto _ : state) {
        benchsupport::oneCallAgainstPieces(state, stream.size(), streamSeconds, [&](std::size_t piece) {
            SortformerDiarizer d;
            d.initialize(tinyModels());
            for (std::size_t at = 0; at < stream.size(); at += piece)
                d.process(std::span<const float>(stream).subspan(at, std::min(piece, stream.size() - at)),
                          std::nullopt);
            d.finalizeSession();
            benchmark::DoNotOptimize(d.numFramesProcessed());
        });
    }
}
BENCHMARK(BM_OneCallAgainstPieces)->Arg(600)->Arg(3600)->Unit(benchmark::kSecond)->Iterations(1);

void BM_TimelineAddChunk(benchmark::State& state) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(0, 1);
    std::vector<std::vector<float>> fin(64, std::vector<float>(24)), tent(64, std::vector<float>(28));
    for (auto& v : fin)
        for (auto& x : v) x = u(rng);
    for (auto& v : tent)
        for (auto& x : v) x = u(rng);
    auto config = DiarizerTimelineConfig::sortformerDefault();
    config.maxStoredFrames = 10000;
    DiarizerTimeline t(config);
    std::size_t k = 0;
    for (auto _ : state) {
        auto r = t.addPredictions(fin[k % 64], tent[k % 64]);
        benchmark::DoNotOptimize(r);
        ++k;
    }
    state.SetItemsProcessed(state.iterations() * 6);  // finalized frames
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kChunkSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TimelineAddChunk);

void BM_SpeakerCacheCompression(benchmark::State& state) {
    const auto config = SortformerConfig::defaultConfig();
    SortformerStateUpdater updater(config);
    SortformerStreamingState full(config);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 1);
    const int T = config.spkcacheLen + config.spkcacheUpdatePeriod;
    full.spkcacheLength = T;
    full.spkcache.resize(static_cast<std::size_t>(T * config.preEncoderDims));
    for (auto& x : full.spkcache) x = u(rng);
    full.spkcachePreds = std::vector<float>(static_cast<std::size_t>(T * config.numSpeakers));
    for (auto& x : *full.spkcachePreds) x = u(rng);
    for (auto _ : state) {
        state.PauseTiming();
        SortformerStreamingState s = full;
        state.ResumeTiming();
        updater.compressSpkcache(s);
        benchmark::DoNotOptimize(s.spkcache.data());
    }
}
BENCHMARK(BM_SpeakerCacheCompression)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
