/*
 * Turns speech samples into a speaker embedding by running two models in sequence: the
 * preprocessor's "features" output becomes the main model's "feats" input, and the resulting
 * vector is scaled to unit length. Audio files are resampled first and then take the same path.
 * Because the vectors have unit length, two of them can be compared by a plain dot product.
 */
#include "zuruduve/Speaker/CampPlusEmbedder.hpp"

#include <algorithm>
#include <cmath>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"

namespace zuruduve {

CampPlusEmbedder CampPlusEmbedder::load(DownloadProgressHandler progressHandler) {
    return CampPlusEmbedder(CampPlusModels::downloadAndLoad(std::move(progressHandler)));
}

std::vector<float> CampPlusEmbedder::embed(const std::vector<float>& audio) const {
    if (audio.empty()) throw ASRError::processingFailed("CAM++ received empty audio");
    ml::MLMultiArray waveform({1, static_cast<std::int64_t>(audio.size())}, ml::MLMultiArrayDataType::Float32);
    float* w = static_cast<float*>(waveform.dataPointer());
    // A sample of 0.5 becomes 16384, the range of 16-bit audio kept as floats.
    for (std::size_t i = 0; i < audio.size(); ++i) w[i] = audio[i] * 32768.0f;

    const auto pre = models_.preprocessor.prediction(ml::MLDictionaryFeatureProvider({{"waveform", waveform}}));
    const auto features = pre.featureValue("features");
    if (!features || !features->multiArrayValue())
        throw ASRError::processingFailed("CAM++ preprocessor produced no `features`");
    const auto out =
        models_.model.prediction(ml::MLDictionaryFeatureProvider({{"feats", *features->multiArrayValue()}}));
    const auto embedding = out.featureValue("embedding");
    if (!embedding || !embedding->multiArrayValue()) throw ASRError::processingFailed("CAM++ produced no `embedding`");

    std::vector<float> values = embedding->multiArrayValue()->toFloats();
    double squares = 0;
    for (float v : values) squares += static_cast<double>(v) * v;
    // The floor avoids a division by zero, so an all-zero embedding stays zero. For values 3 and 4
    // the squares sum to 25, the scale is 0.2 and the result is 0.6 and 0.8.
    const float scale = 1.0f / std::max(static_cast<float>(std::sqrt(squares)), 1e-9f);
    for (float& v : values) v *= scale;
    return values;
}

std::vector<float> CampPlusEmbedder::embed(const std::filesystem::path& audioURL) const {
    return embed(AudioConverter().resampleAudioFile(audioURL));
}

// This equals the cosine for unit-length inputs such as embed returns; other vectors must be
// normalised first. An empty vector gives 0.
float CampPlusEmbedder::cosine(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    float dot = 0;
    for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
    return dot;
}

}  // namespace zuruduve
