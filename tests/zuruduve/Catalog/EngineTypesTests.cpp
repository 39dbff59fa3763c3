#include <gtest/gtest.h>

#include <unordered_set>

#include "zuruduve/Diarizer/Core/DiarizerError.hpp"
#include "zuruduve/TTS/Inflect/InflectConstants.hpp"
#include "zuruduve/ParakeetEncoderPrecision.hpp"
#include "zuruduve/Repo.hpp"

using namespace zuruduve;

TEST(EngineTypes, DiarizerErrorTexts) {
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
        EXPECT_STREQ(r.error.what(), r.text);
    }
    EXPECT_EQ(DiarizerError::processingFailed("x").detail(), "x");
    EXPECT_EQ(DiarizerError::processingFailed("x"), DiarizerError::processingFailed("x"));
    EXPECT_FALSE(DiarizerError::processingFailed("x") == DiarizerError::processingFailed("y"));
    EXPECT_FALSE(DiarizerError::notInitialized() == DiarizerError::invalidAudioData());
}

TEST(EngineTypes, InflectFrameBuckets) {
    EXPECT_EQ(InflectConstants::frameBuckets, (std::array<int, 8>{256, 384, 512, 640, 768, 896, 1024, 2048}));
}

TEST(EngineTypes, RawValueEnumerationsHash) {
    std::unordered_set<Repo> repos{Repo::vad, Repo::vad, Repo::kokoro};
    EXPECT_EQ(repos.size(), 2u);
    std::unordered_set<ParakeetEncoderPrecision> precisions(ParakeetEncoderPrecision::allCases().begin(),
                                                            ParakeetEncoderPrecision::allCases().end());
    EXPECT_EQ(precisions.size(), 3u);
}
