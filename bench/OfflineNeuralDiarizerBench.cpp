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
//
// LS-EEND at the published width (8 kHz, 23 bands, context 7, subsampling
// 10, 256 units, 4 heads, 4 encoder and 2 decoder layers, random weights)
// at 100 ms (one output frame) and 500 ms (five) steps:
// BM_LSEENDStep times one model step with its feature window loaded
// (LSEENDModel::predict, the state advanced in place); rtf is the step's
// time over the step's audio. BM_LSEENDRecording diarizes one minute through
// LSEENDDiarizer::processComplete (resampling-free features, every step, the
// timeline).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>

#include "tests/support/LSEENDModels.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/SortformerModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDDiarizer.hpp"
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

// ---- LS-EEND ----------------------------------------------------------------

// Argument of the LS-EEND benchmarks: output frames per step (1: 100 ms, 5: 500 ms).
std::shared_ptr<LSEENDModel> lseendModel(std::int64_t chunk) {
    static testsupport::TempDirectory dir;
    static std::map<std::int64_t, std::shared_ptr<LSEENDModel>> loaded;
    auto& m = loaded[chunk];
    if (!m) {
        const auto path = testsupport::LSEENDModelWriter::realisticWidth(chunk).write(
            dir.path() / ("ls_eend_" + std::to_string(chunk) + ".mlmodelc"));
        m = std::make_shared<LSEENDModel>(path);
    }
    return m;
}

void BM_LSEENDStep(benchmark::State& state) {
    const auto model = lseendModel(state.range(0));
    const auto& m = model->metadata();
    LSEENDInput input(m);
    const auto mel = testsupport::randomValues(static_cast<std::size_t>(m.melFrames() * m.nMels()), 3, 1.0f);
    const std::vector<float> mask(static_cast<std::size_t>(m.chunkSize()), 1.0f);
    input.loadInputs(mel, mask, 0);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto p = model->predict(input);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        benchmark::DoNotOptimize(p);
    }
    const double stepSeconds = static_cast<double>(m.chunkSize()) * static_cast<double>(m.frameDurationSeconds());
    state.counters["rtf"] = seconds / (static_cast<double>(state.iterations()) * stepSeconds);
    state.counters["peak_rss_mb"] = peakRssMb();
}
BENCHMARK(BM_LSEENDStep)->Arg(1)->Arg(5)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_LSEENDRecording(benchmark::State& state) {
    constexpr double audioSeconds = 60;
    const auto audio = testsupport::randomValues(static_cast<std::size_t>(8000 * audioSeconds), 4, 0.3f);
    LSEENDDiarizer d(lseendModel(state.range(0)));
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto t = d.processComplete(audio, std::nullopt, std::nullopt, true, nullptr);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.counters["rtf"] = seconds / audioSeconds;
        state.counters["frames"] = static_cast<double>(t->numFinalizedFrames());
    }
    state.counters["peak_rss_mb"] = peakRssMb();
}
BENCHMARK(BM_LSEENDRecording)->Arg(1)->Arg(5)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
