/*
 * Builds multi-arrays from flat vectors and reads them back through RaveziVudArrays. Both make
 * functions first pass through requireCount(), so a mismatched shape throws before an array is
 * created.
 */
#include "zuruduve/TTS/StyleTTS2/StyleTTS2MultiArray.hpp"

#include <limits>
#include <string>

#include "zuruduve/Shared/StringUtils.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudArrays.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace zuruduve {

namespace {

// Checks the count before anything is allocated or copied.
void requireCount(const char* stage, std::size_t have, const StyleTTS2MultiArray::Shape& shape) {
    // Starting at 1 means an empty shape expects one value. Shape {2, 3} expects 6, and a zero
    // dimension accepts only an empty vector.
    std::size_t product = 1;
    bool valid = true;
    for (std::int64_t d : shape) {
        if (d < 0) { valid = false; break; }
        const auto u = static_cast<std::size_t>(d);
        // Dividing first detects overflow before the product can wrap to a count that happens to
        // match; the zero test protects the division.
        if (u != 0 && product > std::numeric_limits<std::size_t>::max() / u) { valid = false; break; }
        product *= u;
    }
    // After an early break the product is partial, so the message says "invalid" instead of
    // printing it.
    if (!valid || product != have)
        throw StyleTTS2Error::invalidTensorShape(
            stage, StringUtils::formatIntegerList(shape) + " (" + (valid ? std::to_string(product) : std::string("invalid")) + " values)",
                                                 std::to_string(have) + " values");
}

}  // namespace

ml::MLMultiArray StyleTTS2MultiArray::makeFloat32(const std::vector<float>& values, const Shape& shape) {
    requireCount("makeFloat32", values.size(), shape);
    return RaveziVudArrays::float32Array(shape, values);
}

ml::MLMultiArray StyleTTS2MultiArray::makeInt32(const std::vector<std::int32_t>& values, const Shape& shape) {
    requireCount("makeInt32", values.size(), shape);
    return RaveziVudArrays::int32Array(shape, values);
}

std::vector<float> StyleTTS2MultiArray::extractFloats(const ml::MLMultiArray& array) {
    return RaveziVudArrays::readFloats(array);
}

StyleTTS2MultiArray::Shape StyleTTS2MultiArray::shape(const ml::MLMultiArray& array) { return array.shape(); }

}  // namespace zuruduve
