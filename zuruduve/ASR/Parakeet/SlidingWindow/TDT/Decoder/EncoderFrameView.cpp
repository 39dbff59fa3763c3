/*
 * Binds a three-axis encoder output to a hidden axis and a time axis, then hands out single
 * frames. The constructor turns the shape into two strides, a base pointer and a frame count, and
 * throws if these can't be used. Each copyFrame call checks its index and the stride ranges, finds
 * the frame's first value and passes the strided copy on to tdttensor.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtTensorSupport.hpp"

namespace zuruduve {

namespace {

bool fitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

EncoderFrameView::EncoderFrameView(const ml::MLMultiArray& encoderOutput, std::int64_t validLength,
                                   std::int64_t expectedHiddenSize)
    : array(encoderOutput) {
    const auto& shape = encoderOutput.shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + tdttensor::shapeList(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    // With an expected size of 640, [1, 640, 188] has its frames on axis 2 and [1, 188, 640] on
    // axis 1.
    if (expectedHiddenSize == shape[1]) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else if (expectedHiddenSize == shape[2]) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + tdttensor::shapeList(shape) + ", expected " +
                                         std::to_string(expectedHiddenSize));
    }
    const auto& strides = encoderOutput.strides();
    hiddenStride = strides[static_cast<std::size_t>(hiddenAxis)];
    timeStride = strides[static_cast<std::size_t>(timeAxis)];
    const std::int64_t timeLength = shape[static_cast<std::size_t>(timeAxis)];
    // Frames beyond validLength are treated as padding: 188 frames with a valid length of 120
    // leave 120. A validLength of zero or less ends in the throw below.
    count = std::min(timeLength, validLength);
    if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
    // Checked before the cast, because the strides count elements and would step by the wrong
    // number of bytes for another type.
    if (encoderOutput.dataType() != ml::MLMultiArrayDataType::Float32)
        throw ASRError::processingFailed("Unsupported encoder output type: " +
                                         std::string(ml::dataTypeName(encoderOutput.dataType())));
    basePointer = static_cast<const float*>(encoderOutput.dataPointer());
    timeBaseOffset = timeStride < 0 ? timeStride * (timeLength - 1) : 0;
    hiddenSize = expectedHiddenSize;
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const {
    // The limit is count, not the length of the time axis, so padded frames can't be read.
    if (index < 0 || index >= count)
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    // In a dense row-major [1, 640, 188] the time stride is 1 and the hidden stride 188: frame 3
    // starts at element 3 and its values lie 188 elements apart.
    const float* source = basePointer + index * timeStride + timeBaseOffset;
    if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    tdttensor::stridedCopy(hiddenSize, source, hiddenStride, destination, destinationStride);
}

}  // namespace zuruduve
