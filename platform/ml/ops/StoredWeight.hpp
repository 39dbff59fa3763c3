#pragma once
// Constants kept in the precision the weight file stores them in: fp16,
// int8/uint8 and sub-byte integers, with an optional dequantisation (a grid
// of scales and zero points, or of lookup tables). The tensor is viewed as a
// matrix [rows = shape[0], cols = rest]; element (r, c) belongs to group
// (r / rowBlock, c / colBlock) of a [rowGroups, colGroups] grid.
//
// Two layouts widen that picture. Vector palettes: along one dim of the
// tensor, `vector` consecutive elements come from one stored index (entry v
// of its table row); the grid then lies over the index positions, viewed as
// [*, indexCols]. Sparse weights: a bit mask over the index positions says
// which hold a stored value (the values in increasing position order; the
// rest are zero), with the grid over positions as before. A `valueList`
// tensor is the list of a sparse weight's values itself (each value mapped
// by the group of its position), as the iOS18 sparse ops hand it on.
//
// Kernels that understand this form (linear, matmul, gather, the recurrent
// ops, conv) read it directly; every other consumer gets a float32 (or int32)
// copy made once at load. Products expand the weights in cache-sized panels
// into per-thread buffers, or for one-row products use fused dot kernels.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/accel/SmallProducts.hpp"
#include "platform/ml/ops/Tensor.hpp"

namespace ml::ops {

class ExecContext;

struct StoredWeight {
    enum class Codec : std::uint8_t { f16, i8, u8, bits, f32 };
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
    std::vector<float> lut;          // per group, `palette` entries of `vector` values

    // Vector palettes (vector > 1): dense dim of length vectorAxisLen with
    // vectorInner elements after it.
    std::int64_t vector = 1, vectorAxisLen = 1, vectorInner = 1;
    std::int64_t indexCols = 0;  // columns of the index positions' view (== cols without vectors)
    // Sparse: one bit per index position, LSB-first; maskRank[b] = set bits
    // before position 512 b.
    const std::uint8_t* mask = nullptr;
    std::size_t maskBytes = 0;
    std::vector<std::uint32_t> maskRank;
    std::shared_ptr<void> maskKeepAlive;
    std::int64_t positions = 0;  // bits of the mask in use
    bool valueList = false;
    std::int64_t valueCount = 0;  // stored values of a sparse weight

    bool plain() const noexcept { return !mask && vector == 1 && !valueList; }
    // Element k of the tensor, row-major (any layout).
    float element(std::int64_t k) const noexcept;
    // Stored value k as a number (before the map).
    float raw(std::int64_t k) const noexcept;
    // Dequantised element (r, c).
    float at(std::int64_t r, std::int64_t c) const noexcept;
    // dst[0, c1 - c0) = dequantised row r, columns [c0, c1).
    void decodeRow(std::int64_t r, std::int64_t c0, std::int64_t c1, float* dst) const noexcept;
    // Elements [k0, k0 + n) in row-major order.
    void decodeRange(std::int64_t k0, std::int64_t n, float* dst) const noexcept;
    // Asks the cache for the stored bytes of elements [k0, k0 + n) (plain
    // layouts; a hint only). Expanding short runs one after another leaves
    // the hardware prefetcher no time to see the pattern.
    void prefetch(std::int64_t k0, std::int64_t n) const noexcept;
    // Sum over c of at(r, c) * x[c].
    float dotRow(std::int64_t r, const float* x, const float* blockSums) const noexcept;
    bool integerStorage() const noexcept { return map == Map::none && codec != Codec::f16 && codec != Codec::f32; }

    std::size_t dataBytes() const noexcept;
    std::size_t residentBytes() const noexcept;  // data + tables

    // Sets the grid from a scale shape over the tensor `shape` viewed as
    // [rows, cols]; false when the grouping does not reduce to such a grid.
    bool setGrid(const Shape& shape, const Shape& groups);
    // Makes the weight sparse over its positions with `bits` (a packed mask
    // of `bytes` bytes); false unless the mask's set bits match the values.
    bool setMask(const std::uint8_t* bits, std::size_t bytes, std::int64_t count);
    // Sets the vector-palette layout of a dense shape with `v` values per
    // index along `axis`; the grid must then be set over the index shape.
    void setVector(const Shape& dense, int axis, std::int64_t v);

private:
    std::int64_t rankOf(std::int64_t position) const noexcept;
    std::int64_t positionOf(std::int64_t value) const noexcept;  // the value-th set position
    std::uint64_t maskBits64(std::int64_t position) const noexcept;
    bool maskBit(std::int64_t position) const noexcept;
    float mapped(std::int64_t value, std::int64_t position, std::int64_t v) const noexcept;
    void expandValues(std::int64_t j, std::size_t n, std::size_t g, float* d) const noexcept;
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

// Rows of x below which a product with a stored weight [N, K] runs on the
// row kernels (W converted in registers) rather than packed panels.
constexpr std::size_t kSmallProductRows = 48;

// Rows [row0, row0 + N) of a stored weight [*, K] as the row kernels read
// them, when they can (plain fp32, fp16, int8 or uint8, at most one scale
// and zero point per row or per block of rows, the kernels active): false
// otherwise. Scales of row blocks, spread to rows, land in `scales` and
// `zeros`, which must outlive `rw`.
bool rowWeightsOf(const StoredWeight& s, std::size_t K, std::int64_t row0, std::size_t N, platform::accel::RowWeights& rw,
                  std::vector<float>& scales, std::vector<float>& zeros);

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

// A matrix operand of a product: dense (pointer and row stride) or a view of
// a stored weight whose element (i, j) is the weight's element
// offset + i * ld + j; `transposed` as in BLAS.
struct MatrixOperand {
    const float* dense = nullptr;
    const StoredWeight* stored = nullptr;
    std::int64_t offset = 0;
    std::size_t ld = 0;
    bool transposed = false;

    static MatrixOperand of(const float* p, std::size_t ld, bool transposed = false);
    static MatrixOperand of(const StoredWeight& w, std::int64_t offset, std::size_t ld, bool transposed = false);
};
struct Product {
    MatrixOperand a, b;
    float* out = nullptr;
};
// For i in [0, count): out_i[M, N] (row stride ldo) = op(a_i)[M, K] * op(b_i)[K, N]
// + beta * out_i, with `product(i)` giving the operands. A stored operand is
// expanded in cache-sized panels into per-thread buffers (a panel serves the
// consecutive products that share it), then each panel goes to sgemm.
// Splits over the pool.
void multiplyProducts(std::size_t count, const std::function<Product(std::size_t)>& product, std::size_t M, std::size_t N,
                      std::size_t K, float beta, std::size_t ldo);

}  // namespace ml::ops
