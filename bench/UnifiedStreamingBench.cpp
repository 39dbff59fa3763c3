// The unified Parakeet recognisers on models of the real size with random
// weights, written at start-up to a temporary folder (never committed):
//
//   encoder         "mel" [1, 128, T] -> "encoder" [1, 1024, E] through 8x
//                   frame stacking and 24 conformer-like layers of width 1024
//                   (half feed-forward 4096, 8-head self-attention over the
//                   window, GLU and depthwise convolution of kernel 9, layer
//                   norms), linear weights int8 per output channel as the
//                   int8 encoders ship. One per streaming configuration
//                   (T/E 769/96, 673/84, 593/74, 625/78) and the offline one
//                   (1501/188).
//   decoder         embedding + 2-layer LSTM of width 640
//   joint_decision  1024 + 640 -> 640 -> 1025 logits -> "token_id" and
//                   "token_prob" (the blank favoured, so about one joint call
//                   per frame as in speech with pauses)
//
// BM_UnifiedStreamingWindow/<chunk>/<right> streams noise into
// StreamingUnifiedAsrManager one chunk at a time and times each window
// (processBufferedAudio: mel, encoder, decoder, commit); RTF = time per
// window / chunk duration (below 1 keeps up). The bare encoder prediction
// and the decoder over the chunk's frames are timed on the same models as
// the split of that time. BM_UnifiedBatch transcribes a 60 s clip with
// UnifiedAsrManager and reports RTFx = 60 s / time.
// UNIFIED_BENCH_LAYERS overrides the layer count for a quick look;
// UNIFIED_BENCH_WINDOWS the timed windows per configuration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "bench/AllocationCounter.hpp"
#include "bench/BenchSupport.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/StreamingAsrModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace {

namespace fs = std::filesystem;
namespace names = zuruduve::ModelNames::ParakeetUnified;
using testsupport::MilValue;
using testsupport::ModelWriter;
using zuruduve::UnifiedConfig;

// D must divide evenly by HEADS: 1024 / 8 gives 128 values per head. KERNEL must stay odd, because
// convolution() pads KERNEL / 2 on both sides to keep the number of frames. The two input widths
// of the joint are D and PRED.
constexpr std::int64_t D = 1024, FF = 4096, HEADS = 8, MEL = 128, KERNEL = 9;
// BLANK is the last of the VOCAB ids, so 1025 entries are tokens 0 to 1023 and the blank at 1024.
// Changing one of the two means changing the other, as BLANK indexes a vector of VOCAB elements.
constexpr std::int64_t PRED = 640, LSTM_LAYERS = 2, VOCAB = 1025, BLANK = 1024;

std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

// Text that is not a number makes atoi return 0, which falls through to the default. A value out
// of range is ignored, not clamped: 60 gives 24 layers, not 48. ModelSet and the labels both call
// this, so they agree on the count.
int layerCount() {
    if (const char* v = std::getenv("UNIFIED_BENCH_LAYERS")) {
        const int n = std::atoi(v);
        if (n > 0 && n <= 48) return n;
    }
    return 24;
}

// Follows the same rule as layerCount(): anything outside 1 to 1000 yields the fallback.
int timedWindows(int fallback) {
    if (const char* v = std::getenv("UNIFIED_BENCH_WINDOWS")) {
        const int n = std::atoi(v);
        if (n > 0 && n <= 1000) return n;
    }
    return fallback;
}

// Emits the graph pieces shared by the models. The name counter and the seed advance with use, so
// the order of calls decides which weights a layer gets, and a new Builder repeats the same
// sequence. T has to be set before norm, add, feedForward, attention or convolution is called,
// since they declare their shapes from it.
struct Builder {
    ModelWriter w{"ios18"};  // scaled_dot_product_attention
    unsigned seed = 1;
    int n = 0;
    bool int8 = true;
    std::int64_t T = 1;  // rows of the encoder's activations

    // One counter serves all prefixes, so names such as w_0 and b_1 cannot collide within a model.
    std::string name(const char* what) { return std::string(what) + "_" + std::to_string(n++); }
    // Taking a new seed for each tensor keeps layers from sharing identical weights while the
    // model stays reproducible from run to run.
    std::vector<float> random(std::int64_t count, float scale) {
        return testsupport::randomValues(static_cast<std::size_t>(count), seed++, scale);
    }
    // Maps {rows, in} to {rows, out} with a weight stored as {out, in}. Scaling by 1 / sqrt(in),
    // for example 1 / 32 for 1024 inputs, keeps activations from growing with the width of the
    // layer. An empty bias is replaced by small random values; a bias that is passed in must hold
    // out elements.
    MilValue linear(const MilValue& x, std::int64_t rows, std::int64_t in, std::int64_t out, std::vector<float> bias = {}) {
        if (bias.empty()) bias = random(out, 0.01f);
        const auto values = random(out * in, 1.0f / std::sqrt(static_cast<float>(in)));
        const auto weight = int8 ? w.int8Weight(name("w"), {out, in}, values) : w.constant(name("w"), "fp32", {out, in}, values);
        return w.op("linear", {{"x", x}, {"weight", weight}, {"bias", w.constant(name("b"), "fp32", {out}, bias)}}, "fp32",
                    {rows, out});
    }
    // A scale of one and an offset of zero leave plain normalisation over the last axis, each
    // frame by itself. The parameters have D elements, so the input must be {T, D}.
    MilValue norm(const MilValue& x) {
        return w.op("layer_norm",
                    {{"x", x}, {"axes", w.ints({-1})},
                     {"gamma", w.constant(name("g"), "fp32", {D}, std::vector<float>(D, 1.0f))},
                     {"beta", w.constant(name("be"), "fp32", {D}, std::vector<float>(D, 0.0f))},
                     {"epsilon", w.scalar(1e-5f)}},
                    "fp32", {T, D});
    }
    MilValue add(const MilValue& a, const MilValue& b) { return w.op("add", {{"x", a}, {"y", b}}, "fp32", {T, D}); }
    // Widens each frame to FF, applies SiLU and projects back to D. The output is halved because a
    // layer runs two of these blocks, and the caller adds the residual.
    MilValue feedForward(const MilValue& x) {
        auto h = w.op("silu", {{"x", linear(norm(x), T, D, FF)}}, "fp32", {T, FF});
        return w.op("mul", {{"x", linear(h, T, FF, D)}, {"y", w.scalar(0.5f)}}, "fp32", {T, D});
    }
    // Splits {T, 1024} into {T, 8, 128} and moves the heads to the front, giving {8, T, 128}. The
    // attention operation then treats the heads as a batch and attends over the T frames.
    MilValue heads(const MilValue& x) {
        auto r = w.op("reshape", {{"x", x}, {"shape", w.ints({i32(T), i32(HEADS), i32(D / HEADS)})}}, "fp32", {T, HEADS, D / HEADS});
        return w.op("transpose", {{"x", r}, {"perm", w.ints({1, 0, 2})}}, "fp32", {HEADS, T, D / HEADS});
    }
    // Query, key and value are three separate projections of one normalised input. No mask is
    // passed, so each frame attends to the whole window and the cost of this step grows with the
    // square of T. The heads are transposed back before the reshape; reshaping first would mix
    // values of different frames.
    MilValue attention(const MilValue& x) {
        auto n0 = norm(x);
        auto q = heads(linear(n0, T, D, D)), k = heads(linear(n0, T, D, D)), v = heads(linear(n0, T, D, D));
        auto o = w.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}}, "fp32", {HEADS, T, D / HEADS});
        auto back = w.op("transpose", {{"x", o}, {"perm", w.ints({1, 0, 2})}}, "fp32", {T, HEADS, D / HEADS});
        auto flat = w.op("reshape", {{"x", back}, {"shape", w.ints({i32(T), i32(D)})}}, "fp32", {T, D});
        return linear(flat, T, D, D);
    }
    MilValue convolution(const MilValue& x) {
        auto up = linear(norm(x), T, D, 2 * D);
        // The projection doubles the width so that it can be cut into two halves of D: one carries
        // the values, the other goes through a sigmoid and gates them.
        auto parts = w.opN("split", {{"x", up}, {"num_splits", w.scalarInt(2)}, {"axis", w.scalarInt(1)}},
                           {{"fp32", {T, D}}, {"fp32", {T, D}}});
        auto glu = w.op("mul", {{"x", parts[0]}, {"y", w.op("sigmoid", {{"x", parts[1]}}, "fp32", {T, D})}}, "fp32", {T, D});
        // The convolution takes {batch, channels, time}, so the frames are transposed and given a
        // batch axis of one. Both changes are undone after the activation.
        auto channels = w.op("transpose", {{"x", glu}, {"perm", w.ints({1, 0})}}, "fp32", {D, T});
        auto batch = w.op("reshape", {{"x", channels}, {"shape", w.ints({1, i32(D), i32(T)})}}, "fp32", {1, D, T});
        // With as many groups as channels each channel has its own kernel, hence the weight shape
        // {D, 1, KERNEL}. Padding 4 on both sides keeps the length: T + 8 - 9 + 1 = T, which the
        // residual addition needs.
        auto dw = w.op("conv",
                       {{"x", batch}, {"weight", w.constant(name("dw"), "fp32", {D, 1, KERNEL}, random(D * KERNEL, 0.3f))},
                        {"strides", w.ints({1})}, {"pad_type", w.string("custom")}, {"pad", w.ints({KERNEL / 2, KERNEL / 2})},
                        {"dilations", w.ints({1})}, {"groups", w.scalarInt(i32(D))}},
                       "fp32", {1, D, T});
        auto act = w.op("silu", {{"x", dw}}, "fp32", {1, D, T});
        auto flatT = w.op("reshape", {{"x", act}, {"shape", w.ints({i32(D), i32(T)})}}, "fp32", {D, T});
        auto rows = w.op("transpose", {{"x", flatT}, {"perm", w.ints({1, 0})}}, "fp32", {T, D});
        return linear(rows, T, D, D);
    }
};

// "mel" [1, 128, melFrames], "mel_length" [1] -> "encoder" [1, 1024, E],
// "encoder_length" = ⌈mel_length / 8⌉ capped at E.
void writeEncoder(const fs::path& file, std::int64_t melFrames, std::int64_t E, int layers) {
    Builder b;
    // E is the number of rows once the frames are stacked, and the layer helpers read it from
    // here.
    b.T = E;
    auto& w = b.w;
    auto mel = w.input("mel", "fp32", {1, MEL, melFrames});
    auto length = w.input("mel_length", "int32", {1});
    auto frames = w.op("reshape", {{"x", mel}, {"shape", w.ints({i32(MEL), i32(melFrames)})}}, "fp32", {MEL, melFrames});
    auto timeMajor = w.op("transpose", {{"x", frames}, {"perm", w.ints({1, 0})}}, "fp32", {melFrames, MEL});
    // 8 mel frames stacked into one encoder frame: the tail padded or cut to 8E.
    MilValue used = timeMajor;
    // The reshape below needs exactly 8E rows. With 769 mel frames and E = 96 the target is 768,
    // so the last frame is cut; with 1501 and E = 188 it is 1504, so three zero rows are added at
    // the end. An exact match goes through unchanged.
    if (melFrames < 8 * E)
        used = w.op("pad", {{"x", timeMajor}, {"pad", w.ints({0, i32(8 * E - melFrames), 0, 0})}, {"mode", w.string("constant")},
                            {"constant_val", w.scalar(0.0f)}},
                    "fp32", {8 * E, MEL});
    else if (melFrames > 8 * E)
        used = w.op("slice_by_index", {{"x", timeMajor}, {"begin", w.ints({0, 0})}, {"end", w.ints({i32(8 * E), i32(MEL)})}},
                    "fp32", {8 * E, MEL});
    // Rows lie one after another in memory, so this reshape joins eight consecutive mel frames of
    // 128 values into one row of 1024.
    auto stacked = w.op("reshape", {{"x", used}, {"shape", w.ints({i32(E), i32(8 * MEL)})}}, "fp32", {E, 8 * MEL});
    MilValue x = b.linear(stacked, E, 8 * MEL, D);
    // Each layer is a half feed-forward, attention, convolution and a second half feed-forward.
    // Every block normalises its own input and is added to the running value; a final norm closes
    // the layer.
    for (int l = 0; l < layers; ++l) {
        x = b.add(x, b.feedForward(x));
        x = b.add(x, b.attention(x));
        x = b.add(x, b.convolution(x));
        x = b.add(x, b.feedForward(x));
        x = b.norm(x);
    }
    auto hiddenMajor = w.op("transpose", {{"x", x}, {"perm", w.ints({1, 0})}}, "fp32", {D, E});
    w.output(w.op("reshape", {{"x", hiddenMajor}, {"shape", w.ints({1, i32(D), i32(E)})}}, "fp32", {1, D, E}, "encoder"));
    // Adding 7 before the floor division rounds up. A length of 768 gives 775 / 8 = 96, while 769
    // gives 97, which the minimum brings back to E = 96 so that the count never exceeds the frames
    // in the output.
    auto rounded = w.op("add", {{"x", length}, {"y", w.ints({7})}}, "int32", {1});
    auto count = w.op("floor_div", {{"x", rounded}, {"y", w.ints({8})}}, "int32", {1});
    w.output(w.op("minimum", {{"x", count}, {"y", w.ints({i32(E)})}}, "int32", {1}, "encoder_length"));
    w.write(file);
}

// One LSTM layer step on [1, PRED] input and state rows.
std::pair<MilValue, MilValue> lstmLayer(Builder& b, const MilValue& x, const MilValue& h, const MilValue& c) {
    auto& w = b.w;
    // Input and hidden state are joined into one row of 1280, so a single matrix product yields
    // all four gates as a row of 2560, split below.
    auto xh = w.op("concat", {{"values", std::vector<MilValue>{x, h}}, {"axis", w.scalarInt(1)}, {"interleave", w.boolean(false)}},
                   "fp32", {1, 2 * PRED});
    auto gates = b.linear(xh, 1, 2 * PRED, 4 * PRED);
    auto g = w.opN("split", {{"x", gates}, {"num_splits", w.scalarInt(4)}, {"axis", w.scalarInt(1)}},
                   {{"fp32", {1, PRED}}, {"fp32", {1, PRED}}, {"fp32", {1, PRED}}, {"fp32", {1, PRED}}});
    auto i = w.op("sigmoid", {{"x", g[0]}}, "fp32", {1, PRED});
    auto f = w.op("sigmoid", {{"x", g[1]}}, "fp32", {1, PRED});
    auto cand = w.op("tanh", {{"x", g[2]}}, "fp32", {1, PRED});
    auto o = w.op("sigmoid", {{"x", g[3]}}, "fp32", {1, PRED});
    // The new cell state is the old one scaled by the forget gate plus the candidate scaled by the
    // input gate. The hidden state is derived from the new cell, so this has to come first. The
    // pair is returned as hidden, then cell, the order the caller unpacks.
    auto c2 = w.op("add", {{"x", w.op("mul", {{"x", f}, {"y", c}}, "fp32", {1, PRED})},
                           {"y", w.op("mul", {{"x", i}, {"y", cand}}, "fp32", {1, PRED})}},
                   "fp32", {1, PRED});
    auto h2 = w.op("mul", {{"x", o}, {"y", w.op("tanh", {{"x", c2}}, "fp32", {1, PRED})}}, "fp32", {1, PRED});
    return {h2, c2};
}

// Takes one layer's row out of {LSTM_LAYERS, 1, PRED}. The slice keeps all three axes, and the
// reshape drops the leading one to match the two-axis rows lstmLayer works on.
MilValue stateRow(ModelWriter& w, const MilValue& state, std::int64_t layer) {
    auto s = w.op("slice_by_index", {{"x", state}, {"begin", w.ints({i32(layer), 0, 0})}, {"end", w.ints({i32(layer + 1), 1, i32(PRED)})}},
                  "fp32", {1, 1, PRED});
    return w.op("reshape", {{"x", s}, {"shape", w.ints({1, i32(PRED)})}}, "fp32", {1, PRED});
}

// The inverse of stateRow: puts the rows back into the {LSTM_LAYERS, 1, PRED} layout of the state
// inputs, so one step's output can feed the next. It expects exactly LSTM_LAYERS rows in layer
// order, as the declared shape is fixed. The given name goes on the last operation, the one that
// becomes the model output.
MilValue stackRows(ModelWriter& w, const std::vector<MilValue>& rows, const char* output) {
    auto joined = w.op("concat", {{"values", rows}, {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}}, "fp32",
                       {LSTM_LAYERS, PRED});
    return w.op("reshape", {{"x", joined}, {"shape", w.ints({i32(LSTM_LAYERS), 1, i32(PRED)})}}, "fp32", {LSTM_LAYERS, 1, PRED}, output);
}

// Writes what the recognisers load besides the encoder: the decoder step, the joint step, the
// vocabulary and the metadata. Both step models keep fp32 weights, unlike the encoder.
void writeStepModels(const fs::path& folder) {
    {
        Builder b;
        b.int8 = false;
        auto& w = b.w;
        auto targets = w.input("targets", "int32", {1, 1});
        w.input("target_length", "int32", {1});
        auto hIn = w.input("h_in", "fp32", {LSTM_LAYERS, 1, PRED});
        auto cIn = w.input("c_in", "fp32", {LSTM_LAYERS, 1, PRED});
        auto index = w.op("reshape", {{"x", targets}, {"shape", w.ints({1})}}, "int32", {1});
        // The token id picks one row of the embedding table, giving the first LSTM layer an input
        // of {1, PRED}. Valid ids run from 0 to VOCAB - 1, the blank included.
        MilValue x = w.op("gather", {{"x", w.constant("embedding", "fp32", {VOCAB, PRED}, b.random(VOCAB * PRED, 0.5f))},
                                     {"indices", index}, {"axis", w.scalarInt(0)}},
                          "fp32", {1, PRED});
        std::vector<MilValue> hs, cs;
        for (std::int64_t l = 0; l < LSTM_LAYERS; ++l) {
            auto [h, c] = lstmLayer(b, x, stateRow(w, hIn, l), stateRow(w, cIn, l));
            hs.push_back(h);
            cs.push_back(c);
            // Only the hidden state goes up to the next layer; the cell state stays with its own
            // layer and leaves through c_out.
            x = h;
        }
        w.output(w.op("reshape", {{"x", x}, {"shape", w.ints({1, i32(PRED), 1})}}, "fp32", {1, PRED, 1}, "decoder"));
        w.output(stackRows(w, hs, "h_out"));
        w.output(stackRows(w, cs, "c_out"));
        w.write(folder / names::decoderFile);
    }
    {
        Builder b;
        b.int8 = false;
        // A distant starting seed keeps the joint's weights different from those of the decoder,
        // which counts up from 1.
        b.seed = 1000;
        auto& w = b.w;
        auto enc = w.input("encoder_step", "fp32", {1, D, 1});
        auto dec = w.input("decoder_step", "fp32", {1, PRED, 1});
        // Encoder and decoder frames differ in width, 1024 and 640, so both are projected to 640
        // before they are added.
        auto e = b.linear(w.op("reshape", {{"x", enc}, {"shape", w.ints({1, i32(D)})}}, "fp32", {1, D}), 1, D, PRED);
        auto p = b.linear(w.op("reshape", {{"x", dec}, {"shape", w.ints({1, i32(PRED)})}}, "fp32", {1, PRED}), 1, PRED, PRED);
        auto act = w.op("relu", {{"x", w.op("add", {{"x", e}, {"y", p}}, "fp32", {1, PRED})}}, "fp32", {1, PRED});
        std::vector<float> bias(VOCAB, 0.0f);
        // The blank alone gets a large bias and the other entries get zero, so it normally wins
        // the argmax over the random logits. Passing this vector also replaces the random bias
        // that linear() would otherwise make.
        bias[BLANK] = 40.0f;
        auto logits = b.linear(act, 1, PRED, VOCAB, bias);
        auto best = w.op("reduce_argmax", {{"x", logits}, {"axis", w.scalarInt(1)}, {"keep_dims", w.boolean(false)}}, "int32", {1});
        w.output(w.op("reshape", {{"x", best}, {"shape", w.ints({1, 1, 1})}}, "int32", {1, 1, 1}, "token_id"));
        // The softmax serves only the reported probability. It does not change which entry is
        // largest, so token_id is taken directly from the logits.
        auto probs = w.op("softmax", {{"x", logits}, {"axis", w.scalarInt(1)}}, "fp32", {1, VOCAB});
        auto top = w.op("reduce_max", {{"x", probs}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(false)}}, "fp32", {1});
        w.output(w.op("reshape", {{"x", top}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1}, "token_prob"));
        w.write(folder / names::jointDecisionFile);
    }
    testsupport::StreamingAsrModels::writeVocabulary(folder / names::vocab, VOCAB, {{BLANK, "<blank>"}});
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the function returns.
    std::ofstream(folder / names::metadata) << "{\"model\": \"parakeet-unified-en-0.6b\"}";
}

// One model set on disk at a time (each encoder is about 600 MB), written in
// a child process so the writer's buffers stay out of this one.
struct ModelSet {
    testsupport::TempDirectory dir{"unified-bench"};
    fs::path encoder;
    ModelSet(const std::string& encoderFile, std::int64_t melFrames, std::int64_t encoderFrames) {
        // The path is set outside the child's work, because an assignment made in another process
        // would not reach this object.
        encoder = dir / encoderFile;
        const int layers = layerCount();
        benchsupport::inChild([&] {
            writeEncoder(encoder, melFrames, encoderFrames, layers);
            writeStepModels(dir.path());
        });
    }
};

ml::MLModelConfiguration cpuOnly() {
    ml::MLModelConfiguration c;
    c.computeUnits = ml::MLComputeUnits::cpuOnly;
    return c;
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double mean(const std::vector<double>& v) { return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()); }

// Works on its own copy, since it sorts. The index is p times the count, rounded down and capped
// at the last element: with 10 values and p = 0.9 it is 9, the largest value; with 20 it is 18,
// the second largest. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(std::min<double>(static_cast<double>(v.size() - 1), p * static_cast<double>(v.size())))];
}

// The bare encoder on one full window and the decoder over the chunk's
// frames of one window, on the set's models.
std::pair<double, double> encoderAndDecodeMs(const ModelSet& set, const UnifiedConfig& config, std::int64_t melFrames,
                                             std::int64_t encoderFrames, int runs) {
    const auto encoder = ml::MLModel::load(set.encoder, cpuOnly());
    ml::MLMultiArray mel({1, MEL, melFrames}, ml::MLMultiArrayDataType::Float32);
    const auto v = testsupport::randomValues(static_cast<std::size_t>(mel.count()), 3, 1.0f);
    mel.setFloats(v.data(), v.size());
    ml::MLMultiArray length({1}, ml::MLMultiArrayDataType::Int32);
    length.setValue(0, static_cast<double>(melFrames));
    const ml::MLDictionaryFeatureProvider input({{"mel", mel}, {"mel_length", length}});
    ml::MLDictionaryFeatureProvider out;
    // The first prediction is left out of the mean because it carries one-time set-up. The same
    // output object is passed to each run, and the last result goes on to the decoder.
    encoder.predict(input, {}, out);  // warm
    std::vector<double> enc;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        encoder.predict(input, {}, out);
        enc.push_back(msSince(start));
    }
    const auto encoded = *out.featureValue("encoder")->multiArrayValue();
    zuruduve::UnifiedRnntDecoder decoder(ml::MLModel::load(set.dir / names::decoderFile, cpuOnly()),
                                         ml::MLModel::load(set.dir / names::jointDecisionFile, cpuOnly()), config);
    // Skips the left context so that decoding covers just the chunk's frames. The second term
    // keeps chunk and right context inside the window. In this benchmark encoderFrames is the sum
    // of the three parts, so both terms equal leftFrames().
    const std::int64_t begin = std::min(config.leftFrames(), encoderFrames - config.chunkFrames() - config.rightFrames());
    std::vector<double> dec;
    benchmark::DoNotOptimize(decoder.decode(encoded, begin, begin + config.chunkFrames(), 0));  // warm
    // The decoder gets at least five runs: a call with runs = 3 times the encoder three times and
    // the decoder five times.
    for (int i = 0; i < std::max(runs, 5); ++i) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(decoder.decode(encoded, begin, begin + config.chunkFrames(), 0));
        dec.push_back(msSince(start));
    }
    return {mean(enc), mean(dec)};
}

std::vector<float> noise(std::int64_t n, unsigned seed) {
    return testsupport::randomValues(static_cast<std::size_t>(n), seed, 0.1f);
}

void BM_UnifiedStreamingWindow(benchmark::State& st) {
    zuruduve::AppLogger::setMinimumLevel(zuruduve::AppLogger::Level::warning);
    const auto config = UnifiedConfig::standard(st.range(0), st.range(1));
    // One mel frame per 160 samples, plus one. A window of 122880 samples, 7.68 s at 16 kHz, gives
    // 768 + 1 = 769 frames. The encoder is written with this fixed length, so it has to match what
    // the recogniser feeds it.
    const std::int64_t melFrames = config.windowSamples() / 160 + 1;
    const std::int64_t encoderFrames = config.leftFrames() + config.chunkFrames() + config.rightFrames();
    // The file name is built from the same configuration that the recogniser receives, so
    // precision and context suffix agree when it loads the folder. The set is declared before the
    // recogniser and so is destroyed after it.
    const ModelSet set(names::streamingEncoderFile(zuruduve::UnifiedEncoderPrecision::int8, config.contextSuffix()),
                       melFrames, encoderFrames);
    zuruduve::StreamingUnifiedAsrManager m(cpuOnly(), config);
    m.loadModels(set.dir.path());
    // Fill the left context first, so every timed window is a full one.
    m.appendSamples(noise(config.windowSamples() - config.chunkSamples(), 7));
    // The buffer is now one chunk short of a full window, so the next chunk appended completes it.
    m.processBufferedAudio();
    unsigned seed = 100;
    for (int i = 0; i < 2; ++i) {  // warm
        m.appendSamples(noise(config.chunkSamples(), seed++));
        m.processBufferedAudio();
    }
    std::vector<double> ms;
    long allocations = 0;
    for (auto _ : st) {
        // Making and appending the noise is kept out of the benchmark's own time; the separate
        // clock below starts later still, just before the window is processed.
        st.PauseTiming();
        const auto chunk = noise(config.chunkSamples(), seed++);
        m.appendSamples(chunk);
        const int before = m.processedChunks();
        st.ResumeTiming();
        const long allocsBefore = benchsupport::allocationCount();
        const auto start = std::chrono::steady_clock::now();
        m.processBufferedAudio();
        ms.push_back(msSince(start));
        allocations += benchsupport::allocationCount() - allocsBefore;
        // The figures are per window, so each chunk must trigger exactly one. None or two would
        // make the mean and the real-time factor meaningless, and the run is reported as an error.
        if (m.processedChunks() != before + 1) st.SkipWithError("not one window per chunk");
    }
    // Runs after the timed loop and loads its own instances of the models, so neither the windows'
    // times nor their allocation counts include it.
    const auto [encoderMs, decodeMs] = encoderAndDecodeMs(set, config, melFrames, encoderFrames, 3);
    // Samples at 16 kHz turned into milliseconds: 16640 samples last 1040 ms. A mean window time
    // of 520 ms would then give an RTF of 0.5.
    const double chunkMs = static_cast<double>(config.chunkSamples()) * 1000.0 / 16000.0;
    const double windows = static_cast<double>(ms.size());
    st.counters["window_ms"] = mean(ms);
    st.counters["p90_ms"] = percentile(ms, 0.9);
    st.counters["encoder_ms"] = encoderMs;
    st.counters["decode_ms"] = decodeMs;
    st.counters["chunk_ms"] = chunkMs;
    st.counters["RTF"] = mean(ms) / chunkMs;
    st.counters["allocs/window"] = static_cast<double>(allocations) / windows;
    st.SetLabel(m.displayName() + ", " + std::to_string(layerCount()) + " layers int8, E " + std::to_string(encoderFrames));
}
// The arguments are the chunk and right context in encoder frames. The number of iterations is
// read from the environment during registration, before main runs, so the variable must be set
// when the process starts. Wall time is used because work on other threads would not show in the
// CPU time of the calling one.
BENCHMARK(BM_UnifiedStreamingWindow)
    ->Args({13, 13})
    ->Args({7, 7})
    ->Args({7, 1})
    ->Args({2, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(timedWindows(10))
    ->UseRealTime();

void BM_UnifiedBatch(benchmark::State& st) {
    zuruduve::AppLogger::setMinimumLevel(zuruduve::AppLogger::Level::warning);
    const double seconds = static_cast<double>(st.range(0));
    // 1501 mel frames are 1500 steps of 160 samples plus one, a 15 s window, and 188 is 1501 / 8
    // rounded up.
    const ModelSet set(names::offlineEncoderInt8File, 1501, 188);
    zuruduve::UnifiedAsrManager m(cpuOnly(), UnifiedConfig::standard(13, 13));
    m.loadModels(set.dir.path());
    const auto clip = noise(static_cast<std::int64_t>(seconds * 16000.0), 9);
    double total = 0;
    long allocations = 0;
    for (auto _ : st) {
        const long before = benchsupport::allocationCount();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(m.transcribeWithTimings(clip));
        total += msSince(start) / 1000.0;
        allocations += benchsupport::allocationCount() - before;
    }
    const double runs = static_cast<double>(st.iterations());
    // The manager's own layout says how many windows a clip of this length is cut into, so
    // allocations are spread over the real count even if the overlap changes.
    const auto windows = static_cast<double>(m.layout().chunkStarts(static_cast<std::int64_t>(clip.size())).size());
    st.counters["s/clip"] = total / runs;
    // Seconds of audio handled per second of computing, so higher is better: one 60 s clip done in
    // 6 s gives 10. This is the inverse of the streaming benchmark's RTF.
    st.counters["RTFx"] = seconds * runs / total;
    st.counters["windows"] = windows;
    st.counters["allocs/window"] = static_cast<double>(allocations) / runs / windows;
    st.SetLabel(std::to_string(layerCount()) + " layers int8, " + std::to_string(static_cast<int>(seconds)) + " s clip");
}
// A single pass with no warm-up, so the result includes whatever the first transcription has to
// set up.
BENCHMARK(BM_UnifiedBatch)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
