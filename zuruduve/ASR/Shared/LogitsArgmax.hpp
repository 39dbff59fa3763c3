#pragma once
// Per-frame argmax of a [batch, frames, vocabulary] logits array, for the
// greedy decoders of the whole-clip recognisers.
#include <cstdint>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve::LogitsArgmax {

// For frames 0 ..< min(frames, shape[1]) of the first batch entry, the index
// of the highest of the shape[2] scores (the lowest index on ties; 0 when no
// score beats -infinity). Reads through the array's strides, Float32 in place
// and Float16 converted. A negative frame count gives an empty list. Throws
// ASRError::processingFailed for fewer than three dimensions or another
// element type.
std::vector<int> argmaxPerFrame(const ml::MLMultiArray& logits, std::int64_t frames);

}  // namespace zuruduve::LogitsArgmax
