/*
 * Each method appends ops to one ModelWriter and returns the value the next call takes, so a
 * network is built by nesting calls. linear() draws its tensors from weight(); feedForward(),
 * attention() and convModule() normalise their input, send it through linear maps and add the
 * result back, and body() stacks them. packRows() has no weights and only reorders rows. The
 * running counter ties the random values to the order of calls, so a layer put in early changes
 * the weights of those after it. Row counts and widths are passed by hand and have to match the
 * value handed in.
 */
#pragma once
// Random-weight encoder layers for test and benchmark models, written with
// ModelWriter: linear maps, layer norms, feed-forward, attention and a
// pointwise convolution module, and the body of a Sortformer-class encoder
// (conformer-style layers, a projection and transformer layers).
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"

namespace testsupport {

// The writer is held by reference and has to outlive the builder.
struct EncoderBuilder {
    ModelWriter& w;
    unsigned seed;
    int counter = 0;

    // The counter gives each tensor its own seed, starting at seed + 1. Builders with neighbouring
    // seeds overlap: the second tensor under seed 1 and the first under seed 2 both use 3.
    MilValue weight(const std::string& name, std::vector<std::int64_t> shape, float scale) {
        std::size_t count = 1;
        for (auto d : shape) count *= static_cast<std::size_t>(d);
        return w.constant(name, "fp32", std::move(shape), randomValues(count, seed + static_cast<unsigned>(++counter), scale));
    }
    MilValue linear(const MilValue& x, const std::string& name, int in, int out, int rows, float scale) {
        // A scale of 0 or less asks for 1 / sqrt(in), 0.125 for 64 inputs, which keeps sums over
        // wide inputs from growing with the width.
        const float s = scale > 0 ? scale : 1.0f / std::sqrt(static_cast<float>(in));
        // A braced list is evaluated left to right, so the weight takes its seed before the bias
        // with each compiler.
        return w.op("linear",
                    {{"x", x}, {"weight", weight(name + "_w", {out, in}, s)}, {"bias", weight(name + "_b", {out}, 0.01f)}},
                    "fp32", {1, rows, out});
    }
    // Gamma 1 and beta 0 leave the plain normalisation of each row over its last axis; epsilon
    // keeps a constant row from dividing by zero.
    MilValue norm(const MilValue& x, const std::string& name, int d, int rows) {
        return w.op("layer_norm",
                    {{"x", x}, {"axes", w.ints({-1})}, {"gamma", w.constant(name + "_g", "fp32", {d}, std::vector<float>(static_cast<std::size_t>(d), 1.0f))},
                     {"beta", w.constant(name + "_b", "fp32", {d}, std::vector<float>(static_cast<std::size_t>(d), 0.0f))},
                     {"epsilon", w.scalar(1e-5f)}},
                    "fp32", {1, rows, d});
    }
    MilValue add(const MilValue& a, const MilValue& b, int rows, int d) {
        return w.op("add", {{"x", a}, {"y", b}}, "fp32", {1, rows, d});
    }
    MilValue feedForward(const MilValue& x, const std::string& name, int d, int rows, float half) {
        auto h = w.op("silu", {{"x", linear(norm(x, name + "_n", d, rows), name + "_1", d, 4 * d, rows, 0)}}, "fp32",
                      {1, rows, 4 * d});
        auto y = linear(h, name + "_2", 4 * d, d, rows, 0);
        // The factor scales the branch and not the residual `x`. At 1 the op is left out, so the
        // graph carries no idle multiplication.
        if (half != 1.0f) y = w.op("mul", {{"x", y}, {"y", w.scalar(half)}}, "fp32", {1, rows, d});
        return add(x, y, rows, d);
    }
    MilValue attention(const MilValue& x, const std::string& name, int d, int rows, int heads) {
        // `d` has to be a multiple of `heads`: 512 over 8 gives 64, but 100 over 8 gives 12, and 8
        // x 12 = 96 no longer fits the reshape.
        const int hd = d / heads;
        auto n = norm(x, name + "_n", d, rows);
        // Moves the heads in front of the rows, because the attention op works across the
        // second-last axis and treats the axes before it as batches.
        auto split = [&](const MilValue& v) {
            auto r = w.op("reshape", {{"x", v}, {"shape", w.ints({1, rows, heads, hd})}}, "fp32", {1, rows, heads, hd});
            return w.op("transpose", {{"x", r}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, heads, rows, hd});
        };
        auto q = split(linear(n, name + "_q", d, d, rows, 0));
        auto k = split(linear(n, name + "_k", d, d, rows, 0));
        auto v = split(linear(n, name + "_v", d, d, rows, 0));
        // No mask is passed, so each row attends to all rows, padding included.
        auto a = w.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}}, "fp32",
                      {1, heads, rows, hd});
        // The axes have to be swapped back before the reshape; flattening [1, heads, rows, hd]
        // directly would mix values of different rows.
        auto t = w.op("transpose", {{"x", a}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, rows, heads, hd});
        auto m = w.op("reshape", {{"x", t}, {"shape", w.ints({1, rows, d})}}, "fp32", {1, rows, d});
        return add(x, linear(m, name + "_o", d, d, rows, 0), rows, d);
    }
    // The encoder body: conformer-style layers at `dims`, then (when any
    // layer is asked for) a projection to `width` and transformer layers.
    // Returns the output width through `outWidth`.
    MilValue body(MilValue x, int conformerLayers, int transformerLayers, int dims, int width, int rows, int& outWidth) {
        // The closing norm has no residual around it: its result replaces `x`. Both kinds of layer
        // use 8 heads, so `dims` and `width` have to be multiples of 8 where such layers are
        // built.
        for (int l = 0; l < conformerLayers; ++l) {
            const std::string n = "conf" + std::to_string(l);
            x = feedForward(x, n + "_ff1", dims, rows, 0.5f);
            x = attention(x, n + "_att", dims, rows, 8);
            x = convModule(x, n + "_conv", dims, rows);
            x = feedForward(x, n + "_ff2", dims, rows, 0.5f);
            x = norm(x, n + "_out", dims, rows);
        }
        // Set before the early return, so the caller gets a width on both paths. With conformer
        // layers alone the projection below is still made.
        outWidth = dims;
        if (conformerLayers == 0 && transformerLayers == 0) return x;
        x = linear(x, "proj", dims, width, rows, 0);
        outWidth = width;
        for (int l = 0; l < transformerLayers; ++l) {
            const std::string n = "tf" + std::to_string(l);
            x = attention(x, n + "_att", width, rows, 8);
            x = feedForward(x, n + "_ff", width, rows, 1.0f);
        }
        return x;
    }
    // The rows of [cache; fifo; chunk] in the streaming contract's order:
    // the valid cache rows, the valid FIFO rows, then the chunk rows,
    // gathered by indices computed from the two lengths.
    MilValue packRows(const MilValue& spkcache, const MilValue& fifo, const MilValue& chunk,
                      const MilValue& spkcacheLengths, const MilValue& fifoLengths, int spkcacheLen, int fifoLen,
                      int chunkRows, int dims) {
        // The output has this full row count whatever the lengths say. With capacities 4 and 3, 2
        // chunk rows and lengths 2 and 1, the nine gathered indices are 0, 1, 4, 7, 8, 8, 8, 8, 8.
        const int rows = spkcacheLen + fifoLen + chunkRows;
        auto all = w.op("concat", {{"values", std::vector<MilValue>{spkcache, fifo, chunk}}, {"axis", w.scalarInt(1)},
                                   {"interleave", w.boolean(false)}},
                        "fp32", {1, rows, dims});
        std::vector<std::int32_t> ramp(static_cast<std::size_t>(rows));
        for (int i = 0; i < rows; ++i) ramp[static_cast<std::size_t>(i)] = i;
        auto r = w.constantInts("rows", "int32", {rows}, ramp);
        auto both = w.op("add", {{"x", spkcacheLengths}, {"y", fifoLengths}}, "int32", {1});
        // Worked out for all rows, also where the result is out of range; the selects below keep
        // it just for the FIFO rows. In the example row 2 gives 2 - 2 + 4 = 4.
        auto fromFifo = w.op("add", {{"x", w.op("sub", {{"x", r}, {"y", spkcacheLengths}}, "int32", {rows})},
                                     {"y", w.ints({spkcacheLen})}},
                             "int32", {rows});
        auto fromChunk = w.op("add", {{"x", w.op("sub", {{"x", r}, {"y", both}}, "int32", {rows})},
                                      {"y", w.ints({spkcacheLen + fifoLen})}},
                              "int32", {rows});
        auto inCache = w.op("less", {{"x", r}, {"y", spkcacheLengths}}, "bool", {rows});
        // Also true for the cache rows, so the select on `inCache` has to come last and override
        // it.
        auto inFifo = w.op("less", {{"x", r}, {"y", both}}, "bool", {rows});
        auto late = w.op("select", {{"cond", inFifo}, {"a", fromFifo}, {"b", fromChunk}}, "int32", {rows});
        auto picked = w.op("select", {{"cond", inCache}, {"a", r}, {"b", late}}, "int32", {rows});
        // Rows past the valid ones would index beyond the end, as row 5 does with 5 - 3 + 7 = 9.
        // The clamp makes them repeat the last chunk row, so the tail is not zero.
        auto clamped = w.op("minimum", {{"x", w.op("maximum", {{"x", picked}, {"y", w.ints({0})}}, "int32", {rows})},
                                        {"y", w.ints({rows - 1})}},
                            "int32", {rows});
        return w.op("gather", {{"x", all}, {"indices", clamped}, {"axis", w.scalarInt(1)}}, "fp32", {1, rows, dims});
    }
    // Pointwise expansion with a gate and projection back: the conformer
    // convolution module's weights, without the depthwise part.
    MilValue convModule(const MilValue& x, const std::string& name, int d, int rows) {
        // SiLU acts on each of the 2 d channels alone, and all of them go on to the projection. No
        // step here mixes rows; in these layers attention does that.
        auto h = w.op("silu", {{"x", linear(norm(x, name + "_n", d, rows), name + "_pw1", d, 2 * d, rows, 0)}}, "fp32",
                      {1, rows, 2 * d});
        return add(x, linear(h, name + "_pw2", 2 * d, d, rows, 0), rows, d);
    }
};


}  // namespace testsupport
