#pragma once
// A linear layer as the planner's fusion pass sees it: a SiLU reading its
// result alone is run by the product's bands on each band of the result
// while it is still in cache (a feed-forward's 188 x 4096 activation then
// makes no pass of its own over memory).
#include <memory>

#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

class LinearKernel : public Kernel {
public:
    int x = -1;  // slot of the input
    bool isFloat = false;

    void run(ExecContext& ctx) const override { runFused(ctx, false); }
    // With `silu`, the result is silu(linear(x)), the bits of the two ops one after the other.
    virtual void runFused(ExecContext& ctx, bool silu) const = 0;
};

// The linear and the SiLU after it as one step; `linear` must outlive it.
std::unique_ptr<Kernel> makeLinearSilu(const LinearKernel& linear);

}  // namespace ml::ops
