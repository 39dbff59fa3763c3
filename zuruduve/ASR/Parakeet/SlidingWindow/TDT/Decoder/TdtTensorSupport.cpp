/*
 * Formats shapes for error messages and copies floats between two strided buffers, as one block
 * when both are dense and otherwise element by element.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtTensorSupport.hpp"

#include <cstring>

namespace zuruduve::tdttensor {

std::string shapeList(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

std::string shapeJoined(const std::vector<std::int64_t>& shape) {
    std::string s;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += "x";
        s += std::to_string(shape[i]);
    }
    return s;
}

void stridedCopy(std::int64_t n, const float* source, std::int64_t sourceStride, float* destination,
                 std::int64_t destinationStride) noexcept {
    if (n <= 0) return;
    if (sourceStride == 1 && destinationStride == 1) {
        // Unlike the loop below, memmove gives the right result for overlapping buffers.
        if (source != destination) std::memmove(destination, source, static_cast<std::size_t>(n) * sizeof(float));
        return;
    }
    // A negative stride starts at the far end: with n = 3 and stride -2 the walk begins at element
    // 4 and visits 4, 2, 0.
    const float* s = sourceStride < 0 ? source + (n - 1) * -sourceStride : source;
    float* d = destinationStride < 0 ? destination + (n - 1) * -destinationStride : destination;
    for (std::int64_t k = 0; k < n; ++k) d[k * destinationStride] = s[k * sourceStride];
}

}  // namespace zuruduve::tdttensor
