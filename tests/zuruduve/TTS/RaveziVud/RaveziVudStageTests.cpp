/*
 * Checks the plain data around synthesis: the list of stages with their model bundles, the timings
 * per stage, and the joining of several results into one. The stage list has to agree with the set
 * of required models, and joining adds up counts and timings while it appends samples, ids and
 * durations in the order of the parts.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "zuruduve/ModelNames.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudStage.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudSynthesisResult.hpp"

using namespace zuruduve;

TEST(RaveziVudStageTests, StagesInChainOrderWithTheirBundles) {
    const std::vector<std::pair<std::string, std::string>> expected{
        {"albert", "KokoroAlbert.mlmodelc"},   {"postAlbert", "KokoroPostAlbert.mlmodelc"},
        {"alignment", "KokoroAlignment.mlmodelc"}, {"prosody", "KokoroProsody_v2.mlmodelc"},
        {"noise", "KokoroNoise_v2.mlmodelc"},   {"vocoder", "KokoroVocoder.mlmodelc"},
        {"tail", "KokoroTail_v2.mlmodelc"},
    };
    // Fatal on a mismatch, because the loop below indexes allCases() by the expected size.
    ASSERT_EQ(RaveziVudStage::allCases().size(), expected.size());
    ModelNames::NameSet bundles;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const RaveziVudStage stage = RaveziVudStage::allCases()[i];
        EXPECT_EQ(stage.rawValue(), expected[i].first);
        EXPECT_EQ(stage.bundleName(), expected[i].second);
        EXPECT_EQ(RaveziVudStage::fromRawValue(expected[i].first), stage);
        bundles.insert(stage.bundleName());
    }
    // Comparing the sets catches both a stage whose bundle is not required and a required model
    // without a stage.
    EXPECT_EQ(bundles, ModelNames::RaveziVud::requiredCoreMLModels());
    // Lookup needs the exact raw value: a different case or the bundle's name gives an empty
    // result.
    EXPECT_FALSE(RaveziVudStage::fromRawValue("Albert"));
    EXPECT_FALSE(RaveziVudStage::fromRawValue("KokoroAlbert.mlmodelc"));
    std::unordered_set<RaveziVudStage> set(RaveziVudStage::allCases().begin(), RaveziVudStage::allCases().end());
    EXPECT_EQ(set.size(), 7u);
}

TEST(RaveziVudStageTests, TimingsSumInFieldOrder) {
    RaveziVudStageTimings t;
    EXPECT_EQ(t.totalMs(), 0.0);
    t.albert = 1.5;
    t.tail = 2.25;
    t.vocoder = 10;
    // 1.5 + 2.25 + 10 is 13.75. These values are exact in binary, so plain equality needs no
    // tolerance.
    EXPECT_EQ(t.totalMs(), 13.75);
    RaveziVudStageTimings u = t;
    EXPECT_EQ(u, t);
    u.noise = 0.5;
    EXPECT_NE(u, t);
}

TEST(RaveziVudSynthesisResultTests, DurationAndJoining) {
    RaveziVudStageTimings t1;
    t1.albert = 1;
    t1.tail = 2;
    RaveziVudStageTimings t2;
    t2.albert = 3;
    t2.prosody = 4;
    // In both results the durations add up to the frame count, 1 + 2 + 3 + 4 + 2 = 12 and 1 + 1 +
    // 1 = 3, with one id per encoder token.
    const RaveziVudSynthesisResult a(std::vector<float>(24000, 0.1f), 24000, 5, 12, t1, {0, 1, 2, 3, 0},
                                     {1, 2, 3, 4, 2}, std::string("Hi."), "hˈI");
    const RaveziVudSynthesisResult b({0.5f, -0.5f}, 22050, 3, 3, t2, {0, 9, 0}, {1, 1, 1}, std::nullopt, "x");
    EXPECT_EQ(a.durationSeconds(), 1.0);

    const auto one = RaveziVudSynthesisResult::concatenating({a});
    EXPECT_EQ(one.samples, a.samples);
    EXPECT_EQ(one.inputIds, a.inputIds);
    EXPECT_EQ(one.predictedDurations, a.predictedDurations);
    EXPECT_EQ(one.encoderTokens, 5);
    EXPECT_EQ(one.acousticFrames, 12);
    EXPECT_EQ(one.timings, t1);
    // Joining drops the text and the phonemes even for a single part, although a has both.
    EXPECT_FALSE(one.normalizedText);
    EXPECT_EQ(one.phonemes, "");

    const auto both = RaveziVudSynthesisResult::concatenating({a, b});
    EXPECT_EQ(both.samples.size(), 24002u);
    EXPECT_EQ(both.samples.back(), -0.5f);
    EXPECT_EQ(both.sampleRate, 24000);
    EXPECT_EQ(both.inputIds, (std::vector<std::int32_t>{0, 1, 2, 3, 0, 0, 9, 0}));
    EXPECT_EQ(both.predictedDurations, (std::vector<std::int32_t>{1, 2, 3, 4, 2, 1, 1, 1}));
    EXPECT_EQ(both.encoderTokens, 8);
    EXPECT_EQ(both.acousticFrames, 15);
    // Timings are added field by field: albert is 1 + 3, while prosody and tail each come from one
    // part.
    EXPECT_EQ(both.timings.albert, 4);
    EXPECT_EQ(both.timings.prosody, 4);
    EXPECT_EQ(both.timings.tail, 2);

    // An empty list is valid input and gives an empty result with zero counts, not an error.
    const auto none = RaveziVudSynthesisResult::concatenating({});
    EXPECT_TRUE(none.samples.empty());
    EXPECT_EQ(none.sampleRate, 24000);
    EXPECT_EQ(none.encoderTokens, 0);
    EXPECT_EQ(none.acousticFrames, 0);
    EXPECT_EQ(none.timings, RaveziVudStageTimings());
}
