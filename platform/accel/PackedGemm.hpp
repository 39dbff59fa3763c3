#pragma once
// A single-threaded sgemm over AVX-512 (12 x 32 register tiles over packed
// panels), for CPUs where OpenBLAS's runtime dispatch does not know the CPU
// and falls back to its AVX2 kernels (it runs at about 0.6x the speed of
// this one there). Where OpenBLAS already uses AVX-512, or the CPU lacks
// it, or ZURUDUVE_ML_ISA caps the instruction set below it, the product is
// left to OpenBLAS.
#include <cstddef>

#include "platform/accel/Blas.hpp"

namespace platform::accel {

// True when the packed kernel serves products on this machine.
bool packedGemmActive() noexcept;

// C[M,N] = alpha * op(A) * op(B) + beta * C + bias[m], row-major (as
// sgemmSerial; bias may be null); beta == 0 never reads C. Runs whatever
// the machine, for tests; callers choose it through packedGemmActive().
void packedSgemm(Transpose ta, Transpose tb, std::size_t M, std::size_t N, std::size_t K, float alpha, const float* A,
                 std::size_t lda, const float* B, std::size_t ldb, float beta, float* C, std::size_t ldc,
                 const float* bias = nullptr);

}  // namespace platform::accel
