#pragma once
// Filling and copying model states in place.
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

}  // namespace zuruduve
