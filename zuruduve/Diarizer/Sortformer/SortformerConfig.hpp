#pragma once
// Configuration of the streaming Sortformer diarizer: chunk geometry in
// output frames (80 ms), the FIFO and speaker-cache sizes and the speaker-
// cache compression settings. The fixed model dimensions are fields too, so
// tests can run tiny models; production uses the presets.
#include <optional>

#include "zuruduve/ModelNames.hpp"

namespace zuruduve {

struct SortformerConfig {
    std::optional<ModelNames::Sortformer::Variant> modelVariant;  // absent for a hand-made configuration
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    int numSpeakers = 4;
    int preEncoderDims = 512;
    int subsamplingFactor = 8;
    int chunkLen = 6;
    int chunkLeftContext = 1;
    int chunkRightContext = 7;
    int fifoLen = 40;
    int spkcacheLen = 188;
    int spkcacheUpdatePeriod = 31;
    int spkcacheSilFramesPerSpk = 3;
    bool debugMode = false;
    int sampleRate = 16000;
    int melWindow = 400;
    int melStride = 160;
    int melFeatures = 128;
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    int maxIndex = 99999;

    SortformerConfig() = default;
    // Stores the arguments with three corrections, in order: chunkLen at
    // least 1; spkcacheLen at least (spkcacheSilFramesPerSpk + 1) x 4;
    // spkcacheUpdatePeriod within [chunkLen, fifoLen + chunkLen].
    SortformerConfig(std::optional<ModelNames::Sortformer::Variant> modelVariant,
                     ModelNames::Sortformer::ModelPrecision precision, int chunkLen, int chunkLeftContext,
                     int chunkRightContext, int fifoLen, int spkcacheLen, int spkcacheUpdatePeriod,
                     float silenceThreshold = 0.2f, int spkcacheSilFramesPerSpk = 3, float predScoreThreshold = 0.25f,
                     float scoresBoostLatest = 0.05f, float strongBoostRate = 0.75f, float weakBoostRate = 1.5f,
                     float minPosScoresRate = 0.5f, bool debugMode = false);

    // The presets; defaultConfig() is fastV2_1().
    static SortformerConfig defaultConfig();
    static SortformerConfig fastV2();
    static SortformerConfig fastV2_1();
    static SortformerConfig balancedV2();
    static SortformerConfig balancedV2_1();
    static SortformerConfig highContextV2();
    static SortformerConfig highContextV2_1();
    static SortformerConfig efficientV2_1();

    // subsamplingFactor x melStride / sampleRate in single precision (0.08 s).
    float frameDurationSeconds() const noexcept;
    // Mel frames of the longest chunk: (chunkLen + left + right) x subsampling.
    int chunkMelFrames() const noexcept;
    // Mel frames of a chunk's core: subsampling x chunkLen.
    int coreFrames() const noexcept;
    // Per-speaker quota of a compressed cache: spkcacheLen / numSpeakers - spkcacheSilFramesPerSpk.
    int spkcacheQuota() const noexcept;

    // Same chunk mel frames, FIFO length and speaker-cache length.
    bool isCompatible(const SortformerConfig& other) const noexcept;

    bool operator==(const SortformerConfig&) const = default;
};

}  // namespace zuruduve
