#pragma once
// The fixed numbers of the StyleTTS2 engine.
#include <array>
#include <cstdint>

namespace zuruduve {

struct StyleTTS2Constants {
    StyleTTS2Constants() = delete;

    static constexpr int sampleRate = 24000;
    static constexpr int hopSamples = 300;
    static constexpr int tailTrimSamples = 50;
    static constexpr int defaultBertTokens = 57;
    static constexpr std::array<int, 3> bucketTokenSizes{64, 128, 256};
    // The largest bucket minus one, so a chunk and its leading pad id fit.
    static int maxPhonemeChunkChars();

    static constexpr int melNFFT = 2048;
    static constexpr int melWinLength = 1200;
    static constexpr int melHopLength = 300;
    static constexpr int melNMels = 80;
    static constexpr int melFilterSampleRate = 16000;
    static constexpr float melLogMean = -4.0f;
    static constexpr float melLogStd = 4.0f;
    static constexpr float melLogEpsilon = 1e-5f;

    static constexpr int diffusionSteps = 5;
    static constexpr double sigmaMin = 0.0001;
    static constexpr double sigmaMax = 3.0;
    static constexpr double rhoSchedule = 9.0;

    static constexpr float defaultAlpha = 0.3f;
    static constexpr float defaultBeta = 0.7f;
    static constexpr bool applyHifiganAsrShift = true;
    static constexpr int styleDim = 256;
    static constexpr int refSplit = 128;
    // The most frames a duration prediction may ask for (about 100 s at 80
    // frames per second); a malformed duration model fails instead of
    // sizing every later stage by its output.
    static constexpr std::int64_t maxAlignmentFrames = 8192;

    // The largest entry of bucketTokenSizes (0 for an empty list).
    static int largestBucket();
};

}  // namespace zuruduve
