#pragma once
// The whole-file Sortformer model's fixed geometry and the two choices a
// caller makes: the compiled precision and how far windows overlap.
#include <cstdint>

#include "zuruduve/ModelNames.hpp"

namespace zuruduve {

struct OfflineSortformerConfig {
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    std::int64_t windowOutputFrames = 384;
    std::int64_t subsamplingFactor = 8;
    std::int64_t numSpeakers = 4;
    std::int64_t melFeatures = 128;
    std::int64_t sampleRate = 16000;
    std::int64_t melWindow = 400;
    std::int64_t melStride = 160;
    // Output frames shared by consecutive windows; zero or less: none.
    std::int64_t overlapOutputFrames = 100;

    OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision precision, std::int64_t overlapOutputFrames)
        : precision(precision), overlapOutputFrames(overlapOutputFrames) {}

    // fp16 with 100 overlap frames.
    static OfflineSortformerConfig offlineV2_1() {
        return {ModelNames::Sortformer::ModelPrecision::fp16, 100};
    }

    float frameDurationSeconds() const noexcept {
        return static_cast<float>(subsamplingFactor * melStride) / static_cast<float>(sampleRate);
    }
    std::int64_t windowMelFrames() const noexcept { return windowOutputFrames * subsamplingFactor; }
};

}  // namespace zuruduve
