#pragma once
// A conv with one input channel, an optional relu and a depthwise conv run
// as one step. The first conv's output is made in bands of rows that stay in
// cache and are handed straight to the depthwise loops, so the wide
// intermediate (256 planes of a spectrogram, tens of MB) never goes to
// memory. The planner fuses such chains after every op is prepared.
#include <memory>

#include "platform/accel/DirectConv.hpp"
#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

// A prepared conv, with what a pass over the plan needs to know of it.
class ConvKernel : public Kernel {
public:
    int x = -1, weight = -1, bias = -1;  // slots; bias -1 when absent
    int spatial = 0;
    std::int64_t groups = 1;
    const Tensor* weightConstant = nullptr;  // known at load (maybe in stored form), else null

    // The geometry for an input and weight of these shapes, checked as the
    // conv itself checks them (fails through ctx).
    virtual platform::accel::ConvShape geometry(ExecContext& ctx, const Shape& in, const Shape& wt) const = 0;
};

// Whether first -> (relu) -> second can run as one step: first has one input
// channel and a small constant filter, second is depthwise over its output
// channels with a constant filter, both of 1 or 2 spatial dims.
bool convChainFits(const ConvKernel& first, const ConvKernel& second);

// The fused step; both kernels and `intermediate` (the declared type of the
// first conv's result, checked as if it were made) must outlive it.
std::unique_ptr<Kernel> makeConvChain(const ConvKernel& first, bool relu, const ConvKernel& second,
                                      const mil::ValueType& intermediate);

}  // namespace ml::ops
