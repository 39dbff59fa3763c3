/*
 * Tests the free functions behind speaker matching: distance and quality checks on embeddings, the
 * decision to assign or update, and the creation, updating and merging of speaker data. The list
 * functions return a new list and leave their input as it was, which lets one list serve several
 * checks. Failures come back as an empty result or an infinite distance, and several also log a
 * message, so those tests set up a LogCapture before the calls they examine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/LogCapture.hpp"
#include "tests/zuruduve/Diarizer/DiarizerTestVectors.hpp"
#include "zuruduve/Diarizer/Clustering/SpeakerUtilities.hpp"

using namespace zuruduve;
using diarizertest::axis;
using testsupport::LogCapture;
namespace su = zuruduve::SpeakerUtilities;

namespace {
const float kFloatInf = std::numeric_limits<float>::infinity();
const float fnan = std::numeric_limits<float>::quiet_NaN();

// Passes if any captured entry matches, with category, level and the whole text compared exactly,
// so rewording a message breaks the tests that look for it.
bool loggedMessage(const LogCapture& log, AppLogger::Level level, const std::string& message) {
    for (const auto& e : log.entries())
        if (e.category == "SpeakerUtilities" && e.level == level && e.message == message) return true;
    return false;
}
Date dateAt(double seconds) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}
}  // namespace

TEST(SpeakerUtilities, CosineDistance) {
    LogCapture log;
    std::vector<float> v = {0.3f, -0.2f, 0.9f};
    std::vector<float> neg = {-0.3f, 0.2f, -0.9f};
    EXPECT_NEAR(su::cosineDistance(v, v), 0.0f, 1e-6);
    EXPECT_NEAR(su::cosineDistance(v, neg), 2.0f, 1e-6);
    EXPECT_NEAR(su::cosineDistance(axis(0), axis(1)), 1.0f, 1e-6);
    // Parallel vectors of length 5 and 10: the dot product is 50 and 50 / (5 * 10) = 1, so the
    // distance is 0. Without dividing by the lengths it would be 1 - 50 = -49.
    EXPECT_FLOAT_EQ(su::cosineDistance(std::vector<float>{3, 4}, std::vector<float>{6, 8}), 0.0f);
    // Unit vectors use the plain dot product.
    EXPECT_FLOAT_EQ(su::cosineDistance(diarizertest::atDistance(0, 0.25f), axis(0)), 0.25f);
    // Long vectors (the real width) agree with a double-precision reference.
    std::vector<float> a(256), b(256);
    for (int i = 0; i < 256; ++i) {
        a[i] = std::sin(0.1f * i) * 3.0f;
        b[i] = std::cos(0.07f * i) + 0.5f;
    }
    // Summed in double so that rounding over 256 terms in the reference stays far below the 1e-5
    // tolerance.
    double dot = 0, aa = 0, bb = 0;
    for (int i = 0; i < 256; ++i) {
        dot += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    EXPECT_NEAR(su::cosineDistance(a, b), 1.0 - dot / std::sqrt(aa * bb), 1e-5);

    // Unusable input yields infinity instead of a throw, which keeps such a vector from being
    // picked as the closest one.
    EXPECT_EQ(su::cosineDistance({}, {}), kFloatInf);
    EXPECT_TRUE(loggedMessage(log, AppLogger::Level::error, "Invalid embeddings: a.count=0, b.count=0"));
    EXPECT_EQ(su::cosineDistance(axis(0), axis(0, 128)), kFloatInf);
    EXPECT_TRUE(loggedMessage(log, AppLogger::Level::error, "Invalid embeddings: a.count=256, b.count=128"));
    EXPECT_EQ(su::cosineDistance(std::vector<float>(4, 0.0f), std::vector<float>{1, 0, 0, 0}), kFloatInf);
    EXPECT_TRUE(loggedMessage(log, AppLogger::Level::warning, "Zero magnitude embedding detected"));
    EXPECT_EQ(su::cosineDistance(std::vector<float>{fnan, 1}, std::vector<float>{1, 0}), kFloatInf);
    // An infinite component makes both the dot product and the magnitude infinite, and infinity
    // over infinity is NaN. A caller must therefore expect NaN as well as infinity, which is why
    // the decision table below has NaN rows.
    EXPECT_TRUE(std::isnan(su::cosineDistance(std::vector<float>{kFloatInf, 1}, std::vector<float>{1, 0})));
}

TEST(SpeakerUtilities, ValidateEmbedding) {
    LogCapture log;
    EXPECT_FALSE(su::validateEmbedding({}, 0.1f));
    EXPECT_TRUE(loggedMessage(log, AppLogger::Level::error, "Empty embedding"));
    // The magnitude must be strictly above the minimum: this vector has length 5, so it fails at
    // 5.0 and passes at 4.9.
    EXPECT_FALSE(su::validateEmbedding(std::vector<float>{3, 4}, 5.0f));
    EXPECT_TRUE(loggedMessage(log, AppLogger::Level::warning, "Low magnitude embedding: 5.0"));
    EXPECT_TRUE(su::validateEmbedding(std::vector<float>{3, 4}, 4.9f));
    EXPECT_FALSE(su::validateEmbedding(std::vector<float>{kFloatInf, 1}, 0.1f));
    EXPECT_TRUE(loggedMessage(log, AppLogger::Level::error, "Embedding contains NaN or Inf"));
    // The message shows that the magnitude check runs first and is written so that NaN fails it.
    // An infinite vector passes that check, and the separate test for finite components has to
    // catch it.
    EXPECT_FALSE(su::validateEmbedding(std::vector<float>{fnan, 1}, 0.1f));
    EXPECT_TRUE(loggedMessage(log, AppLogger::Level::warning, "Low magnitude embedding: nan"));
}

TEST(SpeakerUtilities, AssignmentDecisions) {
    struct Case {
        float distance, duration;
        su::AssignmentConfig config;
        bool assign, update;
        const char* reason;
    };
    const auto mac = su::AssignmentConfig::current();
    const auto ios = su::AssignmentConfig::iOS();
    EXPECT_EQ(mac, su::AssignmentConfig::macOS());
    // At distance 0.1 the match is taken even for a duration of 0.5; otherwise the distance must
    // be within the limit, which admits 0.6 on macOS but not on iOS, and the duration long enough.
    // Updating is a separate, stricter gate: 0.4 with duration 5 passes, 0.5 with 5 or 0.1 with
    // 0.5 does not. Comparisons with NaN are false, so a NaN distance is neither close nor too far
    // and ends at the duration reason.
    const Case cases[] = {
        {0.1f, 0.5f, mac, true, false, "Very high confidence match"},
        {0.1f, 4.0f, mac, true, true, "Very high confidence match"},
        {0.5f, 2.0f, mac, true, false, "Sufficient confidence and duration"},
        {0.4f, 5.0f, mac, true, true, "Sufficient confidence and duration"},
        {0.5f, 5.0f, mac, true, false, "Sufficient confidence and duration"},
        {0.5f, 0.5f, mac, false, false, "Duration too short"},
        {0.7f, 5.0f, mac, false, false, "Distance too far"},
        {0.6f, 5.0f, mac, true, false, "Sufficient confidence and duration"},
        {0.6f, 5.0f, ios, false, false, "Distance too far"},
        {fnan, 5.0f, mac, false, false, "Duration too short"},
        {0.3f, fnan, mac, false, false, "Duration too short"},
    };
    for (const auto& c : cases) {
        auto d = su::shouldAssignSpeaker(c.distance, c.duration, c.config);
        EXPECT_EQ(d.shouldAssign, c.assign) << c.distance << " " << c.duration;
        EXPECT_EQ(d.shouldUpdate, c.update) << c.distance << " " << c.duration;
        EXPECT_EQ(d.reason, c.reason) << c.distance << " " << c.duration;
        // NaN equals nothing, itself included, so the confidence of that row cannot be compared.
        if (!std::isnan(c.distance)) {
            EXPECT_FLOAT_EQ(d.confidence, 1.0f - c.distance);
        }
    }
}

TEST(SpeakerUtilities, FindClosestSpeakerPrefersTheFirstOfEqualOnes) {
    LogCapture log;
    std::vector<Speaker> candidates = {Speaker(std::string("a"), std::nullopt, axis(1)),
                                       Speaker(std::string("b"), std::nullopt, axis(0)),
                                       Speaker(std::string("c"), std::nullopt, axis(0))};
    auto r = su::findClosestSpeaker(axis(0), candidates);
    ASSERT_TRUE(r.speaker);
    EXPECT_EQ(r.speaker->id(), "b");
    EXPECT_FLOAT_EQ(r.distance, 0.0f);
    auto none = su::findClosestSpeaker(axis(0), {});
    EXPECT_FALSE(none.speaker);
    EXPECT_EQ(none.distance, kFloatInf);
    // Width 3 against 256 makes each distance infinite, and an infinite distance does not count as
    // a match, so no speaker comes back although there are candidates.
    auto unusable = su::findClosestSpeaker(axis(0, 3), candidates);
    EXPECT_FALSE(unusable.speaker);
}

TEST(SpeakerUtilities, SpeakerCreation) {
    LogCapture log;
    auto mac = su::AssignmentConfig::macOS();
    auto fail = su::validateSpeakerCreation("1", std::nullopt, 3.9f, axis(0), mac);
    EXPECT_FALSE(fail.isSuccess());
    EXPECT_EQ(fail.failureReason, "Duration 3.9 < minimum 4.0");
    auto weak = su::validateSpeakerCreation("1", std::nullopt, 5.0f, std::vector<float>(256, 0.0f), mac);
    EXPECT_EQ(weak.failureReason, "Invalid embedding: failed quality checks");
    // A missing name becomes "Speaker " plus the id here, whereas the Speaker constructor falls
    // back to the bare id.
    auto ok = su::validateSpeakerCreation("9", std::nullopt, 5.0f, std::vector<float>{3, 4}, mac);
    ASSERT_TRUE(ok.isSuccess());
    EXPECT_EQ(ok.params->name, "Speaker 9");
    EXPECT_FLOAT_EQ(ok.params->embedding[0], 0.6f);
    EXPECT_EQ(ok.params->createdAt, ok.params->updatedAt);

    EXPECT_FALSE(su::createSpeaker("2", std::string("x"), 1.0f, axis(0), mac));
    EXPECT_TRUE(loggedMessage(log, AppLogger::Level::error, "Failed to create speaker: Duration 1.0 < minimum 4.0"));
    // The minimum duration is inclusive, so exactly 4.0 is accepted. The raw list starts empty,
    // which makes the first updateMainEmbedding copy the main embedding into it.
    auto s = su::createSpeaker("3", std::string("Zed"), 4.0f, std::vector<float>{0, 2}, mac);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id(), "3");
    EXPECT_EQ(s->name, "Zed");
    EXPECT_FLOAT_EQ(s->currentEmbedding[1], 1.0f);
    EXPECT_EQ(s->updateCount, 1);
    EXPECT_TRUE(s->rawEmbeddings.empty());
    EXPECT_FALSE(s->isPermanent);
}

TEST(SpeakerUtilities, UpdateEmbeddingBlendsNormalisedVectors) {
    LogCapture log;
    // Both inputs are normalised before blending: 0.5 (1, 0) + 0.5 (0, 1) = (0.5, 0.5), then
    // scaled back to length 1. Blending them raw would give (1, 2.5) and favour the longer vector.
    auto r = su::updateEmbedding(std::vector<float>{2, 0}, std::vector<float>{0, 5}, 0.5f);
    ASSERT_TRUE(r);
    EXPECT_NEAR((*r)[0], 1.0f / std::sqrt(2.0f), 1e-6);
    EXPECT_NEAR((*r)[1], 1.0f / std::sqrt(2.0f), 1e-6);
    EXPECT_FALSE(su::updateEmbedding({}, std::vector<float>{1}, 0.5f));
    EXPECT_TRUE(loggedMessage(log, AppLogger::Level::error, "Invalid embeddings for update"));
    EXPECT_FALSE(su::updateEmbedding(std::vector<float>{1, 0}, std::vector<float>{1}, 0.5f));
    EXPECT_FALSE(su::updateEmbedding(std::vector<float>{1, 0}, std::vector<float>{0.01f, 0}, 0.5f));
}

TEST(SpeakerUtilities, RawEmbeddingListOperations) {
    LogCapture log;
    std::vector<RawEmbedding> list;
    for (int i = 0; i < 50; ++i) list.push_back(RawEmbedding(UUID::random(), axis(i), dateAt(i)));
    UUID fresh = UUID::random();
    // The list is already at its limit of 50, so the entry at the front makes way, the old second
    // entry moves up and the new one goes last.
    auto added = su::addRawEmbedding(list, fresh, axis(60), dateAt(99), 50);
    ASSERT_TRUE(added);
    ASSERT_EQ(added->updated.size(), 50u);
    EXPECT_EQ(added->updated.front().segmentId(), list[1].segmentId());
    EXPECT_EQ(added->updated.back().segmentId(), fresh);
    EXPECT_TRUE(added->shouldRecalculate);

    // Counted after eviction: recalculation once the result holds three.
    std::vector<RawEmbedding> small;
    for (std::size_t expectedSize : {1u, 2u, 3u}) {
        auto r = su::addRawEmbedding(small, UUID::random(), axis(expectedSize), dateAt(0), 50);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->shouldRecalculate, expectedSize >= 3);
        small = r->updated;
    }
    // The list is not cut down to the limit: with a limit of 0, three entries in still give three
    // out.
    auto capped = su::addRawEmbedding(small, UUID::random(), axis(9), dateAt(0), 0);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->updated.size(), 3u);

    UUID bad = UUID::random();
    EXPECT_FALSE(su::addRawEmbedding(list, bad, std::vector<float>(256, 0.0f), dateAt(0), 50));
    EXPECT_TRUE(loggedMessage(log, AppLogger::Level::warning, "Invalid embedding for segment " + bad.uuidString()));

    auto removed = su::removeRawEmbedding(list, list[3].segmentId());
    EXPECT_EQ(removed.updated.size(), 49u);
    ASSERT_TRUE(removed.removed);
    EXPECT_EQ(removed.removed->segmentId(), list[3].segmentId());
    EXPECT_TRUE(removed.shouldRecalculate);
    // A miss returns the full list and asks for no recalculation, since nothing changed. Removing
    // the sole entry asks for none either, as there is nothing left to average.
    auto missed = su::removeRawEmbedding(list, UUID::random());
    EXPECT_EQ(missed.updated.size(), 50u);
    EXPECT_FALSE(missed.removed);
    EXPECT_FALSE(missed.shouldRecalculate);
    auto last = su::removeRawEmbedding({list[0]}, list[0].segmentId());
    EXPECT_FALSE(last.shouldRecalculate);
}

TEST(SpeakerUtilities, UpdateSpeakerWithSegment) {
    std::vector<RawEmbedding> raws = {RawEmbedding(UUID::random(), axis(0), dateAt(0))};
    // Duration 0.5 is below the minimum of 1.0, the last argument, so the whole update is refused;
    // a zero embedding is refused as well.
    EXPECT_FALSE(su::updateSpeakerWithSegment(axis(0), raws, 3.0f, 0.5f, axis(1), UUID::random(), 0.9f, 1.0f));
    EXPECT_FALSE(su::updateSpeakerWithSegment(axis(0), raws, 3.0f, 2.0f, std::vector<float>(256, 0.0f),
                                              UUID::random(), 0.9f, 1.0f));
    UUID seg = UUID::random();
    // Durations add to 3 + 2 = 5, and two raw entries are too few to ask for a recalculation. The
    // blend starts from the main embedding passed in, 0.9 (1, 0) + 0.1 (0, 1), so component 0 is
    // 0.9 / sqrt(0.82), about 0.994. Speaker::updateMainEmbedding blends from the mean of the raw
    // list instead and would give about 0.654.
    auto r = su::updateSpeakerWithSegment(axis(0), raws, 3.0f, 2.0f, axis(1), seg, 0.9f, 1.0f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->updatedRawEmbeddings.size(), 2u);
    EXPECT_EQ(r->updatedRawEmbeddings.back().segmentId(), seg);
    EXPECT_FLOAT_EQ(r->updatedDuration, 5.0f);
    EXPECT_FALSE(r->shouldRecalculate);
    ASSERT_TRUE(r->updatedMainEmbedding);
    float n = std::sqrt(0.81f + 0.01f);
    EXPECT_NEAR((*r->updatedMainEmbedding)[0], 0.9f / n, 1e-6);
    // A main embedding of another width blends to none, the rest still holds.
    auto mismatch = su::updateSpeakerWithSegment(axis(0, 8), raws, 0, 2.0f, axis(1), seg, 0.9f, 1.0f);
    ASSERT_TRUE(mismatch);
    EXPECT_FALSE(mismatch->updatedMainEmbedding);
}

TEST(SpeakerUtilities, MergeAndAverage) {
    std::vector<RawEmbedding> a, b;
    for (int i = 0; i < 40; ++i) a.push_back(RawEmbedding(UUID::random(), axis(0), dateAt(i)));
    for (int i = 0; i < 20; ++i) b.push_back(RawEmbedding(UUID::random(), axis(1), dateAt(100 + i)));
    // Sixty entries against a limit of 50 drop a's ten oldest, times 0 to 9. The main embedding is
    // averaged after that cut, from 30 and 20 entries: (0.6, 0.4), whose first component
    // normalises to about 0.832. Averaging before the cut would weigh them 40 to 20.
    auto m = su::mergeSpeakers(a, 1.5f, b, 2.5f, 50);
    ASSERT_EQ(m.mergedRaw.size(), 50u);
    EXPECT_EQ(m.mergedRaw.front().timestamp(), dateAt(119));
    EXPECT_EQ(m.mergedRaw.back().timestamp(), dateAt(10));
    EXPECT_FLOAT_EQ(m.mergedDuration, 4.0f);
    ASSERT_TRUE(m.newMainEmbedding);
    // 30 along axis 0 and 20 along axis 1.
    float n = std::sqrt(0.6f * 0.6f + 0.4f * 0.4f);
    EXPECT_NEAR((*m.newMainEmbedding)[0], 0.6f / n, 1e-5);
    EXPECT_FALSE(su::mergeSpeakers({}, 0, {}, 0, 50).newMainEmbedding);

    EXPECT_FALSE(su::averageEmbeddings({}));
    // The first entry sets the width, so an empty one at the front gives no result even with a
    // usable one behind it. In the next call the entry of width 3 is skipped, leaving the mean (1,
    // 1).
    EXPECT_FALSE(su::averageEmbeddings({{}, {1, 2}}));
    auto avg = su::averageEmbeddings({{2, 0}, {0, 2}, {5, 5, 5}});
    ASSERT_TRUE(avg);
    EXPECT_NEAR((*avg)[0], 1.0f / std::sqrt(2.0f), 1e-6);
    EXPECT_NEAR((*avg)[1], 1.0f / std::sqrt(2.0f), 1e-6);
}
