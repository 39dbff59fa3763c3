/*
 * Writes a random joint network as a model and evaluates the same network in plain loops, so a
 * test can compare the two. The constructor draws the weights once from the seed; write puts them
 * into the graph as constants, and expected reads the same arrays. Both therefore depend on one
 * row-major layout, [outputs, inputs], and on the same order of steps: two projections, sum, relu,
 * then the token and duration heads. Variants change the outputs that are written, not the weights
 * or the decision.
 */
#include "tests/support/JointModelWriter.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "tests/support/ModelWriter.hpp"

namespace testsupport {

namespace {

// Draws n values from the shared generator and advances it, so the order of calls decides which
// weights a seed gives.
std::vector<float> randomValues(std::size_t n, std::mt19937& rng, float scale) {
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

}  // namespace

JointModelWriter::JointModelWriter(int encoderHidden, int jointHidden, int vocabulary, int durations, int topK,
                                   unsigned seed)
    : h_(encoderHidden), j_(jointHidden), v_(vocabulary), dur_(durations), k_(topK) {
    // One generator feeds the eight draws below in sequence. Adding, resizing or reordering one
    // changes those after it, and with them the decisions a fixed seed leads to.
    std::mt19937 rng(seed);
    // Scaled so hidden units and logits stay of order one at any width.
    const float encScale = 1.0f / std::sqrt(static_cast<float>(h_));
    // A sum of n independent terms grows with the square root of n, which the division cancels.
    // With h_ = 16 the encoder scale is 0.25, so its weights lie within 0.5 of zero.
    const float decScale = 1.0f / std::sqrt(static_cast<float>(decoderHidden));
    const float outScale = 2.0f / std::sqrt(static_cast<float>(j_));
    we_ = randomValues(static_cast<std::size_t>(j_ * h_), rng, 2 * encScale);
    be_ = randomValues(static_cast<std::size_t>(j_), rng, 0.5f);
    wd_ = randomValues(static_cast<std::size_t>(j_ * decoderHidden), rng, decScale);
    bd_ = randomValues(static_cast<std::size_t>(j_), rng, 0.5f);
    // The output weights get a wider range, which spreads the logits and makes near ties between
    // tokens rarer. With j_ = 64, outScale is 0.25 and the weights reach up to 1 either way.
    wt_ = randomValues(static_cast<std::size_t>(v_ * j_), rng, 4 * outScale);
    bt_ = randomValues(static_cast<std::size_t>(v_), rng, 1.0f);
    wu_ = randomValues(static_cast<std::size_t>(dur_ * j_), rng, 4 * outScale);
    bu_ = randomValues(static_cast<std::size_t>(dur_), rng, 1.0f);
}

std::filesystem::path JointModelWriter::write(const std::filesystem::path& folder, Variant variant) const {
    const std::int64_t H = h_, J = j_, V = v_, U = dur_, K = k_, D = decoderHidden;
    ModelWriter w;
    auto enc = w.input("encoder_step", "fp32", {1, H, 1});
    auto dec = w.input("decoder_step", "fp32", {1, D, 1});
    auto encFlat = w.op("reshape", {{"x", enc}, {"shape", w.ints({1, h_})}}, "fp32", {1, H});
    auto decFlat = w.op("reshape", {{"x", dec}, {"shape", w.ints({1, decoderHidden})}}, "fp32", {1, D});
    // Adds a linear layer with its weight and bias as constants. The name prefix keeps the
    // constants of the four layers apart, and the shape {out, in} has to match the order in which
    // the constructor sized the arrays.
    auto linear = [&](const MilValue& x, const char* name, const std::vector<float>& weight,
                      const std::vector<float>& bias, std::int64_t out, std::int64_t in) {
        return w.op("linear",
                    {{"x", x},
                     {"weight", w.constant(std::string(name) + "_w", "fp32", {out, in}, weight)},
                     {"bias", w.constant(std::string(name) + "_b", "fp32", {out}, bias)}},
                    "fp32", {1, out});
    };
    auto he = linear(encFlat, "enc", we_, be_, J, H);
    auto hd = linear(decFlat, "dec", wd_, bd_, J, D);
    auto sum = w.op("add", {{"x", he}, {"y", hd}}, "fp32", {1, J});
    auto hidden = w.op("relu", {{"x", sum}}, "fp32", {1, J});
    auto logits = linear(hidden, "tok", wt_, bt_, V, J);
    auto durLogits = linear(hidden, "dur", wu_, bu_, U, J);

    // Dropping the reduced axis leaves shape [1], so the gather further down picks a single column
    // of [1, V] and yields [1, 1].
    auto argmax = w.op("reduce_argmax", {{"x", logits}, {"axis", w.scalarInt(-1)}, {"keep_dims", w.boolean(false)}},
                       "int32", {1});
    auto tokenIndex = w.op("cast", {{"x", argmax}, {"dtype", w.string("int32")}}, "int32", {1});
    w.output(w.op("reshape", {{"x", tokenIndex}, {"shape", w.ints({1, 1, 1})}}, "int32", {1, 1, 1}, "token_id"));
    // Softmax runs over the full vocabulary before the gather, so the probability is relative to
    // all the tokens and not just to the top K.
    auto probs = w.op("softmax", {{"x", logits}, {"axis", w.scalarInt(-1)}}, "fp32", {1, V});
    auto prob = w.op("gather", {{"x", probs}, {"indices", tokenIndex}, {"axis", w.scalarInt(1)}}, "fp32", {1, 1});
    if (variant == Variant::halfProbability) {
        auto half = w.op("cast", {{"x", prob}, {"dtype", w.string("fp16")}}, "fp16", {1, 1});
        w.output(w.op("reshape", {{"x", half}, {"shape", w.ints({1, 1, 1})}}, "fp16", {1, 1, 1}, "token_prob"));
    } else {
        w.output(w.op("reshape", {{"x", prob}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1}, "token_prob"));
    }
    if (variant != Variant::noDuration) {
        // Here the reduced axis is kept, since the result goes straight to the reshape and serves
        // as no index.
        auto dur = w.op("reduce_argmax", {{"x", durLogits}, {"axis", w.scalarInt(-1)}, {"keep_dims", w.boolean(true)}},
                        "int32", {1, 1});
        w.output(w.op("reshape", {{"x", dur}, {"shape", w.ints({1, 1, 1})}}, "int32", {1, 1, 1}, "duration"));
    }
    if (variant != Variant::noTopK) {
        // One topk yields values (top[0]) and ids (top[1]), so the two outputs agree in order by
        // construction.
        auto top = w.opN("topk", {{"x", logits}, {"k", w.scalarInt(k_)}, {"axis", w.scalarInt(-1)}},
                         {{"fp32", {1, K}}, {"int32", {1, K}}});
        w.output(w.op("reshape", {{"x", top[1]}, {"shape", w.ints({1, 1, k_})}}, "int32", {1, 1, K}, "top_k_ids"));
        if (variant == Variant::halfLogits) {
            auto half = w.op("cast", {{"x", top[0]}, {"dtype", w.string("fp16")}}, "fp16", {1, K});
            w.output(w.op("reshape", {{"x", half}, {"shape", w.ints({1, 1, k_})}}, "fp16", {1, 1, K}, "top_k_logits"));
        } else if (variant == Variant::shortLogits) {
            // A second topk with k - 1 gives the same leading values without the last: for k = 3,
            // two logits stand beside three ids. This needs k of at least 2.
            auto shorter = w.opN("topk", {{"x", logits}, {"k", w.scalarInt(k_ - 1)}, {"axis", w.scalarInt(-1)}},
                                 {{"fp32", {1, K - 1}}, {"int32", {1, K - 1}}});
            w.output(w.op("reshape", {{"x", shorter[0]}, {"shape", w.ints({1, 1, k_ - 1})}}, "fp32", {1, 1, K - 1},
                          "top_k_logits"));
        } else if (variant != Variant::idsOnly) {
            // Reached by the full variant and by those that alter other outputs; idsOnly skips it
            // and leaves the ids without logits.
            w.output(w.op("reshape", {{"x", top[0]}, {"shape", w.ints({1, 1, k_})}}, "fp32", {1, 1, K}, "top_k_logits"));
        }
    }
    return w.write(folder);
}

// Repeats the network in double precision, while the model is declared in fp32, so probabilities
// and logits should be compared with a tolerance. Both inputs are read as contiguous values
// without a bounds check.
JointModelWriter::Decision JointModelWriter::expected(const float* encoderFrame, const float* decoderStep) const {
    std::vector<double> hidden(static_cast<std::size_t>(j_)), logits(static_cast<std::size_t>(v_)),
        durLogits(static_cast<std::size_t>(dur_));
    for (int j = 0; j < j_; ++j) {
        // The two projections are added before the relu, so their biases can be summed up front
        // and both products accumulated into one value.
        double a = double(be_[j]) + bd_[j];
        for (int h = 0; h < h_; ++h) a += double(we_[j * h_ + h]) * encoderFrame[h];
        for (int d = 0; d < decoderHidden; ++d) a += double(wd_[j * decoderHidden + d]) * decoderStep[d];
        hidden[j] = std::max(a, 0.0);
    }
    for (int v = 0; v < v_; ++v) {
        double a = bt_[v];
        for (int j = 0; j < j_; ++j) a += double(wt_[v * j_ + j]) * hidden[j];
        logits[v] = a;
    }
    for (int u = 0; u < dur_; ++u) {
        double a = bu_[u];
        for (int j = 0; j < j_; ++j) a += double(wu_[u * j_ + j]) * hidden[j];
        durLogits[u] = a;
    }
    Decision d;
    // max_element returns the first of equal maxima, so a tie goes to the lower id, in line with
    // the stable sort below; topKIds therefore starts with this token.
    d.token = std::max_element(logits.begin(), logits.end()) - logits.begin();
    d.durationBin = std::max_element(durLogits.begin(), durLogits.end()) - durLogits.begin();
    double z = 0;
    // Computes the softmax at the best token as 1 / sum(exp(l - best)). The exponents are at most
    // 0, so nothing overflows: logits 2 and 0 give z = 1 + 0.135 and a probability of about 0.881.
    // The token must be known before this loop.
    for (double l : logits) z += std::exp(l - logits[static_cast<std::size_t>(d.token)]);
    d.probability = static_cast<float>(1.0 / z);
    std::vector<int> order(static_cast<std::size_t>(v_));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return logits[a] > logits[b]; });
    // The order holds v_ entries, so k_ must not exceed the vocabulary size.
    for (int k = 0; k < k_; ++k) {
        d.topKIds.push_back(order[static_cast<std::size_t>(k)]);
        d.topKLogits.push_back(static_cast<float>(logits[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])]));
    }
    return d;
}

}  // namespace testsupport
