// Cost of the Nemotron 3 diarizer on models of the published size: a linear
// kernel-8 pre-encoder to 512 (monolithic) or the CPU projection (split), the
// packed cache, FIFO and chunk rows through 17 conformer-style layers at 512,
// a projection to 192 and 18 transformer layers, and a sigmoid head for 8
// slots with the x8 upsampled 10 ms output; random weights (about 117 M
// parameters), written at start-up.
//
// Reference: the real-time length of the audio. Counters:
//   rtf             processing time / audio time
//   share_<stage>   the PipelineProfile split, as shares of totalSeconds
//   chunk_rtf       one streaming chunk against its 0.72 s core
//   saved           share of the unmasked time a half-silent mask saves
//   x_whole_mel     front-end throughput against the whole-recording mel
// BM_OneCallAgainstPieces streams 10 minutes or one hour through the test
// kit's tiny "fast" model in one call and in 0.1 s pieces (CPU-time ratio).
// BM_ProcessComplete runs "fast" (monolithic) and "fast32-split" over 1 and
// 10 minutes. A Sortformer-class model runs at RTF 0.03-0.04 on a 12-thread CPU.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

#include "bench/BenchSupport.hpp"
#include "tests/support/Nemotron3DiarizerModels.hpp"
#include "tests/support/SortformerModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3StreamingFrontend.hpp"

namespace {

using namespace zuruduve;
using Clock = std::chrono::steady_clock;
using testsupport::Nemotron3ModelWriter;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<float> audio(double seconds, unsigned seed) {
    return testsupport::sortformerTestAudio(static_cast<std::size_t>(16000 * seconds), seed);
}

const Nemotron3Config& configFor(bool split) {
    static const Nemotron3Config s = *Nemotron3Config::preset("fast32-split");
    return split ? s : Nemotron3Config::fast;
}

// One realistic model per graph, written once.
Nemotron3Models& models(bool split) {
    static testsupport::TempDirectory dir;
    static std::map<bool, std::unique_ptr<Nemotron3Models>> loaded;
    auto& m = loaded[split];
    if (!m) {
        const auto& config = configFor(split);
        const auto writer = (split ? Nemotron3ModelWriter::fast32Split() : Nemotron3ModelWriter::fast()).realisticSize();
        const auto folder = dir.path() / (split ? "split" : "mono");
        writer.write(folder, config.modelFileName);
        testsupport::writeFile(folder / "learnable_sil_emb.bin",
                               testsupport::nemotron3TableBytes(testsupport::nemotron3SilenceEmbedding()));
        testsupport::writeFile(folder / "pre_encode_proj_t.bin",
                               testsupport::nemotron3TableBytes(testsupport::nemotron3Projection()));
        m = std::make_unique<Nemotron3Models>(Nemotron3Models::load(config, folder));
    }
    return *m;
}

// Arguments: split graph (0/1), minutes of audio.
void BM_ProcessComplete(benchmark::State& state) {
    const bool split = state.range(0) != 0;
    const double seconds = 60.0 * static_cast<double>(state.range(1));
    Nemotron3Diarizer d(configFor(split), models(split));
    const auto recording = audio(seconds, 1);
    for (auto _ : state) {
        auto r = d.processComplete(recording);
        benchmark::DoNotOptimize(r.probabilities.data());
    }
    const auto& p = d.lastProfile();
    state.counters["rtf"] = p.totalSeconds / seconds;
    state.counters["chunks"] = static_cast<double>(p.chunkCount);
    const double total = p.totalSeconds;
    state.counters["share_mel"] = p.melSeconds / total;
    state.counters["share_slice"] = p.chunkSliceSeconds / total;
    state.counters["share_inference"] = p.inferenceSeconds / total;
    state.counters["share_input_prep"] = p.inputPrepSeconds / total;
    state.counters["share_predict"] = p.predictSeconds / total;
    state.counters["share_readback"] = p.readbackSeconds / total;
    state.counters["share_state_update"] = p.stateUpdateSeconds / total;
    state.counters["share_output_append"] = p.outputAppendSeconds / total;
}
BENCHMARK(BM_ProcessComplete)
    ->ArgNames({"split", "minutes"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 10})
    ->Args({1, 10})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// One streaming chunk in the steady state (cache full and compressed).
void BM_StreamingChunk(benchmark::State& state) {
    const bool split = state.range(0) != 0;
    const auto& config = configFor(split);
    Nemotron3Diarizer d(config, models(split));
    const double core = config.chunkSeconds();
    d.appendAudio(audio(40 * core + 1.0, 2));
    d.processBufferedAudio();
    const auto piece = audio(core, 3);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        d.appendAudio(piece);
        auto r = d.processBufferedAudio();
        seconds += since(t0);
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["chunk_rtf"] = seconds / (static_cast<double>(state.iterations()) * core);
}
BENCHMARK(BM_StreamingChunk)->ArgName("split")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A mask marking every other 10 s silent, against no mask, in one run
// ("fast32-split").
void BM_HalfSilentMask(benchmark::State& state) {
    const double seconds = 60;
    Nemotron3Diarizer d(configFor(true), models(true));
    const auto recording = audio(seconds, 4);
    std::vector<bool> mask(static_cast<std::size_t>(seconds * 100 + 2));
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = (i / 1000) % 2 == 0;
    double masked = 0, full = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(d.processComplete(recording, mask).probabilities.data());
        masked += since(t0);
        t0 = Clock::now();
        benchmark::DoNotOptimize(d.processComplete(recording).probabilities.data());
        full += since(t0);
    }
    state.counters["saved"] = 1.0 - masked / full;
    state.counters["masked_rtf"] = masked / (static_cast<double>(state.iterations()) * seconds);
    state.counters["full_rtf"] = full / (static_cast<double>(state.iterations()) * seconds);
}
BENCHMARK(BM_HalfSilentMask)->Unit(benchmark::kSecond)->Iterations(1);

// The test kit's tiny "fast" model: cheap, so the time is the streaming
// front end's and the diarizer's own handling.
Nemotron3Models& tinyModels() {
    static testsupport::TempDirectory dir;
    static Nemotron3Models m = [] {
        const auto folder = dir.path() / "tiny";
        Nemotron3ModelWriter::fast().write(folder, Nemotron3Config::fast.modelFileName);
        testsupport::writeFile(folder / "learnable_sil_emb.bin",
                               testsupport::nemotron3TableBytes(testsupport::nemotron3SilenceEmbedding()));
        testsupport::writeFile(folder / "pre_encode_proj_t.bin",
                               testsupport::nemotron3TableBytes(testsupport::nemotron3Projection()));
        return Nemotron3Models::load(Nemotron3Config::fast, folder);
    }();
    return m;
}

// Argument: seconds of audio (3600: one hour). appendAudio of the whole
// audio and one processBufferedAudio, against 0.1 s pieces each followed by
// processBufferedAudio; then finishStream. ratio is the one-call CPU time
// over the pieces' (near 1 when the mel cache stays linear).
void BM_OneCallAgainstPieces(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const auto recording = audio(seconds, 6);
    for (auto _ : state) {
        benchsupport::oneCallAgainstPieces(state, recording.size(), seconds, [&](std::size_t piece) {
            Nemotron3Diarizer d(Nemotron3Config::fast, tinyModels());
            for (std::size_t at = 0; at < recording.size(); at += piece) {
                d.appendAudio(std::span(recording).subspan(at, std::min(piece, recording.size() - at)));
                benchmark::DoNotOptimize(d.processBufferedAudio().size());
            }
            benchmark::DoNotOptimize(d.finishStream().size());
        });
    }
}
BENCHMARK(BM_OneCallAgainstPieces)->Arg(600)->Arg(3600)->Unit(benchmark::kSecond)->Iterations(1);

// The streaming front end in 0.1 s pieces against the whole-recording mel.
void BM_Frontend(benchmark::State& state) {
    const double seconds = 60;
    const auto recording = audio(seconds, 5);
    Nemotron3StreamingFrontend f(Nemotron3Config::fast);
    auto mel = Nemotron3StreamingFrontend::makeMel(Nemotron3StreamingFrontend::preemph);
    double streamed = 0, whole = 0;
    for (auto _ : state) {
        f.reset();
        auto t0 = Clock::now();
        for (std::size_t at = 0; at < recording.size(); at += 1600) {
            f.append(std::span(recording).subspan(at, std::min<std::size_t>(1600, recording.size() - at)));
            while (auto w = f.nextChunk(false)) benchmark::DoNotOptimize(w->features.data());
        }
        while (auto w = f.nextChunk(true)) benchmark::DoNotOptimize(w->features.data());
        streamed += since(t0);
        t0 = Clock::now();
        benchmark::DoNotOptimize(mel->computeFlatTransposed(recording).mel.data());
        whole += since(t0);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["samples_per_s"] = n * static_cast<double>(recording.size()) / streamed;
    state.counters["x_whole_mel"] = whole / streamed;
}
BENCHMARK(BM_Frontend)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
