#pragma once
// A single-threaded sgemm over 12 x 32 tiles of packed panels, run by the
// instruction set's micro-kernel: 24 zmm accumulators on AVX-512, sub-tiles
// of 6 x 16 (12 ymm) on AVX2 + FMA, of 12 x 8 (24 q registers) on NEON, all
// summing each entry the same way (the same bits on every one). On AVX-512
// it beats OpenBLAS on every CPU measured: 1.6x where OpenBLAS's dispatch
// does not know the CPU and falls back to AVX2 (Zen 5), 1.1-1.4x against
// its own AVX-512 kernel (a Xeon); packed weights kept across calls add to
// that. On the portable path (ZURUDUVE_ML_ISA=generic, or a CPU without
// AVX2 or NEON) the product is left to OpenBLAS.
#include <cstddef>
#include <functional>

#include "platform/accel/Blas.hpp"

namespace platform::accel {

// True when the packed kernel serves products on this machine.
bool packedGemmActive() noexcept;
// True when sgemmSerial hands a product of this size to the packed kernel.
bool packedGemmServes(std::size_t M, std::size_t N, std::size_t K) noexcept;

// C[M,N] = alpha * op(A) * op(B) + beta * C + bias[m], row-major (as
// sgemmSerial; bias may be null); beta == 0 never reads C. Runs whatever
// the machine, for tests; callers choose it through packedGemmActive().
void packedSgemm(Transpose ta, Transpose tb, std::size_t M, std::size_t N, std::size_t K, float alpha, const float* A,
                 std::size_t lda, const float* B, std::size_t ldb, float beta, float* C, std::size_t ldc,
                 const float* bias = nullptr);

// op(A) [M, K] packed once into the kernel's row panels (packedRowsSize(M,
// K) floats), for bands of columns of one product split over threads: each
// band then reads the same panels instead of packing them again.
// packRows writes panels [p0, p1) of packedRowsPanels(M, K) (so threads can share the work).
std::size_t packedRowsSize(std::size_t M, std::size_t K) noexcept;
std::size_t packedRowsPanels(std::size_t M, std::size_t K) noexcept;
void packRows(Transpose ta, std::size_t M, std::size_t K, const float* A, std::size_t lda, float* dst, std::size_t p0,
              std::size_t p1);
// packedSgemm with op(A) given as packRows made it (the same bits).
void packedSgemmRows(std::size_t M, std::size_t N, std::size_t K, float alpha, const float* rows, Transpose tb, const float* B,
                     std::size_t ldb, float beta, float* C, std::size_t ldc);

// B [N, K] (a linear layer's weights, op(B) = B^T) packed once into the
// kernel's column panels (packedColumnsSize(N, K) floats): panel p, columns
// [32 p, 32 p + 32), as [K][32], zero-padded; packColumns writes panels
// [p0, p1) of them.
std::size_t packedColumnsSize(std::size_t N, std::size_t K) noexcept;
void packColumns(std::size_t N, std::size_t K, const float* B, std::size_t ldb, std::size_t p0, std::size_t p1, float* dst);
// C[M, N] = alpha * op(A) * op(B) + beta * C with op(A) as packRows made it
// and op(B) the first N columns of panels packColumns made for depth K (the
// same bits as packedSgemm).
void packedSgemmColumns(std::size_t M, std::size_t N, std::size_t K, float alpha, const float* rows, const float* columns,
                        float beta, float* C, std::size_t ldc);

// op(B) made on demand: expand(k0, kc, n0, nc, dst) writes depth [k0, k0 +
// kc) of columns [n0, n0 + nc) densely into dst, as [nc][kc] when
// `transposed`, else as [kc][nc]. It is asked for strips of at most 32
// columns by 256 deep, so they are packed from L1 and no expanded copy of B
// larger than that exists (weights kept compressed are expanded this way).
// expand runs between packing op(A) and using it, on the same thread: it
// must not run a packed product itself.
struct PanelSource {
    bool transposed = false;
    std::function<void(std::size_t k0, std::size_t kc, std::size_t n0, std::size_t nc, float* dst)> expand;
};
// packedSgemm with op(B) taken from a source.
void packedSgemm(Transpose ta, std::size_t M, std::size_t N, std::size_t K, float alpha, const float* A, std::size_t lda,
                 const PanelSource& b, float beta, float* C, std::size_t ldc);

}  // namespace platform::accel

namespace platform::accel {

// C[M, N] = op(A) * op(B) + beta * C + bias[m] with both operands made on
// demand: a.expand(k0, kc, m0, mc, dst) writes rows [m0, m0 + mc) of op(A),
// depth [k0, k0 + kc), as [mc][kc] (as [kc][mc] when a.transposed), asked for
// blocks of at most 144 rows by 256 deep; b as above.
void packedSgemm(std::size_t M, std::size_t N, std::size_t K, const PanelSource& a, const PanelSource& b, float beta,
                 float* C, std::size_t ldc, const float* bias = nullptr);
// The same with op(A) as packRows made it (the same bits): a weight shared by
// many products, such as a 1x1 conv's over bands of its input, packed once.
void packedSgemmRows(std::size_t M, std::size_t N, std::size_t K, const float* rows, const PanelSource& b, float beta, float* C,
                     std::size_t ldc, const float* bias = nullptr);

}  // namespace platform::accel
