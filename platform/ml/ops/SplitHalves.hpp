#pragma once
// A split of an fp32 value into two equal halves, as the planner's fusion
// pass sees it: a gated unit (the first half times the sigmoid of the
// second, the conv module's GLU) reading both halves alone runs as one step
// over the split's input, with neither half nor the gate made.
#include <cstdint>
#include <memory>

#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

class SplitHalves final : public WrappedKernel {
public:
    // `half`: the size of each part when split_sizes gives it, else -1 (num_splits 2).
    SplitHalves(std::unique_ptr<Kernel> inner, int x, std::int64_t axis, std::int64_t half)
        : WrappedKernel(std::move(inner)), x(x), axis(axis), half(half) {}
    const int x;
    const std::int64_t axis, half;
};

// y = a * sigmoid(b) for the halves a, b of the split's input, the bits of
// split, sigmoid and mul one after the other; `split` must outlive it.
std::unique_ptr<Kernel> makeGatedHalves(const SplitHalves& split);

}  // namespace ml::ops
