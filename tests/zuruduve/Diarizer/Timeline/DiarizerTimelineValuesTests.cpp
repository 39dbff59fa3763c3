/*
 * Checks the plain value types around the timeline: how a configuration turns seconds into frames,
 * how segments compare, grow and merge, how a chunk looks up probabilities, and what the error
 * texts say. The conversion from seconds to frames is common ground: the configuration and
 * segments built from times both round halves away from zero and refuse the same inputs. The tests
 * are independent of each other and use small literals that can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerChunkResult.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerSegment.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimelineConfig.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimelineError.hpp"

using namespace zuruduve;

TEST(DiarizerTimelineConfig, FrameInitialiserDefaultsAndPresets) {
    DiarizerTimelineConfig c(std::nullopt, std::nullopt, 0.4f, 0.3f, 1, 2, 3, 4, DiarizerActivityType::logits, 9, false);
    EXPECT_EQ(c.numSpeakers, 1);
    EXPECT_FLOAT_EQ(c.frameDurationSeconds, 0.08f);
    EXPECT_EQ(c.onsetPadFrames, 1);
    EXPECT_EQ(c.minFramesOff, 4);
    EXPECT_EQ(c.maxStoredFrames, 9);
    EXPECT_FALSE(c.storeSegments);

    const auto& s = DiarizerTimelineConfig::sortformerDefault();
    EXPECT_EQ(s.numSpeakers, 4);
    EXPECT_FLOAT_EQ(s.frameDurationSeconds, 0.08f);
    EXPECT_EQ(s, DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    EXPECT_FALSE(s.maxStoredFrames.has_value());
    EXPECT_EQ(s.activityType, DiarizerActivityType::sigmoids);
    EXPECT_TRUE(s.storeSegments);
}

TEST(DiarizerTimelineConfig, SecondsRoundHalvesAwayFromZero) {
    auto c = DiarizerTimelineConfig::defaultConfig(2, 0.08f);
    c.setMinDurationOn(0.2f);  // 2.5 frames
    EXPECT_EQ(c.minFramesOn, 3);
    EXPECT_FLOAT_EQ(c.minDurationOn(), 0.24f);
    c.setOnsetPadSeconds(-0.2f);
    // -0.2 s is -2.5 frames; floor(x + 0.5) would give -2 here, so the rounding has to respect the
    // sign.
    EXPECT_EQ(c.onsetPadFrames, -3);
    // The frame lasts 0.1 s here, so the four times give 1, 2, 3 and 4.4 frames, the last rounded
    // down to 4.
    const auto s = DiarizerTimelineConfig::inSeconds(std::nullopt, 0.1f, 0.5f, 0.5f, 0.1f, 0.2f, 0.3f, 0.44f,
                                                     DiarizerActivityType::sigmoids, std::nullopt, true);
    EXPECT_EQ(s.onsetPadFrames, 1);
    EXPECT_EQ(s.offsetPadFrames, 2);
    EXPECT_EQ(s.minFramesOn, 3);
    EXPECT_EQ(s.minFramesOff, 4);
}

TEST(DiarizerTimelineConfig, UnconvertibleSecondsAreRefusedAndChangeNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float seconds, frame;
    } cases[] = {{nan, 0.08f}, {inf, 0.08f}, {-inf, 0.08f}, {1.0f, 0.0f}, {0.0f, 0.0f}, {1e30f, 1e-10f}, {1.0f, nan}};
    for (const auto& k : cases) {
        // Besides plain NaN and infinity, some pairs fail through the division: 1/0 is infinite,
        // 0/0 is NaN and 1e30/1e-10 is far beyond a 64-bit frame count. A bad frame length is
        // accepted by defaultConfig() and refused only when a time is converted.
        auto c = DiarizerTimelineConfig::defaultConfig(1, k.frame);
        c.minFramesOff = 5;
        EXPECT_THROW(c.setMinDurationOff(k.seconds), std::invalid_argument) << k.seconds << " / " << k.frame;
        EXPECT_EQ(c.minFramesOff, 5);
        EXPECT_THROW(DiarizerTimelineConfig::inSeconds(1, k.frame, 0.5f, 0.5f, k.seconds, 0, 0, 0,
                                                       DiarizerActivityType::sigmoids, std::nullopt, true),
                     std::invalid_argument);
        EXPECT_THROW(DiarizerSegment::fromTimes(0, k.seconds, 1.0f, true, k.frame), std::invalid_argument);
    }
}

TEST(DiarizerActivityType, EvaluationFunctions) {
    const auto sig = evaluationFunction(DiarizerActivityType::sigmoids);
    const auto logit = evaluationFunction(DiarizerActivityType::logits);
    for (float v : {-3.0f, 0.0f, 0.25f, 1.0f, 7.5f}) EXPECT_EQ(sig(v), v);
    EXPECT_FLOAT_EQ(logit(0.5f), 0.0f);
    // Inputs are clamped to [0.000001, 0.999999] first; without that, 0 would give minus infinity
    // and 1 a division by zero.
    EXPECT_FLOAT_EQ(logit(0.0f), std::log(1e-6f / (1.0f - 1e-6f)));
    EXPECT_FLOAT_EQ(logit(-4.0f), logit(1e-6f));
    EXPECT_FLOAT_EQ(logit(1.0f), std::log(0.999999f / (1.0f - 0.999999f)));
    EXPECT_FLOAT_EQ(logit(0.9f), std::log(9.0f));
}

TEST(DiarizerSegment, DerivedValuesOverlapAndAbsorb) {
    DiarizerSegment a(2, 10, 20, true, 0.08f, 0.5f);
    EXPECT_EQ(a.length(), 10);
    EXPECT_FLOAT_EQ(a.startTime(), 0.8f);
    EXPECT_FLOAT_EQ(a.endTime(), 1.6f);
    EXPECT_FLOAT_EQ(a.duration(), 0.8f);
    EXPECT_EQ(a.speakerLabel(), "Speaker 2");
    EXPECT_EQ(DiarizerSegment(0, 0, 1, true, 0.08f).speakerLabel(), "Speaker 0");

    // Touching counts as overlapping: a ends at 20 and a segment starting at 20 passes, though the
    // two share no frame.
    EXPECT_TRUE(a.overlaps(DiarizerSegment(2, 20, 30, true, 0.08f)));
    EXPECT_FALSE(a.overlaps(DiarizerSegment(2, 21, 30, true, 0.08f)));

    DiarizerSegment b(2, 25, 55, false, 0.08f, 0.9f);
    const UUID id = a.id();
    a.absorb(b);
    EXPECT_EQ(a.startFrame, 10);
    EXPECT_EQ(a.endFrame, 55);
    // The mean is weighted by each segment's own length: (5 + 27) / 40 = 0.8. The gap from 20 to
    // 25 belongs to the merged range but carries no weight.
    EXPECT_FLOAT_EQ(a.activity, (0.5f * 10 + 0.9f * 30) / 40);
    EXPECT_TRUE(a.isFinalized);
    EXPECT_EQ(a.id(), id);

    DiarizerSegment z1(0, 5, 5, true, 0.08f, 0.7f), z2(0, 5, 5, true, 0.08f, 0.3f);
    // Two empty segments have a total weight of 0, so the mean would be 0/0; the result has to be
    // 0 instead.
    z1.absorb(z2);
    EXPECT_EQ(z1.activity, 0.0f);

    DiarizerSegment e(0, 5, 8, true, 0.08f);
    // 6 lies before the end and 7 after the start, so neither call may shrink the segment.
    e.extendEnd(6);
    e.extendStart(7);
    EXPECT_EQ(e.startFrame, 5);
    EXPECT_EQ(e.endFrame, 8);
    e.extendEnd(12);
    e.extendStart(-2);
    EXPECT_EQ(e.startFrame, -2);
    EXPECT_EQ(e.endFrame, 12);

    const auto t = DiarizerSegment::fromTimes(1, 0.2f, 0.44f, true, 0.08f);
    EXPECT_EQ(t.startFrame, 3);
    EXPECT_EQ(t.endFrame, 6);
}

TEST(DiarizerSegment, EqualityIgnoresIdentityAndActivityAndOrderIsStartEndSlot) {
    // The two also differ in the finalized flag and the frame duration, and neither takes part in
    // equality.
    DiarizerSegment a(1, 3, 9, true, 0.08f, 0.1f), b(1, 3, 9, false, 0.04f, 0.9f);
    EXPECT_EQ(a, b);
    EXPECT_NE(a.id(), b.id());
    std::vector<DiarizerSegment> v{{2, 5, 9, true, 0.08f}, {1, 5, 9, true, 0.08f}, {0, 5, 7, true, 0.08f},
                                   {3, 1, 20, true, 0.08f}};
    std::sort(v.begin(), v.end());
    EXPECT_EQ(v[0].speakerIndex, 3);
    EXPECT_EQ(v[1].speakerIndex, 0);
    EXPECT_EQ(v[2].speakerIndex, 1);
    EXPECT_EQ(v[3].speakerIndex, 2);
}

TEST(DiarizerChunkResult, LookupsAreZeroOutsideTheirArrays) {
    DiarizerChunkResult c(10, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.5f, 0.6f}, 1);
    EXPECT_EQ(c.tentativeStartFrame(), 12);
    EXPECT_FLOAT_EQ(c.probability(1, 1, 2), 0.4f);
    EXPECT_EQ(c.probability(0, 2, 2), 0.0f);   // frame == count
    // Slot 2 of frame 0 would compute index 2 and read 0.3, which belongs to slot 0 of frame 1, so
    // the slot needs its own bound.
    EXPECT_EQ(c.probability(2, 0, 2), 0.0f);   // slot beyond the count
    EXPECT_EQ(c.probability(-1, 0, 2), 0.0f);
    EXPECT_FLOAT_EQ(c.tentativeProbability(1, 0, 2), 0.6f);
    EXPECT_EQ(c.tentativeProbability(0, 1, 2), 0.0f);
    // A frame count larger than the array is not trusted.
    DiarizerChunkResult lying(0, {0.1f}, 50, {}, 0);
    // Frame 30 lies within the claimed 50 but past the one value present, so the array size
    // decides.
    EXPECT_EQ(lying.probability(0, 30, 1), 0.0f);
}

TEST(DiarizerTimelineError, Descriptions) {
    EXPECT_STREQ(DiarizerTimelineError::misalignedFinalizedPredictions(10, 4).what(),
                 "The number of finalized predictions (10) isn't a multiple of the speaker count (4).");
    EXPECT_STREQ(DiarizerTimelineError::misalignedTentativePredictions(7, 3).what(),
                 "The number of tentative predictions (7) isn't a multiple of the speaker count (3).");
    EXPECT_EQ(DiarizerTimelineError::misalignedTentativePredictions(7, 3).count(), 7);
}
