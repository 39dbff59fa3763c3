/*
 * Emits benchmark models as graphs: a writer creates a ConformerBuilder, declares inputs, chains
 * operations, marks outputs and finally writes the result to the given path. The prediction
 * network and the joint are fragments that extend a caller's builder, so they can be saved as
 * separate models or fused into one. The writers share no builder; they agree through the width
 * constants, which the benchmarks also use to size caches and inputs.
 */
#pragma once
// The Nemotron streaming models at their real widths with random weights,
// shared by the English and multilingual recognisers' benchmarks: a
// cache-aware encoder of 24 conformer layers of width 1024 (int8 linear
// weights), an embedding + 2-layer LSTM of width 640, and a joint
// 1024 + 640 -> 640 -> logits with the blank favoured.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/ml/MLModelConfiguration.hpp"

#include "bench/CacheAwareConformer.hpp"

namespace benchsupport::nemotron {

using testsupport::MilValue;

// CONV_CACHE is KERNEL - 1: eight cached frames plus T new ones give a kernel of 9 exactly T
// positions, so change the two together. PRE counts the mel frames a chunk carries beyond its own,
// as in 112 + 9 = 121.
constexpr std::int64_t D = 1024, FF = 4096, HEADS = 8, CONTEXT = 70, CONV_CACHE = 8, KERNEL = 9;
constexpr std::int64_t PRED = 640, PRED_LAYERS = 2, MEL = 128, PRE = 9;

inline std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

// The encoder's layer count: NEMOTRON_BENCH_LAYERS (1 to 48) for a quick
// look, else the real 24.
inline std::int64_t benchLayerCount() {
    if (const char* v = std::getenv("NEMOTRON_BENCH_LAYERS")) {
        // atoi gives 0 for text that does not start with a number, so such a value, like 0 or 49,
        // falls back to 24 without an error.
        const int n = std::atoi(v);
        if (n > 0 && n <= 48) return n;
    }
    return 24;
}

// "mel" [1, 128, chunk + 9], "mel_length", the caches (and "prompt_id" when
// asked) -> "encoded" [1, 1024, chunk / 8] and the three cache outputs. A
// stateful encoder keeps "cache_channel" and "cache_time" as states, read at
// the start and written at the end of each prediction.
inline void writeEncoder(const std::filesystem::path& folder, std::int64_t chunkMelFrames, std::int64_t layers,
                         bool promptInput, bool stateful = false) {
    ConformerBuilder b({D, FF, HEADS, CONTEXT, CONV_CACHE, KERNEL, true});
    auto& w = b.w;
    // Integer division: 112 mel frames give T = 14, and a remainder would be dropped, so a chunk
    // should be a multiple of 8.
    const std::int64_t total = chunkMelFrames + PRE, T = chunkMelFrames / 8;
    auto mel = w.input("mel", "fp32", {1, MEL, total});
    w.input("mel_length", "int32", {1});
    // Both caches keep the layer on axis 1. With 24 layers they take 24 x 70 x 1024 x 4 =
    // 6,881,280 and 24 x 1024 x 8 x 4 = 786,432 bytes.
    const std::vector<std::int64_t> channelShape{1, layers, CONTEXT, D}, timeShape{1, layers, D, CONV_CACHE};
    MilValue channelState, timeState, channel, time;
    if (stateful) {
        channelState = w.stateInput("cache_channel", "fp32", channelShape);
        timeState = w.stateInput("cache_time", "fp32", timeShape);
        channel = w.op("read_state", {{"input", channelState}}, "fp32", channelShape);
        time = w.op("read_state", {{"input", timeState}}, "fp32", timeShape);
    } else {
        channel = w.input("cache_channel", "fp32", channelShape);
        time = w.input("cache_time", "fp32", timeShape);
    }
    // The length stays an ordinary input in the stateful form too, so it has to be carried between
    // predictions by the caller.
    auto len = w.input("cache_len", "int32", {1});
    if (promptInput) w.input("prompt_id", "int32", {1});

    auto frames = w.op("reshape", {{"x", mel}, {"shape", w.ints({i32(MEL), i32(total)})}}, "fp32", {MEL, total});
    auto timeMajor = w.op("transpose", {{"x", frames}, {"perm", w.ints({1, 0})}}, "fp32", {total, MEL});
    auto used = w.op("slice_by_index", {{"x", timeMajor}, {"begin", w.ints({0, 0})}, {"end", w.ints({i32(8 * T), i32(MEL)})}},
                     "fp32", {8 * T, MEL});
    // Joins eight consecutive frames into one row of 8 x 128 = 1024 values, which cuts time
    // eightfold. This relies on the transpose above: in bin-major order a row would not hold whole
    // frames.
    auto stacked = w.op("reshape", {{"x", used}, {"shape", w.ints({i32(T), i32(8 * MEL)})}}, "fp32", {T, 8 * MEL});
    MilValue x = b.linear(stacked, T, 8 * MEL, D);
    std::vector<MilValue> nextChannel, nextTime;
    for (std::int64_t l = 0; l < layers; ++l) {
        x = b.add(x, b.feedForward(x, T), {T, D});
        // Layer l reads its own slice of the cache and hands back the replacement together with
        // its output.
        auto [att, ctx] = b.attention(x, b.layerSlice(channel, l, CONTEXT, D, 1), T);
        x = b.add(x, att, {T, D});
        auto [conv, tail] = b.convolution(x, b.layerSlice(time, l, D, CONV_CACHE, 1), T);
        x = b.add(x, conv, {T, D});
        x = b.add(x, b.feedForward(x, T), {T, D});
        x = b.norm(x, T);
        nextChannel.push_back(w.op("reshape", {{"x", ctx}, {"shape", w.ints({1, 1, i32(CONTEXT), i32(D)})}}, "fp32", {1, 1, CONTEXT, D}));
        nextTime.push_back(w.op("reshape", {{"x", tail}, {"shape", w.ints({1, 1, i32(D), i32(CONV_CACHE)})}}, "fp32", {1, 1, D, CONV_CACHE}));
    }
    auto hiddenMajor = w.op("transpose", {{"x", x}, {"perm", w.ints({1, 0})}}, "fp32", {D, T});
    w.output(w.op("reshape", {{"x", hiddenMajor}, {"shape", w.ints({1, i32(D), i32(T)})}}, "fp32", {1, D, T}, "encoded"));
    // The vectors were filled in layer order, so slice l of the joined cache is what layer l reads
    // in the next prediction.
    auto allChannel = w.op("concat", {{"values", nextChannel}, {"axis", w.scalarInt(1)}, {"interleave", w.boolean(false)}},
                           "fp32", channelShape, stateful ? "" : "cache_channel_out");
    auto allTime = w.op("concat", {{"values", nextTime}, {"axis", w.scalarInt(1)}, {"interleave", w.boolean(false)}}, "fp32",
                        timeShape, stateful ? "" : "cache_time_out");
    if (stateful) {
        w.opN("write_state", {{"data", allChannel}, {"input", channelState}}, {});
        w.opN("write_state", {{"data", allTime}, {"input", timeState}}, {});
    } else {
        w.output(allChannel);
        w.output(allTime);
    }
    // Counts the valid cached frames and stops at the cache's size: with T = 14 it goes 0, 14, 28,
    // 42, 56, 70 and then stays at 70.
    auto grown = w.op("add", {{"x", len}, {"y", w.ints({i32(T)})}}, "int32", {1});
    w.output(w.op("minimum", {{"x", grown}, {"y", w.ints({i32(CONTEXT)})}}, "int32", {1}, "cache_len_out"));
    w.write(folder);
}

// 1024 + 640 -> 640 -> logitCount: "logits" [1, 1, 1, logitCount], the blank favoured.
inline MilValue joint(ConformerBuilder& b, std::int64_t logitCount, std::int64_t blankId, const MilValue& enc,
                      const MilValue& dec) {
    auto& w = b.w;
    auto e = b.linear(w.op("reshape", {{"x", enc}, {"shape", w.ints({1, i32(D)})}}, "fp32", {1, D}), 1, D, PRED, {}, false);
    auto sum = w.op("add", {{"x", e}, {"y", b.linear(dec, 1, PRED, PRED, {}, false)}}, "fp32", {1, PRED});
    auto act = w.op("relu", {{"x", sum}}, "fp32", {1, PRED});
    std::vector<float> bias(logitCount, 0.0f);
    // Lifts blank far above the random logits so that decoding settles on it. blankId must lie
    // below logitCount, for example 13,087 of 13,088.
    bias[blankId] = 40.0f;
    auto logits = b.linear(act, 1, PRED, logitCount, bias, false);
    return w.op("reshape", {{"x", logits}, {"shape", w.ints({1, 1, 1, i32(logitCount)})}}, "fp32", {1, 1, 1, logitCount}, "logits");
}

// The prediction network of "token", "token_length", "h_in", "c_in".
inline LstmStep predictionNetwork(ConformerBuilder& b, std::int64_t logitCount) {
    // Declares the inputs but marks no outputs; the caller chooses them, which lets the fused
    // model feed net.out straight into the joint.
    auto& w = b.w;
    const std::vector<std::int64_t> state{PRED_LAYERS, 1, PRED};
    auto token = w.input("token", "int32", {1, 1});
    w.input("token_length", "int32", {1});
    return lstmStep(b, token, w.input("h_in", "fp32", state), w.input("c_in", "fp32", state), logitCount, PRED,
                                  PRED_LAYERS);
}

// decoder.mlmodelc: "decoder_out" [1, 640, 1], "h_out", "c_out".
inline void writeDecoder(const std::filesystem::path& file, std::int64_t logitCount) {
    ConformerBuilder b;
    auto net = predictionNetwork(b, logitCount);
    auto& w = b.w;
    // This is the shape of the joint model's "decoder" input, so the output can be passed on as it
    // is.
    w.output(w.op("reshape", {{"x", net.out}, {"shape", w.ints({1, i32(PRED), 1})}}, "fp32", {1, PRED, 1}, "decoder_out"));
    w.output(net.h);
    w.output(net.c);
    w.write(file);
}

// joint.mlmodelc: "encoder" [1, 1024, 1], "decoder" [1, 640, 1] -> "logits".
inline void writeJoint(const std::filesystem::path& file, std::int64_t logitCount, std::int64_t blankId) {
    ConformerBuilder b({}, 1000);
    auto& w = b.w;
    auto enc = w.input("encoder", "fp32", {1, D, 1});
    auto dec = w.input("decoder", "fp32", {1, PRED, 1});
    w.output(joint(b, logitCount, blankId, enc, w.op("reshape", {{"x", dec}, {"shape", w.ints({1, i32(PRED)})}}, "fp32", {1, PRED})));
    w.write(file);
}

inline ml::MLModelConfiguration cpuOnly() {
    ml::MLModelConfiguration c;
    c.computeUnits = ml::MLComputeUnits::cpuOnly;
    return c;
}

// Takes a copy, so sorting leaves the caller's samples in order. At least one sample is required.
inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    // The index is p times the count, rounded down and capped at the last element: six samples at
    // 0.95 give 5, the largest; eight at 0.5 give 4, the upper of the two middle values.
    return v[static_cast<std::size_t>(std::min<double>(static_cast<double>(v.size() - 1), p * static_cast<double>(v.size())))];
}

}  // namespace benchsupport::nemotron
