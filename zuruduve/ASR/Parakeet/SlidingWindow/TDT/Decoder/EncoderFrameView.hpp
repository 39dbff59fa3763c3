#pragma once
// A zero-copy view of the encoder output, [1, hidden, frames] or
// [1, frames, hidden] with any strides, that copies one frame's hidden
// vector into a destination. Strides and offsets are worked out once; a
// frame copy is pointer arithmetic and one strided copy.
#include <cstdint>

#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve {

struct EncoderFrameView {
    std::int64_t hiddenSize = 0;  // values per frame
    std::int64_t count = 0;       // usable frames: min(time-axis length, valid length)
    ml::MLMultiArray array;       // kept alive by the view
    std::int64_t timeAxis = 2;
    std::int64_t hiddenAxis = 1;
    std::int64_t timeStride = 0;    // elements
    std::int64_t hiddenStride = 0;  // elements
    std::int64_t timeBaseOffset = 0;  // elements from basePointer to frame 0
    const float* basePointer = nullptr;

    // Throws ASRError::processingFailed for a shape that is not [1, a, b]
    // with the expected hidden size on axis 1 or 2 (axis 1 wins when both
    // match), no usable frames, or elements other than Float32.
    EncoderFrameView(const ml::MLMultiArray& encoderOutput, std::int64_t validLength, std::int64_t expectedHiddenSize);

    // Copies frame `index` to dst, dst[k * destinationStride] = value k.
    // Throws ASRError::processingFailed for an index outside 0 ..< count, a
    // hidden stride of 0, or a size or stride beyond 32 bits.
    void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;
};

}  // namespace zuruduve
