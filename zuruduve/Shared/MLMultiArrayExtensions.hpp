#pragma once
// Filling and copying model states in place; reading a model's integer outputs.
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve {

// Sets every element to `value` (converted to the element type: Int32
// truncates toward zero). A densely stored array takes one fill; any other
// layout is set element by element, so row tails stay untouched.
void resetData(const ml::MLMultiArray& array, double value);

// Copies `source` into `destination` element for element by linear index.
// Equal type, shape and strides over dense storage: one block move; equal
// type and shape: one move per row. When the counts differ, only the first
// min(count) elements are copied and the rest of the destination stays.
void copyData(const ml::MLMultiArray& destination, const ml::MLMultiArray& source);

// A model's integer output (a length, a count, a token id, a duration) read
// as a number: a float array from a broken model may hold NaN, an infinity or
// anything. The value truncated toward zero when it lies within
// [lowest, highest], else none, so that callers refuse it with their own error.
std::optional<std::int32_t> checkedInt32Output(double value,
                                               std::int32_t lowest = std::numeric_limits<std::int32_t>::min(),
                                               std::int32_t highest = std::numeric_limits<std::int32_t>::max());

}  // namespace zuruduve
