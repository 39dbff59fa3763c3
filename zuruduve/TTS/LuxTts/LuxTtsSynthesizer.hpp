#pragma once
// One LuxTTS pass: prompt and text token ids plus the 24 kHz prompt clip
// become 48 kHz samples through the text encoder, four anchored Euler steps
// of the flow decoder and the smallest vocoder bucket that holds the frames.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsSynthesisResult.hpp"

namespace zuruduve {

class LuxTtsModelStore;

class LuxTtsSynthesizer {
public:
    explicit LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store);

    LuxTtsSynthesisResult synthesize(const std::vector<std::int32_t>& promptTokenIds,
                                     const std::vector<std::int32_t>& textTokenIds,
                                     std::vector<float> promptAudio24k, float speed, std::uint64_t seed) const;

    // `count` standard normal values from SplitMix64 and the cosine branch of
    // Box-Muller; seed 0 stands for 0xdeadbeefcafebabe.
    static std::vector<float> gaussianNoise(std::uint64_t seed, std::size_t count);

private:
    static ml::MLMultiArray makeArray(const std::vector<std::int64_t>& shape, ml::MLMultiArrayDataType dataType);
    static ml::MLDictionaryFeatureProvider predict(const std::string& stage, const ml::MLModel& model,
                                                   std::map<std::string, ml::MLFeatureValue> inputs);
    // rowCount rows of rowLength floats into `into`, at the output's own row stride.
    static void copyRows(const ml::MLMultiArray& from, float* into, std::int64_t rowCount, std::int64_t rowLength,
                         const std::string& stage);

    AppLogger logger_{"LuxTtsSynthesizer"};
    std::shared_ptr<LuxTtsModelStore> store_;
};

}  // namespace zuruduve
