// Constants, language packs, placements and the error texts.
#include <gtest/gtest.h>

#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsModelPlacement.hpp"

using namespace zuruduve;

// Pins the fixed numbers, raw names and error texts that callers and model folders depend on, so
// that an accidental edit fails a test. The constants are compared one by one, the language and
// placement names are read in both directions or looked up by exact spelling, and the errors are
// checked for kind, text and equality. The tests share no state and load no model.
TEST(PocketTtsConstants, HoldTheModelFamilysNumbers) {
    EXPECT_EQ(PocketTtsConstants::audioSampleRate, 24000);
    EXPECT_EQ(PocketTtsConstants::samplesPerFrame, 1920);
    // A frame lasts 80 ms. The multiplication comes first because 1920 / 24000 is 0 in integer
    // arithmetic.
    EXPECT_EQ(PocketTtsConstants::samplesPerFrame * 1000 / PocketTtsConstants::audioSampleRate, 80);
    EXPECT_EQ(PocketTtsConstants::latentDim, 32);
    EXPECT_EQ(PocketTtsConstants::transformerDim, 1024);
    EXPECT_EQ(PocketTtsConstants::vocabSize, 4001);
    EXPECT_EQ(PocketTtsConstants::embeddingDim, 1024);
    EXPECT_EQ(PocketTtsConstants::numLsdSteps, 8);
    EXPECT_EQ(PocketTtsConstants::condPrefillMaxTokens, 256);
    EXPECT_FLOAT_EQ(PocketTtsConstants::temperature, 0.7f);
    EXPECT_FLOAT_EQ(PocketTtsConstants::eosThreshold, -4.0f);
    EXPECT_EQ(PocketTtsConstants::shortTextPadFrames, 3);
    EXPECT_EQ(PocketTtsConstants::longTextExtraFrames, 1);
    EXPECT_EQ(PocketTtsConstants::extraFramesAfterDetection, 2);
    EXPECT_EQ(PocketTtsConstants::shortTextWordThreshold, 5);
    EXPECT_EQ(PocketTtsConstants::preferredTokensPerChunk, 50);
    EXPECT_EQ(PocketTtsConstants::maxTokensPerChunk, 512);
    EXPECT_EQ(PocketTtsConstants::kvCacheMaxLen, 512);
    EXPECT_STREQ(PocketTtsConstants::defaultVoice, "alba");
    EXPECT_EQ(PocketTtsConstants::voicePromptLength, 125);
    EXPECT_STREQ(PocketTtsConstants::defaultModelsSubdirectory, "Models");
}

TEST(PocketTtsLanguage, RawValuesDepthsAndFolders) {
    const auto& all = PocketTtsLanguage::allCases();
    const std::vector<std::string> raw{"english",     "french_24l", "german",         "german_24l", "italian",
                                       "italian_24l", "portuguese", "portuguese_24l", "spanish",    "spanish_24l"};
    // Both lists are indexed together below, so a differing size has to stop the test here.
    ASSERT_EQ(all.size(), raw.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(raw[i]);
        EXPECT_EQ(all[i].rawValue(), raw[i]);
        // Works because the list alternates: even places hold the 6-layer packs and odd places the
        // 24-layer ones, as with english at 0 and french_24l at 1. A new language that breaks the
        // pattern needs another check.
        EXPECT_EQ(all[i].transformerLayers(), i % 2 == 0 ? 6 : 24);
        EXPECT_EQ(all[i].repoSubdirectory(), "v2.1/" + raw[i]);
        EXPECT_EQ(PocketTtsLanguage::fromRawValue(raw[i]), all[i]);
    }
    EXPECT_EQ(all.front(), PocketTtsLanguage::english);
    EXPECT_EQ(all.back(), PocketTtsLanguage::spanish24L);
    // Matching is exact: case counts, blanks are not trimmed, and a spelling close to the
    // constant's name is no raw value.
    for (const char* bad : {"French_24l", "french_24L", "french24L", "ENGLISH", "", "english "})
        EXPECT_FALSE(PocketTtsLanguage::fromRawValue(bad)) << bad;
    // The hash is that of the raw string, so equal languages hash alike.
    EXPECT_EQ(std::hash<PocketTtsLanguage>()(PocketTtsLanguage::german), std::hash<std::string>()("german"));
}

TEST(PocketTtsModelPlacement, RawValuesMatchExactly) {
    EXPECT_EQ(PocketTtsModelPlacement::fromRawValue("ane-state"), PocketTtsModelPlacement::aneState);
    EXPECT_EQ(PocketTtsModelPlacement::fromRawValue("gpu"), PocketTtsModelPlacement::gpu);
    // The constant's own name is refused as well, since the raw value is spelled with a hyphen.
    for (const char* bad : {"aneState", "ane_state", "GPU"}) EXPECT_FALSE(PocketTtsModelPlacement::fromRawValue(bad));
}

TEST(PocketTTSError, DescriptionsWrapTheDetail) {
    struct Row {
        PocketTTSError error;
        PocketTTSError::Kind kind;
        const char* text;
    };
    // The wrapping is purely textual. A detail that is already a sentence still gets "Model" and
    // "not found" around it, and an empty one leaves the trailing blank.
    const Row rows[] = {
        {PocketTTSError::downloadFailed("x"), PocketTTSError::Kind::downloadFailed, "Download failed: x"},
        {PocketTTSError::corruptedModel("m"), PocketTTSError::Kind::corruptedModel, "Model m is corrupted"},
        {PocketTTSError::modelNotFound("PocketTTS cond_step model not loaded"), PocketTTSError::Kind::modelNotFound,
         "Model PocketTTS cond_step model not loaded not found"},
        {PocketTTSError::processingFailed(""), PocketTTSError::Kind::processingFailed, "Processing failed: "},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.error.kind(), r.kind);
        EXPECT_STREQ(r.error.what(), r.text);
        EXPECT_EQ(r.error.errorDescription(), r.text);
    }
    EXPECT_EQ(PocketTTSError::processingFailed("a"), PocketTTSError::processingFailed("a"));
    // Equal details are not enough: the kind has to match too.
    EXPECT_FALSE(PocketTTSError::processingFailed("a") == PocketTTSError::modelNotFound("a"));
}
