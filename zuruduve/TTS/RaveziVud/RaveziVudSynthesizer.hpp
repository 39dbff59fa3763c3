#pragma once
// One token sequence through the seven Kokoro stage models: albert encodes
// the ids, postAlbert predicts a duration per token, alignment expands the
// encodings to the frame rate the durations give, prosody predicts F0 and N,
// noise derives the source signals, vocoder and tail make the waveform.
// Runs outside any lock; the store is entered only to fetch each stage.
#include <cstdint>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudSynthesisResult.hpp"

namespace zuruduve {

class RaveziVudModelStore;

struct RaveziVudSynthesizer {
    RaveziVudSynthesizer() = delete;

    static constexpr int styleLength = 128;
    static constexpr std::int32_t maxFramesPerToken = 2000;
    static constexpr std::int64_t maxAcousticFrames = 2000;

    // Throws RaveziVudError (invalidVoicePack for style halves that are not
    // 128 values, modelNotLoaded, predictionFailed, unexpectedOutputShape,
    // nonFiniteModelOutput, acousticFramesExceedCap) or CancellationError.
    static RaveziVudSynthesisResult synthesize(const std::vector<std::int32_t>& inputIds,
                                               const std::vector<float>& styleS, const std::vector<float>& styleTimbre,
                                               float speed, RaveziVudModelStore& store);

    // Raw durations to frames: rounded half away from zero, clamped to 1 ... 2000.
    // Throws nonFiniteModelOutput("postAlbert", "duration") for NaN or infinity.
    static std::vector<std::int32_t> predictedDurations(const std::vector<float>& raw);
};

}  // namespace zuruduve
