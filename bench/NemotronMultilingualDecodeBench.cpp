// The decode of the multilingual Nemotron chunk engine at the real decode
// widths with random weights, written at start-up (never committed): the
// 2 x 640 LSTM prediction network, the joint 1024 + 640 -> 640 -> 13,088
// (blank favoured, so every frame decodes to blank), its fused form
// "decoder_joint", and the batched joint "joint_noencproj_batched" scoring
// K = 8 projected frames per call. The encoder is a stand-in that returns
// fixed random "encoded" [1, 1024, 14] and "encoder_proj" [1, 14, 640]
// outputs, so the chunk's time is the decode's; the real encoder's cost is
// BM_MultilingualEncoderOnly of NemotronMultilingualChunkBench.
//
// BM_BlankChunkDecode/<speculative> decodes one all-blank 1.12 s chunk
// (T = 14): speculative blank skipping (2 x ceil(14 / 8) = 4 predictions)
// against the frame loop on the fused path (14 predictions, the reference,
// measured in the same run). Counters: decode µs per chunk (the engine's own
// decode timer), predictions per chunk. BM_RescueDecode times the rescue
// decode of a 3 s span (four chunks from fresh states, span padding and the
// flush chunk included).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "bench/BenchSupport.hpp"
#include "bench/NemotronBenchModels.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StreamingAsrModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace benchsupport::nemotron;
using benchsupport::ConformerBuilder;
using Manager = zuruduve::StreamingNemotronMultilingualAsrManager;
using State = zuruduve::NemotronMultilingualStreamState;
constexpr std::int64_t LOGITS = 13088, BLANK = 13087, CHUNK_MEL = 112, T = 14, K = 8, PROJ = 640;

// The encoder's inputs of the 1120 ms configuration, one-element caches; fixed outputs.
void writeStandInEncoder(const fs::path& file) {
    testsupport::ModelWriter w;
    w.input("mel", "fp32", {1, MEL, CHUNK_MEL + PRE});
    w.input("mel_length", "int32", {1});
    w.input("cache_channel", "fp32", {1, 1, 1, 1});
    w.input("cache_time", "fp32", {1, 1, 1, 1});
    w.input("cache_len", "int32", {1});
    w.input("prompt_id", "int32", {1});
    const auto encoded = w.constant("encoded_value", "fp32", {1, D, T}, testsupport::randomValues(D * T, 11, 1.0f));
    const auto proj = w.constant("proj_value", "fp32", {1, T, PROJ}, testsupport::randomValues(T * PROJ, 12, 1.0f));
    w.output(w.op("mul", {{"x", encoded}, {"y", w.scalar(1.0f)}}, "fp32", {1, D, T}, "encoded"));
    w.output(w.op("mul", {{"x", proj}, {"y", w.scalar(1.0f)}}, "fp32", {1, T, PROJ}, "encoder_proj"));
    w.write(file);
}

// decoder_joint.mlmodelc: the prediction network and the joint in one step.
void writeDecoderJoint(const fs::path& file) {
    ConformerBuilder b;
    auto net = predictionNetwork(b, LOGITS);
    auto& w = b.w;
    auto enc = w.input("encoder", "fp32", {1, D, 1});
    w.output(joint(b, LOGITS, BLANK, enc, w.op("reshape", {{"x", net.out}, {"shape", w.ints({1, i32(PRED)})}}, "fp32", {1, PRED})));
    w.output(net.h);
    w.output(net.c);
    w.write(file);
}

// joint_noencproj_batched.mlmodelc: K projected frames against one decoder
// output, "logits" [1, K, 1, 13,088].
void writeBatchedJoint(const fs::path& file) {
    ConformerBuilder b({}, 2000);
    auto& w = b.w;
    auto proj = w.input("encoder_proj", "fp32", {1, K, PROJ});
    auto dec = w.input("decoder", "fp32", {1, PRED, 1});
    auto d = b.linear(w.op("reshape", {{"x", dec}, {"shape", w.ints({1, i32(PRED)})}}, "fp32", {1, PRED}), 1, PRED, PRED, {},
                      false);
    auto rows = w.op("reshape", {{"x", proj}, {"shape", w.ints({i32(K), i32(PROJ)})}}, "fp32", {K, PROJ});
    auto act = w.op("relu", {{"x", w.op("add", {{"x", rows}, {"y", d}}, "fp32", {K, PROJ})}}, "fp32", {K, PROJ});
    std::vector<float> bias(LOGITS, 0.0f);
    bias[BLANK] = 40.0f;
    auto logits = b.linear(act, K, PROJ, LOGITS, bias, false);
    w.output(w.op("reshape", {{"x", logits}, {"shape", w.ints({1, i32(K), 1, i32(LOGITS)})}}, "fp32", {1, K, 1, LOGITS},
                  "logits"));
    w.write(file);
}

struct DecodeSet {
    testsupport::TempDirectory dir{"nemotron-ml-decode-bench"};
    fs::path folder = dir / "multilingual_1120ms";
    DecodeSet() {
        benchsupport::inChild([&] {
            fs::create_directories(folder);
            writeStandInEncoder(folder / "encoder.mlmodelc");
            writeDecoder(folder / "decoder.mlmodelc", LOGITS);
            writeJoint(folder / "joint.mlmodelc", LOGITS, BLANK);
            writeDecoderJoint(folder / "decoder_joint.mlmodelc");
            writeBatchedJoint(folder / "joint_noencproj_batched.mlmodelc");
            testsupport::StreamingAsrModels::writeVocabulary(folder / "tokenizer.json", LOGITS);
        });
    }
    static DecodeSet& shared() {
        static DecodeSet s;
        return s;
    }
};

// A manager holding the set as a load leaves it; every prediction counted.
std::unique_ptr<Manager> loaded(const DecodeSet& set, std::atomic<long>& predictions) {
    auto m = std::make_unique<Manager>(cpuOnly());
    m->withStreamState([&](State& s) {
        s.config.cacheChannelShape = {1, 1, 1, 1};
        s.config.cacheTimeShape = {1, 1, 1, 1};
        s.melExtractor.emplace(s.config.melFeatures);
        s.prefetchMelExtractor.emplace(s.config.melFeatures);
        const auto load = [&](const char* name) { return ml::MLModel::load(set.folder / name, cpuOnly()); };
        s.encoder = load("encoder.mlmodelc");
        s.decoder = load("decoder.mlmodelc");
        s.joint = load("joint.mlmodelc");
        s.decoderJoint = load("decoder_joint.mlmodelc");
        s.jointNoEncProjBatched = load("joint_noencproj_batched.mlmodelc");
        s.jointNoEncProjBatchedK = K;
        s.tokenizer = std::make_shared<const zuruduve::NemotronMultilingualTokenizer>(set.folder / "tokenizer.json",
                                                                                     s.config.langTagTokenIds);
        s.encoderPredictionOptions = Manager::makePredictionOptions(s.encoder);
        s.decoderPredictionOptions = Manager::makePredictionOptions(s.decoder);
        s.jointPredictionOptions = Manager::makePredictionOptions(s.joint);
        s.decoderJointPredictionOptions = Manager::makePredictionOptions(s.decoderJoint);
        s.jointNoEncProjBatchedPredictionOptions = Manager::makePredictionOptions(s.jointNoEncProjBatched);
        s.encoderStepBuf = ml::MLMultiArray({1, s.config.encoderDim, 1}, ml::MLMultiArrayDataType::Float32);
        s.encoderProjStepBuf = ml::MLMultiArray({1, 1, PROJ}, ml::MLMultiArrayDataType::Float32);
        s.tokenInputBuf = ml::MLMultiArray({1, 1}, ml::MLMultiArrayDataType::Int32);
        s.tokenLenBuf = ml::MLMultiArray({1}, ml::MLMultiArrayDataType::Int32);
        s.tokenLenBuf->setValue(0, 1.0);
    });
    m->resetStates();
    m->setPredictionHook([&predictions](std::string_view model, const ml::MLModel& network,
                                        const ml::MLFeatureProvider& input, const ml::MLState* state,
                                        const ml::MLPredictionOptions& options, ml::MLDictionaryFeatureProvider& result) {
        if (model != "encoder") ++predictions;
        state ? network.predict(input, *state, options, result) : network.predict(input, options, result);
    });
    return m;
}

void BM_BlankChunkDecode(benchmark::State& st) {
    zuruduve::AppLogger::setMinimumLevel(zuruduve::AppLogger::Level::warning);
    const bool speculative = st.range(0) != 0;
    testsupport::ScopedEnvironment env;
    env.set("ZURUDUVE_ENABLE_SMART_SPECULATIVE", speculative ? std::nullopt : std::optional<std::string>("0"));
    env.set("ZURUDUVE_DISABLE_BLANK_RESCUE", "1");
    zuruduve::NemotronMultilingualChunkEngine::forgetProcessSettings();
    std::atomic<long> predictions{0};
    auto m = loaded(DecodeSet::shared(), predictions);
    const auto chunk = testsupport::randomValues(17920, 5, 0.1f);
    m->process(chunk);  // warm
    predictions = 0;
    const std::uint64_t dec0 = m->decNanos();
    for (auto _ : st) m->process(chunk);
    const double chunks = static_cast<double>(st.iterations());
    st.counters["decode_us/chunk"] = static_cast<double>(m->decNanos() - dec0) / 1000.0 / chunks;
    st.counters["predictions/chunk"] = static_cast<double>(predictions.load()) / chunks;
    st.SetLabel(speculative ? "speculative, K = 8" : "frame loop, decoder_joint (reference)");
    zuruduve::NemotronMultilingualChunkEngine::forgetProcessSettings();
}
BENCHMARK(BM_BlankChunkDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_RescueDecode(benchmark::State& st) {
    zuruduve::AppLogger::setMinimumLevel(zuruduve::AppLogger::Level::warning);
    testsupport::ScopedEnvironment env;
    env.set("ZURUDUVE_DISABLE_BLANK_RESCUE", std::nullopt);
    env.set("ZURUDUVE_RESCUE_RMS_THRESHOLD", std::nullopt);
    zuruduve::NemotronMultilingualChunkEngine::forgetProcessSettings();
    std::atomic<long> predictions{0};
    auto m = loaded(DecodeSet::shared(), predictions);
    const auto span = testsupport::randomValues(48000, 9, 0.1f);
    // An open span of 3 s of speech with no text in it: finish() closes and decodes it again.
    const auto openSpan = [&] {
        m->withStreamState([&](State& s) {
            s.rescueSpanOpen = true;
            s.rescueSpanAudio = span;
            s.rescueSpanStartFrame = 10;
            s.rescueSpanLastSpeechFrame = 10 + 37;
            s.rescueSpanSpeechWindows = 37;
            s.rescueSpanPreRollFrames = 0;
        });
    };
    openSpan();
    m->finish();  // warm
    predictions = 0;
    for (auto _ : st) {
        st.PauseTiming();
        openSpan();
        st.ResumeTiming();
        m->finish();
    }
    st.counters["predictions/span"] = static_cast<double>(predictions.load()) / static_cast<double>(st.iterations());
    st.counters["spans_rescued"] = static_cast<double>(m->detectedBlankSpanCount());
    st.SetLabel("3 s span, 4 chunks, speculative");
    zuruduve::NemotronMultilingualChunkEngine::forgetProcessSettings();
}
BENCHMARK(BM_RescueDecode)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
