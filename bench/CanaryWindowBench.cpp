// Canary at its real widths on this machine: a conformer encoder "features"
// [1, 128, 1501] -> "encoder" [1, 1024, 188] (32 layers), an attention
// decoder of 8 layers (self-attention, cross-attention to the 188 encoder
// frames, feed-forward 4096, token embedding of 16384) re-run over all
// L = 128 positions at every step, and the projection 1024 -> 16384: about
// 0.9 billion random int8 weights (per output channel) that this program
// writes to a temporary folder at start-up. The preprocessor is the tests'
// light stand-in with the real interface.
//
//  - BM_CanaryWindow: one 15-s window through CanaryManager, with a prompt of
//    128 - 30 ids so that exactly 30 decoder steps run (about two tokens a
//    second of speech): seconds per window and RTFx (15 s / window time).
//  - BM_DecoderStepSgemmReference/T: the products of one decoder step in
//    bare fp32 sgemm (one layer's weights reused for every layer) at T
//    threads (0: every core of the pool).
//  - BM_CanaryDecoderStep/T: one decoder prediction over 128 positions plus
//    one projection, as each step of the greedy loop runs them;
//    "over_products" is its time over the reference's at the same T.
//  - BM_CuaS1FormsScore: the option classifier's score at its real shapes
//    (tiny model), so its own encoding, checks and softmax.
// CANARY_BENCH_ENCODER_LAYERS / CANARY_BENCH_DECODER_LAYERS override the
// layer counts for a quick look.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench/BenchSupport.hpp"
#include "bench/DecodeStepProducts.hpp"
#include "bench/ConformerBenchModel.hpp"
#include "platform/accel/Blas.hpp"
#include "tests/support/CanaryTestModels.hpp"
#include "tests/support/CuaS1FormsTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Canary/CanaryManager.hpp"
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsManager.hpp"

namespace {

using benchsupport::ConformerBuilder;
using benchsupport::MilValue;

// D and FF come from the builder, so the input shapes and the sgemm reference below follow its
// layer sizes. L and V are set here and must agree between the decoder, the projection and the
// prompt.
constexpr std::int32_t D = ConformerBuilder::D, FF = ConformerBuilder::FF, L = 128, FRAMES = 188, V = 16384;
constexpr int kSteps = 30;

// atoi gives 0 for text that is not a number, so such a value falls back like 0, negatives and
// anything above 64. "12" gives 12, "abc" and "65" give the fallback.
int layersFrom(const char* variable, int fallback) {
    if (const char* v = std::getenv(variable)) {
        const int n = std::atoi(v);
        if (n > 0 && n <= 64) return n;
    }
    return fallback;
}
int encoderLayers() { return layersFrom("CANARY_BENCH_ENCODER_LAYERS", 32); }
int decoderLayers() { return layersFrom("CANARY_BENCH_DECODER_LAYERS", 8); }

// The graph works on plain [rows, D] matrices: the batch dimension of 1 is reshaped away from each
// input and put back on the output.
void writeDecoder(const std::filesystem::path& folder, int layers) {
    ConformerBuilder b;
    b.int8 = true;
    // The row count matches the first dimension of x below; writeProjection sets 1 for its single
    // row.
    b.rows = L;
    auto& w = b.w;
    auto ids = w.input("input_ids", "int32", {1, L});
    auto mask = w.input("decoder_mask", "fp32", {1, L});
    auto embeddings = w.input("encoder_embeddings", "fp32", {1, FRAMES, D});
    auto encoderMask = w.input("encoder_mask", "fp32", {1, FRAMES});
    auto flatIds = w.op("reshape", {{"x", ids}, {"shape", w.ints({L})}}, "int32", {L});
    // 16384 x 1024 is about 16.8 million values, one row of 1024 for each token id; gather then
    // picks L of those rows.
    auto table = w.int8Weight("embedding", {V, D}, b.rng.values(static_cast<std::size_t>(V) * D, 0.05f));
    auto tokens = w.op("gather", {{"x", table}, {"indices", flatIds}, {"axis", w.scalarInt(0)}}, "fp32", {L, D});
    auto positions = w.constant("positions", "fp32", {L, D}, b.rng.values(static_cast<std::size_t>(L) * D, 0.05f));
    // As a column [L, 1] the mask broadcasts over the D columns, so the mul below zeroes the whole
    // row of a position whose mask is 0.
    auto valid = w.op("reshape", {{"x", mask}, {"shape", w.ints({L, 1})}}, "fp32", {L, 1});
    MilValue x = w.op("mul", {{"x", w.op("add", {{"x", tokens}, {"y", positions}}, "fp32", {L, D})}, {"y", valid}}, "fp32",
                      {L, D});
    auto frames = w.op("reshape", {{"x", embeddings}, {"shape", w.ints({FRAMES, D})}}, "fp32", {FRAMES, D});
    auto frameMask = w.op("reshape", {{"x", encoderMask}, {"shape", w.ints({FRAMES, 1})}}, "fp32", {FRAMES, 1});
    // Masks the encoder frames in the same way, once, before the loop; every layer's
    // cross-attention reads this one result.
    auto memory = w.op("mul", {{"x", frames}, {"y", frameMask}}, "fp32", {FRAMES, D});
    // Each add takes the x from before its sub-block, which makes the residual path. The second
    // attention is given memory and its FRAMES rows, the first only x.
    for (int l = 0; l < layers; ++l) {
        x = b.add(x, b.attention(x));
        x = b.add(x, b.attention(x, &memory, FRAMES));
        x = b.add(x, b.feedForward(x, false));
    }
    w.output(w.op("reshape", {{"x", b.norm(x)}, {"shape", w.ints({1, L, D})}}, "fp32", {1, L, D}, "decoder"));
    w.write(folder);
}

// The identity is there to give the result the name "logits", which BM_CanaryDecoderStep looks up.
void writeProjection(const std::filesystem::path& folder) {
    ConformerBuilder b;
    b.int8 = true;
    b.rows = 1;
    auto hidden = b.w.input("hidden", "fp32", {1, D});
    b.w.output(b.w.op("identity", {{"x", b.linear(hidden, D, V)}}, "fp32", {1, V}, "logits"));
    b.w.write(folder);
}

// Member order matters: dir is declared first, so the folder outlives the manager on destruction,
// and the layer counts are set before the constructor body writes models with them.
struct CanarySet {
    testsupport::TempDirectory dir{"canary-bench"};
    int encoder = encoderLayers(), decoder = decoderLayers();
    std::unique_ptr<zuruduve::CanaryManager> manager;

    CanarySet() {
        const auto folder = dir.path();
        // The lambda passes its results on only as files in the folder, which CanaryModels::load
        // reads below, so all writing has to come before that call.
        benchsupport::inChild([&] {
            testsupport::CanaryModelWriter().writePreprocessor(folder);
            benchsupport::writeConformerEncoder(folder / "EncoderInt4.mlmodelc", encoder, true,
                                                {"features", "features_length", "encoder", "encoder_length"});
            writeDecoder(folder / "DecoderInt4.mlmodelc", decoder);
            writeProjection(folder / "Projection.mlmodelc");
            testsupport::writeFile(folder / "vocab.json", testsupport::CanaryModelWriter::vocabularyJson());
        });
        // Makes 98 ids of 64, then overwrites the front with the English prompt. std::copy does
        // not check the size, so that prompt must not be longer than 98 ids.
        std::vector<std::int32_t> prompt(L - kSteps, 64);
        const auto& english = zuruduve::CanaryConfig::promptEnTranscribePnc;
        std::copy(english.begin(), english.end(), prompt.begin());
        manager = std::make_unique<zuruduve::CanaryManager>(zuruduve::CanaryModels::load(folder), std::move(prompt));
    }
    // Built on the first call and kept until the program ends, so both Canary benchmarks share one
    // set of models and a run that filters them out never writes it.
    static CanarySet& shared() {
        static CanarySet set;
        return set;
    }
    std::string label() const {
        return std::to_string(encoder) + " encoder + " + std::to_string(decoder) + " decoder layers x 1024, int8";
    }
};

void BM_CanaryWindow(benchmark::State& st) {
    auto& set = CanarySet::shared();
    // 240000 samples over 15 s is 16000 a second; the fixed seed argument accompanies a fixed
    // length, and the 15.0 in RTFx below must change with that length.
    const auto audio = benchsupport::randomValues(240000, 5, 0.3f);
    benchmark::DoNotOptimize(set.manager->transcribe(audio));  // warm
    double seconds = 0;
    for (auto _ : st) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(set.manager->transcribe(audio));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double perWindow = seconds / static_cast<double>(st.iterations());
    st.counters["s/window"] = perWindow;
    // A window that takes 3 s gives 15 / 3 = 5, so higher is faster.
    st.counters["RTFx"] = 15.0 / perWindow;
    // This reports the constant behind the prompt length, not a count taken from the run.
    st.counters["steps"] = kSteps;
    st.SetLabel(set.label());
}
BENCHMARK(BM_CanaryWindow)->Unit(benchmark::kMillisecond)->Iterations(2);

// The reference stores its time under this key and the decoder step looks it up, for example
// "canary/8" at 8 threads.
std::string stepKey(const benchmark::State& st) { return "canary/" + std::to_string(st.range(0)); }

void BM_DecoderStepSgemmReference(benchmark::State& st) {
    using platform::accel::Transpose;
    const benchsupport::Threads threads(st);
    const int layers = decoderLayers();
    const auto square = benchsupport::randomValues(static_cast<std::size_t>(D) * D, 1);
    const auto up = benchsupport::randomValues(static_cast<std::size_t>(FF) * D, 2);
    const auto down = benchsupport::randomValues(static_cast<std::size_t>(D) * FF, 3);
    const auto projection = benchsupport::randomValues(static_cast<std::size_t>(V) * D, 4);
    // Shared by all products, so it must hold the largest input: 128 x 4096 = 524,288 values are
    // read, and 188 x 4096 = 770,048 are there. The same bound covers y.
    const auto x = benchsupport::randomValues(static_cast<std::size_t>(FRAMES) * FF, 5);
    std::vector<float> y(static_cast<std::size_t>(FRAMES) * FF);
    // Weights are stored as outWidth rows of in values, hence the transpose: [rows, in] times [in,
    // outWidth]. The 0 for beta overwrites y, so no result carries over.
    const auto product = [&](std::size_t rows, std::size_t in, std::size_t outWidth, const std::vector<float>& weight) {
        platform::accel::sgemm(Transpose::no, Transpose::yes, rows, outWidth, in, 1, x.data(), in, weight.data(), in, 0,
                               y.data(), outWidth);
    };
    double spent = 0;
    for (auto _ : st) {
        const auto start = std::chrono::steady_clock::now();
        // One layer is about 2.27 billion multiply-adds: 0.81 for the six square products on 128
        // rows, 0.39 for the two on 188 frames and 1.07 for the feed-forward pair.
        for (int l = 0; l < layers; ++l) {
            for (int k = 0; k < 4; ++k) product(L, D, D, square);  // self-attention q, k, v, out
            for (int k = 0; k < 2; ++k) product(L, D, D, square);  // cross-attention q, out
            for (int k = 0; k < 2; ++k) product(FRAMES, D, D, square);  // cross-attention k, v
            product(L, D, FF, up);
            product(L, FF, D, down);
        }
        // Only one position is projected to the vocabulary in a step, so a matrix-vector product
        // is enough.
        platform::accel::sgemv(Transpose::no, V, D, 1, projection.data(), D, x.data(), 0, y.data());
        benchmark::DoNotOptimize(y.data());
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Assignment, not addition: if the library calls the function again with more iterations, the
    // last average replaces the earlier one.
    benchsupport::productSeconds()[stepKey(st)] = spent / static_cast<double>(st.iterations());
    st.SetLabel("fp32 sgemm of one step's products");
}
// Registered ahead of BM_CanaryDecoderStep with the same arguments, because benchmarks run in
// registration order by default and the step needs these times already stored.
BENCHMARK(BM_DecoderStepSgemmReference)->Arg(0)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_CanaryDecoderStep(benchmark::State& st) {
    auto& set = CanarySet::shared();
    const auto& models = set.manager->models();
    ml::MLMultiArray ids({1, L}, ml::MLMultiArrayDataType::Int32);
    ml::MLMultiArray mask({1, L}, ml::MLMultiArrayDataType::Float32);
    // Ids run from 100 to 227, all inside the vocabulary of 16384, and a mask of 1 everywhere
    // keeps every position in use.
    for (std::int64_t i = 0; i < L; ++i) ids.setValue(i, static_cast<double>(100 + i)), mask.setValue(i, 1.0);
    const auto e = benchsupport::randomValues(static_cast<std::size_t>(FRAMES) * D, 7, 1.0f);
    const auto embeddings = benchsupport::arrayOf({1, FRAMES, D}, e);
    const auto encoderMask = benchsupport::arrayOf({1, FRAMES}, std::vector<float>(FRAMES, 1.0f));
    const ml::MLDictionaryFeatureProvider input(
        {{"input_ids", ids}, {"decoder_mask", mask}, {"encoder_embeddings", embeddings}, {"encoder_mask", encoderMask}});
    // A constant vector stands in for a decoder row, so the timed loop does not include picking
    // that row out of the decoder output.
    const ml::MLDictionaryFeatureProvider hidden({{"hidden", benchsupport::arrayOf({1, D}, std::vector<float>(D, 0.1f))}});
    ml::MLDictionaryFeatureProvider out, logits;
    const benchsupport::Threads threads(st);
    double spent = 0;
    for (auto _ : st) {
        const auto start = std::chrono::steady_clock::now();
        models.decoder.predict(input, {}, out);
        models.projection.predict(hidden, {}, logits);
        // The argmax over 16384 logits counts in the step's time, though the reference has nothing
        // to match it.
        benchmark::DoNotOptimize(zuruduve::CanaryManager::argmax(*logits.multiArray("logits")));
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // A step of 60 ms against products of 40 ms gives 1.5.
    st.counters["over_products"] = benchsupport::overProducts(spent / static_cast<double>(st.iterations()), stepKey(st));
    st.SetLabel(std::to_string(set.decoder) + " decoder layers over 128 positions + projection");
}
BENCHMARK(BM_CanaryDecoderStep)->Arg(0)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();



void BM_CuaS1FormsScore(benchmark::State& st) {
    // Static, because the library may call this function several times while it settles the
    // iteration count; dir comes before manager so that it is destroyed after it.
    static testsupport::TempDirectory dir("cua-bench");
    static const auto manager = zuruduve::CuaS1FormsManager::loadFrom(testsupport::CuaS1FormsModelWriter().write(dir.path()).string());
    const std::string context(300, 'c');
    std::vector<std::string> options;
    // The number keeps the options distinct; each is 98 or 99 bytes long, for example 7 + 1 + 90 =
    // 98 for option 0.
    for (int i = 0; i < 32; ++i) options.push_back("option " + std::to_string(i) + std::string(90, 'o'));
    for (auto _ : st) benchmark::DoNotOptimize(manager.score(context, options));
    st.SetLabel("32 options, context cut at 224 bytes");
}
BENCHMARK(BM_CuaS1FormsScore)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
