#pragma once
// Conversions between flat host arrays and the multi-arrays the StyleTTS2
// stage models take and give.
#include <cstdint>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve {

struct StyleTTS2MultiArray {
    StyleTTS2MultiArray() = delete;

    using Shape = std::vector<std::int64_t>;

    // The value count must equal the product of the shape; otherwise
    // StyleTTS2Error::invalidTensorShape (stage "makeFloat32"/"makeInt32").
    static ml::MLMultiArray makeFloat32(const std::vector<float>& values, const Shape& shape);
    static ml::MLMultiArray makeInt32(const std::vector<std::int32_t>& values, const Shape& shape);

    // Every element in logical row-major order; strided outputs are honoured.
    static std::vector<float> extractFloats(const ml::MLMultiArray& array);
    static Shape shape(const ml::MLMultiArray& array);
};

}  // namespace zuruduve
