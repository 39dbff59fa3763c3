/*
 * Holds the ASR constants to exact values and checks the three functions that compute from them or
 * from a vocabulary: the encoder frame count, the minimum sample count and the punctuation ids.
 * The tests share no state, so each can run alone.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "zuruduve/Shared/ASRConstants.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace C = zuruduve::ASRConstants;

// Several values depend on each other and must change together: 16000 * 15.0 = 240000 samples, 160
// * 8 = 1280 samples per frame, and 1280 / 16000 = 0.08 seconds.
TEST(ASRConstants, Values) {
    EXPECT_EQ(C::sampleRate, 16000);
    EXPECT_EQ(C::maxDurationSeconds, 15.0);
    EXPECT_EQ(C::maxModelSamples, 240000);
    EXPECT_EQ(C::minimumAudioDurationSeconds, 0.3);
    EXPECT_EQ(C::melHopSize, 160);
    EXPECT_EQ(C::encoderSubsampling, 8);
    EXPECT_EQ(C::samplesPerEncoderFrame, 1280);
    EXPECT_EQ(C::samplesPerEncoderFrame, C::melHopSize * C::encoderSubsampling);
    EXPECT_EQ(C::secondsPerEncoderFrame, 0.08);
    EXPECT_EQ(C::encoderHiddenSize, 1024);
    EXPECT_EQ(C::decoderHiddenSize, 640);
    EXPECT_EQ(C::standardOverlapFrames, 25);
    EXPECT_EQ(C::duplicateFrameTolerance, 25);
    EXPECT_EQ(C::highWERThreshold, 0.15);
    EXPECT_EQ(C::minConfidence, 0.1f);
    EXPECT_EQ(C::maxConfidence, 1.0f);
    EXPECT_STREQ(C::sentencePieceWordBoundary, "\xE2\x96\x81");
    EXPECT_EQ(C::punctuationTokens(), (std::vector<int>{7883, 7956, 8020}));
    EXPECT_EQ(C::sentenceFinalPunctuation(),
              (std::unordered_set<std::string>{".", "?", "!", "\xE3\x80\x82", "\xEF\xBC\x9F", "\xEF\xBC\x81"}));
}

// A partly filled frame counts as a whole one: 240000 / 1280 = 187.5 gives 188, while 1280 samples
// still fit in one.
TEST(ASRConstants, EncoderFramesRoundUp) {
    struct Row {
        std::int64_t samples, frames;
    } rows[] = {{0, 0}, {1, 1}, {1279, 1}, {1280, 1}, {1281, 2}, {2560, 2}, {240000, 188}, {480000, 375}};
    for (auto r : rows) EXPECT_EQ(C::calculateEncoderFrames(r.samples), r.frames) << r.samples;
}

// The fraction is dropped: a rate of 1 needs 0.3 of a sample, which becomes 0.
TEST(ASRConstants, MinimumRequiredSamplesTruncates) {
    EXPECT_EQ(C::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(C::minimumRequiredSamples(44100), 13230);
    EXPECT_EQ(C::minimumRequiredSamples(22050), 6615);
    EXPECT_EQ(C::minimumRequiredSamples(1), 0);
    EXPECT_EQ(C::minimumRequiredSamples(0), 0);
}

TEST(ASRConstants, PunctuationTokenIdsDropOneLeadingMarkerOrBlank) {
    const std::string marker = "\xE2\x96\x81";
    // One leading marker or blank is removed, then the rest must equal a sentence-final mark. Ids
    // 4, 9, 10 and 11 still have a second prefix after that, 5 is two marks, 12 is a comma, and 13
    // and 14 end up empty.
    zuruduve::TokenVocabulary vocab{
        {1, marker + "."}, {2, " ?"}, {3, "!"}, {4, marker + marker + "."}, {5, ".."},
        {6, "\xE3\x80\x82"}, {7, marker + "\xEF\xBC\x9F"}, {8, " \xEF\xBC\x81"}, {9, "  ."}, {10, marker + " ."},
        {11, " " + marker + "!"}, {12, ","}, {13, ""}, {14, marker},
    };
    EXPECT_EQ(C::punctuationTokenIds(vocab), (zuruduve::VocabularyIdSet{1, 2, 3, 6, 7, 8}));
    EXPECT_TRUE(C::punctuationTokenIds({}).empty());
    // The fixed token list plays no part.
    EXPECT_TRUE(C::punctuationTokenIds({{7883, "a"}, {7956, "b"}}).empty());
}
