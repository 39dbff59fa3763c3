// Whole-clip Paraformer (a full 512-frame call) and SenseVoice (10 s) over the tiny models
// (the figures are the recognisers' own cost: input scaling, bucketed and
// zero-filled inputs, reading rows, integrate-and-fire, arg-max and text,
// plus light predictions), and integrate-and-fire and the timestamp
// derivation alone at the 512-frame, 512-wide size of a full call.
#include <benchmark/benchmark.h>

#include <cmath>

#include "tests/support/ParaformerTestModels.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/SenseVoiceTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Paraformer/ParaformerCif.hpp"
#include "zuruduve/ASR/Paraformer/ParaformerManager.hpp"
#include "zuruduve/ASR/Paraformer/ParaformerTimestamps.hpp"
#include "zuruduve/ASR/SenseVoice/SenseVoiceManager.hpp"

namespace {

using testsupport::ParaformerModelWriter;

zuruduve::ParaformerManager& paraformer() {
    static testsupport::TempDirectory dir("paraformer-bench");
    static zuruduve::ParaformerManager m = [] {
        ParaformerModelWriter().writeAll(dir.path());
        return zuruduve::ParaformerManager(zuruduve::ParaformerModels::load(dir.path(), zuruduve::ParaformerPrecision::fp16));
    }();
    return m;
}

zuruduve::SenseVoiceManager& senseVoice() {
    static testsupport::TempDirectory dir("sensevoice-bench");
    static zuruduve::SenseVoiceManager m = [] {
        testsupport::SenseVoiceModelWriter().writeAll(dir.path());
        return zuruduve::SenseVoiceManager(zuruduve::SenseVoiceModels::load(dir.path()), 0, 15);
    }();
    return m;
}

// A token every three frames over `frames` frames of 560 samples.
std::vector<float> paraformerClip(std::size_t frames) {
    std::vector<ParaformerModelWriter::Frame> f(frames);
    for (std::size_t t = 0; t < frames; ++t) f[t] = {1.0f / 3.0f, 3 + static_cast<int>((t / 3) % 6)};
    return ParaformerModelWriter::plantedAudio(f);
}

void BM_ParaformerFullCall(benchmark::State& state) {
    auto& m = paraformer();
    const auto audio = paraformerClip(512);  // the 512-frame cap of one call
    // 512 encoder frames stand for 30.72 s of audio on the real models.
    for (auto _ : state) benchmark::DoNotOptimize(m.transcribe(audio));
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 30.72, benchmark::Counter::kIsRate);
}

void BM_ParaformerTimestampsFullCall(benchmark::State& state) {
    auto& m = paraformer();
    const auto audio = paraformerClip(512);
    for (auto _ : state) benchmark::DoNotOptimize(m.transcribeWithTimestamps(audio));
}

void BM_SenseVoice10s(benchmark::State& state) {
    auto& m = senseVoice();
    std::vector<int> classes(286);  // 160000 samples of 560-sample frames
    for (std::size_t t = 0; t < classes.size(); ++t) classes[t] = t % 4 == 0 ? 0 : 5 + static_cast<int>(t % 3);
    const auto audio = testsupport::SenseVoiceModelWriter::plantedAudio(classes);
    for (auto _ : state) benchmark::DoNotOptimize(m.transcribeDetailed(audio));
}

void BM_CifFullCall(benchmark::State& state) {
    const auto values = testsupport::randomValues(512 * 512, 1);
    std::vector<std::vector<float>> rows(512);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].assign(values.begin() + i * 512, values.begin() + (i + 1) * 512);
    std::vector<float> alphas(512);
    for (std::size_t i = 0; i < alphas.size(); ++i) alphas[i] = 0.2f + 0.1f * static_cast<float>(i % 3);
    for (auto _ : state) benchmark::DoNotOptimize(zuruduve::ParaformerCif::integrateAndFireWithFireFrames(rows, alphas));
}

void BM_TimestampDerivationFullCall(benchmark::State& state) {
    std::vector<float> alphas(512);
    for (std::size_t i = 0; i < alphas.size(); ++i) alphas[i] = 0.25f + 0.1f * static_cast<float>(i % 3);
    std::vector<std::string> pieces(128, "\u4f60");
    std::vector<float> audio(512 * 960);  // 512 frames of 60 ms
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = (i / 4800) % 2 ? 0.0f : 0.4f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    for (auto _ : state) benchmark::DoNotOptimize(zuruduve::ParaformerTimestamps::segments(pieces, alphas, audio));
}

}  // namespace

BENCHMARK(BM_ParaformerFullCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParaformerTimestampsFullCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SenseVoice10s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CifFullCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TimestampDerivationFullCall)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
