// The default -O2 cost model leaves most of these loops scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#include "platform/accel/VectorOps.hpp"

#include <cmath>
#include <cstring>

namespace platform::accel {

void multiply(const float* __restrict a, const float* __restrict b, float* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void add(const float* __restrict a, const float* __restrict b, float* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void subtract(const float* __restrict a, const float* __restrict b, float* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

void scale(const float* a, float s, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * s;
}

void multiplyScalarAdd(const float* __restrict a, float s, const float* __restrict b, float* __restrict out,
                       std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * s + b[i];
}

void square(const float* a, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * a[i];
}

void squaredMagnitudes(const float* __restrict re, const float* __restrict im, float* __restrict out,
                       std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = re[i] * re[i] + im[i] * im[i];
}

void naturalLog(const float* a, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::log(a[i]);
}

void fill(float* out, float value, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = value;
}

void clear(float* out, std::size_t n) {
    if (n > 0) std::memset(out, 0, n * sizeof(float));
}

void copy(const float* a, float* out, std::size_t n) {
    if (n > 0) std::memmove(out, a, n * sizeof(float));
}

float sum(const float* a, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += a[i];
    return s;
}

float dot(const float* a, const float* b, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

float sumOfSquares(const float* a, std::size_t n) { return dot(a, a, n); }

float maxMagnitude(const float* a, std::size_t n) {
    float m = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float v = std::fabs(a[i]);
        if (v > m) m = v;  // false for NaN
    }
    return m;
}

float rootMeanSquare(const float* a, std::size_t n) {
    if (n == 0) return 0.0f;
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * a[i];
    return static_cast<float>(std::sqrt(s / static_cast<double>(n)));
}

}  // namespace platform::accel
