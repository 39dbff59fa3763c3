#pragma once
// Products with few rows against a weight matrix W [N, K] stored row by row
// in fp32, fp16, int8 or uint8: out[m, n] = sum_k x[m, k] * w(n, k). Each
// block of output rows takes a few rows of x against a few rows of W and
// accumulates dot products along K, converting W in registers; nothing is
// packed or expanded, so W is read once per call, straight from where the
// weight file put it. At a few rows of x this beats packing panels (the
// packed kernels pay a whole pass over W before their first multiply-add).
#include <cstddef>
#include <cstdint>

namespace platform::accel {

struct RowWeights {
    enum class Codec : std::uint8_t { f32, f16, i8, u8 };
    Codec codec = Codec::f32;
    const void* data = nullptr;  // row n starts at element n * ld
    std::size_t ld = 0;
    // Per row of W (both may be null): w(n, k) = scale[n] * (stored - zero[n]).
    const float* scale = nullptr;
    const float* zero = nullptr;
};

// True when the kernels run on this machine (AVX-512, AVX2 + FMA + F16C, or
// Advanced SIMD on aarch64; not capped to the portable path).
bool smallProductsActive() noexcept;

// out[m * ldo + n] = sum_k x[m * ldx + k] * w(n, k) + beta * out[m * ldo + n]
// (beta == 0 never reads out) for m < M, n < N, on the calling thread.
// Runs the portable loop when the kernels are not active.
void smallProducts(const RowWeights& w, const float* x, std::size_t ldx, std::size_t M, std::size_t N, std::size_t K,
                   float beta, float* out, std::size_t ldo) noexcept;

// out[n] = sum_k x[k] * w(n, k) for n < N: one row of x against every row
// of W, 8 or 16 rows at a time with their sums reduced together, for short
// rows (attention's scores for one query; the block kernels above reduce each
// row alone, which costs more than the row at K = 64). fp32 or fp16; scale
// and zero are not applied. On the calling thread.
void rowDots(const RowWeights& w, const float* x, std::size_t N, std::size_t K, float* out) noexcept;

// Asks the cache for `bytes` from `p` on (into the core's second level), so
// a short read of memory that is not in cache overlaps its misses.
void prefetchRange(const void* p, std::size_t bytes) noexcept;

// out[c] = sum_r p[r] * w(r, c) for c < C over the rows r < R of W [R, C]
// (fp32 or fp16; scale and zero are not applied): the rows weighted and
// summed in order, on the calling thread (attention's second product for
// one query row).
void weightedRows(const RowWeights& w, const float* p, std::size_t R, std::size_t C, float* out) noexcept;

// The same split over the task pool along N, in chunks worth a dispatch.
void smallProductsParallel(const RowWeights& w, const float* x, std::size_t ldx, std::size_t M, std::size_t N,
                           std::size_t K, float beta, float* out, std::size_t ldo);

// One product of a group over the same x: out[m * ldo + n] = sum_k x[m, k] *
// w(n, k) + beta * out[m * ldo + n] for n < N.
struct RowProduct {
    RowWeights w;
    std::size_t N = 0;
    float beta = 0.0f;
    float* out = nullptr;
    std::size_t ldo = 0;
};

// Products of one x [M, K] against several W as one split over the pool (a
// decode step's query, key and value projections: one wait instead of
// three); each result has the bits its own smallProductsParallel gives.
void smallProductsParallel(const RowProduct* products, std::size_t count, const float* x, std::size_t ldx, std::size_t M,
                           std::size_t K);

}  // namespace platform::accel
