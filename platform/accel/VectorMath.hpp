#pragma once
// Transcendental functions over float arrays at vector speed, accurate to
// fp32 rounding: polynomial approximations whose error against the exact
// value stays within a few units in the last place over the whole float
// range (tiny and subnormal inputs and results, the extremes, infinities;
// NaN in gives NaN out). An element's result depends on its value alone,
// never on where it falls in the array, so results do not depend on how a
// caller splits an array over threads.
//
// The instruction set is chosen in one place (vectorMathIsa()): AVX-512,
// AVX2 with FMA, NEON, or the portable path (any CPU, any architecture). The
// x86 paths may differ from each other in the last bit; on aarch64 NEON and
// the portable path give the same bits.
#include <cstddef>

#include "platform/accel/WeightKernels.hpp"

namespace platform::accel {

enum class VectorFunction {
    exp,
    erf,
    tanh,
    sigmoid,
    silu,         // x * sigmoid(x)
    geluExact,    // x * Phi(x), Phi the normal distribution function
    geluTanh,     // x / 2 * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 x^3)))
    geluSigmoid,  // x * sigmoid(1.702 x)
    elu,          // x > 0 ? x : alpha * (exp(x) - 1)
};

// out[i] = f(a[i]) for i < n (in place allowed); `alpha` is elu's scale.
void applyFunction(VectorFunction f, const float* a, float* out, std::size_t n, float alpha = 0.0f);

// out[i] = exp(a[i] - top) for i < n (in place allowed), and their sum (in
// double, in an order fixed by n): a softmax row less its largest value.
double exponentialsShifted(const float* a, float top, float* out, std::size_t n);
// out[i] = exp(a[i] - top[i]) (in place allowed), each added to sums[i].
void exponentialsShiftedBy(const float* a, const float* top, float* out, double* sums, std::size_t n);

// The path the functions above take: activeIsa() (ZURUDUVE_ML_ISA, capped
// by the CPU).
Isa vectorMathIsa() noexcept;

}  // namespace platform::accel
