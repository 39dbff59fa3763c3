/*
 * Allocates, clears and duplicates the six tensors that carry a model from one step to the next.
 * Shapes come from the metadata, and copies go through a stride-aware routine because source and
 * target rows may be padded differently. The const methods still write tensor data: constness
 * covers the array handles, not the blocks they refer to.
 */
#include "zuruduve/Diarizer/LSEEND/LSEENDState.hpp"

#include <cstring>

#include "zuruduve/Shared/ANEMemoryUtils.hpp"

namespace zuruduve {
namespace {

ml::MLMultiArray zeroed(const std::vector<std::int64_t>& shape) {
    return ANEMemoryUtils::createAlignedArray(shape, ml::MLMultiArrayDataType::Float32, true);
}

// The size check keeps memset away from an empty array, whose data pointer need not be valid.
void fillZero(const ml::MLMultiArray& a) {
    if (a.byteCount() > 0) std::memset(a.dataPointer(), 0, a.byteCount());
}

}  // namespace

// The comma expression runs validate() before any shape is read. This relies on encRetKv being the
// first declared member, since members are initialised in declaration order, whatever the order of
// this list.
LSEENDState::LSEENDState(const LSEENDMetadata& m)
    : encRetKv((m.validate(), zeroed({m.encNLayers(), 1, m.nHeads(), m.headDim(), m.headDim()}))),
      encRetScale(zeroed({m.encNLayers(), 1})),
      encConvCache(zeroed({m.encNLayers(), 1, m.convKernelSize(), m.nUnits()})),
      cnnWindow(zeroed({1, m.nUnits(), 2 * m.convDelay()})),
      decRetKv(zeroed({m.decNLayers(), m.maxNspks(), m.nHeads(), m.headDim(), m.headDim()})),
      decRetScale(zeroed({m.decNLayers(), 1})) {}

LSEENDState::LSEENDState(ml::MLMultiArray a, ml::MLMultiArray b, ml::MLMultiArray c, ml::MLMultiArray d,
                         ml::MLMultiArray e, ml::MLMultiArray f)
    : encRetKv(std::move(a)), encRetScale(std::move(b)), encConvCache(std::move(c)), cnnWindow(std::move(d)),
      decRetKv(std::move(e)), decRetScale(std::move(f)) {}

void LSEENDState::reset() const {
    for (const auto* a : {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale}) fillZero(*a);
}

LSEENDState LSEENDState::copy() const {
    // Each new tensor owns its block, so a failing allocation releases the earlier ones.
    auto dup = [](const ml::MLMultiArray& source) {
        ml::MLMultiArray out = zeroed(source.shape());
        ANEMemoryUtils::strideAwareCopy(source, out);
        return out;
    };
    return LSEENDState(dup(encRetKv), dup(encRetScale), dup(encConvCache), dup(cnnWindow), dup(decRetKv),
                       dup(decRetScale));
}

// Overwrites the blocks `to` already holds, so other values sharing those arrays see the new
// contents as well.
void LSEENDState::copy(const LSEENDState& to) const {
    ANEMemoryUtils::strideAwareCopy(encRetKv, to.encRetKv);
    ANEMemoryUtils::strideAwareCopy(encRetScale, to.encRetScale);
    ANEMemoryUtils::strideAwareCopy(encConvCache, to.encConvCache);
    ANEMemoryUtils::strideAwareCopy(cnnWindow, to.cnnWindow);
    ANEMemoryUtils::strideAwareCopy(decRetKv, to.decRetKv);
    ANEMemoryUtils::strideAwareCopy(decRetScale, to.decRetScale);
}

}  // namespace zuruduve
