// LuxTTS host work: the 5 s prompt mel, the anchored Euler update over the
// full 1024 x 100 state, and one whole pass (text encoder, four decoder steps,
// vocoder) on the identity-like tiny models, so the figure is the engine's
// own arithmetic and copies per pass rather than model compute.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/support/LuxTtsTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsMelExtractor.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsSolver.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsSynthesizer.hpp"

using namespace zuruduve;

namespace {

std::vector<float> benchPrompt(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = 0.3f * static_cast<float>(std::sin(0.0577 * static_cast<double>(i)) +
                                           0.2 * std::sin(0.31 * static_cast<double>(i)));
    return out;
}

void BM_PromptMel5s(benchmark::State& state) {
    const auto audio = benchPrompt(120000);
    LuxTtsMelExtractor mel;
    for (auto _ : state) benchmark::DoNotOptimize(mel.extract(audio));
    state.SetItemsProcessed(state.iterations() * 469);
}
BENCHMARK(BM_PromptMel5s)->Unit(benchmark::kMillisecond);

void BM_EulerUpdateFullState(benchmark::State& state) {
    std::vector<float> x = LuxTtsSynthesizer::gaussianNoise(1, 1024 * 100);
    const std::vector<float> v = LuxTtsSynthesizer::gaussianNoise(2, 1024 * 100);
    for (auto _ : state) {
        LuxTtsSolver::anchorEulerUpdate(x.data(), v.data(), x.size(), 1.0f / 7, 1.0f / 3, false);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EulerUpdateFullState)->Unit(benchmark::kMicrosecond);

void BM_NoiseFullState(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(LuxTtsSynthesizer::gaussianNoise(42, 1024 * 100));
}
BENCHMARK(BM_NoiseFullState)->Unit(benchmark::kMicrosecond);

// One pass of 100 prompt frames and 200 generated frames on identity-like models.
void BM_HostPassIdentityModels(benchmark::State& state) {
    AppLogger::setMinimumLevel(AppLogger::Level::warning);
    testsupport::TempDirectory tmp;
    testsupport::writeLuxTtsRepository(tmp.path() / "luxtts");
    auto store = std::make_shared<LuxTtsModelStore>(tmp.path(), "gpu", ml::MLComputeUnits::cpuOnly);
    store->loadIfNeeded();
    LuxTtsSynthesizer synth(store);
    std::vector<std::int32_t> promptIds(50, 3), textIds(100, 5);
    const auto prompt = benchPrompt(25600);
    for (auto _ : state) benchmark::DoNotOptimize(synth.synthesize(promptIds, textIds, prompt, 1.0f, 42));
}
BENCHMARK(BM_HostPassIdentityModels)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
