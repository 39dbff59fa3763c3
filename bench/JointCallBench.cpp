// The per-frame work of TDT decoding: one encoder frame into the joint's
// encoder step, the decoder projection into its decoder step, and one joint
// prediction with preallocated backings, on a tiny joint (per-call overhead)
// and on one of the real model's size (1024 -> 640 -> 8193 tokens + 5
// durations). Also the whole-clip logits argmax. "allocs/call" counts heap
// allocations per iteration. BM_JointPredictionPlain/<reuse>: the tiny joint
// through the plain API without backings, a new result per call (0) or one
// result predicted into again (1).
#include <benchmark/benchmark.h>

#include <random>

#include "bench/AllocationCounter.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/JointModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"
#include "zuruduve/ASR/Shared/LogitsArgmax.hpp"

namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using zuruduve::EncoderFrameView;
using zuruduve::ReusableJointInputProvider;
using zuruduve::TdtJointDecision;
using zuruduve::TdtModelInference;

// The fixed seed makes repeated runs measure the same data. Values are drawn as float whatever the
// element type, and setFloats is handed that float buffer even when the array is Float16.
MLMultiArray randomArray(std::vector<std::int64_t> shape, unsigned seed,
                         MLMultiArrayDataType type = MLMultiArrayDataType::Float32) {
    MLMultiArray a(std::move(shape), type);
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0, 1);
    std::vector<float> v(static_cast<std::size_t>(a.count()));
    for (auto& x : v) x = d(rng);
    a.setFloats(v.data(), v.size());
    return a;
}

// A step array laid out as the aligned allocation does: rows widened to 16.
MLMultiArray paddedStep(std::int64_t n) {
    // Element k of the step sits 16 * k floats into the block, so the view over n = 640 needs
    // 10,240 floats and its last element is at 10,224. Code that fills a step must use stride 16,
    // not 1.
    MLMultiArray block({n * 16}, MLMultiArrayDataType::Float32);
    return MLMultiArray::view(block, 0, {1, n, 1}, {n * 16, 16, 1});
}

void BM_CopyFrame(benchmark::State& state) {
    // Argument 1 puts the hidden axis before time, so one frame is gathered across 1,024 rows;
    // argument 0 keeps a frame's values together in one row.
    const bool hiddenMajor = state.range(0) == 1;
    const MLMultiArray out = hiddenMajor ? randomArray({1, 1024, 188}, 1) : randomArray({1, 188, 1024}, 1);
    const EncoderFrameView view(out, 188, 1024);
    const MLMultiArray step = paddedStep(1024);
    auto* dst = static_cast<float*>(step.dataPointer());
    std::int64_t t = 0;
    // Taken after the arrays and the view exist, so their allocations stay out of allocs/call.
    const long before = benchsupport::allocationCount();
    for (auto _ : state) {
        view.copyFrame(t, dst, 16);
        // Wraps from frame 187 back to 0, which keeps the index valid for any iteration count and
        // avoids copying the same frame each time.
        t = (t + 1) % 188;
        // Nothing reads the copied floats, so this barrier stops the compiler from dropping the
        // writes.
        benchmark::ClobberMemory();
    }
    state.counters["allocs/call"] =
        static_cast<double>(benchsupport::allocationCount() - before) / static_cast<double>(state.iterations());
    state.SetLabel(hiddenMajor ? "[1, 1024, T] strided" : "[1, T, 1024] contiguous");
}
BENCHMARK(BM_CopyFrame)->Arg(0)->Arg(1);

void BM_NormalizeDecoderProjection(benchmark::State& state) {
    const MLMultiArray projection = randomArray({1, 1, 640}, 2);
    // The destination is an optional because that is the parameter's form; passing a filled one
    // lets the projection be written into an array made before the timing.
    const std::optional<MLMultiArray> step = paddedStep(640);
    const long before = benchsupport::allocationCount();
    for (auto _ : state) benchmark::DoNotOptimize(TdtModelInference::normalizeDecoderProjection(projection, step));
    state.counters["allocs/call"] =
        static_cast<double>(benchsupport::allocationCount() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NormalizeDecoderProjection);

// Declaration order matters here, since members are initialised in that order: dir must exist
// before the model is written into it, encoderOutput before the view over it, and both steps
// before the provider built from them. Destruction runs backwards, so the model goes before its
// directory.
struct JointFixture {
    testsupport::TempDirectory dir{"joint-bench"};
    ml::MLModel model;
    MLMultiArray encoderOutput;
    EncoderFrameView view;
    MLMultiArray encoderStep, decoderStep;
    // One-element outputs that runJoint hands to each call; token and duration are Int32, the
    // probability is Float32.
    MLMultiArray tokenId{{1, 1, 1}, MLMultiArrayDataType::Int32};
    MLMultiArray tokenProb{{1, 1, 1}, MLMultiArrayDataType::Float32};
    MLMultiArray duration{{1, 1, 1}, MLMultiArrayDataType::Int32};
    ReusableJointInputProvider provider;

    JointFixture(int hidden, int jointHidden, int vocabulary, int topK)
        : model(ml::MLModel::load(
              testsupport::JointModelWriter(hidden, jointHidden, vocabulary, 5, topK).write(dir / "Joint.mlmodelc"))),
          encoderOutput(randomArray({1, hidden, 188}, 3)),
          view(encoderOutput, 188, hidden),
          encoderStep(paddedStep(hidden)),
          decoderStep(paddedStep(640)),
          provider(encoderStep, decoderStep) {
        // Fills decoderStep once, so later calls vary only in the encoder frame.
        TdtModelInference::normalizeDecoderProjection(randomArray({1, 1, 640}, 4), decoderStep);
    }
};

// Shared by the tiny and real-size benchmarks. Each call copies frame t into the encoder step and
// predicts, while the decoder step stays as the fixture left it.
void runJoint(benchmark::State& state, JointFixture& f) {
    const bool topK = state.range(0) == 1;
    TdtModelInference inference;
    TdtJointDecision decision;
    std::int64_t t = 0, tokens = 0;
    auto call = [&] {
        inference.runJointPrepared(f.view, t, f.decoderStep, f.model, f.encoderStep,
                                   static_cast<float*>(f.encoderStep.dataPointer()), f.encoderStep.strides()[1],
                                   f.provider, f.tokenId, f.tokenProb, f.duration, topK, decision);
        t = (t + 1) % 188;
    };
    call();  // warm: backings inserted, workspace pooled
    // Read after the warm call, so one-time allocations are left out. That call also moved t on,
    // so timing starts at frame 1.
    const long before = benchsupport::allocationCount();
    for (auto _ : state) {
        call();
        // Summing the token, then passing the sum to DoNotOptimize, keeps the decision in use.
        tokens += decision.token;
    }
    benchmark::DoNotOptimize(tokens);
    state.counters["allocs/call"] =
        static_cast<double>(benchsupport::allocationCount() - before) / static_cast<double>(state.iterations());
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(topK ? "with top-K" : "without top-K");
}

void BM_JointCallTiny(benchmark::State& state) {
    // The library may run this function several times while it settles the iteration count; the
    // static fixture writes and loads the model once and serves both arguments.
    static JointFixture f(8, 16, 6, 3);
    runJoint(state, f);
}
BENCHMARK(BM_JointCallTiny)->Arg(0)->Arg(1);

void BM_JointPredictionPlain(benchmark::State& state) {
    static JointFixture f(8, 16, 6, 3);
    const bool reuse = state.range(0) == 1;
    // The frame is copied once here, so unlike runJoint the loop times the prediction alone.
    f.view.copyFrame(0, static_cast<float*>(f.encoderStep.dataPointer()), f.encoderStep.strides()[1]);
    ml::MLDictionaryFeatureProvider result;
    auto call = [&] {
        if (reuse) f.model.predict(f.provider, {}, result);
        else benchmark::DoNotOptimize(f.model.prediction(f.provider));
    };
    // In the reuse case this untimed call also fills result, so the timed ones predict into one
    // that already has contents.
    call();
    const long before = benchsupport::allocationCount();
    for (auto _ : state) call();
    state.counters["allocs/call"] =
        static_cast<double>(benchsupport::allocationCount() - before) / static_cast<double>(state.iterations());
    state.SetLabel(reuse ? "into one result" : "new result per call");
}
BENCHMARK(BM_JointPredictionPlain)->Arg(0)->Arg(1);

void BM_JointCallRealSize(benchmark::State& state) {
    static JointFixture f(1024, 640, 8193, 64);
    runJoint(state, f);
}
BENCHMARK(BM_JointCallRealSize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LogitsArgmax(benchmark::State& state) {
    const auto type = state.range(0) == 16 ? MLMultiArrayDataType::Float16 : MLMultiArrayDataType::Float32;
    // Both types start from seed 5, so they hold the same numbers apart from Float16 rounding: 188
    // * 8,193 = 1,540,284 logits per call.
    const MLMultiArray logits = randomArray({1, 188, 8193}, 5, type);
    for (auto _ : state) benchmark::DoNotOptimize(zuruduve::LogitsArgmax::argmaxPerFrame(logits, 188));
    state.SetLabel(type == MLMultiArrayDataType::Float16 ? "Float16 [1, 188, 8193]" : "Float32 [1, 188, 8193]");
}
BENCHMARK(BM_LogitsArgmax)->Arg(32)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
