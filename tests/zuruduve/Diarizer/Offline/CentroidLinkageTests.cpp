/*
 * Tests a centroid linkage routine that takes n points of d values and writes n - 1 rows of four
 * numbers: the two merged ids, their distance and the size of the new cluster. Ids below n are
 * points, and merge number s, counted from 0, creates id n + s. Results are compared with
 * hand-computed rows and with a slow reference that searches all live pairs at every step; failing
 * calls must report a status and leave the output buffer alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "zuruduve/FastClusterWrapper/FastClusterWrapper.hpp"

namespace {

std::vector<double> link(const std::vector<double>& points, std::size_t n, std::size_t d, int32_t* status = nullptr) {
    // The guard for n = 0 prevents n - 1 from wrapping around. A caller that passes no status
    // pointer expects success.
    std::vector<double> out(n > 0 ? 4 * (n - 1) : 0, -7.0);
    const int32_t s = fastcluster_compute_centroid_linkage(points.data(), n, d, out.data(), out.size());
    if (status) *status = s;
    else EXPECT_EQ(s, 0);
    return out;
}

void expectRows(const std::vector<double>& got, const std::vector<std::vector<double>>& want) {
    ASSERT_EQ(got.size(), want.size() * 4);
    for (std::size_t s = 0; s < want.size(); ++s) {
        SCOPED_TRACE(s);
        EXPECT_EQ(got[4 * s], want[s][0]);
        EXPECT_EQ(got[4 * s + 1], want[s][1]);
        EXPECT_NEAR(got[4 * s + 2], want[s][2], 1e-6);
        EXPECT_EQ(got[4 * s + 3], want[s][3]);
    }
}

// Brute force: at every step merge the closest pair of live clusters (the
// pair with the lower ids on a tie), centroids as weighted means.
std::vector<double> bruteForce(const std::vector<double>& points, std::size_t n, std::size_t d) {
    std::vector<std::vector<double>> cent(2 * n - 1);
    std::vector<double> size(2 * n - 1, 1.0);
    std::vector<bool> live(2 * n - 1, false);
    for (std::size_t i = 0; i < n; ++i) {
        cent[i].assign(points.begin() + static_cast<std::ptrdiff_t>(i * d), points.begin() + static_cast<std::ptrdiff_t>((i + 1) * d));
        live[i] = true;
    }
    std::vector<double> out;
    for (std::size_t m = n; m < 2 * n - 1; ++m) {
        double best = std::numeric_limits<double>::infinity();
        std::size_t ba = 0, bb = 0;
        for (std::size_t a = 0; a < m; ++a) {
            if (!live[a]) continue;
            for (std::size_t b = a + 1; b < m; ++b) {
                if (!live[b]) continue;
                double s = 0;
                for (std::size_t k = 0; k < d; ++k) s += (cent[a][k] - cent[b][k]) * (cent[a][k] - cent[b][k]);
                // Strictly less, with a and b rising, keeps the lowest pair among equal distances.
                // Squared distances give the same order, so the root is taken once per merge.
                if (s < best) {
                    best = s;
                    ba = a;
                    bb = b;
                }
            }
        }
        live[ba] = live[bb] = false;
        live[m] = true;
        size[m] = size[ba] + size[bb];
        cent[m].resize(d);
        // Weighting by size keeps this the mean of all member points: 0.5 with size 2 and 3 with
        // size 1 give 4/3.
        for (std::size_t k = 0; k < d; ++k) cent[m][k] = (cent[ba][k] * size[ba] + cent[bb][k] * size[bb]) / size[m];
        out.insert(out.end(), {static_cast<double>(ba), static_cast<double>(bb), std::sqrt(best), size[m]});
    }
    return out;
}

}  // namespace

TEST(CentroidLinkage, GoldenRows) {
    expectRows(link({0, 1}, 2, 1), {{0, 1, 1, 2}});
    expectRows(link({3, 3, 3, 3}, 2, 2), {{0, 1, 0, 2}});
    expectRows(link({0, 1, 3}, 3, 1), {{0, 1, 1, 2}, {2, 3, 2.5, 3}});
    // Two pairs are 1 apart and the lower ids go first; their centroids 0.5 and 4.5 are then 4
    // apart.
    expectRows(link({0, 4, 1, 5}, 4, 1), {{0, 2, 1, 2}, {1, 3, 1, 2}, {4, 5, 4, 4}});
    // Merging (0, 0) and (1, 1.5) puts the centroid at (0.5, 0.75), closer to (2, 0) than either
    // point was. Heights in a centroid tree can therefore fall, and code that reads them must not
    // assume they are sorted.
    const auto tri = link({0, 0, 2, 0, 1, 1.5}, 3, 2);
    expectRows(tri, {{0, 2, std::sqrt(3.25), 2}, {1, 3, std::sqrt(2.8125), 3}});
    EXPECT_NEAR(tri[2], 1.8027756, 1e-7);
    EXPECT_NEAR(tri[6], 1.6770510, 1e-7);
    EXPECT_LT(tri[6], tri[2]);  // inversion
}

TEST(CentroidLinkage, StatusCodesLeaveOutputUntouched) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> pts{0, 1, 2, 3, 4, 5};
    std::vector<double> out(8, -7.0);
    struct Case {
        const char* name;
        const double* points;
        uint64_t n, d;
        double* out;
        uint64_t capacity;
        int32_t status;
    };
    std::vector<double> withNan{0, 1, nan, 3};
    // With n of 0 or 1 there is nothing to merge, so zero capacity succeeds. Three points need 4 *
    // 2 = 8 slots, so 7 is short.
    const Case cases[] = {
        {"null points", nullptr, 3, 1, out.data(), 8, 1},
        {"null out", pts.data(), 3, 1, nullptr, 8, 1},
        {"n 0", pts.data(), 0, 0, out.data(), 0, 0},
        {"d 0", pts.data(), 3, 0, out.data(), 8, 1},
        {"n huge", pts.data(), uint64_t{1} << 31, 1, out.data(), 8, 2},
        {"d huge", pts.data(), 3, uint64_t{1} << 31, out.data(), 8, 2},
        {"capacity short", pts.data(), 3, 1, out.data(), 7, 3},
        {"n 1", pts.data(), 1, 3, out.data(), 0, 0},
        {"nan", withNan.data(), 4, 1, out.data(), 12, 5},
        {"nan 2d", withNan.data(), 2, 2, out.data(), 4, 5},
    };
    std::vector<double> bigger(12, -7.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The NaN case with 4 points declares 12 slots, more than out has, and is given the larger
        // buffer.
        double* target = c.out == out.data() && c.capacity > 8 ? bigger.data() : c.out;
        EXPECT_EQ(fastcluster_compute_centroid_linkage(c.points, c.n, c.d, target, c.capacity), c.status);
        for (double v : out) EXPECT_EQ(v, -7.0);
        for (double v : bigger) EXPECT_EQ(v, -7.0);
    }
    // A size whose working buffers overflow the address space is refused cleanly.
    EXPECT_EQ(fastcluster_compute_centroid_linkage(pts.data(), (uint64_t{1} << 31) - 1, (uint64_t{1} << 31) - 1,
                                                   bigger.data(), UINT64_MAX),
              4);
    // The refused call needed about 2^62 doubles, or 2^65 bytes, with n and d just inside the
    // limit that gives status 2; it must fail before writing anything.
    for (double v : bigger) EXPECT_EQ(v, -7.0);
}

TEST(CentroidLinkage, InfiniteDistancesAreNotErrors) {
    const double inf = std::numeric_limits<double>::infinity();
    int32_t status = -1;
    link({0, 1, inf}, 3, 1, &status);
    EXPECT_EQ(status, 0);
}

TEST(CentroidLinkage, MatchesBruteForceOnRandomInputs) {
    // The seed is constant, and continuous draws make equal distances very unlikely, so ids can be
    // compared exactly. n runs from 2 to 41 and d from 1 to 6.
    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    for (int trial = 0; trial < 40; ++trial) {
        const std::size_t n = 2 + rng() % 40;
        const std::size_t d = 1 + rng() % 6;
        std::vector<double> pts(n * d);
        for (double& v : pts) v = normal(rng);
        SCOPED_TRACE(::testing::Message() << "n=" << n << " d=" << d);
        const auto got = link(pts, n, d);
        const auto want = bruteForce(pts, n, d);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t s = 0; s + 1 < n; ++s) {
            ASSERT_EQ(got[4 * s], want[4 * s]) << "step " << s;
            ASSERT_EQ(got[4 * s + 1], want[4 * s + 1]) << "step " << s;
            EXPECT_NEAR(got[4 * s + 2], want[4 * s + 2], 1e-9);
            EXPECT_EQ(got[4 * s + 3], want[4 * s + 3]);
        }
    }
}
