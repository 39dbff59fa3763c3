#pragma once
// Pieces of greedy decoding shared by the English and multilingual G2P models.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve::g2pdecoding {

// A [1, n] Int32 array of the ids.
ml::MLMultiArray int32Row(const std::vector<std::int32_t>& ids);

// The arg-max over the scores of the last position of a [.., n, V] logits
// array: the running maximum starts at minus infinity and only a strictly
// greater score replaces it, so ties go to the lowest id, NaN never wins and
// a row with no score above minus infinity (or V = 0) gives 0. None when the
// array has no last dimension.
std::optional<std::int32_t> lastPositionArgmax(const ml::MLMultiArray& logits);

}  // namespace zuruduve::g2pdecoding
