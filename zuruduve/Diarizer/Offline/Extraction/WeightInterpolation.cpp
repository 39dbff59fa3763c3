/*
 * Resamples a per-frame mask to another length by linear interpolation. The constructor works out
 * two neighbouring input positions and their weights for each output frame, and interpolate then
 * applies them to masks without repeating that work.
 */
#include "zuruduve/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zuruduve::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength_)
    : outputLength(outputLength_) {
    if (inputLength < 1 || outputLength_ < 1)
        throw std::invalid_argument("interpolation lengths must be at least 1");
    const auto n = static_cast<std::size_t>(outputLength_);
    lowerIndices.resize(n);
    upperIndices.resize(n);
    lowerWeights.resize(n);
    upperWeights.resize(n);
    const float scale = static_cast<float>(outputLength_) / static_cast<float>(inputLength);
    const float last = static_cast<float>(inputLength - 1);
    for (std::size_t i = 0; i < n; ++i) {
        // Maps the centre of output frame i onto the input: going from 4 frames to 2, scale is 0.5
        // and the positions are 0.5 and 2.5.
        float p = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        if (p > last) p = last;
        // Going from 2 frames to 4, the first position is -0.25 and is held at input frame 0.
        if (!(p > 0)) p = 0;
        const auto lower = static_cast<std::int64_t>(std::floor(p));
        // At the last input frame both indices coincide and w is 0, so nothing is read past the
        // end.
        const std::int64_t upper = std::min(lower + 1, inputLength - 1);
        const float w = p - static_cast<float>(lower);
        lowerIndices[i] = lower;
        upperIndices[i] = upper;
        upperWeights[i] = w;
        lowerWeights[i] = 1.0f - w;
        // Lets interpolate check the input length once instead of at each index.
        highestIndex = std::max(highestIndex, upper);
    }
}

std::vector<float> InterpolationCoefficients::interpolate(std::span<const float> input) const {
    if (input.empty()) return {};
    if (input.size() < static_cast<std::size_t>(highestIndex) + 1)
        throw std::invalid_argument("interpolation input is shorter than the coefficients need");
    std::vector<float> out(lowerIndices.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float a = input[static_cast<std::size_t>(lowerIndices[i])] * lowerWeights[i];
        const float b = input[static_cast<std::size_t>(upperIndices[i])] * upperWeights[i];
        out[i] = a + b;
    }
    return out;
}

}  // namespace zuruduve::WeightInterpolation
