#pragma once
// The mel front end of the unified Parakeet encoders: one fixed-length audio
// window to per-bin normalised log-mel features [1, nMels, totalFrames].
#include <cstdint>
#include <memory>
#include <span>

#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/Shared/AudioMelSpectrogram.hpp"

namespace zuruduve {

class UnifiedMelExtractor {
public:
    struct Features {
        ml::MLMultiArray mel;     // Float32 [1, nMels, totalFrames]
        ml::MLMultiArray length;  // Int32 [1]: the valid frames
    };

    // Throws std::invalid_argument for a non-positive nMels or windowSamples.
    UnifiedMelExtractor(std::int64_t nMels, std::int64_t windowSamples);

    // `window` holds windowSamples() samples, the first `validCount` of them
    // audio. Throws std::invalid_argument for a window of another length or
    // a validCount outside 0 ... its length.
    Features features(std::span<const float> window, std::int64_t validCount) const;

    std::int64_t nMels() const noexcept { return nMels_; }
    std::int64_t hopLength() const noexcept { return hopLength_; }
    std::int64_t windowSamples() const noexcept { return windowSamples_; }
    std::int64_t totalFrames() const noexcept { return totalFrames_; }

    // Per-bin normalisation of a frame-major [frame][bin] block over its
    // first `validFrames` frames, in place; later frames become 0.
    static void normalise(std::span<float> flat, std::int64_t nMels, std::int64_t totalFrames, std::int64_t validFrames);

private:
    std::shared_ptr<AudioMelSpectrogram> mel_;
    std::int64_t nMels_;
    std::int64_t hopLength_ = 160;
    std::int64_t windowSamples_;
    std::int64_t totalFrames_;
};

}  // namespace zuruduve
