/*
 * Checks small value types that other code compares, prints, hashes or parses: the diarizer error,
 * the Inflect frame buckets and several enumerations with string raw values. The expected texts
 * are written out in full, so changing a message, a raw value or the order of cases fails here.
 * Parsing is tested in both directions, with near misses that must give no value.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "zuruduve/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "zuruduve/Diarizer/Core/DiarizerError.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeChunk.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeVariant.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "zuruduve/TTS/Inflect/InflectConstants.hpp"
#include "zuruduve/ParakeetEncoderPrecision.hpp"
#include "zuruduve/Repo.hpp"

using namespace zuruduve;

TEST(EngineTypes, DiarizerErrorTexts) {
    // A row joins an error made by its factory with the kind and the full message it must carry.
    // Only processingFailed takes a detail, which follows a fixed prefix in the message.
    struct Row {
        DiarizerError error;
        DiarizerError::Kind kind;
        const char* text;
    } rows[] = {
        {DiarizerError::processingFailed("Missing segments output from segmentation model"),
         DiarizerError::Kind::processingFailed, "Processing failed: Missing segments output from segmentation model"},
        {DiarizerError::notInitialized(), DiarizerError::Kind::notInitialized,
         "Diarization system not initialized. Call initialize() first."},
        {DiarizerError::modelDownloadFailed(), DiarizerError::Kind::modelDownloadFailed,
         "Failed to download required models."},
        {DiarizerError::modelCompilationFailed(), DiarizerError::Kind::modelCompilationFailed,
         "Failed to compile CoreML models."},
        {DiarizerError::embeddingExtractionFailed(), DiarizerError::Kind::embeddingExtractionFailed,
         "Failed to extract speaker embedding from audio."},
        {DiarizerError::invalidAudioData(), DiarizerError::Kind::invalidAudioData, "Invalid audio data provided."},
        {DiarizerError::memoryAllocationFailed(), DiarizerError::Kind::memoryAllocationFailed,
         "Failed to allocate ANE-aligned memory."},
        {DiarizerError::invalidArrayBounds(), DiarizerError::Kind::invalidArrayBounds,
         "Array bounds exceeded for zero-copy view."},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.error.kind(), r.kind);
        // Compares the characters; what() returns a C string, and plain equality would compare
        // pointers.
        EXPECT_STREQ(r.error.what(), r.text);
    }
    EXPECT_EQ(DiarizerError::processingFailed("x").detail(), "x");
    EXPECT_EQ(DiarizerError::processingFailed("x"), DiarizerError::processingFailed("x"));
    // Equality covers the detail as well as the kind, so two failures of the same kind may differ.
    EXPECT_FALSE(DiarizerError::processingFailed("x") == DiarizerError::processingFailed("y"));
    EXPECT_FALSE(DiarizerError::notInitialized() == DiarizerError::invalidAudioData());
}

TEST(EngineTypes, InflectFrameBuckets) {
    // Steps of 128 from 256 up to 1024, then a jump to 2048. The comparison also fixes the order
    // and the count.
    EXPECT_EQ(InflectConstants::frameBuckets, (std::array<int, 8>{256, 384, 512, 640, 768, 896, 1024, 2048}));
}

TEST(EngineTypes, RawValueEnumerationsHash) {
    std::unordered_set<Repo> repos{Repo::vad, Repo::vad, Repo::kokoro};
    // The repeated case collapses to one entry, which needs equal values to have equal hashes.
    EXPECT_EQ(repos.size(), 2u);
    // Begin and end come from two separate calls, so allCases() has to return the same container
    // both times.
    std::unordered_set<ParakeetEncoderPrecision> precisions(ParakeetEncoderPrecision::allCases().begin(),
                                                            ParakeetEncoderPrecision::allCases().end());
    EXPECT_EQ(precisions.size(), 3u);
}

TEST(EngineTypes, RawValuesOfTheSmallEnumerations) {
    // The enumerator is wrapped in its class to reach rawValue(); the comparisons below accept the
    // bare enumerator.
    EXPECT_EQ(LocalVqeVariant(LocalVqeVariant::v13).rawValue(), "v1.3");
    EXPECT_EQ(LocalVqeVariant(LocalVqeVariant::v12).rawValue(), "v1.2");
    EXPECT_EQ(LocalVqeVariant::allCases()[0], LocalVqeVariant::v13);
    EXPECT_EQ(LocalVqeVariant::fromRawValue("v1.2"), LocalVqeVariant::v12);
    // "v13" is the enumerator's name, not its raw value "v1.3". Unknown text gives an empty
    // optional instead of a default case.
    EXPECT_EQ(LocalVqeVariant::fromRawValue("v13"), std::nullopt);
    EXPECT_EQ(LocalVqeChunk(LocalVqeChunk::realtime16ms).rawValue(), "16ms");
    EXPECT_EQ(LocalVqeChunk(LocalVqeChunk::batch256ms).rawValue(), "256ms");
    // Matching is case-sensitive.
    EXPECT_EQ(LocalVqeChunk::fromRawValue("256MS"), std::nullopt);
    EXPECT_EQ(UnifiedEncoderPrecision(UnifiedEncoderPrecision::int8).rawValue(), "int8");
    EXPECT_EQ(UnifiedEncoderPrecision::allCases()[1], UnifiedEncoderPrecision::fp16);
    EXPECT_EQ(UnifiedEncoderPrecision::fromRawValue("FP16"), std::nullopt);
    EXPECT_EQ(UnifiedEncoderPrecision::fromRawValue(""), std::nullopt);
    EXPECT_EQ(PocketTtsModelPlacement(PocketTtsModelPlacement::aneState).rawValue(), "ane-state");
    EXPECT_EQ(PocketTtsModelPlacement::fromRawValue("ane-state"), PocketTtsModelPlacement::aneState);
    // The raw value is spelled with a hyphen, so the enumerator's own spelling is refused.
    EXPECT_EQ(PocketTtsModelPlacement::fromRawValue("aneState"), std::nullopt);
    EXPECT_EQ(PocketTtsModelPlacement::allCases().size(), 3u);
}
