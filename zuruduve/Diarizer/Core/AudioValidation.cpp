/*
 * Screens audio buffers and embeddings with fixed limits. Audio problems are collected into a
 * list, while an embedding gets a plain yes or no.
 */
#include "zuruduve/Diarizer/Core/AudioValidation.hpp"

#include <cmath>

namespace zuruduve {

float AudioValidation::calculateRMSEnergy(std::span<const float> samples) {
    // Avoids dividing zero by zero.
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float s : samples) sum += s * s;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

// Checks do not stop at the first problem: an empty buffer reports all three issues. Exactly 16000
// samples is long enough.
AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
    AudioValidationResult r;
    r.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
    if (r.durationSeconds < 1.0f) r.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty()) r.issues.emplace_back("No audio data");
    // A NaN energy compares false, so such audio is not reported as quiet.
    if (calculateRMSEnergy(samples) < 0.01f) r.issues.emplace_back("Audio too quiet or silent");
    r.isValid = r.issues.empty();
    return r;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) {
    if (embedding.empty()) return false;
    float sum = 0.0f;
    for (float v : embedding) {
        if (!std::isfinite(v)) return false;
        sum += v * v;
    }
    // For example, (0.03, 0.04) has norm 0.05 and is rejected.
    return std::sqrt(sum) > 0.1f;
}

}  // namespace zuruduve
