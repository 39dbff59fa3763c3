#pragma once
// The six recurrent tensors an LS-EEND model carries from step to step.
// Copying the value shares the arrays; copy() makes new ones. The arrays use
// the accelerator's aligned layout, so their strides may exceed the logical
// row lengths: every copy honours both sides' strides.
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDMetadata.hpp"

namespace zuruduve {

struct LSEENDState {
    // Zero-filled tensors of the metadata's shapes (validated first).
    explicit LSEENDState(const LSEENDMetadata& metadata);
    LSEENDState(ml::MLMultiArray encRetKv, ml::MLMultiArray encRetScale, ml::MLMultiArray encConvCache,
                ml::MLMultiArray cnnWindow, ml::MLMultiArray decRetKv, ml::MLMultiArray decRetScale);

    void reset() const;
    LSEENDState copy() const;
    // Into the other state's own tensors (equal shapes).
    void copy(const LSEENDState& to) const;

    ml::MLMultiArray encRetKv;      // [encNLayers, 1, nHeads, headDim, headDim]
    ml::MLMultiArray encRetScale;   // [encNLayers, 1]
    ml::MLMultiArray encConvCache;  // [encNLayers, 1, convKernelSize, nUnits]
    ml::MLMultiArray cnnWindow;     // [1, nUnits, 2 x convDelay]
    ml::MLMultiArray decRetKv;      // [decNLayers, maxNspks, nHeads, headDim, headDim]
    ml::MLMultiArray decRetScale;   // [decNLayers, 1]
};

}  // namespace zuruduve
