// Loading against attaching for the multilingual Nemotron recogniser, on a
// model set of the real widths with random weights written at start-up: the
// cache-aware encoder of 24 conformer layers of width 1024 with a
// "prompt_id" input (1120 ms chunks), the 2 x 640 LSTM decoder and the
// 640 -> 13,088 joint.
//
// BM_MultilingualLoad times loadModels (models, warm-up) per manager;
// BM_MultilingualAttach times loadFromShared on one preloaded set and
// reports the resident memory that 1 and 4 attached managers add
// (attachRSS1_MB, attachRSS4_MB) against the set's own (setRSS_MB).
// BM_MultilingualAttachedStreams runs 4 attached managers decoding 2 s of
// audio each at once and reports the real-time factor of the whole.
// NEMOTRON_BENCH_LAYERS overrides the layer count for a quick look.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench/BenchSupport.hpp"
#include "bench/NemotronBenchModels.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/StreamingAsrModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/SharedNemotronMultilingualModels.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace benchsupport::nemotron;
using Manager = zuruduve::StreamingNemotronMultilingualAsrManager;
constexpr std::int64_t LOGITS = 13088, BLANK = 13087, CHUNK_MEL = 112;

struct VariantFolder {
    testsupport::TempDirectory dir{"nemotron-ml-load-bench"};
    fs::path folder = dir / "1120ms";
    VariantFolder() {
        const std::int64_t layers = benchLayerCount();
        benchsupport::inChild([&] {
            fs::create_directories(folder);
            writeEncoder(folder / "encoder.mlmodelc", CHUNK_MEL, layers, true);
            writeDecoder(folder / "decoder.mlmodelc", LOGITS);
            writeJoint(folder / "joint.mlmodelc", LOGITS, BLANK);
            testsupport::StreamingAsrModels::writeVocabulary(folder / "tokenizer.json", LOGITS);
            std::ofstream(folder / "metadata.json")
                << "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": 112, \"chunk_ms\": 1120, "
                   "\"pre_encode_cache\": 9, \"total_mel_frames\": 121, \"vocab_size\": 13087, \"blank_idx\": 13087, "
                   "\"encoder_dim\": 1024, \"decoder_hidden\": 640, \"decoder_layers\": 2, "
                   "\"cache_channel_shape\": [1, "
                << layers << ", " << CONTEXT << ", " << D << "], \"cache_time_shape\": [1, " << layers << ", " << D
                << ", " << CONV_CACHE
                << "], \"num_prompts\": 128, \"default_prompt_id\": 101, \"prompt_dictionary\": {\"auto\": 101}, "
                   "\"lang_tag_token_ids\": []}";
        });
    }
    static VariantFolder& shared() {
        static VariantFolder v;
        return v;
    }
};

void quiet() { zuruduve::AppLogger::setMinimumLevel(zuruduve::AppLogger::Level::warning); }

void BM_MultilingualLoad(benchmark::State& st) {
    quiet();
    const auto& v = VariantFolder::shared();
    for (auto _ : st) {
        Manager m(cpuOnly());
        m.loadModels(v.folder);
    }
}
BENCHMARK(BM_MultilingualLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_MultilingualAttach(benchmark::State& st) {
    quiet();
    const auto& v = VariantFolder::shared();
    const double start = benchsupport::statusMb("VmRSS:");
    const zuruduve::SharedNemotronMultilingualModels set = Manager::preloadShared(v.folder, cpuOnly());
    const double afterSet = benchsupport::statusMb("VmRSS:");
    for (auto _ : st) {
        Manager m;
        m.loadFromShared(set);
    }
    std::vector<std::unique_ptr<Manager>> managers;
    double one = 0;
    for (int i = 0; i < 4; ++i) {
        managers.push_back(std::make_unique<Manager>());
        managers.back()->loadFromShared(set);
        if (i == 0) one = benchsupport::statusMb("VmRSS:") - afterSet;
    }
    st.counters["setRSS_MB"] = afterSet - start;
    st.counters["attachRSS1_MB"] = one;
    st.counters["attachRSS4_MB"] = benchsupport::statusMb("VmRSS:") - afterSet;
}
BENCHMARK(BM_MultilingualAttach)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_MultilingualAttachedStreams(benchmark::State& st) {
    quiet();
    const auto& v = VariantFolder::shared();
    const zuruduve::SharedNemotronMultilingualModels set = Manager::preloadShared(v.folder, cpuOnly());
    constexpr int streams = 4;
    constexpr std::size_t samples = 2 * 17920;
    std::vector<std::unique_ptr<Manager>> managers;
    std::vector<std::vector<float>> audio;
    for (int i = 0; i < streams; ++i) {
        managers.push_back(std::make_unique<Manager>());
        managers.back()->loadFromShared(set);
        audio.push_back(testsupport::randomValues(samples, static_cast<unsigned>(i + 1), 0.1f));
    }
    double seconds = 0;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < streams; ++i)
            threads.emplace_back([&, i] { managers[static_cast<std::size_t>(i)]->process(audio[static_cast<std::size_t>(i)]); });
        for (auto& t : threads) t.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double audioSeconds = static_cast<double>(st.iterations()) * streams * samples / 16000.0;
    st.counters["RTF_all"] = seconds / audioSeconds;
}
BENCHMARK(BM_MultilingualAttachedStreams)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
