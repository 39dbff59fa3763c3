// One symbol step of the multilingual Nemotron recogniser at the real
// widths with random weights: the 2-layer LSTM-640 prediction network and
// the 1024 + 640 -> 640 -> 13,088 joint, run as the greedy decoder runs them
// (a blank step: the new state is dropped).
//
// BM_MultilingualStep/1 predicts with makePredictionOptions' output
// backings into reused results; /0 with fresh outputs from prediction().
// Both report µs and allocations per step. BM_JointOutputGemv is the
// reference: the joint's widest product (640 -> 13,088) as a bare sgemv.
// BM_ProcessNoOpEngine counts what process(samples) allocates per chunk
// around an engine that does nothing.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/AllocationCounter.hpp"
#include "bench/NemotronBenchModels.hpp"
#include "platform/accel/Blas.hpp"
#include "tests/support/NemotronMultilingualModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualChunkPipeline.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace benchsupport::nemotron;
using Manager = zuruduve::StreamingNemotronMultilingualAsrManager;
// Class ids run from 0 to 13,087, so BLANK is the last index of the joint's output.
constexpr std::int64_t LOGITS = 13088, BLANK = 13087;

// Members are destroyed in reverse order, so the two models go before the directory that holds
// their files; keep dir declared first. The optionals start empty because the files must be
// written before they can be loaded.
struct StepModels {
    testsupport::TempDirectory dir{"nemotron-ml-step"};
    std::optional<ml::MLModel> decoder, joint;
    StepModels() {
        writeDecoder(dir / "decoder.mlmodelc", LOGITS);
        writeJoint(dir / "joint.mlmodelc", LOGITS, BLANK);
        decoder = ml::MLModel::load(dir / "decoder.mlmodelc");
        joint = ml::MLModel::load(dir / "joint.mlmodelc");
    }
    // The function-local static is built on the first call, so both variants step the same weights
    // and the writing and loading stay out of the timed loops.
    static StepModels& shared() {
        static StepModels m;
        return m;
    }
};

// Each iteration runs the decoder, hands its output to the joint and takes the argmax. The token
// and the h and c inputs are never updated from the result, so every step does the same work.
void BM_MultilingualStep(benchmark::State& st) {
    const bool backed = st.range(0) != 0;
    auto& m = StepModels::shared();
    const auto decoderOptions = backed ? Manager::makePredictionOptions(m.decoder) : std::nullopt;
    const auto jointOptions = backed ? Manager::makePredictionOptions(m.joint) : std::nullopt;
    // Stands in when makePredictionOptions returns no options; predict then still writes into the
    // reused result objects.
    const ml::MLPredictionOptions none;
    ml::MLMultiArray token({1, 1}, ml::MLMultiArrayDataType::Int32), length({1}, ml::MLMultiArrayDataType::Int32);
    length.setValue(0, 1.0);
    const ml::MLMultiArray h({PRED_LAYERS, 1, PRED}, ml::MLMultiArrayDataType::Float32), c = h;
    ml::MLMultiArray encoder({1, D, 1}, ml::MLMultiArrayDataType::Float32);
    const auto v = testsupport::randomValues(D, 7, 1.0f);
    encoder.setFloats(v.data(), v.size());
    ml::MLDictionaryFeatureProvider decoderIn({{"token", token}, {"token_length", length}, {"h_in", h}, {"c_in", c}});
    ml::MLDictionaryFeatureProvider jointIn({{"encoder", encoder}});
    // Declared outside the loop so that the backed variant reuses them from step to step.
    ml::MLDictionaryFeatureProvider decoderOut, jointOut;
    long allocations = 0, steps = 0;
    for (auto _ : st) {
        const long before = benchsupport::allocationCount();
        std::int64_t k;
        if (backed) {
            m.decoder->predict(decoderIn, decoderOptions ? *decoderOptions : none, decoderOut);
            // The encoder frame was set once before the loop; only the decoder's output has to be
            // replaced, after its prediction and before the joint runs.
            jointIn.set("decoder", *decoderOut.multiArray("decoder_out"));
            m.joint->predict(jointIn, jointOptions ? *jointOptions : none, jointOut);
            k = zuruduve::NemotronMultilingualChunkPipeline::argmaxLogits(*jointOut.multiArray("logits"), "Joint failed");
        } else {
            // Both results live only inside this branch, so every step builds and releases them,
            // which is the cost compared with the backed variant.
            const auto d = m.decoder->prediction(decoderIn);
            jointIn.set("decoder", *d.multiArray("decoder_out"));
            const auto j = m.joint->prediction(jointIn);
            k = zuruduve::NemotronMultilingualChunkPipeline::argmaxLogits(*j.multiArray("logits"), "Joint failed");
        }
        benchmark::DoNotOptimize(k);
        // No warm-up step comes first, so one-off allocations of the first step are averaged in: 3
        // of them over 300 steps would add 0.01 to allocs/step.
        allocations += benchsupport::allocationCount() - before;
        ++steps;
    }
    st.counters["allocs/step"] = static_cast<double>(allocations) / static_cast<double>(steps);
    st.SetLabel(backed ? "preallocated backings" : "fresh outputs");
}
BENCHMARK(BM_MultilingualStep)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_JointOutputGemv(benchmark::State& st) {
    // 13,088 x 640 is 8,376,320 floats, about 33.5 MB, read in full by each product.
    const auto w = testsupport::randomValues(static_cast<std::size_t>(LOGITS * PRED), 3, 0.05f);
    const auto x = testsupport::randomValues(PRED, 4, 1.0f);
    std::vector<float> y(LOGITS);
    for (auto _ : st) {
        // The leading dimension is PRED, so each row holds one logit's 640 weights. Beta 0
        // overwrites y, so nothing accumulates between iterations.
        platform::accel::sgemv(platform::accel::Transpose::no, LOGITS, PRED, 1.0f, w.data(), PRED, x.data(), 0.0f, y.data());
        benchmark::DoNotOptimize(y.data());
    }
    st.SetLabel("640 -> 13088 sgemv");
}
BENCHMARK(BM_JointOutputGemv)->Unit(benchmark::kMicrosecond)->UseRealTime();

// With empty overrides the stream state passes through unchanged, and what is counted is the
// manager's own work around the engine.
class NoOpEngine final : public zuruduve::NemotronMultilingualChunkEngine {
public:
    void processChunk(Context&, zuruduve::NemotronMultilingualStreamState&, std::span<const float>,
                      std::optional<std::span<const float>>) override {}
    void updateRescueSpans(Context&, zuruduve::NemotronMultilingualStreamState&, std::span<const float>,
                           std::int64_t) override {}
    void closeSpanAndMaybeRescue(Context&, zuruduve::NemotronMultilingualStreamState&) override {}
    void rebuildVocabularyBias(Context&, zuruduve::NemotronMultilingualStreamState&) noexcept override {}
    void setCustomVocabulary(Context&, zuruduve::NemotronMultilingualStreamState&,
                             std::vector<zuruduve::CustomVocabularyTerm>) override {}
};

void BM_ProcessNoOpEngine(benchmark::State& st) {
    using Models = testsupport::NemotronMultilingualModels;
    testsupport::TempDirectory dir{"nemotron-ml-noop"};
    Models::writeSet(dir.path(), {});
    // The manager takes ownership of the engine, which replaces the one that would run
    // predictions.
    Manager manager(std::nullopt, std::make_unique<NoOpEngine>());
    // The state is filled directly instead of through loadModels, and this must happen before the
    // first process call.
    manager.withStreamState([&](zuruduve::NemotronMultilingualStreamState& s) {
        s.config = zuruduve::NemotronMultilingualStreamingConfig{};  // 1120 ms chunks
        s.melExtractor.emplace(128);
        s.encoder = ml::MLModel::load(dir / "encoder.mlmodelc");
        s.decoderJoint = ml::MLModel::load(dir / "decoder.mlmodelc");
    });
    // 1120 ms at 16 kHz is 17,920 samples, so each process call brings exactly one chunk of new
    // audio and allocations per call equal allocations per chunk.
    const std::vector<float> chunk(17920, 0.1f);
    long allocations = 0, chunks = 0;
    for (auto _ : st) {
        const long before = benchsupport::allocationCount();
        manager.process(chunk);
        allocations += benchsupport::allocationCount() - before;
        ++chunks;
    }
    st.counters["allocs/chunk"] = static_cast<double>(allocations) / static_cast<double>(chunks);
}
BENCHMARK(BM_ProcessNoOpEngine)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
