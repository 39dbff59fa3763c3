// FSMN detection over one full 30.52 s model window (488320 samples) with
// the tiny front end and scorer (the figure is the detector's own cost:
// input scaling, the bucketed scorer input, reading the scores, plus two
// light predictions), and the frame decision alone over an hour of frames.
#include <benchmark/benchmark.h>

#include <cmath>

#include "tests/support/FsmnModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/VAD/FsmnVadManager.hpp"

namespace {

const zuruduve::FsmnVadManager& manager() {
    static testsupport::TempDirectory dir("fsmn-bench");
    static const zuruduve::FsmnVadManager m = [] {
        testsupport::FsmnModelWriter().writeAll(dir.path());
        return zuruduve::FsmnVadManager(zuruduve::FsmnVadModels::load(dir.path()));
    }();
    return m;
}

std::vector<float> speechAndPauses(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const bool speech = (i / 16000) % 3 != 2;
        s[i] = speech ? 0.5f * static_cast<float>(std::sin(0.07 * static_cast<double>(i))) : 0.0f;
    }
    return s;
}

void BM_DetectOneWindow(benchmark::State& state) {
    const auto& m = manager();
    const auto audio = speechAndPauses(488320);
    for (auto _ : state) benchmark::DoNotOptimize(m.detect(audio));
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 30.52,
                                                      benchmark::Counter::kIsRate);
}

void BM_DecideOneHour(benchmark::State& state) {
    std::vector<float> q(360000);
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = (i / 300) % 3 == 2 ? 0.9f : 0.05f;
    for (auto _ : state) benchmark::DoNotOptimize(zuruduve::FsmnVadManager::decide(q));
}

}  // namespace

BENCHMARK(BM_DetectOneWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecideOneHour)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
