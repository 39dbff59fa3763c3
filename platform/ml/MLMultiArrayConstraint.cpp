/*
 * Decides whether a concrete shape satisfies a feature's constraint: by exact lookup, by
 * per-dimension bounds, or by comparison with the fixed shape.
 */
#include "platform/ml/MLMultiArrayConstraint.hpp"

#include <algorithm>

namespace ml {

bool MLMultiArrayConstraint::allows(const std::vector<std::int64_t>& candidate) const {
    switch (shapeConstraintType) {
        case MLMultiArrayShapeConstraintType::enumerated:
            return std::find(enumeratedShapes.begin(), enumeratedShapes.end(), candidate) != enumeratedShapes.end();
        case MLMultiArrayShapeConstraintType::range:
            if (candidate.size() != sizeRangeForDimension.size()) return false;
            for (std::size_t i = 0; i < candidate.size(); ++i) {
                const auto [lo, hi] = sizeRangeForDimension[i];
                // With bounds [1, -1] a size of 500 passes, because a negative upper bound
                // switches off the second test, while 0 fails the first.
                if (candidate[i] < lo || (hi >= 0 && candidate[i] > hi)) return false;
            }
            return true;
        case MLMultiArrayShapeConstraintType::unspecified:
            // An empty shape places no limit on the candidate.
            return shape.empty() || candidate == shape;
    }
    return false;
}

}  // namespace ml
