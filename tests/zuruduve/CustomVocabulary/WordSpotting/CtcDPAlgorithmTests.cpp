#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

using namespace zuruduve;

namespace {

constexpr float NEG = CtcDPAlgorithm::NEG;

// The best alignment found by trying every path: the keyword starts at some
// frame b on symbol 1 and walks the expanded sequence (stay, advance, or skip
// a blank between different symbols) until row k, ending on the last symbol
// or the blank after it.
struct Best {
    double score = -std::numeric_limits<double>::infinity();
    int start = 0;
    int end = 0;
};

struct Brute {
    const CtcLogProbMatrix& m;
    const std::vector<int>& tokens;
    int blank;

    int S() const { return 2 * static_cast<int>(tokens.size()) + 1; }
    bool isBlank(int s) const { return s % 2 == 0; }
    int tokenAt(int s) const { return tokens[static_cast<std::size_t>((s - 1) / 2)]; }
    double emission(int s, int frame) const {
        const auto& f = m[static_cast<std::size_t>(frame)];
        const int V = static_cast<int>(f.size());
        if (isBlank(s)) return (blank >= 0 && blank < V) ? f[static_cast<std::size_t>(blank)] : 0.0;
        const int id = tokenAt(s);
        if (id == -1) return 0.0;
        return (id >= 0 && id < V) ? f[static_cast<std::size_t>(id)] : NEG;
    }
    bool skipAllowed(int into) const {
        if (into < 2 || isBlank(into)) return false;
        const int a = tokenAt(into), b = tokenAt(into - 2);
        if (a == -1) return b != -1;
        return a != b;
    }
    // Walks frames from `frame` (position s already emitted at frame - 1).
    void walk(int s, int frame, int row, double score, int start, int lastNonBlank, Best& best) const {
        if (frame == row) {
            const int N = static_cast<int>(tokens.size());
            if ((s == 2 * N - 1 || s == 2 * N) && score > best.score) best = {score, start, lastNonBlank};
            return;
        }
        for (int next : {s, s + 1, s + 2}) {
            if (next >= S()) continue;
            if (next == s + 2 && !skipAllowed(next)) continue;
            const double e = emission(next, frame);
            walk(next, frame + 1, row, score + e, start, isBlank(next) ? lastNonBlank : frame + 1, best);
        }
    }
    Best best(int row) const {
        Best b;
        for (int start = 0; start < row; ++start)
            walk(1, start + 1, row, emission(1, start), start, start + 1, b);
        return b;
    }
};

CtcLogProbMatrix randomMatrix(std::mt19937& rng, int T, int V) {
    std::uniform_real_distribution<float> d(-6.0f, 0.0f);
    CtcLogProbMatrix m(static_cast<std::size_t>(T), std::vector<float>(static_cast<std::size_t>(V)));
    for (auto& f : m)
        for (auto& v : f) v = d(rng);
    return m;
}

}  // namespace

TEST(CtcDPAlgorithm, TablesMatchBruteForceOnSmallMatrices) {
    std::mt19937 rng(11);
    int checked = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const int T = 1 + static_cast<int>(rng() % 7);
        const int V = 3 + static_cast<int>(rng() % 2);
        const int N = 1 + static_cast<int>(rng() % 3);
        std::vector<int> tokens;
        for (int i = 0; i < N; ++i) {
            const int r = static_cast<int>(rng() % 10);
            // Mostly real tokens, some wildcards, repeats and ids outside the frame.
            tokens.push_back(r < 6 ? static_cast<int>(rng() % (V - 1)) : r < 8 ? -1 : r < 9 ? (tokens.empty() ? 0 : tokens.back()) : V + 2);
        }
        const int blank = trial % 17 == 0 ? V + 5 : V - 1;
        const auto m = randomMatrix(rng, T, V);
        const auto tables = CtcDPAlgorithm::fillDPTable(m, tokens, blank);
        ASSERT_EQ(tables.rows, T + 1);
        ASSERT_EQ(tables.columns, N + 1);
        for (int j = 1; j <= N; ++j) {
            std::vector<int> prefix(tokens.begin(), tokens.begin() + j);
            Brute brute{m, prefix, blank};
            for (int k = 0; k <= T; ++k) {
                EXPECT_EQ(tables.dpAt(k, 0), 0.0f);
                const Best b = brute.best(k);
                const float dp = tables.dpAt(k, j);
                if (b.score < -1e30) {
                    EXPECT_LT(dp, -1e30) << "trial " << trial << " row " << k << " column " << j;
                    continue;
                }
                ASSERT_NEAR(dp, b.score, 1e-3) << "trial " << trial << " row " << k << " column " << j;
                EXPECT_EQ(tables.backtrackAt(k, j), b.start) << "trial " << trial << " row " << k;
                EXPECT_EQ(tables.lastMatchAt(k, j), b.end) << "trial " << trial << " row " << k;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 500);
}

TEST(CtcDPAlgorithm, EmptyInputsAndTooFewFrames) {
    const CtcLogProbMatrix m{{-1, -1, -0.1f}, {-0.1f, -3, -3}};
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(m, {}, -100, true, 2).empty());
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple({}, {0}, -100, true, 2).empty());
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(m, {0, 1, 0}, -1e30f, true, 2).empty());
    // Tables are still filled for too few frames.
    const auto t = CtcDPAlgorithm::fillDPTable(m, {0, 1, 0}, 2);
    EXPECT_EQ(t.rows, 3);
    EXPECT_EQ(t.columns, 4);
    const auto none = CtcDPAlgorithm::fillDPTable(m, {}, 2);
    EXPECT_EQ(none.columns, 1);
    EXPECT_EQ(none.dpAt(2, 0), 0.0f);
}

TEST(CtcDPAlgorithm, FindsTheKeywordWhereItIsSaid) {
    // Frames: blank, blank, 0, 0, blank, 1, blank, blank; token 0 then 1.
    const float hi = std::log(0.9f), lo = std::log(0.05f);
    auto frame = [&](int best) {
        std::vector<float> f(3, lo);
        f[static_cast<std::size_t>(best)] = hi;
        return f;
    };
    const CtcLogProbMatrix m{frame(2), frame(2), frame(0), frame(0), frame(2), frame(1), frame(2), frame(2)};
    const auto d = CtcDPAlgorithm::ctcWordSpotMultiple(m, {0, 1}, -5, true, 2);
    ASSERT_EQ(d.size(), 1u);
    // Every frame costs, so the best alignment is the shortest: token 0 on
    // its second frame, the blank, token 1; the trailing blanks are not taken.
    EXPECT_EQ(d[0].startFrame, 3);
    EXPECT_EQ(d[0].endFrame, 6);
    EXPECT_NEAR(d[0].score, (3 * hi) / 2, 1e-5);
}

TEST(CtcDPAlgorithm, RepeatedTokenNeedsABlankBetween) {
    const float hi = 0.0f, lo = -20.0f;
    // token 7 on two adjacent frames: "7 7" cannot be read from it, "7 _ 7" can.
    std::vector<float> seven(9, lo), blank(9, lo);
    seven[7] = hi;
    blank[8] = hi;
    const auto adjacent = CtcDPAlgorithm::ctcWordSpotMultiple({seven, seven}, {7, 7}, -5, true, 8);
    EXPECT_TRUE(adjacent.empty());
    const auto separated = CtcDPAlgorithm::ctcWordSpotMultiple({seven, blank, seven}, {7, 7}, -5, true, 8);
    ASSERT_EQ(separated.size(), 1u);
    EXPECT_EQ(separated[0].startFrame, 0);
    EXPECT_EQ(separated[0].endFrame, 3);
    EXPECT_FLOAT_EQ(separated[0].score, 0.0f);
}

TEST(CtcDPAlgorithm, WildcardsCostNothingAndAreSeparatedByBlanks) {
    // Blank log-probability -1 everywhere; a keyword of two wildcards needs a
    // blank frame between them; the normaliser is 1.
    const CtcLogProbMatrix m(5, std::vector<float>{-3.0f, -1.0f});
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({-1, 4, -1}), 1);
    const auto t = CtcDPAlgorithm::fillDPTable(m, {-1, -1}, 1);
    EXPECT_FLOAT_EQ(t.dpAt(2, 2), NEG);   // no room for the blank between
    EXPECT_FLOAT_EQ(t.dpAt(3, 2), -1.0f);  // wildcard, blank, wildcard
    const auto d = CtcDPAlgorithm::ctcWordSpotMultiple(m, {-1, -1}, -10, false, 1);
    ASSERT_FALSE(d.empty());
    EXPECT_FLOAT_EQ(d[0].score, -1.0f);
}

TEST(CtcDPAlgorithm, OutOfRangeIds) {
    const CtcLogProbMatrix m(4, std::vector<float>{-0.5f, -2.0f});
    // A token outside the frame can never be matched usefully.
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(m, {5}, -1e6f, true, 1).empty());
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(m, {-3}, -1e6f, true, 1).empty());
    // A blank outside the frame costs nothing: token 0, blank, token 0.
    const auto t = CtcDPAlgorithm::fillDPTable(m, {0, 0}, 9);
    EXPECT_FLOAT_EQ(t.dpAt(3, 2), -1.0f);
}

TEST(CtcDPAlgorithm, RisingScoreQualifiesAtTheLastRow) {
    // Token 0 gets likelier every frame, so the best end is the last row.
    const CtcLogProbMatrix m{{-4, -0.1f}, {-3, -0.1f}, {-2, -0.1f}, {-0.01f, -5}};
    const auto d = CtcDPAlgorithm::ctcWordSpotMultiple(m, {0}, -10, false, 1);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].startFrame, 3);
    EXPECT_EQ(d[0].endFrame, 4);
    EXPECT_NEAR(d[0].score, -0.01f, 1e-6);
}

TEST(CtcDPAlgorithm, PeaksAboveTheFloorAndTheFallback) {
    // Token 0 said at frames 1 and 5 with different strength; blank between.
    auto f = [](float token, float blank) { return std::vector<float>{token, blank}; };
    // Blank frames cost 1 each, so the first detection's tail decays below the second.
    const CtcLogProbMatrix m{f(-9, -1), f(-0.2f, -3), f(-9, -1), f(-9, -1), f(-9, -1), f(-1.0f, -2), f(-9, -1)};
    auto all = CtcDPAlgorithm::ctcWordSpotMultiple(m, {0}, -5, false, 1);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].startFrame, 1);
    EXPECT_EQ(all[1].startFrame, 5);
    EXPECT_NEAR(all[0].score, -0.2f, 1e-6);
    // Only the strong one reaches -0.5.
    auto strong = CtcDPAlgorithm::ctcWordSpotMultiple(m, {0}, -0.5f, false, 1);
    ASSERT_EQ(strong.size(), 1u);
    EXPECT_EQ(strong[0].startFrame, 1);
    // Nothing reaches 0: the fallback's best row does not either.
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(m, {0}, 0.0f, false, 1).empty());
    // A flat run of equal scores: only its last row qualifies.
    const CtcLogProbMatrix flat(3, std::vector<float>{-1.0f, 0.0f});
    auto run = CtcDPAlgorithm::ctcWordSpotMultiple(flat, {0}, -5, false, 1);
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0].startFrame, 2);
    EXPECT_EQ(run[0].endFrame, 3);
    EXPECT_FLOAT_EQ(run[0].score, -1.0f);
}

TEST(CtcDPAlgorithm, MergesOverlappingAndTouchingDetections) {
    using D = CtcDPAlgorithm::Detection;
    struct Case {
        std::vector<D> in;
        std::vector<D> out;
    };
    const std::vector<Case> cases{
        {{}, {}},
        // Overlapping: the higher score and its start, the later end.
        {{{-2, 0, 5}, {-1, 3, 8}}, {{-1, 3, 8}}},
        {{{-1, 0, 5}, {-2, 3, 8}}, {{-1, 0, 8}}},
        // Equal scores keep the earlier start.
        {{{-1, 0, 5}, {-1, 3, 4}}, {{-1, 0, 5}}},
        // Touching (end equal to the next start) merges; a gap does not.
        {{{-3, 0, 4}, {-2, 4, 6}, {-4, 7, 9}}, {{-2, 4, 6}, {-4, 7, 9}}},
        // Sorted by start first, stably.
        {{{-4, 7, 9}, {-3, 0, 2}, {-5, 7, 8}}, {{-3, 0, 2}, {-4, 7, 9}}},
        // A chain folds into one.
        {{{-3, 0, 3}, {-2, 2, 5}, {-1, 5, 7}}, {{-1, 5, 7}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(CtcDPAlgorithm::mergeOverlapping(cases[i].in), cases[i].out) << i;
}

TEST(CtcDPAlgorithm, MergeSwitchOnSpotting) {
    // Token 0 said twice with a blank between: two detections, apart.
    auto f = [](float token, float blank) { return std::vector<float>{token, blank}; };
    const CtcLogProbMatrix m{f(-0.1f, -4), f(-6, -0.1f), f(-6, -0.1f), f(-0.2f, -4), f(-6, -0.1f)};
    const auto separate = CtcDPAlgorithm::ctcWordSpotMultiple(m, {0}, -10, false, 1);
    const auto merged = CtcDPAlgorithm::ctcWordSpotMultiple(m, {0}, -10, true, 1);
    ASSERT_EQ(separate.size(), 2u);
    EXPECT_EQ(separate[0], (CtcDPAlgorithm::Detection{-0.1f, 0, 1}));
    EXPECT_EQ(separate[1], (CtcDPAlgorithm::Detection{-0.2f, 3, 4}));
    EXPECT_EQ(merged, separate);
}
