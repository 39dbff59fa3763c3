/*
 * Turns a span of audio samples into a log-mel array by passing it to a spectrogram engine built
 * once in the constructor and copying the flat result into a new array.
 */
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"

#include <algorithm>
#include <stdexcept>

namespace zuruduve {

NemotronMelExtractor::NemotronMelExtractor(std::int64_t nMels) : nMels_(nMels) {
    // Checked before the count is narrowed to int and the engine is built.
    if (nMels < 1 || nMels > maxMelBins) throw std::invalid_argument("mel extractor: bad mel bin count");
    mel_ = std::make_shared<AudioMelSpectrogram>(16000, static_cast<int>(nMels), 512, 160, 400,
                                                 AudioMelSpectrogram::defaultPreemph, 1, 0x1p-24f,
                                                 AudioMelSpectrogram::LogFloorMode::additive, false);
}

ml::MLMultiArray NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
    // The bin-major layout is the array's own, so the result is one copy.
    const AudioMelSpectrogram::FlatResult flat = mel_->computeFlat(samples, 0.0f);
    const std::int64_t frames = flat.numFrames;
    ml::MLMultiArray out({1, nMels_, frames}, ml::MLMultiArrayDataType::Float32);
    // For 128 bins and 57 frames this copies 7296 floats.
    std::copy_n(flat.mel.data(), static_cast<std::size_t>(nMels_ * frames), static_cast<float*>(out.dataPointer()));
    return out;
}

}  // namespace zuruduve
