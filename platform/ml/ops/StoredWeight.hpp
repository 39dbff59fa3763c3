#pragma once
// Constants kept in the precision the weight file stores them in: fp16,
// int8/uint8 and sub-byte integers, with an optional dequantisation (a grid
// of scales and zero points, or of lookup tables). The tensor is viewed as a
// matrix [rows = shape[0], cols = rest]; element (r, c) belongs to group
// (r / rowBlock, c / colBlock) of a [rowGroups, colGroups] grid.
//
// Kernels that understand this form (linear, matmul, gather, the recurrent
// ops, conv) read it directly; every other consumer gets a float32 (or int32)
// copy made once at load. Products expand the weights in cache-sized panels
// into per-thread buffers, or for one-row products use fused dot kernels.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ml/ops/Tensor.hpp"

namespace ml::ops {

class ExecContext;

struct StoredWeight {
    enum class Codec : std::uint8_t { f16, i8, u8, bits };
    enum class Map : std::uint8_t { none, affine, lut };

    Codec codec = Codec::f16;
    int bits = 16;             // element width (sub-byte codecs: 1..6, LSB-first)
    bool isSigned = false;     // sub-byte: int4
    Map map = Map::none;
    const void* data = nullptr;
    std::shared_ptr<void> keepAlive;  // the mapping or buffer holding `data`

    std::int64_t rows = 0, cols = 0;
    std::int64_t rowBlock = 1, colBlock = 1, rowGroups = 1, colGroups = 1;
    std::vector<float> scale, zero;  // per group (affine); zero may be empty
    std::int64_t palette = 0;        // entries per table (lut)
    std::vector<float> lut;          // per group, `palette` entries

    // Stored element k as a number (before the map).
    float raw(std::int64_t k) const noexcept;
    // Dequantised element (r, c).
    float at(std::int64_t r, std::int64_t c) const noexcept;
    // dst[0, c1 - c0) = dequantised row r, columns [c0, c1).
    void decodeRow(std::int64_t r, std::int64_t c0, std::int64_t c1, float* dst) const noexcept;
    // Elements [k0, k0 + n) in row-major order.
    void decodeRange(std::int64_t k0, std::int64_t n, float* dst) const noexcept;
    // Sum over c of at(r, c) * x[c].
    float dotRow(std::int64_t r, const float* x, const float* blockSums) const noexcept;
    bool integerStorage() const noexcept { return map == Map::none && codec != Codec::f16; }

    std::size_t dataBytes() const noexcept;
    std::size_t residentBytes() const noexcept;  // data + tables

    // Sets the grid from a scale shape over the tensor `shape` viewed as
    // [rows, cols]; false when the grouping does not reduce to such a grid.
    bool setGrid(const Shape& shape, const Shape& groups);
};

// A stored view of a raw weight-file blob (fp16, int8, uint8, sub-byte),
// or null when the element type has no stored form.
std::shared_ptr<StoredWeight> storedBlob(DType dtype, const Shape& shape, const void* data,
                                         std::shared_ptr<void> keepAlive);

// The dense float32 (or int32) form of a stored tensor, made once.
std::shared_ptr<void> materialise(const Tensor& t);

// The weight as float32: itself when dense, else expanded into scratch
// memory of the running op.
const float* denseWeight(ExecContext& ctx, const Tensor& w);

// out[M, N] (row stride ldo) = x[M, K] * W[row0 .. row0 + N, :]^T + beta * out
// for a weight [*, K], dense (row stride ldw) or stored. Splits over the pool.
struct WeightRows {
    const float* dense = nullptr;
    std::size_t ld = 0;
    const StoredWeight* stored = nullptr;
    std::int64_t row0 = 0;

    static WeightRows of(const Tensor& t, std::int64_t row0 = 0);
};
void multiplyTransposed(const float* x, std::size_t M, std::size_t K, const WeightRows& w, std::size_t N, float beta,
                        float* out, std::size_t ldo);
// out[M, N] = x[M, K] * W[K, N] for a stored weight [K, N] (ldx: row stride of x).
void multiplyStored(const float* x, std::size_t ldx, std::size_t M, const StoredWeight& w, float* out);

}  // namespace ml::ops
