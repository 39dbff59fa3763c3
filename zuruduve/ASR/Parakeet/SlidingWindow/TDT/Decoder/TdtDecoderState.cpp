/*
 * Creates, copies, advances and clears the two recurrent arrays together with the values cached
 * beside them. Since the arrays are handles, the difference between replacing a handle (from,
 * update) and writing through it (reset) decides who else sees a change.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"

#include <cstring>

#include "zuruduve/Shared/ASRConstants.hpp"

namespace zuruduve {

namespace {

// Zero in every element's bytes; padding between strided elements is left alone.
void fillZero(const ml::MLMultiArray& a) {
    const std::int64_t n = a.count();
    if (n == 0) return;
    // Zero bytes are the value zero in integer and floating-point elements alike, so one memset
    // covers a gapless array of either kind.
    if (a.isContiguous()) {
        std::memset(a.dataPointer(), 0, static_cast<std::size_t>(n) * ml::elementSize(a.dataType()));
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) a.setValue(i, 0);
}

// A new dense Float32 array with the source's shape and values.
ml::MLMultiArray copyOf(const ml::MLMultiArray& source) {
    ml::MLMultiArray copy(source.shape(), ml::MLMultiArrayDataType::Float32);
    const std::int64_t n = source.count();
    if (n == 0) return copy;
    // A raw copy is valid only when type and layout both match the dense Float32 target; otherwise
    // each element is read by its index and converted.
    if (source.dataType() == ml::MLMultiArrayDataType::Float32 && source.isContiguous()) {
        std::memcpy(copy.dataPointer(), source.dataPointer(), static_cast<std::size_t>(n) * sizeof(float));
    } else {
        auto* dst = static_cast<float*>(copy.dataPointer());
        for (std::int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(source[i]);
    }
    return copy;
}

std::vector<std::int64_t> stateShape(int decoderLayers) {
    return {decoderLayers, 1, ASRConstants::decoderHiddenSize};
}

}  // namespace

TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(stateShape(decoderLayers), ml::MLMultiArrayDataType::Float32),
      cellState(stateShape(decoderLayers), ml::MLMultiArrayDataType::Float32) {}

TdtDecoderState TdtDecoderState::make(int decoderLayers) { return TdtDecoderState(decoderLayers); }

TdtDecoderState TdtDecoderState::from(const TdtDecoderState& source) {
    TdtDecoderState copy = source;  // shares for a moment; both arrays are replaced below
    copy.hiddenState = copyOf(source.hiddenState);
    copy.cellState = copyOf(source.cellState);
    // This handle still refers to the source's array, so it is dropped and not carried into the
    // independent copy.
    copy.predictorOutput.reset();
    return copy;
}

// Replaces the handles and not the contents, so other states that shared the old arrays keep them.
// A missing output leaves the present array in place.
void TdtDecoderState::update(const ml::MLFeatureProvider& decoderOutput) {
    if (auto v = decoderOutput.featureValue("h_out"))
        if (auto a = v->multiArrayValue()) hiddenState = std::move(*a);
    if (auto v = decoderOutput.featureValue("c_out"))
        if (auto a = v->multiArrayValue()) cellState = std::move(*a);
}

void TdtDecoderState::reset() {
    // Written through the handles, so each state that shares these arrays sees the zeros too.
    fillZero(hiddenState);
    fillZero(cellState);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

}  // namespace zuruduve
