#pragma once
// reshape, expand_dims and tile with constant parameters, as the planner's
// fusion passes see them: the key/value heads of grouped-query attention,
// repeated for the query heads by such a chain, are read in place by
// attention instead (mil/GroupedAttentionFusion.hpp).
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

class LayoutKernel final : public WrappedKernel {
public:
    enum class Kind : std::uint8_t { reshape, expandDims, tile };
    LayoutKernel(std::unique_ptr<Kernel> inner, Kind kind, int x, std::vector<std::int64_t> values)
        : WrappedKernel(std::move(inner)), kind(kind), x(x), values(std::move(values)) {}
    const Kind kind;
    const int x;                              // slot of the input
    const std::vector<std::int64_t> values;  // reshape: the shape; expand_dims: the axes; tile: the reps
};

}  // namespace ml::ops
