/*
 * Copies flat value vectors into new multi-arrays and reads multi-arrays back as floats. Both
 * makers share one template that checks the value count against the shape before it allocates, so
 * a mismatch ends in an exception instead of a copy past the end of the buffer.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3MultiArray.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/accel/Half.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Error.hpp"

namespace zuruduve {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

namespace {

std::optional<std::int64_t> elementCount(const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (auto d : shape) {
        if (d < 0) return std::nullopt;
        // Dividing first avoids overflow in the product: for {65536, 32768}, 65536 exceeds
        // 2147483647 / 32768 = 65535, so the shape is refused. A zero dimension skips the division
        // and makes the count 0.
        if (d != 0 && n > std::numeric_limits<std::int32_t>::max() / d) return std::nullopt;
        n *= d;
    }
    return n;
}

template <class T>
MLMultiArray make(const std::vector<T>& values, const std::vector<std::int64_t>& shape, MLMultiArrayDataType type,
                  const char* stage) {
    const auto count = elementCount(shape);
    if (!count || *count != static_cast<std::int64_t>(values.size()))
        throw Supertonic3Error::invalidTensorShape(
            stage, (count ? std::to_string(*count) : std::string("overflow")) + " (shape " + Supertonic3Error::shapeText(shape) + ")",
            std::to_string(values.size()));
    MLMultiArray array(shape, type);
    // An empty vector may have a null data(), which memcpy must not be given even for 0 bytes.
    if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(T));
    return array;
}

}  // namespace

MLMultiArray Supertonic3MultiArray::makeFloat32(const std::vector<float>& values, const std::vector<std::int64_t>& shape) {
    return make(values, shape, MLMultiArrayDataType::Float32, "makeFloat32");
}

MLMultiArray Supertonic3MultiArray::makeInt32(const std::vector<std::int32_t>& values,
                                              const std::vector<std::int64_t>& shape) {
    return make(values, shape, MLMultiArrayDataType::Int32, "makeInt32");
}

std::vector<float> Supertonic3MultiArray::extractFloats(const MLMultiArray& array) {
    // The branches below read count() elements in a row from dataPointer(), which works only
    // without gaps between rows; strided arrays and other element types go through toFloats().
    if (!array.isContiguous()) return array.toFloats();
    const auto n = static_cast<std::size_t>(array.count());
    std::vector<float> out(n);
    const void* p = array.dataPointer();
    switch (array.dataType()) {
        case MLMultiArrayDataType::Float32: std::memcpy(out.data(), p, n * sizeof(float)); break;
        case MLMultiArrayDataType::Float16:
            platform::accel::halfToFloat(static_cast<const std::uint16_t*>(p), out.data(), n);
            break;
        case MLMultiArrayDataType::Float64:
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<const double*>(p)[i]);
            break;
        case MLMultiArrayDataType::Int32:
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<const std::int32_t*>(p)[i]);
            break;
        default: return array.toFloats();
    }
    return out;
}

}  // namespace zuruduve
