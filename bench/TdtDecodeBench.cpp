// Greedy TDT decoding and one whole 15-s window on the synthetic Parakeet set
// (real shapes: a 2-layer LSTM of width 640, a [1, 1024, 1] joint):
//   BM_DecodeWindow/<tokens>  one decode of 188 encoder frames; counters:
//       joint/s (joint calls per second), allocs/decode, and allocs/token =
//       the extra allocations of a window with tokens over one without,
//       divided by its tokens;
//   BM_WindowStage/<stage>  the preprocessor, the encoder and the decoder of
//       one window, and the whole transcription through AsrManager.
#include <benchmark/benchmark.h>


#include "bench/AllocationCounter.hpp"
#include "tests/support/SyntheticParakeet.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

namespace {

using namespace zuruduve;
using testsupport::PlantedToken;
using testsupport::SyntheticParakeet;

struct Fixture {
    testsupport::TempDirectory dir{"tdt-bench"};
    AsrModels models;
    AsrManager manager;

    Fixture() : models(SyntheticParakeet::make(dir / "ravavidu-devur", {})), manager(ASRConfig::defaultConfig(), models) {}

    static Fixture& shared() {
        static Fixture f;
        return f;
    }

    // The window's samples with `tokens` tokens spread over it.
    static std::vector<float> window(int tokens) {
        std::vector<PlantedToken> planted;
        for (int i = 0; i < tokens; ++i) planted.emplace_back(100 + i % 50, (i * 186) / std::max(tokens, 1), 1, 18);
        return SyntheticParakeet::audio(planted, SyntheticParakeet::windowSamples);
    }

    ml::MLDictionaryFeatureProvider preprocess(const std::vector<float>& samples) const {
        return models.preprocessor.prediction(manager.preparePreprocessorInput(samples, std::nullopt));
    }
    ml::MLMultiArray encode(const ml::MLDictionaryFeatureProvider& mel) const {
        return *models.encoder->prediction(mel).multiArray("encoder");
    }
};

// Joint calls of a decode of 188 frames whose tokens all last one frame: one
// per frame, and the flush's five blanks.
constexpr double kJointCallsPerWindow = 188 + 5;

long allocationsOfDecode(Fixture& f, const ml::MLMultiArray& encoder, TdtDecoderState& state, TdtDecoderV3& decoder) {
    state.reset();
    const long before = benchsupport::allocationCount();
    benchmark::DoNotOptimize(decoder.decodeWithTimings(encoder, 188, 188, f.models.decoder, f.models.joint, state, 0,
                                                       true, 0, std::nullopt, nullptr, nullptr, std::nullopt,
                                                       std::nullopt));
    return benchsupport::allocationCount() - before;
}

void BM_DecodeWindow(benchmark::State& st) {
    Fixture& f = Fixture::shared();
    const int tokens = static_cast<int>(st.range(0));
    const ml::MLMultiArray encoder = f.encode(f.preprocess(Fixture::window(tokens)));
    const ml::MLMultiArray silent = f.encode(f.preprocess(Fixture::window(0)));
    ASRConfig config = ASRConfig::defaultConfig();
    TdtDecoderV3 decoder(config);
    TdtDecoderState state(2);
    allocationsOfDecode(f, encoder, state, decoder);  // warm the runtime's workspaces
    const long withTokens = allocationsOfDecode(f, encoder, state, decoder);
    const long without = allocationsOfDecode(f, silent, state, decoder);
    for (auto _ : st) {
        state.reset();
        benchmark::DoNotOptimize(decoder.decodeWithTimings(encoder, 188, 188, f.models.decoder, f.models.joint, state,
                                                           0, true, 0, std::nullopt, nullptr, nullptr, std::nullopt,
                                                           std::nullopt));
    }
    st.counters["joint/s"] =
        benchmark::Counter(kJointCallsPerWindow * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["allocs/decode"] = static_cast<double>(withTokens);
    st.counters["allocs/joint"] = static_cast<double>(without) / kJointCallsPerWindow;
    if (tokens > 0) st.counters["allocs/token"] = static_cast<double>(withTokens - without) / tokens;
}
BENCHMARK(BM_DecodeWindow)->Arg(0)->Arg(40)->Arg(150)->Unit(benchmark::kMillisecond);

void BM_WindowStage(benchmark::State& st) {
    Fixture& f = Fixture::shared();
    const auto samples = Fixture::window(40);
    const auto mel = f.preprocess(samples);
    const auto encoder = f.encode(mel);
    TdtDecoderV3 decoder(ASRConfig::defaultConfig());
    TdtDecoderState state(2);
    const int stage = static_cast<int>(st.range(0));
    for (auto _ : st) {
        switch (stage) {
            case 0: benchmark::DoNotOptimize(f.preprocess(samples)); break;
            case 1: benchmark::DoNotOptimize(f.encode(mel)); break;
            case 2:
                state.reset();
                benchmark::DoNotOptimize(decoder.decodeWithTimings(encoder, 188, 188, f.models.decoder, f.models.joint,
                                                                   state, 0, true, 0, std::nullopt, nullptr, nullptr,
                                                                   std::nullopt, std::nullopt));
                break;
            default: {
                TdtDecoderState fresh(2);
                benchmark::DoNotOptimize(f.manager.transcribe(samples, fresh));
            }
        }
    }
    static const char* names[] = {"preprocessor", "encoder", "decoder (40 tokens)", "whole window via AsrManager"};
    st.SetLabel(names[stage]);
}
BENCHMARK(BM_WindowStage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
