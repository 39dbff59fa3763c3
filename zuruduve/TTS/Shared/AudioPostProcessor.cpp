/*
 * Filters speech samples in place with recursive filters that applyTtsPostProcessing chains, each
 * stage working on the output of the one before. No filter state survives a call, so a signal
 * passed in separate chunks restarts at each seam and comes out different from one passed whole.
 */
#include "zuruduve/TTS/Shared/AudioPostProcessor.hpp"

#include <cmath>

namespace zuruduve {

namespace {

constexpr float kTwoPi = 6.283185f;

void highShelf(std::span<float> samples, float omega, float gainDb) {
    if (samples.size() < 3) return;
    // Dividing by 40 makes A the square root of the amplitude gain: -6 dB gives A of about 0.708,
    // and the top of the band is scaled by A squared, about 0.5.
    const float A = std::pow(10.0f, gainDb / 40.0f);
    const float c = std::cos(omega);
    const float s = std::sin(omega);
    const float alpha = s / 1.414f;
    const float k = 2.0f * std::sqrt(A) * alpha;
    const float a0 = (A + 1.0f) - (A - 1.0f) * c + k;
    const float b0 = A * ((A + 1.0f) + (A - 1.0f) * c + k) / a0;
    const float b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c) / a0;
    const float b2 = A * ((A + 1.0f) + (A - 1.0f) * c - k) / a0;
    const float a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c) / a0;
    const float a2 = ((A + 1.0f) - (A - 1.0f) * c - k) / a0;
    float z1 = 0.0f, z2 = 0.0f;
    for (float& x : samples) {
        const float in = x;
        const float y = b0 * in + z1;
        // z1 must be updated first, as it needs z2 from the previous sample.
        z1 = b1 * in - a1 * y + z2;
        z2 = b2 * in - a2 * y;
        x = y;
    }
}

}  // namespace

void AudioPostProcessor::applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount,
                                                bool smoothing) {
    removeRumble(samples, sampleRate, 80.0f);
    // 2π × 6000 Hz as one constant; NaN and non-negative amounts skip the shelf.
    if (deEssAmount < 0.0f) highShelf(samples, 37699.11f / sampleRate, deEssAmount);
    if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

void AudioPostProcessor::removeRumble(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (kTwoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    const float alpha = rc / (rc + dt);
    // The unfiltered input is kept apart because samples[i] is overwritten; the first sample
    // itself stays as it is.
    float previousInput = samples[0];
    float previousOutput = 0.0f;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        const float y = alpha * (previousOutput + x - previousInput);
        samples[i] = y;
        previousInput = x;
        previousOutput = y;
    }
}

// Applies the gain whatever its sign; the test for a negative amount is made only in
// applyTtsPostProcessing.
void AudioPostProcessor::deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb) {
    highShelf(samples, kTwoPi * cutoffHz / sampleRate, reductionDb);
}

void AudioPostProcessor::smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (kTwoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    const float alpha = dt / (rc + dt);
    // Starting from the first sample avoids a fade-in from zero. At 24000 Hz and a 10000 Hz cutoff
    // alpha is about 0.72, so each output is mostly the new sample.
    float running = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        running = (1.0f - alpha) * running + alpha * samples[i];
        samples[i] = running;
    }
}

}  // namespace zuruduve
