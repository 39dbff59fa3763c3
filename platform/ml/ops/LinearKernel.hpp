#pragma once
// A linear layer as the planner's fusion pass sees it: a SiLU reading its
// result alone, or a mul by a constant scalar and an add of a residual
// after it, are run by the product's bands on each band of the result
// while it is still in cache (a feed-forward's 188 x 4096 activation, or
// its scaled residual sum, then makes no pass of its own over memory).
#include <memory>
#include <vector>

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
    int weight = -1, bias = -1;  // slots; bias -1 when absent
    bool isFloat = false;

    void run(ExecContext& ctx) const override { runFused(ctx, {}); }
    void runFused(ExecContext& ctx, const LinearEpilogue& epilogue) const { runInto(ctx, epilogue, 0); }
    // The same into the step's result number `output`.
    virtual void runInto(ExecContext& ctx, const LinearEpilogue& epilogue, int output) const = 0;
};

// The linear and the ops `epilogue` stands for as one step; `linear` must outlive it.
class FusedLinear final : public Kernel {
public:
    FusedLinear(const LinearKernel& linear, const LinearEpilogue& epilogue) : linear(linear), epilogue(epilogue) {}
    void run(ExecContext& ctx) const override { linear.runFused(ctx, epilogue); }
    const LinearKernel& linear;
    const LinearEpilogue epilogue;
};
std::unique_ptr<Kernel> makeFusedLinear(const LinearKernel& linear, const LinearEpilogue& epilogue);

// A member of a linear group: the linear, maybe with the SiLU after it (a
// gated feed-forward's gate beside its up projection).
struct GroupMember {
    const LinearKernel* linear = nullptr;
    bool silu = false;
};

// Linears over one input, each with a constant stored weight the row
// kernels read (rowWeightsOf), as one step whose result k is member k's:
// below kSmallProductRows rows of x their products run as one split over
// the pool, else one after another. The members must outlive it.
constexpr std::size_t kLinearGroupMax = 8;
std::unique_ptr<Kernel> makeLinearGroup(std::vector<GroupMember> members);

// A mul of an fp32 value by a constant scalar, as the fusion pass sees it.
class ScaleKernel final : public WrappedKernel {
public:
    ScaleKernel(std::unique_ptr<Kernel> inner, int x, float scale) : WrappedKernel(std::move(inner)), x(x), scale(scale) {}
    const int x;
    const float scale;
};

}  // namespace ml::ops
