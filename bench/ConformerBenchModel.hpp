/*
 * Builds conformer graphs op by op and writes them as model folders. ConformerBuilder owns the
 * writer, the random stream and the name counter; its methods append ops and return the value for
 * the next call. conformerStack sets the row count and chains these blocks with residual
 * additions, and writeConformerEncoder puts inputs, outputs and the length computation around it.
 * Weights are drawn in call order from one stream, so reordering calls changes the values. The
 * int8 flag and rows must be set before the layers that depend on them are built.
 */
#pragma once
// Layers of width 1024 for the benchmark programs' real-size models, built
// with random weights (fp32, or int8 per output channel as the int8 models
// ship): linear layers, layer norms, feed-forward blocks, multi-head self-
// and cross-attention, the conformer convolution module, and a whole
// conformer encoder "mel" [1, 128, 1501] -> [1, 1024, 188] (8x frame
// stacking, then per layer: half feed-forward, self-attention, convolution,
// half feed-forward, norm).
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ModelWriter.hpp"

namespace benchsupport {

using testsupport::MilValue;
using testsupport::ModelWriter;

// A xorshift generator whose state carries on from call to call, so equal seeds and equal call
// orders give equal weights. The + 1 gives seed 0 a nonzero state; from zero the shifts and xors
// would produce zeros for ever.
class Random {
public:
    explicit Random(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::vector<float> values(std::size_t n, float scale) {
        std::vector<float> v(n);
        for (auto& x : v) {
            s_ ^= s_ << 13;
            s_ ^= s_ >> 7;
            s_ ^= s_ << 17;
            // The top 24 bits fit a float exactly and give a value in [0, 1), which is then
            // stretched to [-scale, scale). A quotient of 0.75 becomes 0.5 x scale.
            x = (static_cast<float>(s_ >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f) * scale;
        }
        return v;
    }

private:
    std::uint64_t s_;
};

// Activations are [rows, D] without a batch axis, and norm, add and half declare exactly that
// shape. Residuals are left to the caller: no block adds its own input.
struct ConformerBuilder {
    // D must be divisible by HEADS (1024 / 8 = 128 per head), and KERNEL must be odd so that equal
    // padding on both sides keeps the length.
    static constexpr std::int32_t D = 1024, FF = 4096, HEADS = 8, KERNEL = 9;

    ModelWriter w{"ios18"};  // scaled_dot_product_attention is an iOS 18 op
    Random rng{11};
    // One counter for all prefixes, so constant names cannot collide: the first linear layer makes
    // w_0 and b_1.
    int n = 0;
    // Read by linear at each call and applied to its weight matrix only; biases, norms and the
    // depthwise kernel stay fp32.
    bool int8 = false;
    std::int64_t rows = 188;  // of the activations the layers work on

    static std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }
    std::string name(const char* what) { return std::string(what) + "_" + std::to_string(n++); }

    // A negative r means the current rows; attention passes another count when it projects a
    // memory of different length.
    MilValue linear(const MilValue& x, std::int64_t in, std::int64_t out, std::int64_t r = -1) {
        // Shrinks the weights with the input width so that the sums do not grow with it: 1024
        // inputs give 1 / 32.
        const float scale = 1.0f / std::sqrt(static_cast<float>(in));
        const auto values = rng.values(static_cast<std::size_t>(out * in), scale);
        const auto weight = int8 ? w.int8Weight(name("w"), {out, in}, values) : w.constant(name("w"), "fp32", {out, in}, values);
        return w.op("linear",
                    {{"x", x},
                     {"weight", weight},
                     {"bias", w.constant(name("b"), "fp32", {out}, rng.values(static_cast<std::size_t>(out), 0.01f))}},
                    "fp32", {r < 0 ? rows : r, out});
    }
    // Gamma of ones and beta of zeros leave the normalised values as they are. Their length is D,
    // so only activations of full width can pass through here.
    MilValue norm(const MilValue& x) {
        return w.op("layer_norm",
                    {{"x", x},
                     {"axes", w.ints({-1})},
                     {"gamma", w.constant(name("g"), "fp32", {D}, std::vector<float>(D, 1.0f))},
                     {"beta", w.constant(name("be"), "fp32", {D}, std::vector<float>(D, 0.0f))},
                     {"epsilon", w.scalar(1e-5f)}},
                    "fp32", {rows, D});
    }
    MilValue add(const MilValue& a, const MilValue& b) { return w.op("add", {{"x", a}, {"y", b}}, "fp32", {rows, D}); }
    MilValue half(const MilValue& x) { return w.op("mul", {{"x", x}, {"y", w.scalar(0.5f)}}, "fp32", {rows, D}); }
    MilValue feedForward(const MilValue& x, bool halved = true) {
        auto h = linear(norm(x), D, FF);
        auto a = w.op("silu", {{"x", h}}, "fp32", {rows, FF});
        auto out = linear(a, FF, D);
        return halved ? half(out) : out;
    }
    MilValue heads(const MilValue& x, std::int64_t r) {
        auto s = w.op("reshape", {{"x", x}, {"shape", w.ints({i32(r), HEADS, D / HEADS})}}, "fp32", {r, HEADS, D / HEADS});
        return w.op("transpose", {{"x", s}, {"perm", w.ints({1, 0, 2})}}, "fp32", {HEADS, r, D / HEADS});
    }
    // Queries from `x` (rows), keys and values from `memory` (memoryRows),
    // or from `x` itself for self-attention.
    MilValue attention(const MilValue& x, const MilValue* memory = nullptr, std::int64_t memoryRows = 0) {
        auto n0 = norm(x);
        const MilValue& source = memory ? *memory : n0;
        const std::int64_t kv = memory ? memoryRows : rows;
        auto q = heads(linear(n0, D, D), rows);
        auto k = heads(linear(source, D, D, kv), kv), v = heads(linear(source, D, D, kv), kv);
        auto o = w.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}}, "fp32",
                      {HEADS, rows, D / HEADS});
        auto back = w.op("transpose", {{"x", o}, {"perm", w.ints({1, 0, 2})}}, "fp32", {rows, HEADS, D / HEADS});
        auto flat = w.op("reshape", {{"x", back}, {"shape", w.ints({i32(rows), D})}}, "fp32", {rows, D});
        return linear(flat, D, D);
    }
    MilValue convolution(const MilValue& x) {
        const std::int64_t T = rows;
        auto up = linear(norm(x), D, 2 * D);
        // The first half of the doubled width carries the values and the second half becomes the
        // sigmoid gate that scales them.
        auto parts = w.opN("split", {{"x", up}, {"num_splits", w.scalarInt(2)}, {"axis", w.scalarInt(1)}},
                           {{"fp32", {T, D}}, {"fp32", {T, D}}});
        auto gate = w.op("sigmoid", {{"x", parts[1]}}, "fp32", {T, D});
        auto glu = w.op("mul", {{"x", parts[0]}, {"y", gate}}, "fp32", {T, D});
        auto channels = w.op("transpose", {{"x", glu}, {"perm", w.ints({1, 0})}}, "fp32", {D, T});
        // The convolution needs a batch axis, which is added here and removed again after the
        // activation.
        auto batch = w.op("reshape", {{"x", channels}, {"shape", w.ints({1, D, i32(T)})}}, "fp32", {1, D, T});
        // One kernel of 9 weights per channel. Padding of 4 on each side keeps the rows: 188 + 8 -
        // 9 + 1 = 188.
        auto dw = w.op("conv",
                       {{"x", batch},
                        {"weight", w.constant(name("dw"), "fp32", {D, 1, KERNEL}, rng.values(static_cast<std::size_t>(D * KERNEL), 0.3f))},
                        {"strides", w.ints({1})},
                        {"pad_type", w.string("custom")},
                        {"pad", w.ints({KERNEL / 2, KERNEL / 2})},
                        {"dilations", w.ints({1})},
                        {"groups", w.scalarInt(D)}},
                       "fp32", {1, D, T});
        auto act = w.op("silu", {{"x", dw}}, "fp32", {1, D, T});
        auto flatT = w.op("reshape", {{"x", act}, {"shape", w.ints({D, i32(T)})}}, "fp32", {D, T});
        auto timeMajor = w.op("transpose", {{"x", flatT}, {"perm", w.ints({1, 0})}}, "fp32", {T, D});
        return linear(timeMajor, D, D);
    }
};

// The defaults can be replaced one by one when a model has to offer other feature names.
struct ConformerEncoderNames {
    std::string input = "mel", inputLength = "mel_length", output = "encoder", outputLength = "encoder_length";
};

// The conformer layers over "mel" [1, 128, 1501]: [188, 1024], time major.
inline MilValue conformerStack(ConformerBuilder& b, const MilValue& mel, int layers) {
    constexpr std::int32_t MEL = 128, MELFRAMES = 1501, T = 188, D = ConformerBuilder::D;
    // Must come before the first layer, since the builder declares its output shapes from rows.
    b.rows = T;
    auto& w = b.w;
    // 8 mel frames stacked into one encoder frame.
    auto frames = w.op("reshape", {{"x", mel}, {"shape", w.ints({MEL, MELFRAMES})}}, "fp32", {MEL, MELFRAMES});
    auto timeMajor = w.op("transpose", {{"x", frames}, {"perm", w.ints({1, 0})}}, "fp32", {MELFRAMES, MEL});
    // Adds three zero rows at the end of the time axis, because 1501 is not a multiple of 8 and
    // 1504 = 188 x 8 is. The reshape below depends on it.
    auto padded = w.op("pad", {{"x", timeMajor}, {"pad", w.ints({0, 3, 0, 0})}, {"mode", w.string("constant")},
                               {"constant_val", w.scalar(0.0f)}},
                       "fp32", {T * 8, MEL});
    auto stacked = w.op("reshape", {{"x", padded}, {"shape", w.ints({T, 8 * MEL})}}, "fp32", {T, 8 * MEL});
    MilValue x = b.linear(stacked, 8 * MEL, D);
    // The feed-forward blocks come back already halved. The norm at the end of each layer acts on
    // the sum, so the next layer starts from normalised values.
    for (int l = 0; l < layers; ++l) {
        x = b.add(x, b.feedForward(x));
        x = b.add(x, b.attention(x));
        x = b.add(x, b.convolution(x));
        x = b.add(x, b.feedForward(x));
        x = b.norm(x);
    }
    return x;
}

// A conformer encoder: [1, 128, 1501] -> [1, 1024, 188] and its length.
inline std::filesystem::path writeConformerEncoder(const std::filesystem::path& folder, int layers, bool int8,
                                                   const ConformerEncoderNames& names = {}) {
    constexpr std::int32_t MEL = 128, MELFRAMES = 1501, T = 188, D = ConformerBuilder::D;
    ConformerBuilder b;
    b.int8 = int8;
    auto& w = b.w;
    auto mel = w.input(names.input, "fp32", {1, MEL, MELFRAMES});
    auto length = w.input(names.inputLength, "int32", {1});
    const MilValue x = conformerStack(b, mel, layers);
    auto hiddenMajor = w.op("transpose", {{"x", x}, {"perm", w.ints({1, 0})}}, "fp32", {D, T});
    w.output(w.op("reshape", {{"x", hiddenMajor}, {"shape", w.ints({1, D, T})}}, "fp32", {1, D, T}, names.output));
    // Division by 8 rounded up, matching the padded stacking: 1501 gives 1508 / 8 = 188, 1496
    // gives 187 and 0 stays 0.
    auto plus = w.op("add", {{"x", length}, {"y", w.ints({7})}}, "int32", {1});
    w.output(w.op("floor_div", {{"x", plus}, {"y", w.ints({8})}}, "int32", {1}, names.outputLength));
    return w.write(folder);
}

}  // namespace benchsupport
