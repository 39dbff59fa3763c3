#pragma once
// Vector helpers over raw float arrays, the stand-ins for the platform's
// vector routines. Loops are written so the compiler vectorises them; arrays
// of one call may not overlap unless a function says so.
#include <cstddef>
#include <cstdint>

namespace platform::accel {

// out[i] = a[i] * b[i]
void multiply(const float* a, const float* b, float* out, std::size_t n);
// out[i] = a[i] + b[i]
void add(const float* a, const float* b, float* out, std::size_t n);
// out[i] = a[i] - b[i]
void subtract(const float* a, const float* b, float* out, std::size_t n);
// out[i] = a[i] * s   (in place allowed)
void scale(const float* a, float s, float* out, std::size_t n);
// out[i] = a[i] * s + b[i]
void multiplyScalarAdd(const float* a, float s, const float* b, float* out, std::size_t n);
// out[i] = a[i] * a[i]   (in place allowed)
void square(const float* a, float* out, std::size_t n);
// out[i] = re[i]^2 + im[i]^2
void squaredMagnitudes(const float* re, const float* im, float* out, std::size_t n);
// out[i] = ln(a[i])   (in place allowed)
void naturalLog(const float* a, float* out, std::size_t n);
// out[i] = 1 / (1 + exp(-a[i])) and tanh(a[i]) (in place allowed), the
// functions of VectorMath.hpp.
void sigmoid(const float* a, float* out, std::size_t n);
void hyperbolicTangent(const float* a, float* out, std::size_t n);
// out[i] = a[i] * sigmoid(a[i]) (in place allowed), as exact as sigmoid.
void silu(const float* a, float* out, std::size_t n);
// out[i] = exp(a[i] - top), for a[i] <= top (a softmax row less its
// largest value; 0 where a[i] - top < -87), and their sum (in place allowed).
float exponentialsBelow(const float* a, float top, float* out, std::size_t n);
// out = (x - mean(x)) / sqrt(var(x) + eps) * gamma + beta over n values
// (gamma, beta: n each, or null; in place allowed), mean and variance summed in double.
void normalizeLayer(const float* x, std::size_t n, float eps, const float* gamma, const float* beta, float* out);
void fill(float* out, float value, std::size_t n);
void clear(float* out, std::size_t n);
void copy(const float* a, float* out, std::size_t n);

// dst[c * ldd + r] = src[r * lds + c] for r < rows, c < cols: a matrix of
// 4-byte elements (any bits) transposed, in register tiles where the CPU has
// them (16 x 16 on AVX-512, 8 x 8 on AVX2 and NEON). The arrays may not overlap.
void transposeWords(const std::int32_t* src, std::size_t lds, std::size_t rows, std::size_t cols, std::int32_t* dst,
                    std::size_t ldd);

float sum(const float* a, std::size_t n);
float dot(const float* a, const float* b, std::size_t n);
float sumOfSquares(const float* a, std::size_t n);
// Largest a[i], ignoring NaNs; -infinity for n == 0 (or only NaNs).
float maxValue(const float* a, std::size_t n);
// Largest |a[i]|, ignoring NaNs; 0 for n == 0.
float maxMagnitude(const float* a, std::size_t n);
// Root mean square; 0 for n == 0.
float rootMeanSquare(const float* a, std::size_t n);

}  // namespace platform::accel
