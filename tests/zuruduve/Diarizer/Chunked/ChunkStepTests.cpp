// The work on one chunk after segmentation, fed hand-made activities through
// the diarizer's seam: masks, activities, identities and timed segments.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/Caught.hpp"
#include "tests/support/ChunkedDiarizerTestModels.hpp"
#include "tests/zuruduve/Diarizer/Chunked/ChunkedModelFixture.hpp"
#include "zuruduve/Diarizer/Core/DiarizerError.hpp"
#include "zuruduve/Diarizer/Core/DiarizerManager.hpp"

using namespace zuruduve;
using testsupport::caught;

namespace {

constexpr std::size_t F = 589;

// Batch 0 with local speaker s active in [from, to) for each span.
struct Span {
    std::size_t speaker, from, to;
    float value = 1.0f;
};
SegmentationResult activities(const std::vector<Span>& spans) {
    SegmentationResult r(1, std::vector<std::vector<float>>(F, std::vector<float>(3, 0.0f)));
    for (const auto& s : spans)
        for (std::size_t f = s.from; f < s.to; ++f) r[0][f][s.speaker] = s.value;
    return r;
}

std::vector<float> unit(float scale) {
    std::vector<float> v(256, 0.0f);
    v[0] = scale;
    return v;
}

}  // namespace

TEST(ChunkStep, MasksLeaveSharedFramesOutButActivitiesCountThem) {
    const auto seg = activities({{0, 0, 20}, {1, 10, 30}, {2, 15, 16}});
    const auto masks = DiarizerManager::buildMasks(seg);
    ASSERT_EQ(masks.size(), 3u);
    for (std::size_t f = 0; f < 40; ++f) {
        const bool shared = f >= 10 && f < 20;
        EXPECT_EQ(masks[0][f], (f < 10) ? 1.0f : 0.0f) << f;
        EXPECT_EQ(masks[1][f], (!shared && f >= 10 && f < 30) ? 1.0f : 0.0f) << f;
        EXPECT_EQ(masks[2][f], 0.0f) << f;  // frame 15 holds three speakers
    }
    EXPECT_EQ(DiarizerManager::calculateSpeakerActivities(seg), (std::vector<float>{20, 20, 1}));
}

TEST(ChunkStep, TimedSegmentsTable) {
    DiarizerManager d;
    const DiarizerManager::SlidingWindow window{20.0};
    const std::vector<std::vector<float>> embeddings = {unit(30), unit(4), unit(20)};
    const std::vector<std::string> ids = {"7", "8", "9"};

    // Speaker 1 in frames 100 to 199: 21.6875 to 23.375 s, quality 1 x min(4 / 10, 1).
    auto one = d.createTimedSegments(activities({{1, 100, 200}}), window, embeddings, ids, {0, 100, 0});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].speakerId(), "8");
    EXPECT_FLOAT_EQ(one[0].startTimeSeconds(), 21.6875f);
    EXPECT_FLOAT_EQ(one[0].endTimeSeconds(), 23.375f);
    EXPECT_FLOAT_EQ(one[0].qualityScore(), 0.4f);
    EXPECT_EQ(one[0].embedding(), embeddings[1]);

    // Frames 0 to 49 last 0.84375 s: shorter than the 1.0 s minimum.
    EXPECT_TRUE(d.createTimedSegments(activities({{2, 0, 50}}), window, embeddings, ids, {0, 0, 50}).empty());
    // Active in the last frame: ends at offset + F x step; the activity of the
    // whole chunk makes the quality exceed 1.
    auto tail = d.createTimedSegments(activities({{0, 500, F}, {0, 0, 100}}), window, embeddings, ids, {189, 0, 0});
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_FLOAT_EQ(tail[0].startTimeSeconds(), 20.0f);
    EXPECT_FLOAT_EQ(tail[1].endTimeSeconds(), static_cast<float>(20.0 + F * 0.016875));
    EXPECT_FLOAT_EQ(tail[0].qualityScore(), 1.89f);
    // Equal starts: the lower local speaker first.
    auto both = d.createTimedSegments(activities({{2, 300, 400}, {1, 300, 380}}), window, embeddings, ids, {0, 80, 100});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].speakerId(), "8");
    EXPECT_EQ(both[1].speakerId(), "9");
    // No id, or too little activity: no segment.
    EXPECT_TRUE(d.createTimedSegments(activities({{1, 100, 200}}), window, embeddings, {"7", "", "9"}, {0, 100, 0}).empty());
    EXPECT_TRUE(d.createTimedSegments(activities({{1, 100, 200}}), window, embeddings, ids, {0, 9, 0}).empty());
}

TEST(ChunkStep, FractionalActivityUsesTheLowerThresholdBesideAnotherSpeaker) {
    DiarizerManager d;
    const std::vector<std::vector<float>> embeddings = {unit(10), unit(10), unit(10)};
    // 0.2 for speaker 0 in frames 0 to 99; speaker 1 at 0.5 in frames 0 to 59 only.
    auto seg = activities({{0, 0, 100, 0.2f}, {1, 0, 60, 0.5f}});
    seg[0][30][0] = std::numeric_limits<float>::quiet_NaN();  // keeps the open segment open
    const auto s = d.createTimedSegments(seg, {0.0}, embeddings, {"1", "2", ""}, {20, 30, 0});
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].speakerId(), "1");
    EXPECT_FLOAT_EQ(s[0].endTimeSeconds(), static_cast<float>(60 * 0.016875));
    EXPECT_EQ(s[1].speakerId(), "2");  // 0.5 > 0.3 on its own
    EXPECT_FLOAT_EQ(s[1].endTimeSeconds(), static_cast<float>(60 * 0.016875));
}

TEST(ChunkStep, OnlyMoreActiveFramesThanTheMinimumGetAnIdentity) {
    DiarizerConfig config;
    config.minSpeechDuration = 0.1f;
    DiarizerManager d(config);
    d.initialize(chunkedtest::tinyModels());
    // A known speaker where the quiet voice's embedding points.
    testsupport::ChunkedDiarizerModelSet set;
    auto known = set.direction();
    for (float& v : known) v = -v;
    d.initializeKnownSpeakers({Speaker(std::string("known"), std::nullopt, known, 10.0f)});
    const auto audio = testsupport::plantedVoices({{10.0, chunkedtest::quietAmplitude}});
    auto ten = d.processSegmentedChunk(activities({{0, 0, 10}}), audio, 0.0);
    EXPECT_TRUE(ten.segments.empty());
    auto eleven = d.processSegmentedChunk(activities({{0, 0, 11}, {1, 100, 103}}), audio, 5.0);
    ASSERT_EQ(eleven.segments.size(), 1u);
    EXPECT_EQ(eleven.segments[0].speakerId(), "known");
    EXPECT_FLOAT_EQ(eleven.segments[0].startTimeSeconds(), 5.0f);
    EXPECT_EQ(eleven.timings.segmentation, 0.0);
    EXPECT_GT(eleven.timings.embeddingExtraction, 0.0);
    EXPECT_EQ(d.speakerManager().speakerCount(), 1);
}

TEST(ChunkStep, RefusesAnEmptySegmentationAndAMissingExtractor) {
    DiarizerManager d;
    d.initialize(chunkedtest::tinyModels());
    const std::vector<float> audio(1000, 0.0f);
    EXPECT_EQ(caught<DiarizerError>([&] { d.processSegmentedChunk({}, audio, 0); }),
              DiarizerError::processingFailed("Segmentation produced no frames"));
    EXPECT_EQ(caught<DiarizerError>([&] { d.processSegmentedChunk(SegmentationResult(1), audio, 0); }),
              DiarizerError::processingFailed("Segmentation produced no frames"));
    d.setEmbeddingExtractor(nullptr);
    EXPECT_EQ(caught<DiarizerError>([&] { d.processSegmentedChunk(activities({}), audio, 0); }).kind(),
              DiarizerError::Kind::notInitialized);
}
