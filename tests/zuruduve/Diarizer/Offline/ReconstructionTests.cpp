/*
 * Checks the last stage of offline diarization on small hand-made inputs whose results can be
 * worked out on paper. Per-frame speaker weights and a cluster label for each local speaker become
 * votes for the clusters; runs of frames become segments, which are then merged, trimmed and
 * filtered by length. Frames with an active speaker but no vote can be embedded again and given to
 * the nearest centroid, which is tested both alone and through the reconstruction. The final tests
 * cover the JSON export of the embeddings, including that a failed export leaves the earlier file
 * as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/EmbeddingExport.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/OfflineReconstruction.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/ZeroVoteReembedder.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

using namespace zuruduve;
using Rows = std::vector<std::vector<double>>;

namespace {

// Sets the minimum segment length and the gap filling to zero, so short runs stay visible and
// separate. Tests that need a limit set it themselves.
OfflineDiarizerConfig lenient() {
    auto c = OfflineDiarizerConfig::defaultConfig();
    c.embedding.minSegmentDurationSeconds = 0;
    c.postProcessing.minGapDurationSeconds = 0;
    return c;
}

struct Seg {
    std::string speaker;
    float start, end, quality;
};

std::vector<Seg> summary(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<Seg> out;
    for (const auto& s : segments) out.push_back({s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds(), s.qualityScore()});
    return out;
}

// A negative wanted quality means that the quality is not compared. Times are floats, hence the
// tolerance. A wrong segment count ends only this helper, not the calling test.
void expectSegments(const std::vector<TimedSpeakerSegment>& got, const std::vector<Seg>& want) {
    const auto g = summary(got);
    ASSERT_EQ(g.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g[i].speaker, want[i].speaker);
        EXPECT_NEAR(g[i].start, want[i].start, 1e-5);
        EXPECT_NEAR(g[i].end, want[i].end, 1e-5);
        if (want[i].quality >= 0) {
            EXPECT_NEAR(g[i].quality, want[i].quality, 1e-5);
        }
    }
}

TimedSpeakerSegment seg(const char* id, float start, float end, float q, std::vector<float> e = {1, 0}) {
    return TimedSpeakerSegment(id, std::move(e), start, end, q);
}

// One window of 2.5 s: local speaker 0 talks in frames 0 to 2 (0 to 1.5 s), frame 3 is silent, and
// local speaker 1 talks in frame 4 (2.0 to 2.5 s).
SegmentationOutput fiveFrameWindow() {
    SegmentationOutput s;
    s.numChunks = 1;
    s.numFrames = 5;
    s.numSpeakers = 2;
    s.frameDuration = 0.5;
    s.chunkOffsets = {0};
    s.speakerWeights = {{{1, 0}, {1, 0}, {1, 0}, {0, 0}, {0, 1}}};
    return s;
}

}  // namespace

TEST(OfflineReconstruction, FiveFrameWindow) {
    const Rows centroids{{1, 0}, {0, 1}};
    expectSegments(OfflineReconstruction(lenient()).buildSegments(fiveFrameWindow(), {{0, 1}}, centroids),
                   {{"S1", 0, 1.5f, 1}, {"S2", 2.0f, 2.5f, 1}});
    // With the default minimum length the 0.5 s of S2 are dropped, while the 1.5 s of S1 stay.
    auto standard = OfflineDiarizerConfig::defaultConfig();
    standard.postProcessing.minGapDurationSeconds = 0;
    const auto kept = OfflineReconstruction(standard).buildSegments(fiveFrameWindow(), {{0, 1}}, centroids);
    expectSegments(kept, {{"S1", 0, 1.5f, 1}});
    // A segment carries the centroid of its cluster as its embedding.
    EXPECT_EQ(kept[0].embedding(), (std::vector<float>{1, 0}));
}

TEST(OfflineReconstruction, DegenerateSegmentationGivesNothing) {
    OfflineReconstruction r(lenient());
    const Rows centroids{{1, 0}};
    // Each case starts again from the good window and spoils one field, so the empty result can be
    // put down to that field.
    auto s = fiveFrameWindow();
    s.numChunks = 0;
    EXPECT_TRUE(r.buildSegments(s, {{0, 1}}, centroids).empty());
    s = fiveFrameWindow();
    s.numFrames = 0;
    EXPECT_TRUE(r.buildSegments(s, {{0, 1}}, centroids).empty());
    s = fiveFrameWindow();
    s.frameDuration = 0;
    EXPECT_TRUE(r.buildSegments(s, {{0, 1}}, centroids).empty());
    // Besides infinity and NaN, a finite offset can be unusable: at 0.5 s a frame, 1e30 s would be
    // frame 2e30, far beyond a 64-bit integer.
    for (double offset : {std::numeric_limits<double>::infinity(), std::nan(""), 1e30}) {
        s = fiveFrameWindow();
        s.chunkOffsets = {offset};
        EXPECT_TRUE(r.buildSegments(s, {{0, 1}}, centroids).empty()) << offset;
    }
}

TEST(OfflineReconstruction, NoCentroidGivesEmptyEmbeddingsAndMissingOffsetUsesWindowIndex) {
    auto s = fiveFrameWindow();
    s.numChunks = 2;
    // Without offsets, window k starts at k times the window length, so the second window starts
    // at 10 s and repeats the segments of the first one shifted by 10.
    s.chunkOffsets = {};
    s.speakerWeights.push_back(s.speakerWeights[0]);
    auto config = lenient();
    config.segmentation.windowDurationSeconds = 10;
    config.postProcessing.exclusiveSegments = false;
    // Label -2 names no cluster. Frame 4 still counts one active speaker but gets no vote, so it
    // falls to the first slot, S1, with quality 0. The missing centroids leave the embeddings
    // empty without costing any segments.
    const auto segments = OfflineReconstruction(config).buildSegments(s, {{0, -2}, {0, -2}}, {});
    expectSegments(segments, {{"S1", 0, 1.5f, 1}, {"S1", 2.0f, 2.5f, 0}, {"S1", 10, 11.5f, 1}, {"S1", 12, 12.5f, 0}});
    for (const auto& seg : segments) EXPECT_TRUE(seg.embedding().empty());
}

TEST(OfflineReconstruction, CountTwoWithOneVoterTakesSlotZero) {
    SegmentationOutput s;
    s.numChunks = 1;
    s.numFrames = 2;
    s.numSpeakers = 2;
    s.frameDuration = 1;
    s.chunkOffsets = {0};
    s.speakerWeights = {{{1, 1}, {1, 1}}};
    auto config = lenient();
    // The two expected segments cover the same time; exclusive output would trim the overlap and
    // hide the second one.
    config.postProcessing.exclusiveSegments = false;
    // Both local speakers were labelled S2: the count is 2, only slot 1 voted.
    expectSegments(OfflineReconstruction(config).buildSegments(s, {{1, 1}}, {{1, 0}, {0, 1}}),
                   {{"S1", 0, 2, 0}, {"S2", 0, 2, 1}});
}

TEST(OfflineReconstruction, MergeSanitizeAndExclusive) {
    // The gap of 0.08 s is below the limit of 0.1, so the two become one. Both last 1 s, so their
    // qualities of 1.0 and 0.5 give 0.75.
    auto merged = OfflineReconstruction::mergeSegments({seg("S1", 0, 1, 1.0f), seg("S1", 1.08f, 2.08f, 0.5f)}, 0.1);
    expectSegments(merged, {{"S1", 0, 2.08f, 0.75f}});
    EXPECT_EQ(OfflineReconstruction::mergeSegments({seg("S1", 0, 1, 1), seg("S1", 1.2f, 2, 1)}, 0.1).size(), 2u);
    // Another speaker between two of one speaker keeps them apart.
    EXPECT_EQ(OfflineReconstruction::mergeSegments({seg("S1", 0, 1, 1), seg("S2", 1.02f, 1.04f, 1), seg("S1", 1.05f, 2, 1)}, 0.1)
                  .size(),
              3u);

    auto config = lenient();
    // The input is out of order and has to be sorted by start. S1 then keeps 0 to 3 s and S2 loses
    // its first second. Its quality shrinks with its length, from 3 s to 2 s: 0.9 * 2 / 3 = 0.6.
    const auto exclusive = OfflineReconstruction(config).sanitize({seg("S2", 2, 5, 0.9f), seg("S1", 0, 3, 0.6f)});
    expectSegments(exclusive, {{"S1", 0, 3, 0.6f}, {"S2", 3, 5, 0.6f}});
    // The minimum length applies after trimming: S2 had 3 s and would pass, but the 2 s left to it
    // do not reach 2.5.
    config.embedding.minSegmentDurationSeconds = 2.5;
    expectSegments(OfflineReconstruction(config).sanitize({seg("S2", 2, 5, 0.9f), seg("S1", 0, 3, 0.6f)}),
                   {{"S1", 0, 3, 0.6f}});
    config.embedding.minSegmentDurationSeconds = 0;
    // With the embedding limit back at 0, this second limit has to drop the 0.5 s of S1 by itself.
    config.segmentation.minDurationOn = 1.0;
    config.postProcessing.exclusiveSegments = false;
    expectSegments(OfflineReconstruction(config).sanitize({seg("S1", 0, 0.5f, 1), seg("S2", 0.2f, 2, 1)}),
                   {{"S2", 0.2f, 2, 1}});
}

TEST(OfflineReconstruction, SpeakerDatabase) {
    // The entry of a speaker is the mean over its segments: {1, 1} and {3, 1} give {2, 1}. It is
    // not scaled to unit length, as {0, 4} stays as it is.
    const auto db = OfflineReconstruction::buildSpeakerDatabase(
        {seg("S1", 0, 1, 1, {1, 1}), seg("S2", 1, 2, 1, {0, 4}), seg("S1", 2, 3, 1, {3, 1})});
    EXPECT_EQ(db.at("S1"), (std::vector<float>{2, 1}));
    EXPECT_EQ(db.at("S2"), (std::vector<float>{0, 4}));
}

TEST(ZeroVoteReembedder, RunsAndAssignment) {
    const Rows zeros(4, std::vector<double>{0, 0});
    using R = ZeroVoteReembedder::FrameRange;
    // Three frames of 0.2 s last 0.6 s, which passes a minimum of 0.4 but not one of 0.8. The end
    // of a range is exclusive, so {0, 3} covers frames 0 to 2.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns({1, 1, 1, 0}, zeros, 0.2, 0.4), (std::vector<R>{{0, 3}}));
    EXPECT_TRUE(ZeroVoteReembedder::detectRuns({1, 1, 1, 0}, zeros, 0.2, 0.8).empty());
    // The run reaches the last frame, so no silent frame closes it; the end of the data must do
    // so.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns({0, 1, 1, 1}, zeros, 0.2, 0.4), (std::vector<R>{{1, 4}}));
    EXPECT_TRUE(ZeroVoteReembedder::detectRuns({1, 1}, zeros, 0, 0).empty());
    // A single vote of 0.5 in the middle frame splits the run, and an empty row counts as no vote.
    // Both parts last exactly the minimum of 1 s, which is enough.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns({1, 1, 1}, {{}, {0.5}, {}}, 1, 1), (std::vector<R>{{0, 1}, {2, 3}}));

    // {1, 0} against {1, 1} gives 1 / sqrt(2), about 0.707, and against {0, 2} it gives 0, so
    // cluster 0 wins.
    const auto a = ZeroVoteReembedder::assignment({1, 0}, {{1, 1}, {0, 2}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->clusterIndex, 0);
    EXPECT_NEAR(a->cosines[0], 0.7071068, 1e-7);
    EXPECT_EQ(a->cosines[1], 0);
    // One centroid without length voids the whole answer, even though the other could be compared.
    // An empty embedding, a different width and a NaN are refused in the same way.
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0}, {{1, 1}, {0, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({}, {{1, 1}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0}, {{1, 1, 1}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({std::nan(""), 0}, {{1, 1}}));
    EXPECT_EQ(ZeroVoteReembedder::assignment({0, 1}, {{1, 1}, {0, 2}})->clusterIndex, 1);
}

TEST(OfflineReconstruction, ZeroVoteSpanIsReembedded) {
    // Frames 0-2 carry one speaker's worth of weight but no labelled vote.
    SegmentationOutput s;
    s.numChunks = 1;
    s.numFrames = 5;
    s.numSpeakers = 1;
    s.frameDuration = 0.2;
    s.chunkOffsets = {0};
    s.speakerWeights = {{{1}, {1}, {1}, {0}, {0}}};
    auto config = lenient();
    config.zeroVoteReembed.enabled = true;
    const Rows centroids{{1, 0}, {0, 1}};
    std::vector<std::pair<double, double>> asked;
    // Notes each requested span and answers with a vector close to the second centroid. Its length
    // is sqrt(0.82), about 0.906, so the cosines are 0.110 and 0.994, the numbers expected in the
    // log.
    OfflineReconstruction::SpanEmbedder embedder = [&](double a, double b) -> std::optional<std::vector<float>> {
        asked.emplace_back(a, b);
        return std::vector<float>{0.1f, 0.9f};
    };
    testsupport::LogCapture logs;
    const auto segments = OfflineReconstruction(config).buildSegments(s, {{-2}}, centroids, embedder);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NEAR(asked[0].first, 0.0, 1e-12);
    EXPECT_NEAR(asked[0].second, 0.6, 1e-12);
    // The speaker changes to S2, but the quality stays 0, since no vote backs these frames.
    expectSegments(segments, {{"S2", 0, 0.6f, 0}});
    EXPECT_TRUE(logs.contains("Zero-vote re-embed [0.00s\u20130.60s]: assigned S2 (cosines [0.110, 0.994])"));

    // Empty braces give an empty optional here, not an empty vector, and that is how an embedder
    // reports failure. The span then stays with S1, the first slot, which it got without any vote.
    OfflineReconstruction::SpanEmbedder failing = [](double, double) -> std::optional<std::vector<float>> { return {}; };
    const auto kept = OfflineReconstruction(config).buildSegments(s, {{-2}}, centroids, failing);
    expectSegments(kept, {{"S1", 0, 0.6f, 0}});
    EXPECT_TRUE(logs.contains("Zero-vote re-embed [0.00s\u20130.60s]: embedding failed; keeping tie-break assignment"));
}

namespace {

// The values are picked for the round trip: 1/3 and 0.1 have no exact binary form, so they come
// back equal only if enough digits are written. `frameWeights` is filled so that the test can show
// it is left out of the export.
TimedEmbedding exportRecord(std::int64_t i) {
    TimedEmbedding e;
    e.chunkIndex = i;
    e.speakerIndex = i % 3;
    e.startFrame = 2;
    e.endFrame = 50;
    e.frameWeights = {1, 1};
    e.startTime = 0.1 * static_cast<double>(i);
    e.endTime = e.startTime + 9.5;
    e.embedding256 = {0.1f, -0.25f, 3.0f};
    e.rho128 = {1.0 / 3.0, -2.0};
    return e;
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(EmbeddingExport, WritesCompactArrayThatParsesBack) {
    testsupport::TempDirectory dir;
    const auto path = (dir.path() / "emb.json").string();
    AppLogger logger("OfflineDiarizer");
    testsupport::LogCapture logs;
    std::vector<TimedEmbedding> records{exportRecord(0), exportRecord(1), exportRecord(2)};
    // Two cluster labels for three records: the third record has none and must be exported with
    // -1, while a given -2 is kept as it is.
    exportEmbeddings(records, {1, -2}, path, logger);
    EXPECT_TRUE(logs.contains("Exported 3 embeddings to " + path));
    const std::string text = readFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find(' '), std::string::npos);
    const auto json = nlohmann::json::parse(text);
    ASSERT_EQ(json.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& o = json[i];
        EXPECT_EQ(o.size(), 9u);
        EXPECT_FALSE(o.contains("frameWeights"));
        EXPECT_EQ(o.at("chunkIndex").get<std::int64_t>(), records[i].chunkIndex);
        EXPECT_EQ(o.at("speakerIndex").get<std::int64_t>(), records[i].speakerIndex);
        EXPECT_EQ(o.at("startFrame").get<std::int64_t>(), 2);
        EXPECT_EQ(o.at("endFrame").get<std::int64_t>(), 50);
        EXPECT_EQ(o.at("startTime").get<double>(), records[i].startTime);
        EXPECT_EQ(o.at("endTime").get<double>(), records[i].endTime);
        EXPECT_EQ(o.at("embedding256").get<std::vector<float>>(), records[i].embedding256);
        EXPECT_EQ(o.at("rho128").get<std::vector<double>>(), records[i].rho128);
    }
    EXPECT_EQ(json[0].at("cluster"), 1);
    EXPECT_EQ(json[1].at("cluster"), -2);
    EXPECT_EQ(json[2].at("cluster"), -1);

    // An empty export still replaces the earlier file, with an empty array.
    exportEmbeddings({}, {}, path, logger);
    EXPECT_EQ(readFile(path), "[]");
    EXPECT_TRUE(logs.contains("Exported 0 embeddings to " + path));
}

TEST(EmbeddingExport, FailuresLeaveEarlierExportInPlace) {
    testsupport::TempDirectory dir;
    const auto path = (dir.path() / "emb.json").string();
    AppLogger logger("OfflineDiarizer");
    exportEmbeddings({exportRecord(0)}, {0}, path, logger);
    const std::string before = readFile(path);
    for (int field = 0; field < 3; ++field) {
        // JSON has no way to write NaN or infinity, so each round puts one such value into another
        // field: the embedding, the rho vector or the end time.
        auto bad = exportRecord(1);
        if (field == 0) bad.embedding256[1] = std::nanf("");
        if (field == 1) bad.rho128[0] = std::numeric_limits<double>::infinity();
        if (field == 2) bad.endTime = std::nan("");
        try {
            // A valid record comes before the bad one. Nothing of it may reach the file, whose
            // bytes must equal those of the earlier export.
            exportEmbeddings({exportRecord(0), bad}, {0, 1}, path, logger);
            ADD_FAILURE() << field;
        } catch (const OfflineDiarizationError& e) {
            EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::exportFailed);
        }
        EXPECT_EQ(readFile(path), before);
    }
    const auto fresh = (dir.path() / "fresh.json").string();
    auto bad = exportRecord(0);
    bad.embedding256[0] = std::nanf("");
    EXPECT_THROW(exportEmbeddings({bad}, {}, fresh, logger), OfflineDiarizationError);
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // A missing folder is not created, and it surfaces as a file system error instead of the
    // export error used for bad values.
    EXPECT_THROW(exportEmbeddings({}, {}, (dir.path() / "missing" / "x.json").string(), logger),
                 std::filesystem::filesystem_error);
    std::size_t files = 0;
    // Adds 1 for each regular file. Only `emb.json` may be left after all the failed exports.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);  // no temporary left behind
}
