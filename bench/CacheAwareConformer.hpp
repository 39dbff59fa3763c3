/*
 * Emits the operations of a streaming conformer layer and of a stacked LSTM step into a
 * ModelWriter, as graph values that the caller wires together. The attention and convolution
 * builders take a cache value and return their output with the cache for the next chunk, which the
 * caller must feed back in. Residual additions are also left to the caller: the blocks normalise
 * their input but do not add it back. Weights come from a seed that advances with each tensor, so
 * the order of the builder calls decides the values, and the same order gives the same model.
 */
#pragma once
// Builders for cache-aware streaming conformer encoders and RNN-T step
// models of a chosen size with random weights, shared by the streaming
// recognisers' benchmarks. Layers: half feed-forward, multi-head attention
// of the chunk's frames over a cached context, GLU and a causal depthwise
// convolution over a cached tail, half feed-forward, layer norm.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"

namespace benchsupport {

// `heads` must divide `width`, and `convCache` must be `kernel` - 1, as with the defaults 8 and 9;
// otherwise the shapes declared for the operations do not hold.
struct ConformerDims {
    std::int64_t width = 512, feedForward = 2048, heads = 8, context = 70, convCache = 8, kernel = 9;
    bool int8 = false;  // linear weights stored as int8 per output channel
    bool fp16 = false;  // linear weights stored as fp16 (when not int8)
    bool batchNorm = false;  // batch norm between the depthwise convolution and its SiLU
};

struct ConformerBuilder {
    using MilValue = testsupport::MilValue;
    // Shape and index operands are written as int32, while the dimensions are kept as 64-bit;
    // values are not range-checked.
    static std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

    explicit ConformerBuilder(ConformerDims dims = {}, unsigned firstSeed = 1) : d(dims), seed(firstSeed) {}

    testsupport::ModelWriter w{"ios18"};  // scaled_dot_product_attention
    ConformerDims d;
    unsigned seed = 1;
    int n = 0;

    // One counter serves all prefixes, so names never repeat within a builder: w_0, b_1, w_2 and
    // so on.
    std::string name(const char* what) { return std::string(what) + "_" + std::to_string(n++); }
    // Each call uses the next seed, so two tensors of the same size still get different values.
    std::vector<float> random(std::int64_t count, float scale) {
        return testsupport::randomValues(static_cast<std::size_t>(count), seed++, scale);
    }
    // [rows, in] -> [rows, out]; int8 weights when the dimensions say so and `quantise`.
    MilValue linear(const MilValue& x, std::int64_t rows, std::int64_t in, std::int64_t out,
                    std::vector<float> bias = {}, bool quantise = true) {
        // An empty bias means a random one, not none. It is drawn before the weights and uses up a
        // seed, so passing a bias shifts the values of every later tensor.
        if (bias.empty()) bias = random(out, 0.01f);
        // Scaling by one over the root of the input width keeps the outputs at a similar size for
        // any width; for 512 inputs the scale is about 0.044.
        const auto values = random(out * in, 1.0f / std::sqrt(static_cast<float>(in)));
        // int8 takes precedence over fp16, and with `quantise` false the weight stays fp32
        // whatever the dimensions say. The shape is [out, in], the layout the linear operation
        // expects.
        const auto weight = d.int8 && quantise ? w.int8Weight(name("w"), {out, in}, values)
                                               : w.constant(name("w"), d.fp16 && quantise ? "fp16" : "fp32", {out, in}, values);
        return w.op("linear", {{"x", x}, {"weight", weight}, {"bias", w.constant(name("b"), "fp32", {out}, bias)}}, "fp32",
                    {rows, out});
    }
    // Normalises over the last axis, each frame by itself. A gamma of 1 and a beta of 0 leave the
    // normalised values as they are.
    MilValue norm(const MilValue& x, std::int64_t rows) {
        const std::int64_t D = d.width;
        return w.op("layer_norm",
                    {{"x", x}, {"axes", w.ints({-1})},
                     {"gamma", w.constant(name("g"), "fp32", {D}, std::vector<float>(static_cast<std::size_t>(D), 1.0f))},
                     {"beta", w.constant(name("be"), "fp32", {D}, std::vector<float>(static_cast<std::size_t>(D), 0.0f))},
                     {"epsilon", w.scalar(1e-5f)}},
                    "fp32", {rows, D});
    }
    MilValue add(const MilValue& a, const MilValue& b, std::vector<std::int64_t> shape) {
        return w.op("add", {{"x", a}, {"y", b}}, "fp32", std::move(shape));
    }
    // Widens each frame to the feed-forward size and back. The factor 0.5 makes it the half step
    // of a conformer layer, which has one before the attention and one after the convolution.
    MilValue feedForward(const MilValue& x, std::int64_t T) {
        const std::int64_t D = d.width, FF = d.feedForward;
        auto h = w.op("silu", {{"x", linear(norm(x, T), T, D, FF)}}, "fp32", {T, FF});
        return w.op("mul", {{"x", linear(h, T, FF, D)}, {"y", w.scalar(0.5f)}}, "fp32", {T, D});
    }
    // Turns [rows, width] into [heads, rows, width / heads], so that attention runs per head; the
    // defaults give 8 heads of 64 values. The reshape fails to match if the width is not a
    // multiple of the heads.
    MilValue heads(const MilValue& x, std::int64_t rows) {
        const std::int64_t H = d.heads, D = d.width;
        auto r = w.op("reshape", {{"x", x}, {"shape", w.ints({i32(rows), i32(H), i32(D / H)})}}, "fp32", {rows, H, D / H});
        return w.op("transpose", {{"x", r}, {"perm", w.ints({1, 0, 2})}}, "fp32", {H, rows, D / H});
    }
    // Attention of the chunk's frames over the cached context and themselves;
    // returns the output and the next context cache [context, width].
    std::pair<MilValue, MilValue> attention(const MilValue& x, const MilValue& cache, std::int64_t T) {
        const std::int64_t D = d.width, C = d.context, H = d.heads;
        auto n0 = norm(x, T);
        // The cache holds frames that were normalised in earlier chunks, so only the new ones pass
        // through norm(). Older frames come first, which the slice for the next cache relies on.
        auto keysIn = w.op("concat", {{"values", std::vector<MilValue>{cache, n0}}, {"axis", w.scalarInt(0)},
                                      {"interleave", w.boolean(false)}},
                           "fp32", {C + T, D});
        // Queries come from the new frames alone, keys and values from context and chunk: with 70
        // cached and 4 new frames, each head scores 4 by 74. No mask is given, so a frame also
        // attends to later frames of its own chunk and to cache rows not yet filled.
        auto q = heads(linear(n0, T, D, D), T);
        auto k = heads(linear(keysIn, C + T, D, D), C + T);
        auto v = heads(linear(keysIn, C + T, D, D), C + T);
        auto o = w.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}}, "fp32", {H, T, D / H});
        // Undoes heads(): the frame axis has to be in front again before the heads are joined into
        // one row.
        auto back = w.op("transpose", {{"x", o}, {"perm", w.ints({1, 0, 2})}}, "fp32", {T, H, D / H});
        auto flat = w.op("reshape", {{"x", back}, {"shape", w.ints({i32(T), i32(D)})}}, "fp32", {T, D});
        // Drops the T oldest rows and keeps the last C. With C = 70 and T = 4 these are rows 4 to
        // 73, so the cache keeps its size from chunk to chunk.
        auto next = w.op("slice_by_index",
                         {{"x", keysIn}, {"begin", w.ints({i32(T), 0})}, {"end", w.ints({i32(C + T), i32(D)})}}, "fp32",
                         {C, D});
        // The cache carries the inputs of the key and value projections, not their results, so the
        // context is projected again for every chunk.
        return {linear(flat, T, D, D), next};
    }
    // GLU and a causal depthwise convolution over the cached frames (a cache
    // of kernel - 1 frames); returns the output and the next convolution
    // cache [width, convCache].
    std::pair<MilValue, MilValue> convolution(const MilValue& x, const MilValue& cache, std::int64_t T) {
        const std::int64_t D = d.width, K = d.convCache;
        // Doubled in width because the gated unit halves it again: one half is the signal, the
        // sigmoid of the other its gate.
        auto up = linear(norm(x, T), T, D, 2 * D);
        auto parts = w.opN("split", {{"x", up}, {"num_splits", w.scalarInt(2)}, {"axis", w.scalarInt(1)}},
                           {{"fp32", {T, D}}, {"fp32", {T, D}}});
        auto glu = w.op("mul", {{"x", parts[0]}, {"y", w.op("sigmoid", {{"x", parts[1]}}, "fp32", {T, D})}}, "fp32", {T, D});
        // The convolution works along the last axis, and its cache is [width, frames], so channels
        // go first here.
        auto channels = w.op("transpose", {{"x", glu}, {"perm", w.ints({1, 0})}}, "fp32", {D, T});
        auto joined = w.op("concat", {{"values", std::vector<MilValue>{cache, channels}}, {"axis", w.scalarInt(1)},
                                      {"interleave", w.boolean(false)}},
                           "fp32", {D, K + T});
        auto batch = w.op("reshape", {{"x", joined}, {"shape", w.ints({1, i32(D), i32(K + T)})}}, "fp32", {1, D, K + T});
        // There is no padding; the cached frames supply the left context. The output length is K +
        // T - kernel + 1, which is T only for K = kernel - 1: 8 + T - 9 + 1. Each frame therefore
        // sees itself and the 8 before it. With as many groups as channels, every channel has its
        // own filter, hence the 1 in the weight's shape.
        auto dw = w.op("conv",
                       {{"x", batch},
                        {"weight", w.constant(name("dw"), "fp32", {D, 1, d.kernel}, random(D * d.kernel, 0.3f))},
                        {"strides", w.ints({1})}, {"pad_type", w.string("custom")}, {"pad", w.ints({0, 0})},
                        {"dilations", w.ints({1})}, {"groups", w.scalarInt(i32(D))}},
                       "fp32", {1, D, T});
        if (d.batchNorm) {
            // Small random values moved to around 1, because batch norm divides by the root of the
            // variance and needs it positive.
            auto variance = random(D, 0.2f);
            for (auto& v : variance) v += 1.0f;
            dw = w.op("batch_norm",
                      {{"x", dw}, {"mean", w.constant(name("mean"), "fp32", {D}, random(D, 0.1f))},
                       {"variance", w.constant(name("var"), "fp32", {D}, variance)},
                       {"gamma", w.constant(name("bng"), "fp32", {D}, std::vector<float>(static_cast<std::size_t>(D), 1.0f))},
                       {"beta", w.constant(name("bnb"), "fp32", {D}, random(D, 0.05f))}, {"epsilon", w.scalar(1e-5f)}},
                      "fp32", {1, D, T});
        }
        auto act = w.op("silu", {{"x", dw}}, "fp32", {1, D, T});
        // Drops the batch axis and, with the transpose, returns to one row per frame for the final
        // projection.
        auto flatT = w.op("reshape", {{"x", act}, {"shape", w.ints({i32(D), i32(T)})}}, "fp32", {D, T});
        auto rows = w.op("transpose", {{"x", flatT}, {"perm", w.ints({1, 0})}}, "fp32", {T, D});
        // The last K columns of cache and chunk together, taken before the convolution, become the
        // left context of the next chunk.
        auto next = w.op("slice_by_index",
                         {{"x", joined}, {"begin", w.ints({0, i32(T)})}, {"end", w.ints({i32(D), i32(K + T)})}}, "fp32",
                         {D, K});
        return {linear(rows, T, D, D), next};
    }
    // Layer l of a rank-4 cache whose layer axis is `layerAxis` (0 or 1; the other leading axis has size 1), as [a, b].
    MilValue layerSlice(const MilValue& cache, std::int64_t l, std::int64_t a, std::int64_t b, int layerAxis = 0) {
        // For l = 3 the slice runs from {3, 0, 0, 0} to {4, 1, a, b} with layer axis 0, and from
        // {0, 3, 0, 0} to {1, 4, a, b} with axis 1. Both cut out [1, 1, a, b], so one reshape
        // serves either layout.
        std::vector<std::int32_t> begin{0, 0, 0, 0}, end{1, 1, i32(a), i32(b)};
        begin[static_cast<std::size_t>(layerAxis)] = i32(l);
        end[static_cast<std::size_t>(layerAxis)] = i32(l + 1);
        auto s = w.op("slice_by_index", {{"x", cache}, {"begin", w.ints(begin)}, {"end", w.ints(end)}}, "fp32", {1, 1, a, b});
        return w.op("reshape", {{"x", s}, {"shape", w.ints({i32(a), i32(b)})}}, "fp32", {a, b});
    }
};

// An embedding and `layers` stacked LSTM steps of width `width` from a token
// [1, 1] int32 and states [layers, 1, width]: the last layer's output
// [1, width] and the states "h_out" and "c_out".
struct LstmStep {
    // `out` holds the same values as the last layer's entry in `h`, without the layer axis.
    testsupport::MilValue out, h, c;
};
// Needs at least one layer. The names of the embedding and of the two state outputs are fixed, not
// drawn from the builder's counter, so a second call on the same builder would repeat them.
inline LstmStep lstmStep(ConformerBuilder& b, const testsupport::MilValue& token, const testsupport::MilValue& hIn,
                         const testsupport::MilValue& cIn, std::int64_t vocab, std::int64_t width, std::int64_t layers) {
    using testsupport::MilValue;
    using B = ConformerBuilder;
    auto& w = b.w;
    const std::int64_t P = width;
    // Flattened to one index so that the gather yields [1, width] and not a rank-3 value.
    auto index = w.op("reshape", {{"x", token}, {"shape", w.ints({1})}}, "int32", {1});
    MilValue x = w.op("gather", {{"x", w.constant("embedding", "fp32", {vocab, P}, b.random(vocab * P, 0.5f))},
                                 {"indices", index}, {"axis", w.scalarInt(0)}},
                      "fp32", {1, P});
    std::vector<MilValue> hs, cs;
    for (std::int64_t l = 0; l < layers; ++l) {
        // Cuts layer l out of a stacked state and drops the layer axis, so that it can be joined
        // to the input row.
        const auto layer = [&](const MilValue& state) {
            auto s = w.op("slice_by_index", {{"x", state}, {"begin", w.ints({B::i32(l), 0, 0})}, {"end", w.ints({B::i32(l + 1), 1, B::i32(P)})}},
                          "fp32", {1, 1, P});
            return w.op("reshape", {{"x", s}, {"shape", w.ints({1, B::i32(P)})}}, "fp32", {1, P});
        };
        auto h = layer(hIn), c = layer(cIn);
        auto xh = w.op("concat", {{"values", std::vector<MilValue>{x, h}}, {"axis", w.scalarInt(1)}, {"interleave", w.boolean(false)}},
                       "fp32", {1, 2 * P});
        // One product computes all four gates from input and hidden state together: 2P values in,
        // 4P out. `quantise` is false, so these weights stay fp32 even when the dimensions ask for
        // int8 or fp16.
        auto gates = b.linear(xh, 1, 2 * P, 4 * P, {}, false);
        auto g = w.opN("split", {{"x", gates}, {"num_splits", w.scalarInt(4)}, {"axis", w.scalarInt(1)}},
                       {{"fp32", {1, P}}, {"fp32", {1, P}}, {"fp32", {1, P}}, {"fp32", {1, P}}});
        auto i = w.op("sigmoid", {{"x", g[0]}}, "fp32", {1, P});
        auto f = w.op("sigmoid", {{"x", g[1]}}, "fp32", {1, P});
        auto cand = w.op("tanh", {{"x", g[2]}}, "fp32", {1, P});
        auto o = w.op("sigmoid", {{"x", g[3]}}, "fp32", {1, P});
        // The new cell state: the forget gate times the old one plus the input gate times the
        // candidate.
        auto c2 = w.op("add", {{"x", w.op("mul", {{"x", f}, {"y", c}}, "fp32", {1, P})},
                               {"y", w.op("mul", {{"x", i}, {"y", cand}}, "fp32", {1, P})}},
                       "fp32", {1, P});
        // The new hidden state replaces x and so becomes the input of the next layer, or the
        // step's output after the last one.
        x = w.op("mul", {{"x", o}, {"y", w.op("tanh", {{"x", c2}}, "fp32", {1, P})}}, "fp32", {1, P});
        hs.push_back(w.op("reshape", {{"x", x}, {"shape", w.ints({1, 1, B::i32(P)})}}, "fp32", {1, 1, P}));
        cs.push_back(w.op("reshape", {{"x", c2}, {"shape", w.ints({1, 1, B::i32(P)})}}, "fp32", {1, 1, P}));
    }
    // Stacks the states in layer order along axis 0, the order in which `layer` slices them in the
    // next step. A single layer needs no concat, but an identity still gives the value its output
    // name.
    const auto stack = [&](const std::vector<MilValue>& parts, const char* outName) {
        if (parts.size() == 1) return w.op("identity", {{"x", parts[0]}}, "fp32", {1, 1, P}, outName);
        return w.op("concat", {{"values", parts}, {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}}, "fp32",
                    {layers, 1, P}, outName);
    };
    return {x, stack(hs, "h_out"), stack(cs, "c_out")};
}

}  // namespace benchsupport
