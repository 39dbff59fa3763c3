#pragma once
// Stateless sanity checks: is a 16 kHz buffer worth diarizing, and is a
// speaker embedding usable before it is matched. Neither logs nor throws.
#include <span>

#include "zuruduve/Diarizer/Core/AudioValidationResult.hpp"

namespace zuruduve {

struct AudioValidation {
    static AudioValidationResult validateAudio(std::span<const float> samples);
    // Non-empty, all finite and an L2 norm above 0.1.
    static bool validateEmbedding(std::span<const float> embedding);

private:
    static float calculateRMSEnergy(std::span<const float> samples);
};

}  // namespace zuruduve
