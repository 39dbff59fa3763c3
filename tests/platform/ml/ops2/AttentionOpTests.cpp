// scaled_dot_product_attention against a direct reference, and the seeded
// random ops.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <map>
#include <cstring>
#include <limits>

#include "platform/accel/MatrixParallel.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"
#include "tests/support/PlannedSteps.hpp"

using optest::expectValues;
using optest::OneOp;
using testsupport::MilValue;
using testsupport::ModelWriter;

namespace {

std::vector<float> wave(std::size_t n, float scale, float phase) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(std::cos(1.3 * static_cast<double>(i) + phase));
    return v;
}

// softmax(q k^T / sqrt(E) + m) v for one head; mask(l, s) gives the additive term.
std::vector<float> attend(const float* q, const float* k, const float* v, std::size_t L, std::size_t S, std::size_t E,
                          std::size_t EV, const std::function<double(std::size_t, std::size_t)>& mask) {
    std::vector<float> out(L * EV);
    for (std::size_t l = 0; l < L; ++l) {
        std::vector<double> w(S);
        double m = -std::numeric_limits<double>::infinity();
        for (std::size_t s = 0; s < S; ++s) {
            double d = 0;
            for (std::size_t e = 0; e < E; ++e) d += q[l * E + e] * k[s * E + e];
            w[s] = d / std::sqrt(static_cast<double>(E)) + mask(l, s);
            m = std::max(m, w[s]);
        }
        double sum = 0;
        for (auto& x : w) sum += (x = std::exp(x - m));
        for (std::size_t e = 0; e < EV; ++e) {
            double acc = 0;
            for (std::size_t s = 0; s < S; ++s) acc += w[s] / sum * v[s * EV + e];
            out[l * EV + e] = static_cast<float>(acc);
        }
    }
    return out;
}

}  // namespace

TEST(AttentionOps, MatchesReferenceWithoutAndWithMasks) {
    const std::size_t B = 2, Hd = 2, L = 3, S = 4, E = 5, EV = 3;
    const auto q = wave(B * Hd * L * E, 1.0f, 0.1f), k = wave(B * Hd * S * E, 0.8f, 0.7f), v = wave(B * Hd * S * EV, 1.2f, 0.3f);
    // Causal-style boolean mask [L, S] (true = attend) and an additive mask [B, 1, L, S].
    std::vector<float> boolMask(L * S), addMask(B * L * S);
    for (std::size_t l = 0; l < L; ++l)
        for (std::size_t s = 0; s < S; ++s) boolMask[l * S + s] = s <= l + 1 ? 1 : 0;
    for (std::size_t i = 0; i < addMask.size(); ++i) addMask[i] = -0.5f * static_cast<float>(i % 3);
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        std::vector<float> want;
        for (std::size_t b = 0; b < B; ++b)
            for (std::size_t h = 0; h < Hd; ++h) {
                const std::size_t bh = b * Hd + h;
                auto mask = [&](std::size_t l, std::size_t s) -> double {
                    if (variant == 1) return boolMask[l * S + s] != 0 ? 0.0 : -std::numeric_limits<double>::infinity();
                    if (variant == 2) return addMask[(b * L + l) * S + s];
                    return 0.0;
                };
                const auto o = attend(q.data() + bh * L * E, k.data() + bh * S * E, v.data() + bh * S * EV, L, S, E, EV, mask);
                want.insert(want.end(), o.begin(), o.end());
            }
        OneOp t("ios18");
        t.in("query", "fp32", {2, 2, 3, 5}, q).in("key", "fp32", {2, 2, 4, 5}, k).in("value", "fp32", {2, 2, 4, 3}, v);
        if (variant == 1) t.in("attn_mask", "bool", {3, 4}, boolMask);
        if (variant == 2) t.in("attn_mask", "fp32", {2, 1, 3, 4}, addMask);
        expectValues(t.run1("scaled_dot_product_attention", {"fp32", {2, 2, 3, 3}}), {2, 2, 3, 3}, want, 1e-5);
    }
}

TEST(AttentionOps, FullyMaskedRowIsNanAndShapesAreChecked) {
    OneOp t("ios18");
    t.in("query", "fp32", {1, 2, 2}, {1, 0, 0, 1})
        .in("key", "fp32", {1, 2, 2}, {1, 0, 0, 1})
        .in("value", "fp32", {1, 2, 1}, {10, 20})
        .in("attn_mask", "bool", {2, 2}, {1, 1, 0, 0});
    const float e = std::exp(1 / std::sqrt(2.0f));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    expectValues(t.run1("scaled_dot_product_attention", {"fp32", {1, 2, 1}}), {1, 2, 1}, {(10 * e + 20) / (e + 1), nan}, 1e-4);
    OneOp bad("ios18");
    bad.in("query", "fp32", {1, 2, 3}, std::vector<float>(6, 1))
        .in("key", "fp32", {1, 2, 2}, std::vector<float>(4, 1))
        .in("value", "fp32", {1, 2, 1}, {1, 2});
    EXPECT_THROW(bad.run1("scaled_dot_product_attention", {"fp32", {1, 2, 1}}), ml::MLModelError);
}

// One query row per head over a long cache (a decode step), with the
// positions past the current one masked by -inf or the float lowest, holes
// masked before it, and a head whose row is masked whole (NaN); enough
// heads and positions that the heads are split over the pool.
TEST(AttentionOps, DecodeRowsSkipTheMaskedTailExactly) {
    const std::size_t H = 8, S = 300, E = 64, live = 211;
    const auto q = wave(H * E, 1.0f, 0.2f), k = wave(H * S * E, 0.9f, 0.5f), v = wave(H * S * E, 1.1f, 0.9f);
    std::vector<float> mask(H * S);
    for (std::size_t h = 0; h < H; ++h)
        for (std::size_t s = 0; s < S; ++s) {
            float m = s % 7 == 3 ? -std::numeric_limits<float>::infinity() : -0.25f * static_cast<float>(s % 5);
            if (s >= live) m = h % 2 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::lowest();
            if (h == 5) m = -std::numeric_limits<float>::infinity();
            mask[h * S + s] = m;
        }
    std::vector<float> want;
    for (std::size_t h = 0; h < H; ++h) {
        if (h == 5) {
            want.insert(want.end(), E, std::numeric_limits<float>::quiet_NaN());
            continue;
        }
        const auto o = attend(q.data() + h * E, k.data() + h * S * E, v.data() + h * S * E, 1, S, E, E,
                              [&](std::size_t, std::size_t s) { return static_cast<double>(mask[h * S + s]); });
        want.insert(want.end(), o.begin(), o.end());
    }
    OneOp t("ios18");
    t.in("query", "fp32", {1, 8, 1, 64}, q).in("key", "fp32", {1, 8, 300, 64}, k).in("value", "fp32", {1, 8, 300, 64}, v);
    t.in("attn_mask", "fp32", {1, 8, 1, 300}, mask);
    expectValues(t.run1("scaled_dot_product_attention", {"fp32", {1, 8, 1, 64}}), {1, 8, 1, 64}, want, 1e-5);
}

// Decode rows over caches of one to several runs of positions (the unit a
// step's heads split into over the pool), with query heads that share their
// keys and values (broadcast) or not, a whole run masked in the middle, holes,
// and tails masked by -inf, the float lowest or a finite -1e4: within fp32
// rounding of the reference, with the same bits at every thread count.
TEST(AttentionOps, DecodeRowsSplitOverTheCacheMatchTheReferenceAtEveryThreadCount) {
    struct Case {
        std::size_t heads, kvHeads, S, E, live;
        float tail;
        bool runMasked;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {{4, 4, 1, 16, 1, -inf, false},        {3, 1, 127, 64, 127, -inf, false},
                          {6, 2, 128, 32, 100, std::numeric_limits<float>::lowest(), false},
                          {2, 2, 129, 64, 129, -inf, false},     {8, 1, 700, 64, 611, -inf, true},
                          {4, 4, 1500, 128, 1433, -1e4f, true},  {16, 16, 400, 64, 333, -inf, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("heads " + std::to_string(c.heads) + "/" + std::to_string(c.kvHeads) + ", S " + std::to_string(c.S));
        const std::size_t H = c.heads, KH = c.kvHeads, S = c.S, E = c.E, g = H / KH;
        const auto q = wave(H * E, 1.0f, 0.2f), k = wave(KH * S * E, 0.9f, 0.5f), v = wave(KH * S * E, 1.1f, 0.9f);
        std::vector<float> mask(S);
        for (std::size_t s = 0; s < S; ++s) {
            mask[s] = s % 11 == 4 ? -inf : -0.2f * static_cast<float>(s % 3);
            if (c.runMasked && s >= 128 && s < 256) mask[s] = -inf;
            if (s >= c.live) mask[s] = c.tail;
        }
        std::vector<float> want;
        for (std::size_t h = 0; h < H; ++h) {
            const std::size_t kh = KH == 1 ? 0 : h / g;
            const auto o = attend(q.data() + h * E, k.data() + kh * S * E, v.data() + kh * S * E, 1, S, E, E,
                                  [&](std::size_t, std::size_t s) { return static_cast<double>(mask[s]); });
            want.insert(want.end(), o.begin(), o.end());
        }
        // Shared heads as broadcast [1, 1, S, E] keys; else grouped as [1, KH, g, S, E] by broadcast too.
        const std::vector<std::int64_t> qShape{1, static_cast<std::int64_t>(KH), static_cast<std::int64_t>(g), 1, static_cast<std::int64_t>(E)};
        const std::vector<std::int64_t> kvShape{1, static_cast<std::int64_t>(KH), 1, static_cast<std::int64_t>(S), static_cast<std::int64_t>(E)};
        std::vector<float> first;
        for (const std::size_t threads : {1, 2, 3, 7, 15}) {
            platform::accel::setMaxParallelism(threads);
            OneOp t("ios18");
            t.in("query", "fp32", qShape, q).in("key", "fp32", kvShape, k).in("value", "fp32", kvShape, v);
            t.in("attn_mask", "fp32", {1, 1, 1, 1, static_cast<std::int64_t>(S)}, mask);
            const auto result = t.run1("scaled_dot_product_attention", {"fp32", qShape});
            const auto got = result.toFloats();
            if (first.empty()) {
                first = got;
                expectValues(result, qShape, want, 2e-5);
            }
            EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0) << threads << " threads";
        }
        platform::accel::setMaxParallelism(0);
    }
}

// Decode rows under a boolean mask, one row per head, each head's live end
// on or beside a boundary of the mask's scan and of the cache's runs (its
// dead tail is never read), with holes: the bits of the same mask given as
// 0 / -inf floats, within fp32 rounding of the reference, at every thread
// count.
TEST(AttentionOps, DecodeRowsUnderABooleanMaskGiveTheBitsOfTheFloatMask) {
    const std::size_t S = 700, E = 64;
    const std::size_t lives[] = {1, 63, 64, 65, 127, 128, 129, 300, 640, 641, 699, 700};
    const std::size_t H = std::size(lives);
    const auto q = wave(H * E, 1.0f, 0.2f), k = wave(H * S * E, 0.9f, 0.5f), v = wave(H * S * E, 1.1f, 0.9f);
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> keep(H * S), add(H * S);
    for (std::size_t h = 0; h < H; ++h)
        for (std::size_t s = 0; s < S; ++s) {
            keep[h * S + s] = s < lives[h] && (s % 13 != 5 || s == 0) ? 1.0f : 0.0f;
            add[h * S + s] = keep[h * S + s] != 0 ? 0.0f : -inf;
        }
    std::vector<float> want;
    for (std::size_t h = 0; h < H; ++h) {
        const auto o = attend(q.data() + h * E, k.data() + h * S * E, v.data() + h * S * E, 1, S, E, E,
                              [&](std::size_t, std::size_t s) { return static_cast<double>(add[h * S + s]); });
        want.insert(want.end(), o.begin(), o.end());
    }
    const std::vector<std::int64_t> qShape{1, static_cast<std::int64_t>(H), 1, static_cast<std::int64_t>(E)};
    const std::vector<std::int64_t> kvShape{1, static_cast<std::int64_t>(H), static_cast<std::int64_t>(S), static_cast<std::int64_t>(E)};
    const std::vector<std::int64_t> mShape{1, static_cast<std::int64_t>(H), 1, static_cast<std::int64_t>(S)};
    std::vector<float> first;
    for (const std::size_t threads : {1, 2, 3, 7, 15})
        for (const bool boolean : {true, false}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + (boolean ? "boolean" : "float") + " mask");
            platform::accel::setMaxParallelism(threads);
            OneOp t("ios18");
            t.in("query", "fp32", qShape, q).in("key", "fp32", kvShape, k).in("value", "fp32", kvShape, v);
            if (boolean) t.in("attn_mask", "bool", mShape, keep);
            else t.in("attn_mask", "fp32", mShape, add);
            const auto result = t.run1("scaled_dot_product_attention", {"fp32", qShape});
            const auto got = result.toFloats();
            if (first.empty()) {
                first = got;
                expectValues(result, qShape, want, 2e-5);
            }
            EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0);
        }
    platform::accel::setMaxParallelism(0);
}

TEST(RandomOps, SeededDrawsRepeatAndStayInRange) {
    struct Case {
        std::string op;
        std::vector<std::pair<std::string, float>> params;
        float lo, hi;     // every value within
        double mean, tol;  // sample mean
    };
    const Case cases[] = {
        {"random_uniform", {{"low", -2}, {"high", 6}}, -2, 6, 2.0, 0.25},
        {"random_normal", {{"mean", 3}, {"stddev", 0.5f}}, 0, 6, 3.0, 0.05},
        {"random_bernoulli", {{"prob", 0.25f}}, 0, 1, 0.25, 0.03},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        std::vector<std::vector<float>> draws;
        for (int seed : {7, 7, 8}) {
            OneOp t;
            t.ci("shape", {40, 50});
            for (const auto& [k, v] : c.params) t.cscalar(k, v);
            t.ci("seed", {seed}, true);
            draws.push_back(t.run1(c.op, {"fp32", {40, 50}}).toFloats());
        }
        EXPECT_EQ(draws[0], draws[1]);  // same seed, separate models
        EXPECT_NE(draws[0], draws[2]);
        double sum = 0;
        for (float x : draws[0]) {
            EXPECT_GE(x, c.lo);
            EXPECT_LE(x, c.hi);
            if (c.op == "random_bernoulli") {
                EXPECT_TRUE(x == 0 || x == 1);
            }
            sum += x;
        }
        EXPECT_NEAR(sum / static_cast<double>(draws[0].size()), c.mean, c.tol);
    }
}

TEST(RandomOps, CategoricalFollowsTheDistribution) {
    // Probabilities [0, 0.75, 0.25]: class 0 never drawn.
    OneOp t;
    t.in("x", "fp32", {1, 3}, {0, 0.75f, 0.25f}).cs("mode", "probs").ci("size", {4000}, true).ci("seed", {3}, true);
    const auto r = t.run1("random_categorical", {"int32", {1, 4000}}).toFloats();
    int ones = 0;
    for (float x : r) {
        EXPECT_TRUE(x == 1 || x == 2);
        ones += x == 1;
    }
    EXPECT_NEAR(ones / 4000.0, 0.75, 0.03);
}

// Many query rows per head (an encoder's self-attention), rows longer than
// the softmax's vector lanes and not a multiple of them, an additive mask
// with -inf holes, a row masked whole (NaN) and one with a score far below
// the rest (its weight underflows to 0); heads split over the pool.
TEST(AttentionOps, EncoderRowsMatchTheReference) {
    // 150 query rows go in two blocks per head over the pool: the same bits on
    // one thread, and masks and fully masked rows land on the right rows.
    for (const std::size_t L : {std::size_t{40}, std::size_t{150}}) {
        SCOPED_TRACE(L);
        const std::size_t H = 8, S = 37, E = 24;
        const auto q = wave(H * L * E, 1.5f, 0.4f), k = wave(H * S * E, 1.2f, 0.8f), v = wave(H * S * E, 1.1f, 0.6f);
        std::vector<float> mask(L * S);
        for (std::size_t l = 0; l < L; ++l)
            for (std::size_t s = 0; s < S; ++s) {
                float m = (l + s) % 11 == 4 ? -std::numeric_limits<float>::infinity() : -0.1f * static_cast<float>((l * s) % 4);
                if (l == 7 || l == 120) m = -std::numeric_limits<float>::infinity();
                if (l == 9 && s == 2) m = -200.0f;
                mask[l * S + s] = m;
            }
        std::vector<float> want;
        for (std::size_t h = 0; h < H; ++h) {
            auto o = attend(q.data() + h * L * E, k.data() + h * S * E, v.data() + h * S * E, L, S, E, E,
                            [&](std::size_t l, std::size_t s) { return static_cast<double>(mask[l * S + s]); });
            for (const std::size_t dead : {std::size_t{7}, std::size_t{120}})
                if (dead < L) std::fill(o.begin() + static_cast<std::ptrdiff_t>(dead * E), o.begin() + static_cast<std::ptrdiff_t>((dead + 1) * E), std::numeric_limits<float>::quiet_NaN());
            want.insert(want.end(), o.begin(), o.end());
        }
        const std::vector<std::int64_t> qs = {8, static_cast<std::int64_t>(L), 24};
        std::vector<std::vector<float>> got;
        for (const std::size_t threads : {std::size_t{1}, std::size_t{0}}) {
            platform::accel::setMaxParallelism(threads);
            OneOp t("ios18");
            t.in("query", "fp32", qs, q).in("key", "fp32", {8, 37, 24}, k).in("value", "fp32", {8, 37, 24}, v);
            t.in("attn_mask", "fp32", {static_cast<std::int64_t>(L), 37}, mask);
            const auto out = t.run1("scaled_dot_product_attention", {"fp32", qs});
            expectValues(out, qs, want, 1e-5);
            got.emplace_back(out.count());
            for (std::int64_t i = 0; i < out.count(); ++i) got.back()[static_cast<std::size_t>(i)] = out[i];
        }
        platform::accel::setMaxParallelism(0);
        for (std::size_t i = 0; i < got[0].size(); ++i) {
            if (std::isnan(got[0][i])) continue;
            ASSERT_EQ(got[0][i], got[1][i]) << "at " << i;
        }
    }
}

// Heads split from [T, H, E] rows by transposes and joined back: attention
// takes the transposes over (reading and writing through their strides) and
// gives the bits of the ops run one by one (the model that also returns the
// transposed values keeps them), with and without a mask, one query row, a
// batch axis, on one thread and on all. A transpose that moves the last axis
// stays a step of its own.
TEST(AttentionOps, TakesOverTheTransposesAroundItWithTheSameBits) {
    struct Case {
        const char* what;
        std::int64_t B, T, S;
        bool mask, keyMovesLastAxis;
    };
    const std::int64_t H = 4, E = 8, D = H * E;
    const Case cases[] = {
        {"rows", 0, 20, 13, false, false},
        {"rows, mask", 0, 150, 37, true, false},
        {"one query row", 0, 1, 13, true, false},
        {"batch axis", 2, 9, 11, false, false},
        {"key moves its last axis", 0, 20, 13, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool batched = c.B > 0;
        const std::vector<std::int64_t> lead = batched ? std::vector<std::int64_t>{c.B} : std::vector<std::int64_t>{};
        const auto dims = [&](std::vector<std::int64_t> tail) {
            auto d = lead;
            d.insert(d.end(), tail.begin(), tail.end());
            return d;
        };
        const std::int64_t nb = batched ? c.B : 1;
        const auto x = wave(static_cast<std::size_t>(nb * c.T * D), 1.1f, 0.2f), m = wave(static_cast<std::size_t>(nb * c.S * D), 0.9f, 0.5f);
        const auto mv = wave(static_cast<std::size_t>(nb * c.S * D), 1.3f, 0.9f), mask = wave(static_cast<std::size_t>(c.T * c.S), 2.0f, 0.1f);
        std::vector<float> got[3];
        std::vector<std::string> steps[3];
        for (int run = 0; run < 3; ++run) {
            const bool apart = run == 2;
            platform::accel::setMaxParallelism(run == 0 ? 1 : 0);
            OneOp t("ios18");
            auto& w = t.writer();
            const std::vector<std::int64_t> perm = batched ? std::vector<std::int64_t>{0, 2, 1, 3} : std::vector<std::int64_t>{1, 0, 2};
            const auto ints = [&](const std::vector<std::int64_t>& v) {
                std::vector<std::int32_t> i(v.begin(), v.end());
                return w.ints(i);
            };
            // [.., rows, D] -> [.., H, rows, E]
            const auto heads = [&](const MilValue& in, std::int64_t rows, const char* name) {
                auto split = w.op("reshape", {{"x", in}, {"shape", ints(dims({rows, H, E}))}}, "fp32", dims({rows, H, E}));
                auto h = w.op("transpose", {{"x", split}, {"perm", ints(perm)}}, "fp32", dims({H, rows, E}), name);
                if (apart) w.output(h);
                return h;
            };
            auto q = heads(w.input("x", "fp32", dims({c.T, D})), c.T, "q");
            MilValue k;
            if (c.keyMovesLastAxis) {
                // [S, E, H] -> [H, S, E]: perm (2, 0, 1) moves the last axis.
                auto split = w.op("reshape", {{"x", w.input("m", "fp32", {c.S, D})}, {"shape", w.ints({static_cast<std::int32_t>(c.S), static_cast<std::int32_t>(E), static_cast<std::int32_t>(H)})}},
                                  "fp32", {c.S, E, H});
                k = w.op("transpose", {{"x", split}, {"perm", w.ints({2, 0, 1})}}, "fp32", {H, c.S, E}, "k");
                if (apart) w.output(k);
            } else {
                k = heads(w.input("m", "fp32", dims({c.S, D})), c.S, "k");
            }
            auto v = heads(w.input("mv", "fp32", dims({c.S, D})), c.S, "v");
            std::vector<ModelWriter::Arg> args = {{"query", q}, {"key", k}, {"value", v}};
            if (c.mask) args.emplace_back("attn_mask", w.input("mask", "fp32", {c.T, c.S}));
            auto o = w.op("scaled_dot_product_attention", args, "fp32", dims({H, c.T, E}), "o");
            if (apart) w.output(o);
            auto back = w.op("transpose", {{"x", o}, {"perm", ints(perm)}}, "fp32", dims({c.T, H, E}));
            w.output(w.op("reshape", {{"x", back}, {"shape", ints(dims({c.T, D}))}}, "fp32", dims({c.T, D}), "y"));
            testsupport::TempDirectory dir;
            const auto folder = w.write(dir / "m.mlmodelc");
            steps[run] = testsupport::plannedOpTypes(folder);
            const ml::MLModel model = ml::MLModel::load(folder);
            std::map<std::string, ml::MLFeatureValue> in = {{"x", ml::MLFeatureValue(optest::array(dims({c.T, D}), x))},
                                                            {"m", ml::MLFeatureValue(optest::array(c.keyMovesLastAxis ? std::vector<std::int64_t>{c.S, D} : dims({c.S, D}), m))},
                                                            {"mv", ml::MLFeatureValue(optest::array(dims({c.S, D}), mv))}};
            if (c.mask) in.emplace("mask", ml::MLFeatureValue(optest::array({c.T, c.S}, mask)));
            const auto out = model.prediction(ml::MLDictionaryFeatureProvider(in));
            const auto y = *out.multiArray("y");
            for (std::int64_t i = 0; i < y.count(); ++i) got[run].push_back(y[i]);
        }
        platform::accel::setMaxParallelism(0);
        const auto transposes = [](const std::vector<std::string>& s) { return std::count(s.begin(), s.end(), "transpose"); };
        EXPECT_EQ(transposes(steps[0]), c.keyMovesLastAxis ? 1 : 0);
        EXPECT_EQ(transposes(steps[2]), 4);
        ASSERT_EQ(got[0].size(), static_cast<std::size_t>(nb * c.T * D));
        EXPECT_EQ(std::memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(got[0].data(), got[2].data(), got[0].size() * sizeof(float)), 0);
        // And the values themselves, head by head, from the unsplit inputs.
        for (std::int64_t b = 0; b < nb; ++b)
            for (std::int64_t h = 0; h < H; ++h) {
                std::vector<float> qh, kh, vh;
                for (std::int64_t l = 0; l < c.T; ++l)
                    for (std::int64_t e = 0; e < E; ++e) qh.push_back(x[static_cast<std::size_t>((b * c.T + l) * D + h * E + e)]);
                for (std::int64_t s2 = 0; s2 < c.S; ++s2)
                    for (std::int64_t e = 0; e < E; ++e) {
                        // With (2, 0, 1), key [h, s, e] is m's [s, e, h].
                        kh.push_back(m[static_cast<std::size_t>(c.keyMovesLastAxis ? s2 * D + e * H + h : (b * c.S + s2) * D + h * E + e)]);
                        vh.push_back(mv[static_cast<std::size_t>((b * c.S + s2) * D + h * E + e)]);
                    }
                const auto want = attend(qh.data(), kh.data(), vh.data(), static_cast<std::size_t>(c.T), static_cast<std::size_t>(c.S),
                                         static_cast<std::size_t>(E), static_cast<std::size_t>(E), [&](std::size_t l, std::size_t s2) {
                                             return c.mask ? static_cast<double>(mask[l * static_cast<std::size_t>(c.S) + s2]) : 0.0;
                                         });
                for (std::int64_t l = 0; l < c.T; ++l)
                    for (std::int64_t e = 0; e < E; ++e)
                        ASSERT_NEAR(got[0][static_cast<std::size_t>((b * c.T + l) * D + h * E + e)], want[static_cast<std::size_t>(l * E + e)], 1e-5)
                            << "batch " << b << " head " << h << " row " << l;
            }
    }
}
