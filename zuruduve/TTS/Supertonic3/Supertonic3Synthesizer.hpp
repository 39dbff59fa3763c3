#pragma once
// One chunk of text to audio: duration predictor, text encoder, a Gaussian
// latent refined totalSteps times by the vector estimator, vocoder.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLModel.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3LatentSampler.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3MultiArray.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

namespace zuruduve {

class Supertonic3ModelStore;

class Supertonic3Synthesizer {
public:
    struct Result {
        std::vector<float> samples;
        float duration = 0;
    };

    Supertonic3Synthesizer(AppLogger logger, std::shared_ptr<Supertonic3ModelStore> store,
                           Supertonic3UnicodeProcessor processor);

    // `rng` draws the initial latent (default: the system's random source).
    Result infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                 int totalSteps, float speed, const Supertonic3LatentSampler::Generator& rng = {}) const;

    const std::shared_ptr<Supertonic3ModelStore>& store() const noexcept { return store_; }
    const Supertonic3UnicodeProcessor& processor() const noexcept { return processor_; }

    // Latents longer than this (about ten minutes of audio) are refused
    // rather than allocated.
    static constexpr std::int64_t maxLatentFrames = 8192;

private:
    static ml::MLDictionaryFeatureProvider predict(const std::string& stage, const ml::MLModel& model,
                                                   const ml::MLFeatureProvider& inputs);
    static ml::MLMultiArray reshape(const ml::MLMultiArray& array, const std::vector<std::int64_t>& shape);
    static ml::MLMultiArray makeInt32(const std::vector<std::int32_t>& values, const std::vector<std::int64_t>& shape);
    static ml::MLMultiArray makeFloat32(const std::vector<float>& values, const std::vector<std::int64_t>& shape);

    AppLogger logger_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
};

}  // namespace zuruduve
