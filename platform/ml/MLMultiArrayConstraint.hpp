#pragma once
// Allowed shapes and type of a multi-array feature.
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/ml/MLMultiArrayDataType.hpp"

namespace ml {

enum class MLMultiArrayShapeConstraintType { unspecified = 1, enumerated = 2, range = 3 };

struct MLMultiArrayConstraint {
    // Fixed shape, or the default shape when the feature is flexible.
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::Float32;
    MLMultiArrayShapeConstraintType shapeConstraintType = MLMultiArrayShapeConstraintType::unspecified;
    std::vector<std::vector<std::int64_t>> enumeratedShapes;
    // Per dimension [lower, upper] inclusive; upper < 0 means unbounded.
    std::vector<std::pair<std::int64_t, std::int64_t>> sizeRangeForDimension;

    // True when `candidate` satisfies the constraint.
    bool allows(const std::vector<std::int64_t>& candidate) const;
};

}  // namespace ml
