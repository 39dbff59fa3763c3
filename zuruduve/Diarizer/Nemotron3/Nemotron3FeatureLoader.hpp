#pragma once
// Cuts a whole recording's mel frames (frame-major, 128 per frame) into the
// diarizer's chunk windows: left context, a core of chunkLen encoder frames
// and right context, always at the full window size with zero frames after
// the valid ones.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zuruduve/Diarizer/Nemotron3/Nemotron3Config.hpp"

namespace zuruduve {

class Nemotron3FeatureLoader {
public:
    // One window; counts in mel frames.
    struct Window {
        std::vector<float> features;  // chunkMelFrames x melFeatures
        std::int64_t length = 0;      // valid frames in `features`
        std::int64_t leftOffset = 0;  // left context frames present
        std::int64_t rightOffset = 0; // right context frames present
    };

    // Throws invalidState for an invalid configuration or when `featSeq`
    // holds fewer than featLength frames.
    Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq, std::int64_t featLength,
                           std::int64_t featSeqLength);

    // The next window, or nothing once the sequence is used up.
    std::optional<Window> next();

    const std::int64_t lcMel;
    const std::int64_t rcMel;
    const std::int64_t coreMel;
    const std::int64_t melFeatures;
    const std::int64_t capacityMel;

private:
    std::vector<float> featSeq_;
    std::int64_t featLength_;
    std::int64_t featSeqLength_;
    std::int64_t startFeat_ = 0;
};

// `frames` rows of `source` from row `from` (melFeatures each), then zero
// rows up to `capacity` rows.
std::vector<float> nemotron3Window(std::span<const float> source, std::int64_t from, std::int64_t frames,
                                   std::int64_t capacity);

}  // namespace zuruduve
