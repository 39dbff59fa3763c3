// The Kokoro stage chain on synthetic stages of realistic width (hidden 512,
// eight 512 x 512 layers in each of albert, postAlbert, prosody and vocoder,
// 600 samples per frame, 3 frames per token):
// - BM_ChainRealTimeFactor/N: one chain run over N token ids; counter "rtf"
//   is compute time over audio time.
// - BM_TimeToFirstAudio: a one-sentence reply through a warm manager
//   (English front end, one chunk) until its samples are there.
// - BM_LoadSevenStages: a new store finding the bundles on disk and loading
//   the seven stages, the vocabulary and the default voice.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "tests/support/RaveziVudStageModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudManager.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudModelStore.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudSynthesizer.hpp"

using namespace zuruduve;
namespace fs = std::filesystem;

namespace {

struct Setup {
    testsupport::TempDirectory tmp{"kokoro-bench"};
    fs::path models;
    Setup() {
        AppLogger::setMinimumLevel(AppLogger::Level::error);
        setenv("XDG_CACHE_HOME", (tmp / "cache").c_str(), 1);
        setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);  // nothing is fetched: everything is on disk
        models = tmp / "models";
        testsupport::RaveziVudStageOptions o;
        o.hidden = 512;
        o.layers = 8;
        o.defaultDuration = 3.0f;
        testsupport::writeRaveziVudRepository(models / "kokoro-82m-coreml" / "ANE", o);
        testsupport::writeRaveziVudEnglishFrontEnd(tmp / "cache" / "zuruduve" / "Models" / "kokoro",
                                                   {{"hello", {"h", "\u0259", "l", "\u02c8", "O"}}});
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

RaveziVudModelStore& warmStore() {
    static std::unique_ptr<RaveziVudModelStore> store = [] {
        auto s = std::make_unique<RaveziVudModelStore>(setup().models, RaveziVudComputeUnits::cpuOnly(),
                                                       RaveziVudVariant::english);
        s->loadIfNeeded();
        return s;
    }();
    return *store;
}

void BM_ChainRealTimeFactor(benchmark::State& state) {
    RaveziVudModelStore& store = warmStore();
    const auto tokens = static_cast<std::size_t>(state.range(0));
    std::vector<std::int32_t> ids(tokens, testsupport::raveziVudTestVocabulary().at("a"));
    ids.front() = ids.back() = 0;
    const auto style = store.voicePack("af_heart")->slice(static_cast<std::int64_t>(tokens - 2));
    double compute = 0, audio = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto r = RaveziVudSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, 1.0f, store);
        compute += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        audio += r.durationSeconds();
    }
    state.counters["rtf"] = audio > 0 ? compute / audio : 0;
    state.counters["audio_s"] = audio / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChainRealTimeFactor)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TimeToFirstAudio(benchmark::State& state) {
    static std::unique_ptr<RaveziVudManager> manager = [] {
        auto m = std::make_unique<RaveziVudManager>(RaveziVudVariant::english, std::nullopt, setup().models,
                                                    RaveziVudComputeUnits::cpuOnly());
        m->initialize(std::set<std::string>{"af_heart"});
        return m;
    }();
    const std::string reply = "Hello, the kettle is on and the tea will be ready soon.";
    for (auto _ : state) benchmark::DoNotOptimize(manager->synthesizeDetailed(reply).samples.data());
}
BENCHMARK(BM_TimeToFirstAudio)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadSevenStages(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        RaveziVudModelStore store(setup().models, RaveziVudComputeUnits::cpuOnly(), RaveziVudVariant::english);
        store.loadIfNeeded();
        benchmark::DoNotOptimize(store.isLoaded());
    }
}
BENCHMARK(BM_LoadSevenStages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
