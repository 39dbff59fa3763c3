/*
 * Checks the steps that turn embeddings and centroids into speaker labels, on inputs small enough
 * to work out by hand. Cosine scores against centroids feed either a plain best-match assignment
 * or one that keeps the local speakers of a window on different centroids. The labels then fill a
 * window-by-speaker table and public records, with -2 standing for no speaker.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/LogCapture.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/OfflineClusteringSteps.hpp"

using namespace zuruduve;
using namespace zuruduve::OfflineClusteringSteps;
using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;

namespace {
// Windows start every 2 s and last 10 s, so window 1 begins at 2.0. Tests pass other values to
// plant NaN or empty embeddings.
TimedEmbedding embedding(std::int64_t chunk, std::int64_t speaker, std::vector<float> values = {1, 0}) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = speaker;
    e.embedding256 = std::move(values);
    e.rho128 = {0.5};
    e.startTime = static_cast<double>(chunk) * 2;
    e.endTime = e.startTime + 10;
    return e;
}
}  // namespace

TEST(OfflineClusteringSteps, ScoresAndPlainAssignment) {
    const Rows embeddings{{1, 0}, {0, 1}, {1, 1}};
    const Rows centroids{{2, 0}, {0, 3}};
    // Scores are cosines: {1, 0} against {2, 0} gives 1, not 2, and {1, 1} gives 1 / sqrt(2)
    // against both centroids. That tie later goes to the lower index.
    const auto scores = centroidScores(embeddings, centroids);
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_EQ(scores[0], (std::vector<double>{1, 0}));
    EXPECT_EQ(scores[1], (std::vector<double>{0, 1}));
    EXPECT_NEAR(scores[2][0], 0.7071068, 1e-7);
    EXPECT_NEAR(scores[2][1], 0.7071068, 1e-7);
    EXPECT_EQ(assignEmbeddings(embeddings, centroids), (Labels{0, 1, 0}));
    EXPECT_EQ(assignEmbeddings(embeddings, {}), (Labels{0, 0, 0}));
    EXPECT_TRUE(assignEmbeddings({}, centroids).empty());
    EXPECT_EQ(centroidScores(embeddings, {}), Rows(3));
    // Different lengths and empty embeddings score 0.
    EXPECT_EQ(centroidScores({{}, {1, 0, 0}}, centroids), (Rows{{0, 0}, {0, 0}}));
}

TEST(ConstrainedClusterAssignment, SplitsSpeakersOfOneWindow) {
    // Both local speakers of window 0 prefer centroid 0; the better total wins.
    const Rows scores{{0.9, 0.1}, {0.8, 0.6}, {0.2, 0.9}};
    // Window 0 totals 0.9 + 0.6 = 1.5 this way round and 0.1 + 0.8 = 0.9 the other. The row of
    // window 1 is free to reuse centroid 1.
    EXPECT_EQ(ConstrainedClusterAssignment::assign(scores, {0, 0, 1}), (Labels{0, 1, 1}));
    const Rows flipped{{0.9, 0.7}, {0.8, 0.1}};
    // 0.7 + 0.8 = 1.5 beats 0.9 + 0.1 = 1.0, so the highest single score loses.
    EXPECT_EQ(ConstrainedClusterAssignment::assign(flipped, {4, 4}), (Labels{1, 0}));
    // One centroid: one of the two stays without a speaker.
    const auto single = ConstrainedClusterAssignment::assign({{0.9}, {0.8}}, {0, 0});
    EXPECT_EQ(std::count(single.begin(), single.end(), -2), 1);
    EXPECT_EQ(std::count(single.begin(), single.end(), 0), 1);
    EXPECT_THROW(ConstrainedClusterAssignment::assign({{1}}, {}), std::invalid_argument);
    EXPECT_TRUE(ConstrainedClusterAssignment::assign({}, {}).empty());
}

TEST(OfflineClusteringSteps, CentroidsFromVBxClustersAndFallback) {
    const Rows training{{1, 0}, {0, 1}, {1, 1}};
    VBxOutput vbx;
    vbx.gamma = {{1, 0, 0}, {0, 0, 1}, {0.5, 0, 0.5}};
    // Cluster 1 has almost no weight and is dropped, so cluster 2 becomes centroid 1. Centroid 0
    // is the weighted mean ({1, 0} + 0.5 * {1, 1}) / 1.5 = {1, 1/3}.
    vbx.pi = {0.6, 1e-8, 0.4};
    auto c = computeCentroids(training, vbx, {0, 1, 1});
    EXPECT_EQ(c.mapping, (std::map<std::int64_t, std::int64_t>{{0, 0}, {2, 1}}));
    ASSERT_EQ(c.centroids.size(), 2u);
    EXPECT_NEAR(c.centroids[0][0], 1.0, 1e-12);
    EXPECT_NEAR(c.centroids[0][1], 1.0 / 3.0, 1e-12);
    EXPECT_NEAR(c.centroids[1][0], 1.0 / 3.0, 1e-12);

    VBxOutput adjusted;
    // An adjusted result brings its own centroids, which are passed through with an identity
    // mapping.
    adjusted.wasAdjusted = true;
    adjusted.centroids = {{9, 9}, {8, 8}};
    c = computeCentroids(training, adjusted, {});
    EXPECT_EQ(c.centroids, adjusted.centroids);
    EXPECT_EQ(c.mapping.at(1), 1);

    // Without VBx clusters the initial labels are averaged instead: label 3 covers rows 0 and 2,
    // giving {1, 0.5}.
    c = computeCentroids(training, VBxOutput{}, {3, 1, 3});
    EXPECT_EQ(c.mapping, (std::map<std::int64_t, std::int64_t>{{1, 0}, {3, 1}}));
    EXPECT_EQ(c.centroids, (Rows{{0, 1}, {1, 0.5}}));
    EXPECT_TRUE(computeCentroidsFromClusters(training, {0}).centroids.empty());
    EXPECT_TRUE(computeCentroids({}, vbx, {}).centroids.empty());
    EXPECT_EQ(computeFallbackCentroids(training), (Rows{{2.0 / 3.0, 2.0 / 3.0}}));
    EXPECT_TRUE(computeFallbackCentroids({}).empty());
}

TEST(OfflineClusteringSteps, TrainingSelectionTablesAndPublicRecords) {
    const float nan = std::nanf("");
    std::vector<TimedEmbedding> embeddings{embedding(0, 0), embedding(0, 1, {nan, 1}), embedding(1, 0, {})};
    // A NaN excludes an embedding, but an empty one stays; a lone NaN embedding is returned rather
    // than nothing.
    EXPECT_EQ(selectTrainingEmbeddings(embeddings), (Labels{0, 2}));
    EXPECT_EQ(selectTrainingEmbeddings({embedding(0, 0, {nan})}), (Labels{0}));
    EXPECT_TRUE(selectTrainingEmbeddings({}).empty());

    SegmentationOutput seg;
    seg.numChunks = 2;
    seg.numSpeakers = 2;
    // Speaker 5 and window 7 lie outside the 2 by 2 table and are skipped; cells that get no label
    // stay -2.
    std::vector<TimedEmbedding> placed{embedding(0, 0), embedding(0, 5), embedding(1, 1), embedding(1, 0), embedding(7, 0)};
    const auto table = buildChunkAssignments(seg, placed, {1, 0, 0, -2, 1}, 2);
    EXPECT_EQ(table, (std::vector<Labels>{{1, -2}, {-2, 0}}));

    testsupport::LogCapture logs;
    AppLogger logger("OfflineDiarizer");
    EXPECT_TRUE(buildPublicChunkEmbeddings(placed, {0, 1, 0, 1}, logger).empty());
    EXPECT_TRUE(logs.contains(
        "buildPublicChunkEmbeddings: timedEmbeddings.count (5) != assignments.count (4); chunkEmbeddings will be empty"));
    // The number in a name is the label plus 1, so -2 becomes S-1.
    const auto records = buildPublicChunkEmbeddings(placed, {0, 1, 0, -2, 2}, logger);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].speakerId, "S1");
    EXPECT_EQ(records[3].speakerId, "S-1");
    EXPECT_EQ(records[4].speakerId, "S3");
    EXPECT_EQ(records[2].chunkIndex, 1);
    EXPECT_EQ(records[2].speakerIndex, 1);
    EXPECT_EQ(records[2].startTimeSeconds, 2.0);
    EXPECT_EQ(records[2].rho128, (std::vector<double>{0.5}));
}
