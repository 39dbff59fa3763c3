#pragma once
// Fixed dimensions and defaults of the SenseVoice-small recogniser.
#include <array>
#include <cstdint>

namespace zuruduve {

struct SenseVoiceConfig {
    static constexpr int featureDim = 560;
    static constexpr std::array<int, 5> buckets = {128, 256, 512, 1024, 1800};
    // Prompt positions the encoder writes in front of the audio frames.
    static constexpr int numQueryTokens = 4;
    static constexpr int blankId = 0;
    static constexpr std::int32_t defaultLanguage = 0;
    static constexpr std::int32_t defaultTextNorm = 15;
    static constexpr int sampleRate = 16000;
    static constexpr float waveformScale = 32768.0f;
    static constexpr int maxFrames = 1800;

    // The smallest bucket holding `frames`; 1800 when none does.
    static int pickBucket(std::int64_t frames);
};

}  // namespace zuruduve
