// Real-time factor of the log-mel front end on 60 s of 16 kHz audio: both
// flat layouts over the whole signal, and 160 ms streaming chunks.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "zuruduve/Shared/AudioMelSpectrogram.hpp"

namespace {

constexpr double seconds = 60.0;

// Built on the first call and shared by the benchmarks after that; the fixed seed makes the signal
// the same in every run.
const std::vector<float>& audio() {
    static const std::vector<float> x = [] {
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        // 60 s at 16 kHz are 960,000 samples.
        std::vector<float> v(static_cast<std::size_t>(seconds * 16000));
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / 16000.0f) + noise(rng);
        return v;
    }();
    return x;
}

// Both counters start from the seconds of audio processed; kIsRate divides them by the elapsed
// time and kInvert turns the quotient over. Ten passes in 3 s give 600 / 3 = 200 for xRealtime and
// 0.005 for RTF.
void report(benchmark::State& state) {
    // RTF: processing seconds per second of audio.
    state.counters["RTF"] =
        benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["xRealtime"] = benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MelComputeFlat(benchmark::State& state) {
    zuruduve::AudioMelSpectrogram mel;
    for (auto _ : state) benchmark::DoNotOptimize(mel.computeFlat(audio()));
    report(state);
}

void BM_MelComputeFlatTransposed(benchmark::State& state) {
    zuruduve::AudioMelSpectrogram mel;
    for (auto _ : state) benchmark::DoNotOptimize(mel.computeFlatTransposed(audio()));
    report(state);
}

void BM_MelStreaming160msChunks(benchmark::State& state) {
    zuruduve::AudioMelSpectrogram mel;
    const auto& x = audio();
    // The signal holds exactly 375 such chunks, so nothing is left over; a shorter tail would be
    // skipped by the loop condition.
    const std::size_t chunk = 2560;  // 160 ms
    for (auto _ : state) {
        // Carries the final sample of one chunk into the next call. It restarts at 0 on every
        // pass, because each pass begins the signal anew.
        float last = 0.0f;
        for (std::size_t at = 0; at + chunk <= x.size(); at += chunk) {
            std::span<const float> piece(x.data() + at, chunk);
            benchmark::DoNotOptimize(mel.computeFlatTransposed(piece, last));
            last = piece.back();
        }
    }
    report(state);
}

}  // namespace

// UseRealTime makes the rates in report() use wall time instead of CPU time.
BENCHMARK(BM_MelComputeFlat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MelComputeFlatTransposed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MelStreaming160msChunks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
