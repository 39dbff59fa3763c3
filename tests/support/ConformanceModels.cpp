/*
 * Emits three small networks op by op through ModelWriter. Each builder draws its weights from one
 * seeded generator, keeps them in the returned struct and passes those same vectors to the writer
 * as constants, so the caller holds the very numbers in the model. The result shape given with
 * each op is worked out by hand and has to match what the op yields. The folder is written last,
 * once the outputs are registered.
 */
#include "tests/support/ConformanceModels.hpp"

#include <algorithm>

#include "tests/support/ModelWriter.hpp"

namespace testsupport {

std::vector<float> conformanceWeights(std::size_t count, float scale, std::uint32_t seed) {
    std::vector<float> v(count);
    std::uint32_t s = seed * 2654435761u + 12345u;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly. They run from 0 to 2^24 - 1, so dividing by 2^23
        // and subtracting 1 gives [-1, 1): 8388608 maps to 0 and 12582912 to 0.5, before scaling.
        x = scale * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

LstmDecoderWeights writeLstmDecoder(const std::filesystem::path& folder, const LstmDecoderSpec& s) {
    LstmDecoderWeights wt;
    const int V = s.vocabulary, E = s.embedding, H = s.hidden, L = s.layers;
    ModelWriter w(s.opset);
    auto token = w.input(s.tokenInput, "int32", {1, 1});
    auto hIn = w.input(s.hInput, "fp32", {L, 1, H});
    auto cIn = w.input(s.cInput, "fp32", {L, 1, H});
    wt.embedding = conformanceWeights(static_cast<std::size_t>(V * E), 1.0f, s.seed);
    auto table = w.constant("embedding", "fp32", {V, E}, wt.embedding);
    auto emb = w.op("gather", {{"x", table}, {"indices", token}, {"axis", w.scalarInt(0)}}, "fp32", {1, 1, E});
    auto x = w.op("transpose", {{"x", emb}, {"perm", w.ints({1, 0, 2})}}, "fp32", {1, 1, E});  // [T, B, E]
    std::vector<MilValue> hs, cs;
    for (int l = 0; l < L; ++l) {
        const int in = l == 0 ? E : H;
        // With seed 1, layer 0 uses seeds 101 to 103 and layer 1 uses 111 to 113, so their tensors
        // do not share a sequence; the embedding takes the bare seed.
        const auto seed = s.seed * 100u + static_cast<std::uint32_t>(l) * 10u;
        wt.wih.push_back(conformanceWeights(static_cast<std::size_t>(4 * H * in), 0.5f, seed + 1));
        wt.whh.push_back(conformanceWeights(static_cast<std::size_t>(4 * H * H), 0.5f, seed + 2));
        wt.b.push_back(conformanceWeights(static_cast<std::size_t>(4 * H), 0.2f, seed + 3));
        const std::string p = "l" + std::to_string(l) + "_";
        // Cuts layer l out of a [L, 1, H] state. The squeeze mask drops the layer axis, because
        // the lstm op takes its initial states as [1, H].
        auto sliceState = [&](const MilValue& st) {
            return w.op("slice_by_index",
                        {{"x", st}, {"begin", w.ints({l, 0, 0})}, {"end", w.ints({l + 1, 1, H})}, {"squeeze_mask", w.bools({true, false, false})}},
                        "fp32", {1, H});
        };
        auto h0 = sliceState(hIn), c0 = sliceState(cIn);
        auto outs = w.opN("lstm",
                          {{"x", x},
                           {"initial_h", h0},
                           {"initial_c", c0},
                           {"weight_ih", w.constant(p + "weight_ih", "fp32", {4 * H, in}, wt.wih.back())},
                           {"weight_hh", w.constant(p + "weight_hh", "fp32", {4 * H, H}, wt.whh.back())},
                           {"bias", w.constant(p + "bias", "fp32", {4 * H}, wt.b.back())},
                           {"direction", w.string("forward")},
                           {"output_sequence", w.boolean(true)},
                           {"recurrent_activation", w.string("sigmoid")},
                           {"cell_activation", w.string("tanh")},
                           {"activation", w.string("tanh")}},
                          {{"fp32", {1, 1, H}}, {"fp32", {1, H}}, {"fp32", {1, H}}});
        // The output sequence feeds the next layer, which is why later layers take H inputs
        // instead of E. The final h and c are collected in layer order and stacked below into the
        // layout that the state inputs use.
        x = outs[0];
        hs.push_back(outs[1]);
        cs.push_back(outs[2]);
    }
    w.output(w.op("transpose", {{"x", x}, {"perm", w.ints({1, 2, 0})}}, "fp32", {1, H, 1}, s.output));
    w.output(w.op("stack", {{"values", hs}, {"axis", w.scalarInt(0)}}, "fp32", {L, 1, H}, s.hOutput));
    w.output(w.op("stack", {{"values", cs}, {"axis", w.scalarInt(0)}}, "fp32", {L, 1, H}, s.cOutput));
    w.write(folder);
    return wt;
}

UpsamplerWeights writeUpsampler(const std::filesystem::path& folder, const UpsamplerSpec& s) {
    UpsamplerWeights wt;
    ModelWriter w;
    int C = s.channels, T = s.frames;
    auto x = w.input(s.input, "fp32", {1, C, T});
    // When kernel - stride is even, each layer multiplies the length by exactly the stride: 5
    // frames with kernel 4 and stride 2 give pad 1 and To = 4 * 2 + 4 - 2 = 10, then 20. An odd
    // difference rounds down and leaves each layer's output one sample longer.
    const int pad = (s.kernel - s.stride) / 2;
    for (int l = 0; l < s.layers; ++l) {
        // The last layer ends at one channel whatever the halving has reached; the default 4
        // channels go to 2 and then 1.
        const int Co = l + 1 == s.layers ? 1 : std::max(1, C / 2);
        const int To = (T - 1) * s.stride + s.kernel - 2 * pad;
        wt.weight.push_back(conformanceWeights(static_cast<std::size_t>(C * Co * s.kernel), 0.6f, s.seed * 10u + static_cast<std::uint32_t>(l)));
        wt.bias.push_back(conformanceWeights(static_cast<std::size_t>(Co), 0.1f, s.seed * 10u + 5u + static_cast<std::uint32_t>(l)));
        const std::string p = "up" + std::to_string(l) + "_";
        auto y = w.op("conv_transpose",
                      {{"x", x},
                       {"weight", w.constant(p + "weight", "fp32", {C, Co, s.kernel}, wt.weight.back())},
                       {"bias", w.constant(p + "bias", "fp32", {Co}, wt.bias.back())},
                       {"strides", w.ints({s.stride})},
                       {"pad_type", w.string("custom")},
                       {"pad", w.ints({pad, pad})},
                       {"dilations", w.ints({1})},
                       {"groups", w.scalarInt(1)}},
                      "fp32", {1, Co, To});
        if (l + 1 == s.layers) x = w.op("tanh", {{"x", y}}, "fp32", {1, Co, To}, s.output);
        else x = w.op("leaky_relu", {{"x", y}, {"alpha", w.scalar(0.1f)}}, "fp32", {1, Co, To});
        C = Co;
        T = To;
    }
    w.output(x);
    w.write(folder);
    return wt;
}

AttentionBlockWeights writeAttentionBlock(const std::filesystem::path& folder, const AttentionBlockSpec& s) {
    AttentionBlockWeights wt;
    // The width has to be a multiple of heads, or the reshape to [1, T, Hh, Dh] would not hold all
    // D values: width 8 with 2 heads gives Dh = 4.
    const int T = s.frames, D = s.width, Hh = s.heads, Dh = D / Hh, F = s.ffn;
    const auto uD = static_cast<std::size_t>(D), uF = static_cast<std::size_t>(F);
    // Weights shrink as the width grows, so the absolute sum of a row stays within 4 when the
    // width is a multiple of 4: 8 entries of at most 0.5 here, 16 of at most 0.25 for w2.
    const float ws = 1.0f / static_cast<float>(std::max(1, D / 4));
    wt.wq = conformanceWeights(uD * uD, ws, s.seed + 1);
    wt.wk = conformanceWeights(uD * uD, ws, s.seed + 2);
    wt.wv = conformanceWeights(uD * uD, ws, s.seed + 3);
    wt.wo = conformanceWeights(uD * uD, ws, s.seed + 4);
    wt.bq = conformanceWeights(uD, 0.1f, s.seed + 5);
    wt.bk = conformanceWeights(uD, 0.1f, s.seed + 6);
    wt.bv = conformanceWeights(uD, 0.1f, s.seed + 7);
    wt.bo = conformanceWeights(uD, 0.1f, s.seed + 8);
    wt.w1 = conformanceWeights(uF * uD, ws, s.seed + 9);
    wt.b1 = conformanceWeights(uF, 0.1f, s.seed + 10);
    wt.w2 = conformanceWeights(uD * uF, 1.0f / static_cast<float>(std::max(1, F / 4)), s.seed + 11);
    wt.b2 = conformanceWeights(uD, 0.1f, s.seed + 12);
    wt.gamma = conformanceWeights(uD, 0.2f, s.seed + 13);
    // Centres the layer norm's scale on 1, so gamma lies around 0.8 to 1.2 and never flips a sign.
    for (auto& g : wt.gamma) g += 1.0f;
    wt.beta = conformanceWeights(uD, 0.1f, s.seed + 14);

    ModelWriter w("ios18");
    auto x = w.input(s.input, "fp32", {1, T, D});
    auto lin = [&](const MilValue& in, const std::string& n, const std::vector<float>& W, const std::vector<float>& b, int out, int inDim) {
        return w.op("linear", {{"x", in}, {"weight", w.constant(n + "_w", "fp32", {out, inDim}, W)}, {"bias", w.constant(n + "_b", "fp32", {out}, b)}},
                    "fp32", {1, T, out});
    };
    auto heads = [&](const MilValue& v) {
        auto r = w.op("reshape", {{"x", v}, {"shape", w.ints({1, T, Hh, Dh})}}, "fp32", {1, T, Hh, Dh});
        return w.op("transpose", {{"x", r}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, Hh, T, Dh});
    };
    auto q = heads(lin(x, "q", wt.wq, wt.bq, D, D));
    auto k = heads(lin(x, "k", wt.wk, wt.bk, D, D));
    auto v = heads(lin(x, "v", wt.wv, wt.bv, D, D));
    // Row i is the querying frame and may see the columns j <= i. For three frames the rows are 1
    // 0 0, 1 1 0 and 1 1 1; the [T, T] mask broadcasts over batch and heads.
    std::vector<std::int32_t> causal;
    for (int i = 0; i < T; ++i)
        for (int j = 0; j < T; ++j) causal.push_back(j <= i ? 1 : 0);
    auto mask = w.constantInts("causal_mask", "bool", {T, T}, causal);
    auto a = w.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}, {"attn_mask", mask}}, "fp32", {1, Hh, T, Dh});
    // Swapping axes 1 and 2 again undoes the swap made in heads, so each frame's heads lie side by
    // side before the reshape joins them into D values.
    auto at = w.op("transpose", {{"x", a}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, T, Hh, Dh});
    auto merged = w.op("reshape", {{"x", at}, {"shape", w.ints({1, T, D})}}, "fp32", {1, T, D});
    auto h = w.op("add", {{"x", x}, {"y", lin(merged, "o", wt.wo, wt.bo, D, D)}}, "fp32", {1, T, D});
    // Without layer norm n is simply h; gamma and beta are still returned, but no constants are
    // written for them.
    MilValue n = h;
    if (s.layerNorm)
        n = w.op("layer_norm",
                 {{"x", h}, {"axes", w.ints({-1})}, {"gamma", w.constant("ln_gamma", "fp32", {D}, wt.gamma)},
                  {"beta", w.constant("ln_beta", "fp32", {D}, wt.beta)}, {"epsilon", w.scalar(1e-5f)}},
                 "fp32", {1, T, D});
    auto f1 = w.op("relu", {{"x", lin(n, "ff1", wt.w1, wt.b1, F, D)}}, "fp32", {1, T, F});
    auto y = w.op("add", {{"x", h}, {"y", lin(f1, "ff2", wt.w2, wt.b2, D, F)}}, "fp32", {1, T, D}, s.output);
    w.output(y);
    w.write(folder);
    return wt;
}

}  // namespace testsupport
