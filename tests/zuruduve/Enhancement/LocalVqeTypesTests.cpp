// Configuration values, bundle names and error texts of LocalVQE.
#include <gtest/gtest.h>

#include "zuruduve/Enhancement/LocalVQE/LocalVqeConfig.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeError.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeManager.hpp"

using namespace zuruduve;

// Parsing is an exact match: upper case, a missing dot, a trailing blank or a bare number is
// refused rather than repaired.
TEST(LocalVqeTypes, RawValuesParseExactly) {
    EXPECT_EQ(LocalVqeVariant::fromRawValue("v1.3"), LocalVqeVariant::v13);
    EXPECT_EQ(LocalVqeVariant::fromRawValue("v1.2"), LocalVqeVariant::v12);
    EXPECT_EQ(LocalVqeChunk::fromRawValue("256ms"), LocalVqeChunk::batch256ms);
    EXPECT_EQ(LocalVqeChunk::fromRawValue("16ms"), LocalVqeChunk::realtime16ms);
    // One list serves both parsers, so each entry has to be foreign to both types. "batch256ms" is
    // the name of the constant, not its raw value, and must fail too.
    for (const char* bad : {"V1.3", "v13", "", "v1.3 ", "256Ms", "256MS", "batch256ms", "16"}) {
        EXPECT_FALSE(LocalVqeVariant::fromRawValue(bad)) << bad;
        EXPECT_FALSE(LocalVqeChunk::fromRawValue(bad)) << bad;
    }
    // The size is asserted, not just expected, because the next two lines index the list and would
    // read past the end of a shorter one.
    ASSERT_EQ(LocalVqeChunk::allCases().size(), 2u);
    EXPECT_EQ(LocalVqeChunk::allCases()[0], LocalVqeChunk::realtime16ms);
    EXPECT_EQ(LocalVqeChunk::allCases()[1], LocalVqeChunk::batch256ms);
}

// The sizes hang together: 16 ms at 16000 Hz is 256 samples, one hop, and 256 ms is 4096 samples,
// which is 16 hops of 256.
TEST(LocalVqeTypes, ChunkSizes) {
    EXPECT_EQ(LocalVqeChunk(LocalVqeChunk::realtime16ms).samplesPerCall(), 256);
    EXPECT_EQ(LocalVqeChunk(LocalVqeChunk::realtime16ms).framesPerCall(), 1);
    EXPECT_EQ(LocalVqeChunk(LocalVqeChunk::batch256ms).samplesPerCall(), 4096);
    EXPECT_EQ(LocalVqeChunk(LocalVqeChunk::batch256ms).framesPerCall(), 16);
    EXPECT_EQ(LocalVqeManager::sampleRate, 16000);
    EXPECT_EQ(LocalVqeManager::hopSize, 256);
    // The delay equals one hop, so it is 16 ms at this rate.
    EXPECT_EQ(LocalVqeManager::outputDelaySamples, 256);
}

TEST(LocalVqeTypes, DefaultConfigAndBundles) {
    const auto d = LocalVqeConfig::defaultConfig();
    EXPECT_EQ(d.variant, LocalVqeVariant::v13);
    EXPECT_EQ(d.chunk, LocalVqeChunk::batch256ms);
    EXPECT_EQ(d.computeUnits, ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(d.chunk.samplesPerCall(), 4096);
    EXPECT_EQ(d.chunk.framesPerCall(), 16);
    EXPECT_EQ(d.modelFile(), "localvqe-v1.3-4.8M-256ms.mlmodelc");

    struct Row {
        LocalVqeVariant variant;
        LocalVqeChunk chunk;
        const char* bundle;
        const char* key;
    };
    const Row rows[] = {
        {LocalVqeVariant::v13, LocalVqeChunk::realtime16ms, "localvqe-v1.3-4.8M-16ms.mlmodelc", "v1.3-16ms"},
        {LocalVqeVariant::v13, LocalVqeChunk::batch256ms, "localvqe-v1.3-4.8M-256ms.mlmodelc", "v1.3-256ms"},
        {LocalVqeVariant::v12, LocalVqeChunk::realtime16ms, "localvqe-v1.2-1.3M-16ms.mlmodelc", "v1.2-16ms"},
        {LocalVqeVariant::v12, LocalVqeChunk::batch256ms, "localvqe-v1.2-1.3M-256ms.mlmodelc", "v1.2-256ms"},
    };
    for (const auto& r : rows) {
        // The compute units differ from the default's cpuOnly on purpose: v1.3 with 256 ms must
        // give the same bundle name here as in the default config above, so the name follows
        // variant and chunk alone.
        const LocalVqeConfig c{r.variant, r.chunk, ml::MLComputeUnits::all};
        EXPECT_EQ(c.modelFile(), r.bundle);
        EXPECT_EQ(c.variantKey(), r.key);
    }
}

TEST(LocalVqeTypes, ErrorDescriptions) {
    const auto mismatch = LocalVqeError::lengthMismatch(16000, 15999);
    // The microphone count comes first, both in the factory's arguments and in the text; unequal
    // numbers show a swap.
    EXPECT_STREQ(mismatch.what(), "LocalVQE mic (16000) and reference (15999) sample counts differ");
    EXPECT_EQ(mismatch.kind(), LocalVqeError::Kind::lengthMismatch);
    EXPECT_EQ(mismatch.mic(), 16000);
    EXPECT_EQ(mismatch.reference(), 15999);
    EXPECT_STREQ(LocalVqeError::modelLoadingFailed("model lacks 'mic'/'ref' inputs").what(),
                 "Failed to load LocalVQE model: model lacks 'mic'/'ref' inputs");
    EXPECT_STREQ(LocalVqeError::modelProcessingFailed("missing 'enhanced' output").what(),
                 "LocalVQE processing failed: missing 'enhanced' output");
    EXPECT_STREQ(LocalVqeError::notInitialized().what(), "LocalVQE not initialized");
    // Equality takes in the kind as well as the payload: the same text under another kind differs,
    // and so does a mismatch where only the reference count changes.
    EXPECT_EQ(LocalVqeError::modelLoadingFailed("x"), LocalVqeError::modelLoadingFailed("x"));
    EXPECT_FALSE(LocalVqeError::modelLoadingFailed("x") == LocalVqeError::modelProcessingFailed("x"));
    EXPECT_FALSE(LocalVqeError::lengthMismatch(1, 2) == LocalVqeError::lengthMismatch(1, 3));
}
