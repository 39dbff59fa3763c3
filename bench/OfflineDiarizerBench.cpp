// Cost of the whole-recording diarizer (OfflineDiarizerManager::process) on
// models of the published sizes with random weights, written at start-up:
// segmentation as a strided conv front end (80 filters, kernel 251, stride
// 10, pooled to 589 frames per 10 s), four bidirectional 128-unit LSTM
// layers and a 7-class head; an 80-band FBANK at 25/10 ms; a
// ResNet-34-style embedding network (32 base channels) with weighted
// statistics pooling to 256; a 256 -> 128 PLDA map.
//
// The audio: two or three synthetic speakers taking 2 to 8 s turns.
// Reference: the real-time length of the audio. Counters:
//   rtf              wall time / audio time
//   segmentation_s   segmentation worker
//   embedding_s      embedding worker (overlaps segmentation)
//   clustering_s     AHC, VBx, assignment
//   post_s           everything else (the workers' overlap counts against it)
//   embeddings       timed embeddings produced
//   peak_rss_mb      peak resident set of the process so far
// The "[Profiling] " lines of the two workers go to standard error.
// Anchor: pipelines of this kind spend most CPU time in the embedding
// model; one general-purpose implementation runs at about 0.3 x real time
// on 8 vCPUs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <random>

#include "bench/BenchSupport.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/OfflineDiarizerTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

namespace {

using namespace zuruduve;
using Clock = std::chrono::steady_clock;

struct Realistic {
    testsupport::TempDirectory dir;
    std::optional<OfflineDiarizerModels> models;
    Realistic() {
        const auto set = testsupport::OfflineDiarizerModelSet::realisticSize();
        set.write(dir.path());
        const auto start = Clock::now();
        ml::MLModelConfiguration cpu;
        cpu.computeUnits = ml::MLComputeUnits::cpuOnly;
        models.emplace(OfflineDiarizerModels{ml::MLModel::load(dir / "Segmentation.mlmodelc"),
                                             ml::MLModel::load(dir / "FBank.mlmodelc", cpu),
                                             ml::MLModel::load(dir / "Embedding.mlmodelc"),
                                             ml::MLModel::load(dir / "PldaRho.mlmodelc"),
                                             OfflineDiarizerModels::loadPLDAPsi(dir.path()), 0});
        models->compilationDuration = std::chrono::duration<double>(Clock::now() - start).count();
    }
};

Realistic& realistic() {
    static Realistic r;
    return r;
}

// Turns of 2 to 8 s among `speakers` speakers, each its own noise offset.
std::vector<float> recording(double seconds, int speakers, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> turn(2.0, 8.0);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(seconds * 16000));
    int speaker = 0;
    while (out.size() < static_cast<std::size_t>(seconds * 16000)) {
        const auto n = static_cast<std::size_t>(turn(rng) * 16000);
        const float offset = 0.1f * static_cast<float>(speaker + 1) * (speaker % 2 ? -1.0f : 1.0f);
        for (std::size_t i = 0; i < n && out.size() < static_cast<std::size_t>(seconds * 16000); ++i)
            out.push_back(offset + noise(rng));
        speaker = (speaker + 1) % speakers;
    }
    return out;
}

// Arguments: seconds of audio (600 is the ten-minute reference run), speakers.
void BM_OfflineDiarization(benchmark::State& state) {
    const auto audioSeconds = static_cast<double>(state.range(0));
    const auto audio = recording(audioSeconds, static_cast<int>(state.range(1)), 4);
    OfflineDiarizerManager manager;
    manager.initialize(*realistic().models);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto prepared = manager.prepare(audio);
        const auto result = manager.cluster(prepared);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.counters["rtf"] = seconds / audioSeconds;
        state.counters["segmentation_s"] = result.timings->segmentationSeconds();
        state.counters["embedding_s"] = result.timings->embeddingExtractionSeconds();
        state.counters["clustering_s"] = result.timings->speakerClusteringSeconds();
        state.counters["post_s"] = result.timings->postProcessingSeconds();
        state.counters["embeddings"] = static_cast<double>(prepared.embeddingCount());
        state.counters["segments"] = static_cast<double>(result.segments.size());
        benchmark::DoNotOptimize(result);
    }
    state.counters["peak_rss_mb"] = benchsupport::statusMb("VmHWM:");
}
BENCHMARK(BM_OfflineDiarization)
    ->Args({60, 2})
    ->Args({600, 2})
    ->Args({600, 3})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
