#pragma once
// Conversions between value arrays and multi-arrays for the pipeline.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve {

struct Supertonic3MultiArray {
    // Throw Supertonic3Error::invalidTensorShape when the value count differs from the shape's.
    static ml::MLMultiArray makeFloat32(const std::vector<float>& values, const std::vector<std::int64_t>& shape);
    static ml::MLMultiArray makeInt32(const std::vector<std::int32_t>& values, const std::vector<std::int64_t>& shape);
    static std::vector<float> extractFloats(const ml::MLMultiArray& array);
};

}  // namespace zuruduve
