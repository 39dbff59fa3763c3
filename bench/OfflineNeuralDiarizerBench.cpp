// Cost of whole-file Sortformer diarization on a model of the published
// size: a kernel-8 pre-encoder to 512, 17 conformer-style layers at 512 and
// 18 transformer layers at 192 over a 384-frame window, a sigmoid head;
// random weights (about 117 M parameters), written at start-up.
//
// Reference: the real-time length of the audio. Counters:
//   rtf          processing time / audio time
//   peak_rss_mb  the process's peak resident set so far
// BM_OfflineWindow times one 30.72 s window (OfflineSortformerModels::runOffline);
// BM_OfflineRecording diarizes 1 or 10 minutes through processComplete
// (mel features, overlapping windows, stitching, the timeline). A model of
// this class runs at RTF 0.03-0.04 on a 12-thread CPU.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <random>

#include "tests/support/SortformerModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"

namespace {

using namespace zuruduve;
using Clock = std::chrono::steady_clock;

double peakRssMb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Realistic {
    testsupport::TempDirectory dir;
    std::optional<OfflineSortformerModels> models;
    Realistic() {
        const auto path = testsupport::OfflineSortformerModelWriter::realisticSize().write(dir.path());
        models.emplace(OfflineSortformerModels::load(OfflineSortformerConfig::offlineV2_1(), path));
    }
};

Realistic& realistic() {
    static Realistic r;
    return r;
}

void BM_OfflineWindow(benchmark::State& state) {
    const auto& models = *realistic().models;
    std::mt19937 rng(1);
    std::normal_distribution<float> n(-8.0f, 3.0f);
    std::vector<float> mel(3072 * 128);
    for (auto& v : mel) v = n(rng);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto p = models.runOffline(mel, 3072);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        benchmark::DoNotOptimize(p);
    }
    state.counters["rtf"] = seconds / (static_cast<double>(state.iterations()) * 30.72);
    state.counters["peak_rss_mb"] = peakRssMb();
}
BENCHMARK(BM_OfflineWindow)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Argument: seconds of audio (600 is the ten-minute reference run).
void BM_OfflineRecording(benchmark::State& state) {
    const auto audioSeconds = static_cast<double>(state.range(0));
    const auto audio = testsupport::sortformerTestAudio(static_cast<std::size_t>(16000 * audioSeconds), 2);
    OfflineSortformerDiarizer d;
    d.initialize(*realistic().models);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto t = d.processComplete(audio);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.counters["rtf"] = seconds / audioSeconds;
        state.counters["frames"] = static_cast<double>(t->numFinalizedFrames());
    }
    state.counters["peak_rss_mb"] = peakRssMb();
}
BENCHMARK(BM_OfflineRecording)->Arg(60)->Arg(600)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
