/*
 * Exercises the clustering stages one at a time: hierarchical clustering with a distance
 * threshold, the VBx refinement that starts from given labels, seeded k-means, and the rules that
 * turn requested speaker counts into bounds. The last test takes a refined result whose count lies
 * outside the bounds and has it re-clustered. Where cluster numbering is free, tests compare which
 * rows share a label, not the label values. Log text is checked too, since several bad inputs are
 * answered with a warning and a usable result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "tests/support/LogCapture.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/VBxClustering.hpp"

using namespace zuruduve;
using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(AHCClustering, ThresholdCases) {
    AHCClustering ahc;
    // The first two rows coincide and the third is sqrt(2) = 1.414 away, so 0.6 splits it off and
    // 1.5 joins it.
    const Rows rows{{1, 0}, {1, 0}, {0, 1}};
    struct Case {
        double threshold;
        Labels want;
        const char* warning;
    };
    // Equal rows join even at threshold 0, as a distance of 0 still passes. NaN gives that same
    // result, so it behaves like 0 and not like one cluster per row.
    const Case cases[] = {
        {0.6, {0, 0, 1}, nullptr},
        {1.5, {0, 0, 0}, nullptr},
        {0, {0, 0, 1}, nullptr},
        {2, {0, 0, 0}, nullptr},
        {5, {0, 0, 0}, "Clustering threshold 5.0 outside [0, 2]; clamping"},
        {-1, {0, 0, 1}, "Clustering threshold -1.0 outside [0, 2]; clamping"},
        {kNaN, {0, 0, 1}, "Clustering threshold is NaN; disabling AHC merging"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threshold);
        testsupport::LogCapture logs;
        EXPECT_EQ(ahc.cluster(rows, c.threshold), c.want);
        if (c.warning) EXPECT_TRUE(logs.contains(c.warning, "OfflineAHC"));
        else EXPECT_TRUE(logs.entries().empty());
    }
}

TEST(AHCClustering, DegenerateInputs) {
    AHCClustering ahc;
    EXPECT_TRUE(ahc.cluster({}, 0.6).empty());
    EXPECT_EQ(ahc.cluster({{}}, 0.6), (Labels{0}));
    EXPECT_EQ(ahc.cluster({{}, {}}, 0.6), (Labels{0, 0}));
    EXPECT_EQ(ahc.cluster({{3, 4}}, 0.6), (Labels{0}));
    EXPECT_EQ(ahc.cluster({{0, 0}, {0, 0}}, 0.0), (Labels{0, 0}));
    testsupport::LogCapture logs;
    // One NaN makes the linkage fail as a whole, and the fallback gives every row its own label,
    // including the two good ones.
    EXPECT_EQ(ahc.cluster({{1, 0}, {kNaN, 1}, {0, 1}}, 0.6), (Labels{0, 1, 2}));
    EXPECT_TRUE(logs.contains("fastcluster failed with status 5", "OfflineAHC"));
}

TEST(AHCClustering, NumbersByFirstAppearanceAndAbsorbsInvertedChildren) {
    AHCClustering ahc;
    // Two tight groups, interleaved: labels follow row order.
    const Rows rows{{0, 1}, {1, 0}, {0.01, 1}, {1, 0.02}, {0.02, 1}};
    EXPECT_EQ(ahc.cluster(rows, 0.5), (Labels{0, 1, 0, 1, 0}));
    // A child above its parent is still absorbed by the parent's cut.
    // Tree: leaves 0,1,2; node 3 = (0,1) at 1.8, node 4 = (2,3) at 1.6.
    std::vector<double> linkage{0, 1, 1.8, 2, 2, 3, 1.6, 3};
    // The root decides first: 1.6 is within 1.7, so everything below it is one cluster, although
    // node 3 sits at 1.8. A height equal to the threshold also counts, as the next check shows.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(linkage, 3, 1.7), (Labels{0, 0, 0}));
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(linkage, 3, 1.6), (Labels{0, 0, 0}));
    const auto split = AHCClustering::remapClusterIds(AHCClustering::assignmentsFromDendrogram(linkage, 3, 1.5));
    EXPECT_EQ(split, (Labels{0, 1, 2}));
    EXPECT_EQ(AHCClustering::remapClusterIds({5, 2, 5, 9}), (Labels{0, 1, 0, 2}));
}

TEST(AHCClustering, MalformedDendrogramNeverOverruns) {
    // Ids 7 and -3 do not exist with 3 leaves, and NaN and 1e300 have no valid integer conversion.
    // The labels themselves are not pinned down, just their count and sign.
    std::vector<double> linkage{7, -3, 0.1, 2, kNaN, 1e300, 0.2, 3};
    const auto labels = AHCClustering::assignmentsFromDendrogram(linkage, 3, 1.0);
    ASSERT_EQ(labels.size(), 3u);
    for (auto l : labels) EXPECT_GE(l, 0);
}

namespace {

OfflineDiarizerConfig vbxConfig(std::int64_t iterations = 20) {
    auto c = OfflineDiarizerConfig::defaultConfig();
    c.vbx.maxIterations = iterations;
    return c;
}

// T rows of D values around one of two orthogonal means.
Rows twoSpeakers(std::size_t T, std::size_t D, double share, std::vector<int>& truth) {
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 0.3);
    Rows rows(T, std::vector<double>(D));
    truth.assign(T, 0);
    for (std::size_t t = 0; t < T; ++t) {
        // The pattern repeats every 10 rows: a share of 0.7 gives rows 0 to 6 of each ten to
        // speaker 0. Speaker 0 has mean 3 in the first half of the values, speaker 1 in the
        // second.
        truth[t] = static_cast<double>(t % 10) < share * 10 ? 0 : 1;
        for (std::size_t d = 0; d < D; ++d) {
            const double mean = (truth[t] == 0 ? d < D / 2 : d >= D / 2) ? 3.0 : 0.0;
            rows[t][d] = mean + noise(rng);
        }
    }
    return rows;
}

}  // namespace

TEST(VBxClustering, SingleCluster) {
    VBxClustering vbx(vbxConfig(), std::vector<double>(4, 1.0));
    const Rows rows{{1, 2, 3, 4}, {2, 1, 0, 1}, {0, 0, 1, 1}};
    const auto out = vbx.refine(rows, {0, 0, 0});
    EXPECT_EQ(out.numClusters, 1);
    ASSERT_EQ(out.pi.size(), 1u);
    EXPECT_DOUBLE_EQ(out.pi[0], 1.0);
    for (const auto& g : out.gamma) EXPECT_EQ(g, (std::vector<double>{1.0}));
    EXPECT_EQ(out.hardClusters, (std::vector<Labels>{{0, 0, 0}}));
    EXPECT_FALSE(out.wasAdjusted);
}

TEST(VBxClustering, SmoothingOfOneHotRows) {
    // Zero iterations expose the starting values: the one-hot row {1, 0} is scaled by 7 and put
    // through a softmax, e^7 / (e^7 + 1) = 0.99909. The priors start even.
    const auto r = VBxClustering::runVBx({0, 0}, 1, 2, {1, 1}, {1, 0}, 2, 0, 1e-4, 0.07, 0.8, 7.0);
    ASSERT_EQ(r.gamma.size(), 2u);
    EXPECT_NEAR(r.gamma[0], 0.9990889, 1e-7);
    EXPECT_NEAR(r.gamma[1], 0.0009110, 1e-7);
    EXPECT_EQ(r.pi, (std::vector<double>{0.5, 0.5}));
    EXPECT_TRUE(r.elbos.empty());
    // Rows with no label become uniform.
    const auto u = VBxClustering::runVBx({0, 0, 0, 0}, 2, 2, {1, 1}, {0, 0, 0, 1}, 2, 0, 1e-4, 0.07, 0.8, 7.0);
    EXPECT_DOUBLE_EQ(u.gamma[0], 0.5);
    EXPECT_DOUBLE_EQ(u.gamma[1], 0.5);
}

TEST(VBxClustering, IterationLimitsAndConvergence) {
    std::vector<int> truth;
    const auto rows = twoSpeakers(60, 8, 0.5, truth);
    Labels init(truth.begin(), truth.end());
    EXPECT_EQ(VBxClustering(vbxConfig(1), std::vector<double>(8, 1.0)).refine(rows, init).elbos.size(), 1u);
    const auto many = VBxClustering(vbxConfig(50), std::vector<double>(8, 1.0)).refine(rows, init);
    ASSERT_GE(many.elbos.size(), 2u);
    // Stopping before the limit means the last change was below the tolerance of 1e-4; at 50
    // entries the run may not have converged.
    if (many.elbos.size() < 50) {
        const auto n = many.elbos.size();
        EXPECT_LT(std::abs(many.elbos[n - 1] - many.elbos[n - 2]), 1e-4);
    }
    // A huge tolerance stops after the second iteration.
    auto loose = vbxConfig(50);
    // The first iteration has no earlier value to compare with, so convergence is possible from
    // the second on.
    loose.vbx.convergenceTolerance = 1e30;
    EXPECT_EQ(VBxClustering(loose, std::vector<double>(8, 1.0)).refine(rows, init).elbos.size(), 2u);
}

TEST(VBxClustering, KeepsTwoSpeakersApartWithPriorsNearTheirShares) {
    std::vector<int> truth;
    const auto rows = twoSpeakers(200, 16, 0.7, truth);
    // A noisy warm start: every fifth label flipped.
    Labels init(truth.begin(), truth.end());
    // Rows 0 and 5 of each ten both belong to speaker 0, so all 40 flips go one way and the start
    // is split 100 to 100. The refinement has to move the priors from there to about 0.7 and 0.3.
    for (std::size_t t = 0; t < init.size(); t += 5) init[t] = 1 - init[t];
    const auto out = VBxClustering(vbxConfig(), std::vector<double>(16, 1.0)).refine(rows, init);
    ASSERT_EQ(out.pi.size(), 2u);
    EXPECT_NEAR(out.pi[0], 0.7, 0.05);
    EXPECT_NEAR(out.pi[1], 0.3, 0.05);
    std::size_t agree = 0;
    for (std::size_t t = 0; t < truth.size(); ++t) agree += out.hardClusters[0][t] == truth[t];
    EXPECT_EQ(agree, truth.size());
}

TEST(VBxClustering, EmptyInputsPsiFallbackAndLabelClamp) {
    VBxClustering vbx(vbxConfig(), std::vector<double>(64, 1.0));
    {
        testsupport::LogCapture logs;
        // No rows at all is a normal empty result without a log entry; rows without values, as in
        // the next block, add a warning.
        const auto out = vbx.refine({}, {});
        EXPECT_EQ(out.numClusters, 0);
        EXPECT_TRUE(out.gamma.empty() && out.pi.empty() && out.hardClusters.empty() && out.elbos.empty());
        EXPECT_TRUE(logs.entries().empty());
    }
    {
        testsupport::LogCapture logs;
        const auto out = vbx.refine({{}, {}}, {0, 0});
        EXPECT_EQ(out.numClusters, 0);
        EXPECT_TRUE(logs.contains("VBx received empty feature vectors", "OfflineVBx"));
    }
    {
        testsupport::LogCapture logs;
        Rows rows(3, std::vector<double>(128, 0.5));
        // Labels 0 and 2 are two clusters, so label 2 lies beyond the last of the two gamma
        // columns and has to be brought into range. The 64 psi values do not fit rows of 128, so
        // identity is used and the run goes on.
        const auto out = vbx.refine(rows, {0, 2, 2});
        EXPECT_TRUE(logs.contains("PLDA psi dimension (64) mismatches rho dimension (128); falling back to identity"));
        EXPECT_TRUE(logs.contains("VBx warm start clusters: 2 histogram: [0: 1, 2: 2]"));
        EXPECT_EQ(out.numClusters, 2);
        ASSERT_EQ(out.gamma.size(), 3u);
        EXPECT_EQ(out.gamma[0].size(), 2u);
    }
}

TEST(SeededRNG, DrawsAndShuffles) {
    KMeansClustering::SeededRNG rng(0);
    // From state 0 the first step leaves just the increment; the second multiplies that and adds
    // the increment again, wrapping modulo 2^64.
    EXPECT_EQ(rng.next(), 1442695040888963407ULL);
    EXPECT_EQ(rng.next(), 1442695040888963407ULL * 6364136223846793005ULL + 1442695040888963407ULL);
    struct Case {
        std::uint64_t seed;
        std::vector<std::int64_t> input, want;
    };
    // The exact orders are pinned, so a change in the draw sequence or in the direction of the
    // shuffle shows up here.
    const Case cases[] = {
        {0, {0, 1, 2, 3, 4}, {0, 1, 3, 2, 4}},
        {1, {0, 1, 2, 3, 4}, {2, 3, 1, 0, 4}},
        {2, {0, 1, 2, 3, 4}, {3, 4, 1, 0, 2}},
        {1, {0, 1, 2}, {1, 2, 0}},
        {5, {9}, {9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        KMeansClustering::SeededRNG r(c.seed);
        auto v = c.input;
        KMeansClustering::shuffle(v, r);
        EXPECT_EQ(v, c.want);
    }
    KMeansClustering::SeededRNG r(42);
    for (int i = 0; i < 1000; ++i) EXPECT_LT(r.below(3), 3u);
    EXPECT_EQ(r.below(1), 0u);
}

TEST(KMeansClustering, DeterministicAndDegenerate) {
    const Rows three{{1, 0}, {0, 1}, {1, 1}};
    // Asking for 5 clusters from 3 rows gives each row its own, with the rows returned unscaled as
    // centroids.
    const auto all = KMeansClustering::clusterWithCentroids(three, 5, 100, 0);
    EXPECT_EQ(all.clusters, (Labels{0, 1, 2}));
    EXPECT_EQ(all.centroids, three);
    EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 100, 0).clusters.empty());
    EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}}, 1, 100, 0).clusters, (Labels{0, 0}));
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(three, 0, 100, 0).clusters, (Labels{0, 0, 0}));
    // The zero row has no direction and stays zero, where dividing by its length would give NaN;
    // {3, 4} is divided by 5.
    EXPECT_EQ(KMeansClustering::normalizeEmbeddings({{0, 0}, {3, 4}}), (Rows{{0, 0}, {0.6, 0.8}}));

    std::vector<int> truth;
    const auto rows = twoSpeakers(40, 6, 0.5, truth);
    const auto a = KMeansClustering::clusterWithCentroidsNInit(rows, 2, 100, 10, 0);
    const auto b = KMeansClustering::clusterWithCentroidsNInit(rows, 2, 100, 10, 0);
    EXPECT_EQ(a.clusters, b.clusters);
    EXPECT_EQ(a.centroids, b.centroids);
    // Cluster numbers may come out swapped, so each row is compared with row 0 in both labelings.
    for (std::size_t t = 1; t < truth.size(); ++t)
        EXPECT_EQ(a.clusters[t] == a.clusters[0], truth[t] == truth[0]) << t;
}

TEST(SpeakerCountConstraints, ResolveTable) {
    struct Case {
        std::int64_t E;
        std::optional<std::int64_t> num, min, max;
        std::optional<std::int64_t> exact;
        std::int64_t lower, upper;
    };
    // Counts are capped by the first argument, so 5 out of 3 becomes 3, while 0 still gives 1. A
    // minimum of 5 above a maximum of 2 is lowered to 2, and equal bounds then count as an exact
    // number. A missing minimum becomes 1 and a missing maximum the first argument.
    const Case cases[] = {
        {10, 3, {}, {}, 3, 3, 3},
        {3, 5, {}, {}, 3, 3, 3},
        {10, {}, 5, 2, 2, 2, 2},
        {10, {}, {}, 4, {}, 1, 4},
        {0, {}, {}, {}, 1, 1, 1},
        {10, {}, 2, {}, {}, 2, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.E);
        const auto r = SpeakerCountConstraints::resolve(c.E, c.num, c.min, c.max);
        EXPECT_EQ(r.numSpeakers, c.exact);
        EXPECT_EQ(r.minSpeakers, c.lower);
        EXPECT_EQ(r.maxSpeakers, c.upper);
    }
    testsupport::LogCapture logs;
    SpeakerCountConstraints::resolve(10, {}, 5, 2);
    EXPECT_TRUE(logs.contains("minSpeakers (5) > maxSpeakers (2); clamping minSpeakers to 2"));
    EXPECT_TRUE(logs.contains("Resolved constraints: numSpeakers=2, min=2, max=2"));
}

TEST(VBxClustering, ApplyConstraintsReclustersOneToTwo) {
    std::vector<int> truth;
    const auto rows = twoSpeakers(30, 6, 0.5, truth);
    VBxOutput one;
    // A hand-made result that puts two real groups into one cluster; the value in elbos is there
    // to check that it is carried over.
    one.gamma = Rows(30, {1.0});
    one.pi = {1.0};
    one.hardClusters = {Labels(30, 0)};
    one.numClusters = 1;
    one.elbos = {1.5};
    EXPECT_EQ(VBxClustering::applyConstraints(one, rows, std::nullopt).numClusters, 1);
    SpeakerCountConstraints within{std::nullopt, 1, 3};
    EXPECT_FALSE(VBxClustering::applyConstraints(one, rows, within).wasAdjusted);

    testsupport::LogCapture logs;
    // One cluster is below the minimum of 2, so that bound becomes the target, not the maximum of
    // 4.
    SpeakerCountConstraints bounds{std::nullopt, 2, 4};
    const auto out = VBxClustering::applyConstraints(one, rows, bounds);
    EXPECT_TRUE(logs.contains("Speaker count 1 outside bounds [2, 4]; re-clustering to 2", "OfflineVBx"));
    EXPECT_TRUE(out.wasAdjusted);
    EXPECT_EQ(out.originalClusterCount, 1);
    EXPECT_EQ(out.numClusters, 2);
    EXPECT_EQ(out.centroids.size(), 2u);
    EXPECT_EQ(out.elbos, one.elbos);
    ASSERT_EQ(out.hardClusters.size(), 1u);
    for (std::size_t t = 1; t < truth.size(); ++t)
        EXPECT_EQ(out.hardClusters[0][t] == out.hardClusters[0][0], truth[t] == truth[0]);
}
