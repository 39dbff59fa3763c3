/*
 * Tests two assignment solvers: one finds the cheapest one-to-one matching of a square integer
 * cost matrix, the other the best-scoring matching of a rectangular matrix of doubles, with -1 for
 * rows left without a column. Small examples pin the tie rules and the refusals, and exhaustive
 * search over permutations confirms the optimum on random matrices up to 6 x 6. Where several
 * matchings may be equally good, the tests compare totals, since the choice among them is not
 * fixed by the optimum.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "zuruduve/Diarizer/Clustering/HungarianAssignment.hpp"

namespace ha = zuruduve::HungarianAssignment;

namespace {
const double kDoubleInf = std::numeric_limits<double>::infinity();
const double kDoubleNaN = std::numeric_limits<double>::quiet_NaN();

// Takes a copy because it sorts. After sorting, a permutation reads 0, 1, 2 and so on, so a
// duplicate, a gap or a -1 breaks the match.
bool isPermutation(std::vector<int> a) {
    std::sort(a.begin(), a.end());
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != static_cast<int>(i)) return false;
    return true;
}
}  // namespace

TEST(HungarianAssignment, SolveExamples) {
    EXPECT_TRUE(ha::solve({}, 0).empty());
    std::vector<std::int64_t> one = {42};
    EXPECT_EQ(ha::solve(one, 1), (std::vector<int>{0}));
    // Read row by row, the optimum is 1 + 2 + 2 = 5. Taking the cheapest cell first, the 0 in the
    // middle, would force a total of 6.
    std::vector<std::int64_t> three = {4, 1, 3, 2, 0, 5, 3, 2, 2};
    EXPECT_EQ(ha::solve(three, 3), (std::vector<int>{1, 0, 2}));
    // With all costs equal every matching is optimal, and the tie rule gives the identity.
    std::vector<std::int64_t> equal(16, 7);
    EXPECT_EQ(ha::solve(equal, 4), (std::vector<int>{0, 1, 2, 3}));
    // A longer array: only the first n x n entries count.
    std::vector<std::int64_t> longer = {0, 9, 9, 0, -5, -5, -5};
    EXPECT_EQ(ha::solve(longer, 2), (std::vector<int>{0, 1}));
    // Negative costs are fine.
    std::vector<std::int64_t> negative = {-1, -10, -10, -1};
    EXPECT_EQ(ha::solve(negative, 2), (std::vector<int>{1, 0}));
}

TEST(HungarianAssignment, SolveRejectsBrokenPreconditions) {
    // Eight entries are one short of the nine that n = 3 needs.
    std::vector<std::int64_t> costs(8, 1);
    EXPECT_THROW(ha::solve(costs, -1), std::invalid_argument);
    EXPECT_THROW(ha::solve(costs, 3), std::invalid_argument);
    // 2^33 squared is 2^66, which wraps to 0 in 64 bits, so a size check on the wrapped product
    // alone would let it through.
    EXPECT_THROW(ha::solve(costs, std::int64_t{1} << 33), std::invalid_argument);
    std::vector<std::int64_t> huge = {0, std::numeric_limits<std::int64_t>::max() / 4, 0, 0};
    EXPECT_THROW(ha::solve(huge, 2), std::invalid_argument);
}

TEST(HungarianAssignment, SolveMatchesBruteForceOnRandomMatrices) {
    std::mt19937 rng(7);
    for (int n = 1; n <= 6; ++n) {
        for (int trial = 0; trial < 40; ++trial) {
            // Odd trials allow negative costs, and every third trial caps the cost at 4; with 0 to
            // 4 as the range, many matchings tie.
            std::uniform_int_distribution<int> pick(trial % 2 ? -1000 : 0, trial % 3 ? 1000 : 4);
            std::vector<std::int64_t> cost(n * n);
            for (auto& c : cost) c = pick(rng);
            std::vector<int> perm(n);
            // next_permutation visits all orders only when it starts from the sorted one.
            std::iota(perm.begin(), perm.end(), 0);
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            do {
                std::int64_t total = 0;
                for (int r = 0; r < n; ++r) total += cost[r * n + perm[r]];
                best = std::min(best, total);
            } while (std::next_permutation(perm.begin(), perm.end()));
            auto got = ha::solve(cost, n);
            ASSERT_TRUE(isPermutation(got));
            std::int64_t total = 0;
            for (int r = 0; r < n; ++r) total += cost[r * n + got[r]];
            EXPECT_EQ(total, best) << "n=" << n << " trial=" << trial;
        }
    }
}

TEST(HungarianAssignment, MaxScoreExamples) {
    using S = std::vector<std::vector<double>>;
    struct Case {
        S scores;
        std::vector<int> expected;
    };
    // In the third case rows 0 and 1 compete for columns: 0.9 + 0.7 beats 0.1 + 0.8, so each row
    // keeps its own. With one column and three rows only the row scoring 0.9 gets it. Infinities
    // of either sign count as unusable, which leaves 0.2 + 0.1 on the other diagonal.
    const Case cases[] = {
        {{}, {}},
        {{{}, {}, {}}, {-1, -1, -1}},
        {{{0.9, 0.1}, {0.8, 0.7}}, {0, 1}},
        {{{0.5}, {0.9}, {0.2}}, {-1, 0, -1}},
        {{{kDoubleInf, 0.2}, {0.1, -kDoubleInf}}, {1, 0}},
        {{{0.3, 0.3, 0.3}, {0.3, 0.3, 0.3}}, {0, 1}},
        {{{0.3, 0.3}, {0.3, 0.3}, {0.3, 0.3}}, {0, 1, -1}},
        {{{kDoubleNaN, kDoubleNaN, kDoubleNaN}, {kDoubleNaN, kDoubleNaN, kDoubleNaN}}, {0, 1}},
        {{{kDoubleNaN, kDoubleNaN, kDoubleNaN}}, {0}},
        // Scores within half a millionth round to one cost: the tie rule picks.
        {{{1.0000004, 1.0}, {1.0, 1.0}}, {0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(ha::maxScoreAssignment(c.scores), c.expected);

    // All scores unusable with more rows than columns: every real cell costs
    // the fill and the padding nothing, so the first rows take the padding.
    // Any choice has the same total; each column still goes to one row.
    auto allNan = ha::maxScoreAssignment({{kDoubleNaN, kDoubleNaN}, {kDoubleNaN, kDoubleNaN}, {kDoubleNaN, kDoubleNaN}});
    EXPECT_EQ(std::count(allNan.begin(), allNan.end(), -1), 1);
    EXPECT_EQ(std::count(allNan.begin(), allNan.end(), 0), 1);
    EXPECT_EQ(std::count(allNan.begin(), allNan.end(), 1), 1);
}

TEST(HungarianAssignment, MaxScoreRejectsBrokenInput) {
    // Refused in turn: rows of unequal length, finite scores too far apart to become integer
    // costs, and a single row so wide that the problem grows too large.
    EXPECT_THROW(ha::maxScoreAssignment({{1, 2}, {3}}), std::invalid_argument);
    EXPECT_THROW(ha::maxScoreAssignment({{1e300, -1e300}}), std::invalid_argument);
    EXPECT_THROW(ha::maxScoreAssignment({std::vector<double>(5000, 1.0)}), std::invalid_argument);
}

TEST(HungarianAssignment, MaxScoreMatchesBruteForceOnRandomRectangles) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> score(-1.0, 1.0);
    for (int rows = 1; rows <= 6; ++rows) {
        for (int cols = 1; cols <= 6; ++cols) {
            for (int trial = 0; trial < 8; ++trial) {
                std::vector<std::vector<double>> s(rows, std::vector<double>(cols));
                for (auto& row : s)
                    for (auto& v : row) v = score(rng);
                // Brute force: every injective map of min(rows, cols) pairs,
                // through permutations of the larger side.
                int m = std::max(rows, cols);
                std::vector<int> perm(m);
                std::iota(perm.begin(), perm.end(), 0);
                // Starts below every total, because the best one can be negative: a 1 x 1 matrix
                // holding -0.5 must still be assigned.
                double best = -kDoubleInf;
                do {
                    double total = 0;
                    for (int r = 0; r < rows; ++r)
                        if (perm[r] < cols) total += s[r][perm[r]];
                    best = std::max(best, total);
                } while (std::next_permutation(perm.begin(), perm.end()));
                auto got = ha::maxScoreAssignment(s);
                ASSERT_EQ(got.size(), static_cast<std::size_t>(rows));
                double total = 0;
                std::vector<int> used;
                for (int r = 0; r < rows; ++r) {
                    if (got[r] < 0) continue;
                    ASSERT_LT(got[r], cols);
                    used.push_back(got[r]);
                    total += s[r][got[r]];
                }
                std::sort(used.begin(), used.end());
                EXPECT_EQ(std::adjacent_find(used.begin(), used.end()), used.end());
                // The solver may not drop a pair because its score is negative; the smaller side
                // is always used up.
                EXPECT_EQ(used.size(), static_cast<std::size_t>(std::min(rows, cols)));
                // Rounding a score to its cost shifts it by up to half a millionth. Over 6 pairs,
                // in both the chosen and the best matching, that is at most 6e-6, within the
                // tolerance.
                EXPECT_NEAR(total, best, 1e-5) << rows << "x" << cols << " trial " << trial;
            }
        }
    }
}

TEST(HungarianAssignment, SolvesLargeCostsWhoseTotalExceedsTheIntegerRange) {
    // 40 rows of costs at the 2^58 guard: the optimal total is about 40 x 2^58,
    // beyond a signed 64-bit integer, though every potential stays in range.
    constexpr int n = 40;
    constexpr std::int64_t high = std::int64_t{1} << 58;
    std::vector<int> planted(n);
    std::iota(planted.begin(), planted.end(), 0);
    std::shuffle(planted.begin(), planted.end(), std::mt19937(3));
    std::vector<std::int64_t> cost(n * n, high);
    // Each planted cell is the only cheap one in its row and column, so the planted matching is
    // the single optimum. The test compares the columns and not the total, which would overflow if
    // summed here.
    for (int r = 0; r < n; ++r) cost[r * n + planted[r]] = high - 1000 - r;
    EXPECT_EQ(ha::solve(cost, n), planted);
}
