// Per-word latency of the English G2P model on a synthetic encoder-decoder
// of realistic size (two transformer layers each side, d = 256), forced to
// append 10, 30 or 64 ids. Every step runs the decoder over the whole prefix,
// so the cost grows with the square of the output length.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "tests/support/G2PTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/G2P/G2PModel.hpp"

using namespace zuruduve;

namespace {

struct Fixture {
    testsupport::TempDirectory dir{"g2p-bench"};
    std::unique_ptr<G2PModel> model;
};

G2PModel& modelFor(int steps) {
    static std::map<int, std::unique_ptr<Fixture>> fixtures;
    auto& f = fixtures[steps];
    if (!f) {
        f = std::make_unique<Fixture>();
        testsupport::writeRealisticG2PModels(f->dir.path(), steps);
        f->model = std::make_unique<G2PModel>(f->dir.path());
        f->model->ensureModelsAvailable();
    }
    return *f->model;
}

void BM_G2PWord(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    G2PModel& model = modelFor(steps);
    std::size_t produced = 0;
    for (auto _ : state) {
        auto out = model.phonemize("pronunciation");
        produced = out ? out->size() : 0;
        benchmark::DoNotOptimize(out);
    }
    state.counters["phonemes"] = static_cast<double>(produced);
    state.SetLabel(std::to_string(steps) + " output steps");
}

// The decoding loop's own cost: a copy model whose predictions are nearly
// free, on an 11-letter word (12 decoder runs).
void BM_G2PLoopOverhead(benchmark::State& state) {
    static testsupport::TempDirectory dir{"g2p-bench-copy"};
    static std::unique_ptr<G2PModel> model = [] {
        testsupport::G2PVocabulary v;
        for (int i = 0; i < 26; ++i) {
            v.graphemeToId[std::string(1, static_cast<char>('a' + i))] = 4 + i;
            v.idToPhoneme[4 + i] = std::string(1, static_cast<char>('A' + i));
        }
        testsupport::writeG2PVocabulary(dir / "g2p_vocab.json", v);
        testsupport::writeG2PCopyEncoder(dir / "G2PEncoder.mlmodelc", 32);
        testsupport::writeG2PCopyDecoder(dir / "G2PDecoder.mlmodelc");
        auto m = std::make_unique<G2PModel>(dir.path());
        m->ensureModelsAvailable();
        return m;
    }();
    for (auto _ : state) benchmark::DoNotOptimize(model->phonemize("pronouncing"));
}

}  // namespace

BENCHMARK(BM_G2PWord)->Arg(10)->Arg(30)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_G2PLoopOverhead)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
