#pragma once
// Convolutions over one spatial dim as packed products: conv (strides,
// dilations, padding, groups) as W[Cout, Cin * K] times its im2col matrix, and
// conv_transpose split into its `stride` phases, each a conv with
// ceil(K * dilation / stride) taps whose outputs interleave (there the input
// frames are the product's rows and the phase weights its columns). The
// operands are made in the product's own panels (strips of 32 columns), the
// weights a band of output channels at a time (stored fp16 or int8 weights
// never become a whole fp32 copy). Work splits over the pool by output
// channels and time.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform::accel {

// A weight tensor read in row-major element order: dense fp32, or decoded
// on demand (decode(first, count, dst) writes elements [first, first + count)).
struct ConvWeight {
    const float* dense = nullptr;
    std::function<void(std::int64_t first, std::int64_t count, float* dst)> decode;

    void read(std::int64_t first, std::int64_t count, float* dst) const;
};

// One image [inChannels, length] -> [outChannels, outLength]. For a conv,
// `before` is the left padding; for a conv_transpose, the outputs cropped
// from the start of the full result.
struct Conv1dGeometry {
    std::int64_t inChannels = 0, outChannels = 0, groups = 1;
    std::int64_t length = 0, outLength = 0, kernel = 1;
    std::int64_t stride = 1, dilation = 1, before = 0;
};

// Whether the packed products serve a conv (weight [Cout, Cin / groups, K]),
// or a conv_transpose (weight [Cin, Cout / groups, K]), of this geometry on
// this machine; the other kernels are faster for the rest.
bool packedConv1dServes(const Conv1dGeometry& g) noexcept;
bool packedConvTranspose1dServes(const Conv1dGeometry& g) noexcept;

// What a conv takes over from the ops around it: a leaky relu of its input
// (negative inputs scaled by inputSlope as they are read; 1: none, 0: relu)
// and a residual [outChannels, outLength] added to its result (never y).
struct Conv1dFusion {
    float inputSlope = 1.0f;
    const float* residual = nullptr;
};

// y = conv(x) + bias (bias may be null). Splits over the pool.
void packedConv1d(const Conv1dGeometry& g, const float* x, const ConvWeight& w, const float* bias, float* y,
                  const Conv1dFusion& fused = {});
// y = conv_transpose(x) + bias (bias may be null). Splits over the pool.
void packedConvTranspose1d(const Conv1dGeometry& g, const float* x, const ConvWeight& w, const float* bias, float* y,
                           const Conv1dFusion& fused = {});

// A stride-1 conv with few output channels (a last layer to one channel,
// weights of at most 64K values): input windows in cache, each output row
// added up tap by tap. Splits over the pool.
bool thinConv1dServes(const Conv1dGeometry& g) noexcept;
void thinConv1d(const Conv1dGeometry& g, const float* x, const ConvWeight& w, const float* bias, float* y,
                const Conv1dFusion& fused = {});

}  // namespace platform::accel
