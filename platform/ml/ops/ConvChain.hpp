#pragma once
// A conv with one input channel, an optional relu and a depthwise conv run
// as one step. The first conv's output is made in bands of rows that stay in
// cache and are handed straight to the depthwise loops, so the wide
// intermediate (256 planes of a spectrogram, tens of MB) never goes to
// memory. The planner fuses such chains after every op is prepared.
#include <memory>

#include "platform/accel/DirectConv.hpp"
#include "platform/accel/PackedConv.hpp"
#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

// What a conv or conv_transpose takes over from the ops around it: its
// input read from slot x with negative values scaled by `slope` (a relu or
// leaky relu before it; 1: none), and the tensor in slot `residual` (of the
// result's shape; -1: none) added to its result.
struct ConvFusion {
    int x = -1;
    float slope = 1.0f;
    int residual = -1;
};

// A conv or conv_transpose that can run fused so.
class FusableConv : public Kernel {
public:
    int x = -1, weight = -1, bias = -1;  // slots; bias -1 when absent
    int spatial = 0;

    void run(ExecContext& ctx) const override { runFused(ctx, ConvFusion{x, 1.0f, -1}); }
    virtual void runFused(ExecContext& ctx, const ConvFusion& f) const = 0;
};

// The inputs a conv or conv_transpose is prepared with: x, the weight (kept
// in its stored form) and an optional bias, all fp32, one fp32 result.
struct ConvInputs {
    ValueRef x, weight, bias;
};
ConvInputs prepareConvInputs(OpBuilder& b);

// The conv run as `f` says, in place of the ops it takes over; `conv` must outlive it.
std::unique_ptr<Kernel> makeFusedConv(const FusableConv& conv, const ConvFusion& f);

// A relu (slope 0) or leaky relu over fp32, as the fusion pass sees it.
class SlopeKernel final : public Kernel {
public:
    SlopeKernel(std::unique_ptr<Kernel> inner, int x, float slope) : x(x), slope(slope), inner_(std::move(inner)) {}
    void run(ExecContext& ctx) const override { inner_->run(ctx); }
    const int x;
    const float slope;

private:
    std::unique_ptr<Kernel> inner_;
};

// The input of a fused conv: x itself, or its activation in scratch memory
// (for the kernels that do not apply it as they read).
const float* fusedInput(ExecContext& ctx, const Tensor& x, float slope);
// Adds the residual of `f` to a finished result (the kernels that do not add it as they store).
void addResidual(ExecContext& ctx, const ConvFusion& f, Tensor& out);
// The residual of `f` checked against the result's shape, or null.
const float* residualOf(ExecContext& ctx, const ConvFusion& f, const Shape& out);

// A prepared conv, with what a pass over the plan needs to know of it.
class ConvKernel : public FusableConv {
public:
    std::int64_t groups = 1;
    const Tensor* weightConstant = nullptr;  // known at load (maybe in stored form), else null

    // The geometry for an input and weight of these shapes, checked as the
    // conv itself checks them (fails through ctx).
    virtual platform::accel::ConvShape geometry(ExecContext& ctx, const Shape& in, const Shape& wt) const = 0;
};

// A conv's weight as the packed convolutions read it: dense, or decoded from
// its stored form a run at a time.
platform::accel::ConvWeight convWeightOf(const Tensor& w);

// Whether first -> (relu) -> second can run as one step: first has one input
// channel and a small constant filter, second is depthwise over its output
// channels with a constant filter, both of 1 or 2 spatial dims.
bool convChainFits(const ConvKernel& first, const ConvKernel& second);

// The fused step; both kernels and `intermediate` (the declared type of the
// first conv's result, checked as if it were made) must outlive it.
std::unique_ptr<Kernel> makeConvChain(const ConvKernel& first, bool relu, const ConvKernel& second,
                                      const mil::ValueType& intermediate);

}  // namespace ml::ops
