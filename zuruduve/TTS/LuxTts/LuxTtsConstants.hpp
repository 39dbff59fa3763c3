#pragma once
// The fixed numbers of the LuxTTS voice-cloning synthesiser: audio rates,
// feature geometry, the models' fixed shapes, the sampler schedule, prompt
// limits, vocoder buckets and the constants of long-text continuation.
#include <array>
#include <cstdint>

namespace zuruduve {

struct LuxTtsConstants {
    static constexpr int melSampleRate = 24000;
    static constexpr int outputSampleRate = 48000;
    static constexpr int nFFT = 1024;
    static constexpr int hopLength = 256;
    static constexpr int nMels = 100;
    static constexpr float logMelFloor = 1e-7f;
    static constexpr float featScale = 0.1f;
    static constexpr int maxTokens = 256;
    static constexpr int maxFrames = 1024;
    static constexpr int featDim = 100;
    static constexpr int numSteps = 4;
    static constexpr double tShift = 0.5;
    static constexpr float guidanceScale = 3.0f;
    static constexpr float defaultSpeed = 1.0f;
    static constexpr float targetRms = 0.1f;
    static constexpr double maxPromptSeconds = 5.0;
    static constexpr int maxPromptSamples = 120000;
    static constexpr std::array<int, 2> vocoderBuckets{282, 555};
    static constexpr int hop48k = 512;
    static constexpr std::uint64_t defaultSeed = 42;
    static constexpr int continuationSpanTokens = 102;
    static constexpr int minimumSpanTokens = 8;
    static constexpr double maxPromptFramesPerToken = 12.0;
    static constexpr int spuriousPauseRetries = 3;
    static constexpr float pauseFloorDb = -45.0f;
    static constexpr double pauseMinimumSeconds = 0.08;
    static constexpr std::uint64_t continuationSeedStride = 64;
    static constexpr int continuationSpanFrameBudget = 468;
    static constexpr double continuationCrossfadeSeconds = 0.03;

    // ln(1e-7) in single precision: the log-mel value of silence.
    static constexpr float silenceLogMel = -16.118095f;
};

static_assert(LuxTtsConstants::maxPromptSamples ==
              static_cast<int>(LuxTtsConstants::maxPromptSeconds * LuxTtsConstants::melSampleRate));
static_assert(LuxTtsConstants::hop48k ==
              LuxTtsConstants::hopLength * LuxTtsConstants::outputSampleRate / LuxTtsConstants::melSampleRate);
static_assert(LuxTtsConstants::featDim == LuxTtsConstants::nMels);

}  // namespace zuruduve
