/*
 * Fixes the arithmetic of streaming Sortformer: corrected settings, presets, reserved buffers and
 * the cutting of mel features into overlapping chunks. The config drives the rest, since its
 * lengths size both the buffers of the streaming state and the chunks of the feature loader. The
 * default preset runs through these tests: 48 new mel frames per chunk, with 8 before and 56 after
 * them as context, 112 in total.
 */
#include <gtest/gtest.h>

#include "zuruduve/Diarizer/Sortformer/SortformerConfig.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerError.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "zuruduve/Diarizer/Sortformer/StreamingUpdateResult.hpp"

using namespace zuruduve;
using Precision = ModelNames::Sortformer::ModelPrecision;
using Variant = ModelNames::Sortformer::Variant;

TEST(SortformerConfig, InitialiserCorrections) {
    struct Case {
        int chunkLen, fifoLen, spkcacheLen, updatePeriod, silFrames;
        int wantChunkLen, wantSpkcacheLen, wantUpdatePeriod;
    } cases[] = {
        {0, 40, 188, 31, 3, 1, 188, 31},    // chunkLen at least 1
        {6, 40, 10, 31, 3, 6, 16, 31},      // cache holds (3 + 1) x 4
        {6, 40, 188, 500, 3, 6, 188, 46},   // at most fifoLen + chunkLen
        {6, 40, 188, 2, 3, 6, 188, 6},      // at least chunkLen
        {0, 0, 188, 0, 3, 1, 188, 1},       // the corrected chunkLen bounds the period
    };
    // Corrections build on each other: chunkLen is raised first, and its corrected value then
    // bounds the update period. In the last row chunkLen 0 becomes 1, so the period must lie
    // between 1 and 0 + 1.
    for (const auto& k : cases) {
        SortformerConfig c(std::nullopt, Precision::fp16, k.chunkLen, 1, 7, k.fifoLen, k.spkcacheLen, k.updatePeriod,
                           0.2f, k.silFrames);
        EXPECT_EQ(c.chunkLen, k.wantChunkLen);
        EXPECT_EQ(c.spkcacheLen, k.wantSpkcacheLen);
        EXPECT_EQ(c.spkcacheUpdatePeriod, k.wantUpdatePeriod);
        EXPECT_EQ(c.numSpeakers, 4);
        EXPECT_EQ(c.maxIndex, 99999);
    }
    // Only the constructor corrects values. Code that assigns fields afterwards has to keep them
    // in range itself.
    SortformerConfig later = SortformerConfig::defaultConfig();
    later.chunkLen = 0;  // settable fields take no correction
    EXPECT_EQ(later.chunkLen, 0);
}

TEST(SortformerConfig, PresetsAndDerivedValues) {
    EXPECT_EQ(SortformerConfig::defaultConfig(), SortformerConfig::fastV2_1());
    EXPECT_FALSE(SortformerConfig::defaultConfig().isCompatible(SortformerConfig::balancedV2()));
    // The two fast presets differ in model version and still count as compatible, while the
    // balanced preset above does not match the default.
    EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::fastV2_1()));
    const SortformerConfig all[] = {SortformerConfig::fastV2(),          SortformerConfig::fastV2_1(),
                                    SortformerConfig::balancedV2(),      SortformerConfig::balancedV2_1(),
                                    SortformerConfig::highContextV2(),   SortformerConfig::highContextV2_1(),
                                    SortformerConfig::efficientV2_1()};
    for (const auto& c : all) {
        // One output frame covers 8 mel frames of 160 samples at 16 kHz, which is 0.08 s.
        EXPECT_EQ(c.frameDurationSeconds(), 0.08f);
        EXPECT_EQ(c.precision, Precision::fp16);
        EXPECT_EQ(c.chunkLeftContext, 1);
        EXPECT_EQ(c.spkcacheLen, 188);
        ASSERT_TRUE(c.modelVariant);
        EXPECT_TRUE(c.modelVariant->isCompatible(c));
    }
    const auto d = SortformerConfig::defaultConfig();
    // Contexts and chunk are counted in output frames of 8 mel frames: (1 + 6 + 7) * 8 = 112, of
    // which 6 * 8 = 48 are new.
    EXPECT_EQ(d.chunkMelFrames(), 112);
    EXPECT_EQ(d.coreFrames(), 48);
    EXPECT_EQ(d.spkcacheQuota(), 44);
    EXPECT_EQ(SortformerConfig::efficientV2_1().chunkMelFrames(), 264);
    EXPECT_EQ(SortformerConfig::highContextV2().chunkMelFrames(), 3048);
    EXPECT_EQ(SortformerConfig::balancedV2_1().fifoLen, 188);
    EXPECT_EQ(SortformerConfig::balancedV2_1().spkcacheUpdatePeriod, 144);
    EXPECT_EQ(SortformerConfig::highContextV2_1().spkcacheUpdatePeriod, 340);
    EXPECT_EQ(*SortformerConfig::efficientV2_1().modelVariant, Variant::efficientV2_1);
}

TEST(SortformerStreamingState, FreshAndCleanedUp) {
    SortformerStreamingState s(SortformerConfig::defaultConfig());
    EXPECT_TRUE(s.spkcache.empty());
    // Room is reserved for the 188 cache rows plus one update of 31, at 512 values a row, while
    // the buffer itself stays empty. Appending up to that size does not reallocate. The FIFO
    // likewise has room for 40 rows plus a chunk of 6.
    EXPECT_GE(s.spkcache.capacity(), (188u + 31u) * 512u);
    EXPECT_GE(s.fifo.capacity(), (40u + 6u) * 512u);
    EXPECT_FALSE(s.spkcachePreds);
    EXPECT_FALSE(s.fifoPreds);
    EXPECT_EQ(s.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    s.cleanup();
    // Cleanup empties the mean rather than resetting it to 512 zeros, so the state is not back to
    // its fresh form.
    EXPECT_TRUE(s.meanSilenceEmbedding.empty());

    StreamingUpdateResult r{std::vector<float>(24), std::vector<float>(28), 4};
    // Frame counts are values divided by speakers: 24 / 4 = 6 and 28 / 4 = 7.
    EXPECT_EQ(r.confirmedFrameCount(), 6);
    EXPECT_EQ(r.tentativeFrameCount(), 7);
}

TEST(SortformerFeatureLoader, ChunksWithContexts) {
    const auto c = SortformerConfig::defaultConfig();
    auto frames = [](int n) {
        std::vector<float> f(static_cast<std::size_t>(n) * 128);
        for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(i / 128);  // value = frame index
        return f;
    };
    // 104 is the smallest length that gives a chunk: 48 new frames plus 56 of right context. The
    // first chunk has nothing to its left, so it is 104 long instead of 112.
    SortformerFeatureLoader l104(c, frames(104), 104);
    EXPECT_EQ(l104.numChunks(), 1);
    auto first = l104.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkFeatures.size(), 104u * 128);
    EXPECT_EQ(first->chunkLength, 104);
    EXPECT_EQ(first->leftOffset, 0);
    EXPECT_EQ(first->rightOffset, 56);
    EXPECT_FALSE(l104.next());

    SortformerFeatureLoader l200(c, frames(200), 200);
    // Chunks advance by 48, and with right context they end at 104, 152 and 200, so three fit
    // exactly.
    EXPECT_EQ(l200.numChunks(), 3);
    ASSERT_TRUE(l200.next());
    auto second = l200.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->chunkLength, 112);
    EXPECT_EQ(second->leftOffset, 8);
    // As a value equals its frame index, front and back show the range: the second chunk starts at
    // 48 - 8 = 40 and ends before 96 + 56 = 152.
    EXPECT_EQ(second->chunkFeatures.front(), 40.0f);
    EXPECT_EQ(second->chunkFeatures.back(), 151.0f);
    auto third = l200.next();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->chunkFeatures.front(), 88.0f);
    EXPECT_EQ(third->chunkFeatures.back(), 199.0f);
    EXPECT_FALSE(l200.next());

    // One frame short of the right context gives no chunk at all, not a padded one.
    SortformerFeatureLoader l103(c, frames(103), 103);
    EXPECT_EQ(l103.numChunks(), 0);
    EXPECT_FALSE(l103.next());

    // From audio: 16368 samples give (16368 + 112) / 160 + 1 = 104 centre frames.
    SortformerFeatureLoader audio(c, std::vector<float>(16368, 0.01f));
    EXPECT_EQ(audio.featLength, 104);
    EXPECT_EQ(audio.numChunks(), 1);
    // One sample fewer rounds down to 102 + 1 = 103 frames, below the minimum of 104.
    EXPECT_EQ(SortformerFeatureLoader(c, std::vector<float>(16367, 0.01f)).numChunks(), 0);
}

TEST(SortformerError, Descriptions) {
    EXPECT_STREQ(SortformerError::modelLoadFailed("x").what(), "Failed to load Sortformer model: x");
    EXPECT_STREQ(SortformerError::preprocessorFailed("p").what(), "Preprocessor failed: p");
    EXPECT_STREQ(SortformerError::inferenceFailed("i").what(), "Inference failed: i");
    EXPECT_STREQ(SortformerError::invalidState("s").what(), "Invalid state: s");
    EXPECT_STREQ(SortformerError::configurationError("c").what(), "Configuration error: c");
    EXPECT_STREQ(SortformerError::insufficientChunkLength("l").what(), "Insufficient chunk length: l");
    EXPECT_STREQ(SortformerError::insufficientPredsLength("q").what(), "Insufficient preds length: q");
    EXPECT_STREQ(SortformerError::notInitialized().what(),
                 "Sortformer diarizer not initialized. Call initialize() first.");
    EXPECT_STREQ(SortformerError::invalidAudioData().what(), "Invalid audio data provided.");
    // Errors compare by value, which lets other tests hold a caught error against a newly built
    // one.
    EXPECT_EQ(SortformerError::inferenceFailed("i"), SortformerError::inferenceFailed("i"));
}
