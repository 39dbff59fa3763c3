#pragma once
// Fixed dimensions of the Paraformer-large recogniser.
#include <array>
#include <cstdint>

namespace zuruduve {

struct ParaformerConfig {
    static constexpr int featureDim = 560;
    static constexpr int encoderDim = 512;
    static constexpr std::array<int, 5> encoderBuckets = {128, 256, 512, 1024, 1800};
    // Encoder rows the decoder takes; also the cap on frames per call.
    static constexpr int decoderEncFrames = 512;
    static constexpr int decoderMaxTokens = 128;
    static constexpr int blankId = 0;
    static constexpr int sosId = 1;
    static constexpr int eosId = 2;
    static constexpr float cifThreshold = 1.0f;
    // Added after the last frame so a nearly complete final token still fires.
    static constexpr float cifTailThreshold = 0.45f;
    static constexpr int sampleRate = 16000;
    static constexpr float waveformScale = 32768.0f;

    // The smallest bucket holding `frames`; 1800 when none does.
    static int pickEncoderBucket(std::int64_t frames);
};

}  // namespace zuruduve
