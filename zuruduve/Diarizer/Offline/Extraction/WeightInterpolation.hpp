#pragma once
// Linear resampling of a per-frame speaker mask with half-frame centres.
#include <cstdint>
#include <span>
#include <vector>

namespace zuruduve::WeightInterpolation {

struct InterpolationCoefficients {
    std::vector<std::int64_t> lowerIndices;
    std::vector<std::int64_t> upperIndices;
    std::vector<float> lowerWeights;
    std::vector<float> upperWeights;
    std::int64_t highestIndex = 0;
    std::int64_t outputLength = 0;

    // Both lengths at least 1, else std::invalid_argument.
    InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);

    // outputLength values; an empty input gives none, an input shorter than
    // highestIndex + 1 throws std::invalid_argument.
    std::vector<float> interpolate(std::span<const float> input) const;
};

}  // namespace zuruduve::WeightInterpolation
