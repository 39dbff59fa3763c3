#pragma once
// Convolution kernels that do not go through a large sgemm: depthwise filters
// as direct loops (with stride 2 across, from rows split once into their even
// and odd columns), products with few rows of the im2col matrix (a first
// layer with one or three input channels) on register tiles, and the im2col
// column blocks for the rest. Images are channels-first planes, row-major;
// weights are fp32. Each kernel runs on the calling thread, vectorised for
// the best instruction set the CPU has (ZURUDUVE_ML_ISA=generic forces the
// portable build of the loops).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::accel {

// Geometry of one convolution or pooling window over 1 to 3 spatial dims.
struct ConvShape {
    int S = 0;
    std::array<std::int64_t, 3> D{}, K{}, Do{}, stride{}, dil{}, before{}, after{};
    std::int64_t inCount() const { return D[0] * (S > 1 ? D[1] : 1) * (S > 2 ? D[2] : 1); }
    std::int64_t outCount() const { return Do[0] * (S > 1 ? Do[1] : 1) * (S > 2 ? Do[2] : 1); }
    std::int64_t kCount() const { return K[0] * (S > 1 ? K[1] : 1) * (S > 2 ? K[2] : 1); }
};

// Rows [c * kCount() + k] and output positions [c0, c1) of the im2col matrix
// of `channels` planes at `x`, written densely ([rows, c1 - c0]) to `col`.
void im2colBlock(const ConvShape& g, const float* x, std::int64_t channels, std::int64_t c0, std::int64_t c1, float* col);
// Rows [k0, k0 + kc) of the same matrix (of as many planes as they reach)
// over output positions [n0, n0 + nc), densely as [kc][nc]: a packed
// product's panel of it, made where the product asks for it.
void im2colRows(const ConvShape& g, const float* x, std::int64_t k0, std::int64_t kc, std::int64_t n0, std::int64_t nc, float* dst);

// C[M, N] = A[M, K] * B[K, N] + bias[m] (bias may be null), row-major with
// row strides ldb and ldc. Meant for K up to a few dozen, where sgemm's
// packing costs more than the product. `stream` stores C with
// non-temporal writes where it can (outputs much larger than the caches).
void smallKProduct(std::size_t M, std::size_t N, std::size_t K, const float* A, const float* B, std::size_t ldb,
                   const float* bias, float* C, std::size_t ldc, bool stream = false);

// One channel of a depthwise convolution: plane x -> plane y, filter w
// (kCount() taps) plus bias.
void depthwisePlane(const ConvShape& g, const float* x, const float* w, float bias, float* y);

// A 2-D conv of a few dozen to a few hundred channels (a speaker embedder's
// 3x3 convs over mel-by-frame maps, stride 1 or 2) straight from the planes:
// the image is copied once into zero-padded rows (with stride 2 across, each
// split into its even and odd columns), so every tap of every channel is a
// plain run of a row; each strip of 16 output positions (running on into
// the next output row where one ends) copies its taps' runs into a panel
// once for all output channels, and tiles of kRows output channels by the
// strip add them up, in blocks of depth. Each output is one sum in a fixed order
// (bias, then channel, filter row, tap), whoever computes it.
class DirectConv2d {
public:
    static constexpr std::int64_t kRows = 6, kMaxTaps = 7;
    // Stride 1 or 2 each way, no dilation, filters up to kMaxTaps a side.
    static bool serves(const ConvShape& g, std::int64_t inChannels, std::int64_t outChannels) noexcept;

    // Floats of the padded copy of an image.
    static std::size_t paddedFloats(const ConvShape& g, std::int64_t inChannels) noexcept;

    // Weights w [outChannels, inChannels, Ky, Kx] and bias (null: none) of one group; the
    // padded copy goes to `padded` (paddedFloats(g, inChannels) floats, the caller's).
    DirectConv2d(const ConvShape& g, std::int64_t inChannels, std::int64_t outChannels, const float* w, const float* bias,
                 float* padded);
    // Padded rows of channels [c0, c1) of the image x (planes one after another), into this conv's copy.
    void prepare(const float* x, std::int64_t c0, std::int64_t c1);
    // Strips [s0, s1) of 16 output positions (row-major over the output plane) of every
    // output channel into y (the group's output planes); after prepare() of every channel.
    void run(std::int64_t s0, std::int64_t s1, float* y) const;
    std::int64_t strips() const noexcept;
    std::int64_t blocks() const noexcept { return (outChannels_ + kRows - 1) / kRows; }

private:
    ConvShape g_;
    std::int64_t inChannels_, outChannels_;
    std::int64_t rows_, span_;  // padded rows per channel; floats per phase of a row
    std::vector<float> weights_, bias_;  // by blocks of kRows channels: [block][channel][ky][kx][kRows]
    float* padded_;
};

// The instruction set the kernels use: "avx512", "avx2", "neon" or "generic".
const char* directConvIsa();

}  // namespace platform::accel
