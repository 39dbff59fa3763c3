// Constants, the Nano capacity buckets and the seven error texts.
#include <gtest/gtest.h>

#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"

using namespace zuruduve;

// Pins down fixed values that callers rely on: the language sets, the cache sizes computed from
// the model dimensions, the Nano capacity buckets with their generation budget, and the exact
// wording and equality of the errors. It needs no models or files, so a failure here points
// straight at a changed constant, formula or message.
TEST(ChatterboxConstants, LanguagesAndProductionDims) {
    EXPECT_EQ(ChatterboxConstants::supportedLanguages().size(), 18u);
    EXPECT_EQ(ChatterboxConstants::unsupportedLanguages().size(), 5u);
    EXPECT_TRUE(ChatterboxConstants::supportedLanguages().count("fr"));
    EXPECT_FALSE(ChatterboxConstants::supportedLanguages().count("zh"));
    const auto d = ChatterboxConstants::production();
    EXPECT_EQ(d.layerElements(2), 2'097'152);
    EXPECT_EQ(ChatterboxNanoConstants::dims().layerElements(1), 1'179'648);
    EXPECT_EQ(ChatterboxNanoConstants::dims(ChatterboxNanoOutputCapacity::extended).melFrameBucket, 2000);
}

TEST(ChatterboxNanoOutputCapacity, BucketsAndBudget) {
    const ChatterboxNanoOutputCapacity s = ChatterboxNanoOutputCapacity::standard;
    const ChatterboxNanoOutputCapacity e = ChatterboxNanoOutputCapacity::extended;
    EXPECT_EQ(s.flowTokenBucket(), 500);
    EXPECT_EQ(s.melFrameBucket(), 1000);
    EXPECT_EQ(e.flowTokenBucket(), 1000);
    EXPECT_EQ(e.melFrameBucket(), 2000);
    // The budget is the flow bucket less the prompt tokens and three more: 500 - 150 - 3 = 347,
    // and 1000 - 150 - 3 = 847.
    EXPECT_EQ(s.generationBudget(150), 347);
    EXPECT_EQ(e.generationBudget(150), 847);
    // The plain subtraction would give -103; the budget stops at zero instead of going negative.
    EXPECT_EQ(s.generationBudget(600), 0);
    // Raw values are matched by exact case, and an unknown one gives an empty result rather than a
    // default capacity.
    EXPECT_FALSE(ChatterboxNanoOutputCapacity::fromRawValue("Extended"));
}

TEST(ChatterboxError, Descriptions) {
    // The audio length in the generation message follows from 40 ms a token: 466 tokens are 18.64
    // s, printed as 18.6.
    const struct {
        ChatterboxError error;
        const char* text;
    } cases[] = {
        {ChatterboxError::downloadFailed("x"), "Chatterbox download failed: x"},
        {ChatterboxError::modelNotFound("y"), "Chatterbox model not found: y"},
        {ChatterboxError::malformedAsset("z"), "Chatterbox asset is malformed: z"},
        {ChatterboxError::unsupportedLanguage("zh"),
         "Chatterbox language 'zh' is not supported by the Brisel frontend yet (needs language-specific text "
         "preprocessing). Supported: ar, da, de, el, en, es, fi, fr, hi, it, ms, nl, no, pl, pt, sv, sw, tr"},
        {ChatterboxError::textTooLong(221, 220),
         "Text tokenizes to 221 BPE tokens but the usable budget is 220 (the prefill window minus the voice's "
         "conditioning); split the text"},
        {ChatterboxError::generationTooLong(480, 466),
         "Generated 480 speech tokens but the usable budget is 466 \u2248 18.6 s of audio (the flow bucket minus "
         "the voice's prompt tokens); split the text or load ChatterboxNanoOutputCapacity.extended (Nano only)"},
        {ChatterboxError::processingFailed("w"), "Chatterbox synthesis failed: w"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
    EXPECT_EQ(ChatterboxError::textTooLong(3, 4), ChatterboxError::textTooLong(3, 4));
    // Equality covers the kind as well as the numbers, so two errors with the same counts still
    // differ.
    EXPECT_FALSE(ChatterboxError::textTooLong(3, 4) == ChatterboxError::generationTooLong(3, 4));
}
