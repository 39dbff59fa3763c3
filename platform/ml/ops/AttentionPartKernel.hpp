#pragma once
// matmul, softmax and select as the planner's attention pass sees them:
// attention written as matmul(q, k^T), an optional select of the scores by a
// boolean mask (or an add of a float mask), softmax over the last axis and
// matmul(p, v) runs as one scaled_dot_product_attention
// (mil/MatmulAttentionFusion.hpp).
#include <cstdint>
#include <memory>

#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

class AttentionPartKernel final : public WrappedKernel {
public:
    enum class Kind : std::uint8_t { matmul, softmax, select };
    AttentionPartKernel(std::unique_ptr<Kernel> inner, Kind kind) : WrappedKernel(std::move(inner)), kind(kind) {}
    const Kind kind;
    int x = -1, y = -1;               // matmul: x, y; softmax: x; select: a, b
    int cond = -1;                    // select
    bool transposeX = false, transposeY = false;  // matmul
    std::int64_t axis = -1;           // softmax
};

}  // namespace ml::ops
