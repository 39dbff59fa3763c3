#pragma once
// Row-major sgemm/sgemv on the packed tiles and row kernels of PackedGemm and
// SmallProducts where they serve, on OpenBLAS otherwise. OpenBLAS's own
// threads are switched off on first use; large products are split over the
// task pool instead (see MatrixParallel.hpp), so a product inside a pool task
// or several predictions at once never oversubscribe the cores. The split's
// bands are set by the shape alone, so the bits never depend on the threads.
#include <cstddef>

namespace platform::accel {

enum class Transpose { no, yes };

// C[M,N] = alpha * op(A)[M,K] * op(B)[K,N] + beta * C, all row-major.
void sgemm(Transpose ta, Transpose tb, std::size_t M, std::size_t N, std::size_t K, float alpha, const float* A,
           std::size_t lda, const float* B, std::size_t ldb, float beta, float* C, std::size_t ldc);

// C[M,N] = op(A)[M,K] * B^T + beta * C for a weight B [N, K] whose column
// panels packColumns (PackedGemm.hpp) made once, or + bias[n] instead of
// beta * C when bias is given; only where packedGemmServes(M, N, K). The
// same bits as sgemm on B itself (onto C filled with the bias). A given
// `epilogue` then runs in place over each row of each finished band of
// columns, while the band is in cache: the same bits as running it over C
// afterwards, without another pass over memory.
struct RowEpilogue {
    // Over row `row` of C, columns [column, column + n), at `c`.
    void (*run)(const void* data, std::size_t row, std::size_t column, float* c, std::size_t n) = nullptr;
    const void* data = nullptr;
};
void sgemmColumns(Transpose ta, std::size_t M, std::size_t N, std::size_t K, const float* A, std::size_t lda,
                  const float* columns, const float* bias, float beta, float* C, std::size_t ldc,
                  RowEpilogue epilogue = {});
// y = alpha * op(A) * x + beta * y, A row-major [M,N]; op(A) is [M,N] or [N,M].
void sgemv(Transpose ta, std::size_t M, std::size_t N, float alpha, const float* A, std::size_t lda, const float* x,
           float beta, float* y);

// The same products on the calling thread only (no split).
void sgemmSerial(Transpose ta, Transpose tb, std::size_t M, std::size_t N, std::size_t K, float alpha, const float* A,
                 std::size_t lda, const float* B, std::size_t ldb, float beta, float* C, std::size_t ldc);
void sgemvSerial(Transpose ta, std::size_t M, std::size_t N, float alpha, const float* A, std::size_t lda,
                 const float* x, float beta, float* y);

// Double-precision row-major products on the calling thread: C = alpha *
// op(A) * op(B) + beta * C and y = alpha * op(A) * x + beta * y.
void dgemm(Transpose ta, Transpose tb, std::size_t M, std::size_t N, std::size_t K, double alpha, const double* A,
           std::size_t lda, const double* B, std::size_t ldb, double beta, double* C, std::size_t ldc);
void dgemv(Transpose ta, std::size_t M, std::size_t N, double alpha, const double* A, std::size_t lda,
           const double* x, double beta, double* y);

// Makes sure OpenBLAS runs on the calling thread only; idempotent.
void configureBlasThreads();

}  // namespace platform::accel
