/*
 * Turns one fixed-length audio window into encoder input: a log-mel block is computed frame by
 * frame, normalised per bin over the frames that hold audio, zeroed after them and transposed into
 * the model's array. The count of valid frames is returned beside it as the length.
 */
#include "zuruduve/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zuruduve {

// One frame per 160-sample hop plus one: 239360 samples give 239360 / 160 + 1 = 1497 frames. Both
// arguments are checked before the spectrogram is built, so the bin count fits an int.
UnifiedMelExtractor::UnifiedMelExtractor(std::int64_t nMels, std::int64_t windowSamples)
    : nMels_(nMels), windowSamples_(windowSamples), totalFrames_(windowSamples / 160 + 1) {
    if (nMels <= 0 || nMels > 4096) throw std::invalid_argument("mel extractor: bad mel bin count");
    if (windowSamples <= 0 || windowSamples > std::numeric_limits<std::int32_t>::max() / 2)
        throw std::invalid_argument("mel extractor: bad window length");
    mel_ = std::make_shared<AudioMelSpectrogram>(16000, static_cast<int>(nMels), 512, 160, 400,
                                                 AudioMelSpectrogram::defaultPreemph, 1, 0x1p-24f,
                                                 AudioMelSpectrogram::LogFloorMode::additive, false);
}

void UnifiedMelExtractor::normalise(std::span<float> flat, std::int64_t nMels, std::int64_t totalFrames,
                                    std::int64_t validFrames) {
    if (validFrames < 1) {
        std::fill(flat.begin(), flat.end(), 0.0f);
        return;
    }
    const auto M = static_cast<std::size_t>(nMels);
    const auto V = static_cast<std::size_t>(validFrames);
    const float n = static_cast<float>(validFrames);
    // The variance divides by n - 1. A single frame would make that 0, so it divides by 1 and
    // every bin of that frame becomes 0.
    const float divisor = validFrames > 1 ? static_cast<float>(validFrames - 1) : 1.0f;
    for (std::size_t m = 0; m < M; ++m) {
        float sum = 0.0f;
        for (std::size_t f = 0; f < V; ++f) sum += flat[f * M + m];
        const float mean = sum / n;
        float squares = 0.0f;
        for (std::size_t f = 0; f < V; ++f) {
            const float d = flat[f * M + m] - mean;
            squares += d * d;
        }
        // The small addend keeps a constant bin, whose deviation is 0, from dividing by zero.
        const float deviation = std::sqrt(squares / divisor) + 0.00001f;
        for (std::size_t f = 0; f < V; ++f) flat[f * M + m] = (flat[f * M + m] - mean) / deviation;
    }
    std::fill(flat.begin() + static_cast<std::ptrdiff_t>(V * M),
              flat.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(totalFrames) * M), 0.0f);
}

UnifiedMelExtractor::Features UnifiedMelExtractor::features(std::span<const float> window, std::int64_t validCount) const {
    if (static_cast<std::int64_t>(window.size()) != windowSamples_)
        throw std::invalid_argument("mel extractor: window of the wrong length");
    if (validCount < 0 || validCount > windowSamples_) throw std::invalid_argument("mel extractor: bad valid count");
    auto flat = mel_->computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                            static_cast<int>(totalFrames_));
    const auto M = static_cast<std::size_t>(nMels_), T = static_cast<std::size_t>(totalFrames_);
    flat.mel.resize(M * T, 0.0f);
    // Only whole hops of audio count. A full window of 239360 samples gives 1496 valid frames out
    // of 1497, so the last frame is always zeroed; 100 samples give 0 and the whole block becomes
    // zero.
    const std::int64_t validFrames = std::min(totalFrames_, validCount / hopLength_);
    normalise(flat.mel, nMels_, totalFrames_, validFrames);

    Features out{ml::MLMultiArray({1, nMels_, totalFrames_}, ml::MLMultiArrayDataType::Float32),
                 ml::MLMultiArray({1}, ml::MLMultiArrayDataType::Int32)};
    auto* dst = static_cast<float*>(out.mel.dataPointer());
    // Bin m of frame f moves from f * M + m to m * T + f.
    for (std::size_t f = 0; f < T; ++f)
        for (std::size_t m = 0; m < M; ++m) dst[m * T + f] = flat.mel[f * M + m];
    out.length.setValue(0, static_cast<double>(validFrames));
    return out;
}

}  // namespace zuruduve
