#pragma once
// A conv with one input channel, an optional relu and a depthwise conv run
// as one step, and with it a 1x1 conv reading the depthwise result. The
// first conv's output is made in bands of rows that stay in cache and are
// handed straight to the depthwise loops, whose band goes straight to the
// 1x1 product, so neither wide intermediate (256 planes of a spectrogram,
// tens of MB) goes to memory. The planner fuses such chains after every op
// is prepared.
#include <memory>

#include "platform/accel/DirectConv.hpp"
#include "platform/accel/PackedConv.hpp"
#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

// What a conv or conv_transpose takes over from the ops around it: its
// input read from slot x with negative values scaled by `slope` (a relu or
// leaky relu before it; 1: none), and the tensor in slot `residual` (of the
// result's shape; -1: none) added to its result; for a conv (ConvKernel)
// only, `silu`: the silu that alone reads its result, run on it last.
struct ConvFusion {
    int x = -1;
    float slope = 1.0f;
    int residual = -1;
    bool silu = false;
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
class SlopeKernel final : public WrappedKernel {
public:
    SlopeKernel(std::unique_ptr<Kernel> inner, int x, float slope) : WrappedKernel(std::move(inner)), x(x), slope(slope) {}
    const int x;
    const float slope;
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
    bool unitFilterUnpadded = false;         // strides of 1, and no padding for a filter of size 1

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
// Whether a chain ending in `second` can take over `third` reading its
// result: an ungrouped 1x1 conv, stride 1, unpadded, constant filter.
bool convChainTakes(const ConvKernel& second, const ConvKernel& third);

// The fused step; the kernels and the declared types of the results it
// never makes (the first conv's, and the depthwise conv's when `third` is
// set; checked as if they were made) must outlive it.
struct ConvChainLinks {
    const ConvKernel* first = nullptr;
    bool relu = false;
    const ConvKernel* second = nullptr;
    const mil::ValueType* intermediate = nullptr;
    const ConvKernel* third = nullptr;  // null: the chain ends in the depthwise conv
    const mil::ValueType* depthwiseResult = nullptr;
};
std::unique_ptr<Kernel> makeConvChain(const ConvChainLinks& links);

// Whether a conv is depthwise (one filter per input channel, each of one
// input channel) with a constant filter, of 1 or 2 spatial dims.
bool depthwiseFits(const ConvKernel& k);
// A depthwise conv and a 1x1 conv that convChainTakes (reading the depthwise
// result, declared `result`) as one step; all must outlive it.
std::unique_ptr<Kernel> makeDepthwisePointwise(const ConvKernel& depthwise, const ConvKernel& pointwise, const mil::ValueType& result);

// C[M, N] (row stride ldc) = W[M, K] X[K, N] (row stride ldx) + bias[m] (bias
// may be null): a 1x1 conv's product, on the packed tiles when `packed` (then
// the tiles add the bias as they store), else by sgemm onto a preset output.
// `rows`: W as packRows made it, for the packed tiles (null: packed per call).
void pointwiseProduct(bool packed, std::size_t M, std::size_t N, std::size_t K, const float* W, const float* X, std::size_t ldx,
                      const float* bias, float* C, std::size_t ldc, const float* rows = nullptr);
// Whether pointwiseProduct should take the packed tiles for M rows, depth K
// and columns of at least N per call.
bool pointwisePacked(std::int64_t M, std::int64_t K, std::int64_t N);

}  // namespace ml::ops
