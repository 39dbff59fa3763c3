/*
 * Builds a configuration whose chunk length, cache length and update period are forced into range,
 * and derives frame counts from the stored sizes. The named presets get their values from a model
 * variant's defaultConfiguration, and defaultConfig is the fastV2_1 one. isCompatible tells
 * whether two configurations agree in the sizes it compares.
 */
#include "zuruduve/Diarizer/Sortformer/SortformerConfig.hpp"

#include <algorithm>
#include <cstdint>

namespace zuruduve {

using Variant = ModelNames::Sortformer::Variant;

SortformerConfig::SortformerConfig(std::optional<Variant> modelVariant_, ModelNames::Sortformer::ModelPrecision precision_,
                                   int chunkLen_, int chunkLeftContext_, int chunkRightContext_, int fifoLen_,
                                   int spkcacheLen_, int spkcacheUpdatePeriod_, float silenceThreshold_,
                                   int spkcacheSilFramesPerSpk_, float predScoreThreshold_, float scoresBoostLatest_,
                                   float strongBoostRate_, float weakBoostRate_, float minPosScoresRate_,
                                   bool debugMode_)
    : modelVariant(modelVariant_), precision(precision_) {
    // Raised to 1 first, since the update period below is bounded by the stored value, not the
    // argument.
    chunkLen = std::max(chunkLen_, 1);
    chunkLeftContext = chunkLeftContext_;
    chunkRightContext = chunkRightContext_;
    fifoLen = fifoLen_;
    spkcacheSilFramesPerSpk = spkcacheSilFramesPerSpk_;
    // Leaves four speakers a quota of at least 1 each: with 3 silence frames the minimum is 16,
    // and 16 / 4 - 3 = 1. Computed in long long so that large arguments do not overflow before the
    // clamp.
    const long long minCache = (static_cast<long long>(spkcacheSilFramesPerSpk_) + 1) * 4;
    spkcacheLen = static_cast<int>(std::clamp<long long>(std::max<long long>(spkcacheLen_, minCache), INT32_MIN, INT32_MAX));
    const long long ceiling = static_cast<long long>(fifoLen_) + chunkLen;
    // Kept between chunkLen and fifoLen + chunkLen: with 6 and 40, a request of 300 becomes 46 and
    // one of 2 becomes 6. The outer max wins, so a negative fifoLen still gives chunkLen.
    spkcacheUpdatePeriod =
        static_cast<int>(std::max<long long>(chunkLen, std::min<long long>(ceiling, spkcacheUpdatePeriod_)));
    silenceThreshold = silenceThreshold_;
    predScoreThreshold = predScoreThreshold_;
    scoresBoostLatest = scoresBoostLatest_;
    strongBoostRate = strongBoostRate_;
    weakBoostRate = weakBoostRate_;
    minPosScoresRate = minPosScoresRate_;
    debugMode = debugMode_;
}

SortformerConfig SortformerConfig::defaultConfig() { return fastV2_1(); }
SortformerConfig SortformerConfig::fastV2() { return Variant(Variant::fastV2).defaultConfiguration(); }
SortformerConfig SortformerConfig::fastV2_1() { return Variant(Variant::fastV2_1).defaultConfiguration(); }
SortformerConfig SortformerConfig::balancedV2() { return Variant(Variant::balancedV2).defaultConfiguration(); }
SortformerConfig SortformerConfig::balancedV2_1() { return Variant(Variant::balancedV2_1).defaultConfiguration(); }
SortformerConfig SortformerConfig::highContextV2() { return Variant(Variant::highContextV2).defaultConfiguration(); }
SortformerConfig SortformerConfig::highContextV2_1() {
    return Variant(Variant::highContextV2_1).defaultConfiguration();
}
SortformerConfig SortformerConfig::efficientV2_1() { return Variant(Variant::efficientV2_1).defaultConfiguration(); }

float SortformerConfig::frameDurationSeconds() const noexcept {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
}

// Both contexts count: a chunk of 6 with 1 left and 7 right at factor 8 is 14 * 8 = 112 mel
// frames, of which coreFrames covers 48.
int SortformerConfig::chunkMelFrames() const noexcept {
    return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
}

int SortformerConfig::coreFrames() const noexcept { return subsamplingFactor * chunkLen; }

// The share per speaker is rounded down before the silence frames come off; without speakers it is
// 0 rather than a division by zero.
int SortformerConfig::spkcacheQuota() const noexcept {
    return numSpeakers > 0 ? spkcacheLen / numSpeakers - spkcacheSilFramesPerSpk : 0;
}

// The chunk and its contexts count only as a sum, so 6 + 1 + 7 and 7 + 1 + 6 match at an equal
// factor; precision and thresholds are not compared.
bool SortformerConfig::isCompatible(const SortformerConfig& other) const noexcept {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

}  // namespace zuruduve
