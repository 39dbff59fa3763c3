/*
 * Runs the offline clustering stages in sequence on a synthetic 200 s conversation and checks that
 * the turns come back out. Embeddings are clustered hierarchically, those labels start the VBx
 * refinement, its centroids score the embeddings again, and the final labels become a table,
 * segments, a speaker database and a JSON export. Rows of features, rho, chunks and labels are
 * matched by position, so the stages depend on a shared order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/EmbeddingExport.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/OfflineClusteringSteps.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/OfflineReconstruction.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/VBxClustering.hpp"

using namespace zuruduve;
using namespace zuruduve::OfflineClusteringSteps;

namespace {

// 20 windows of 100 frames at 0.1 s, placed end to end, cover 200 s.
constexpr int kWindows = 20;
constexpr int kFrames = 100;
constexpr double kFrame = 0.1;

// Unit-ish vector along `axis` with small noise.
template <typename T>
std::vector<T> voice(std::size_t width, std::size_t axis, std::mt19937& rng) {
    std::normal_distribution<double> noise(0, 0.01);
    std::vector<T> v(width);
    for (std::size_t i = 0; i < width; ++i) v[i] = static_cast<T>((i == axis ? 1.0 : 0.0) + noise(rng));
    return v;
}

}  // namespace

// Two speakers in two well-separated directions alternate: in even windows A
// talks in the first half and B in the second, in odd windows the reverse.
TEST(OfflineChainedRun, TwoAlternatingSpeakersBecomeTurnsDatabaseAndExport) {
    std::mt19937 rng(11);
    SegmentationOutput seg;
    seg.numChunks = kWindows;
    seg.numFrames = kFrames;
    seg.numSpeakers = 3;
    seg.frameDuration = kFrame;
    std::vector<TimedEmbedding> embeddings;
    for (int c = 0; c < kWindows; ++c) {
        seg.chunkOffsets.push_back(10.0 * c);
        std::vector<std::vector<float>> frames(kFrames, std::vector<float>(3, 0.0f));
        // Local speaker 0 fills the first half of every window and 1 the second; the third local
        // speaker stays silent and gets no embedding.
        for (int i = 0; i < kFrames; ++i) frames[static_cast<std::size_t>(i)][i < kFrames / 2 ? 0 : 1] = 1.0f;
        seg.speakerWeights.push_back(frames);
        seg.logProbs.push_back(std::vector<std::vector<float>>(kFrames, std::vector<float>(7, -1.0f)));
        for (int local = 0; local < 2; ++local) {
            // Swapping the voices in odd windows makes one voice run across each window border: A
            // holds 15 to 20 s as local speaker 1 of window 1 and 20 to 25 s as local speaker 0 of
            // window 2. Joining turns by local index alone would fail here.
            const bool isA = (c % 2 == 0) == (local == 0);
            TimedEmbedding e;
            e.chunkIndex = c;
            e.speakerIndex = local;
            e.startFrame = local == 0 ? 0 : kFrames / 2;
            // endFrame is inclusive, so frames 0 to 49 end at (49 + 1) * 0.1 = 5 s.
            e.endFrame = local == 0 ? kFrames / 2 - 1 : kFrames - 1;
            e.startTime = 10.0 * c + e.startFrame * kFrame;
            e.endTime = 10.0 * c + (e.endFrame + 1) * kFrame;
            // The two vector kinds use different axes, 3 and 77 here, 5 and 40 for rho, so mixing
            // them up would show in the speaker database.
            e.embedding256 = voice<float>(256, isA ? 3 : 77, rng);
            e.rho128 = voice<double>(128, isA ? 5 : 40, rng);
            for (double& v : e.rho128) v *= 10.0;
            embeddings.push_back(std::move(e));
        }
    }

    const auto config = OfflineDiarizerConfig::defaultConfig();
    const auto training = selectTrainingEmbeddings(embeddings);
    // All 40 embeddings must be selected, otherwise labels computed on the training rows would no
    // longer line up with embeddings by index.
    ASSERT_EQ(training.size(), embeddings.size());
    std::vector<std::vector<double>> features, rho;
    for (auto i : training) {
        const auto& e = embeddings[static_cast<std::size_t>(i)];
        features.emplace_back(e.embedding256.begin(), e.embedding256.end());
        rho.push_back(e.rho128);
    }
    const auto ahc = AHCClustering().cluster(features, config.clustering.threshold);
    const VBxClustering vbx(config, std::vector<double>(128, 1.0));
    const auto refined = VBxClustering::applyConstraints(vbx.refine(rho, ahc), features, std::nullopt);
    const auto centroids = computeCentroids(features, refined, ahc);
    ASSERT_EQ(centroids.centroids.size(), 2u);
    std::vector<std::int64_t> chunks;
    for (const auto& e : embeddings) chunks.push_back(e.chunkIndex);
    const auto assignments =
        ConstrainedClusterAssignment::assign(centroidScores(features, centroids.centroids), chunks);
    const auto table = buildChunkAssignments(seg, embeddings, assignments, 2);
    const auto segments = OfflineReconstruction(config).buildSegments(seg, table, centroids.centroids);

    // A [0, 5), B [5, 15), A [15, 25), ... A [195, 200).
    ASSERT_EQ(segments.size(), 21u);
    // The 21 segments are 40 half-window turns less the 19 joined across window borders; the even
    // ones belong to the speaker of the first.
    const std::string a = segments[0].speakerId();
    for (std::size_t k = 0; k < segments.size(); ++k) {
        SCOPED_TRACE(k);
        // For k = 1 this gives 5 to 15 s; the first and last turns are cut to 5 s by the ends of
        // the recording.
        const double start = k == 0 ? 0.0 : 10.0 * static_cast<double>(k) - 5.0;
        const double end = k == 20 ? 200.0 : 10.0 * static_cast<double>(k) + 5.0;
        EXPECT_NEAR(segments[k].startTimeSeconds(), start, kFrame + 1e-4);
        EXPECT_NEAR(segments[k].endTimeSeconds(), end, kFrame + 1e-4);
        EXPECT_EQ(segments[k].speakerId() == a, k % 2 == 0);
        EXPECT_NEAR(segments[k].qualityScore(), 1.0f, 1e-6);
    }
    EXPECT_EQ(a, "S1");
    EXPECT_EQ(segments[1].speakerId(), "S2");

    const auto db = OfflineReconstruction::buildSpeakerDatabase(segments);
    ASSERT_EQ(db.size(), 2u);
    EXPECT_GT(db.at("S1")[3], 0.9f);
    EXPECT_GT(db.at("S2")[77], 0.9f);

    testsupport::TempDirectory dir;
    const auto path = (dir.path() / "embeddings.json").string();
    exportEmbeddings(embeddings, assignments, path, AppLogger("OfflineDiarizer"));
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    const auto json = nlohmann::json::parse(ss.str());
    ASSERT_EQ(json.size(), embeddings.size());
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        EXPECT_EQ(json[i].at("chunkIndex").get<std::int64_t>(), embeddings[i].chunkIndex);
        // Exact comparison: the values have to survive the trip through text without rounding.
        EXPECT_EQ(json[i].at("embedding256").get<std::vector<float>>(), embeddings[i].embedding256);
        EXPECT_EQ(json[i].at("rho128").get<std::vector<double>>(), embeddings[i].rho128);
        EXPECT_EQ(json[i].at("cluster").get<std::int64_t>(), assignments[i]);
    }
}
