#pragma once
// A linear layer as the planner's fusion pass sees it: a SiLU reading its
// result alone, or a mul by a constant scalar and an add of a residual
// after it, are run by the product's bands on each band of the result
// while it is still in cache (a feed-forward's 188 x 4096 activation, or
// its scaled residual sum, then makes no pass of its own over memory).
#include <memory>

#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

// What runs on the product's result: silu(y), or residual + scale * y
// (residual + y unless `scaled`), the bits of the ops one after the other.
struct LinearEpilogue {
    bool silu = false;
    int residual = -1;  // slot of a value of the result's shape; -1: none
    bool scaled = false;
    float scale = 1.0f;
};

class LinearKernel : public Kernel {
public:
    int x = -1;  // slot of the input
    bool isFloat = false;

    void run(ExecContext& ctx) const override { runFused(ctx, {}); }
    virtual void runFused(ExecContext& ctx, const LinearEpilogue& epilogue) const = 0;
};

// The linear and the ops `epilogue` stands for as one step; `linear` must outlive it.
std::unique_ptr<Kernel> makeFusedLinear(const LinearKernel& linear, const LinearEpilogue& epilogue);

// A mul of an fp32 value by a constant scalar, as the fusion pass sees it.
class ScaleKernel final : public WrappedKernel {
public:
    ScaleKernel(std::unique_ptr<Kernel> inner, int x, float scale) : WrappedKernel(std::move(inner)), x(x), scale(scale) {}
    const int x;
    const float scale;
};

}  // namespace ml::ops
