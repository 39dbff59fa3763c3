// The default -O2 cost model leaves most of these loops scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#include "platform/accel/VectorOps.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace platform::accel {

namespace {

// exp(y) for y <= 0 in arithmetic the vectoriser can take: 2^n times a
// polynomial on the remainder (Cody-Waite split of ln 2); below -87 it
// returns exp(-87), which only ever lands beside 1 in the callers.
inline float expNonPositive(float y) {
    y = y < -87.0f ? -87.0f : y;
    // Round to nearest through the float mantissa (|y * log2 e| < 2^22).
    const float n = (y * 1.44269504f + 12582912.0f) - 12582912.0f;
    float r = y - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

}  // namespace

#define VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

VECTOR_CLONES void sigmoid(const float* a, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float x = a[i];
        const float e = expNonPositive(x < 0 ? x : -x);
        const float s = 1.0f / (1.0f + e);
        out[i] = x >= 0 ? s : e * s;
    }
}

VECTOR_CLONES void silu(const float* a, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float x = a[i];
        // exp(-87) in place of 0 would be multiplied by a huge x below (-1e38 gives -1.6, -inf gives -inf).
        const float e = x < -87.0f ? 0.0f : expNonPositive(x < 0 ? x : -x);
        const float s = 1.0f / (1.0f + e);
        out[i] = x * (x >= 0 ? s : e * s);
    }
}

VECTOR_CLONES float exponentialsBelow(const float* a, float top, float* out, std::size_t n) {
    // Lanes of partial sums: a reduction the vectoriser takes without reordering one sum.
    constexpr std::size_t kLanes = 16;
    float lanes[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) {
            const float y = a[i + j] - top;
            const float e = y < -87.0f ? 0.0f : expNonPositive(y);
            out[i + j] = e;
            lanes[j] += e;
        }
    for (std::size_t j = 0; i + j < n; ++j) {
        const float y = a[i + j] - top;
        const float e = y < -87.0f ? 0.0f : expNonPositive(y);
        out[i + j] = e;
        lanes[j] += e;
    }
    float s = 0.0f;
    for (float v : lanes) s += v;
    return s;
}

VECTOR_CLONES void normalizeLayer(const float* x, std::size_t n, float eps, const float* gamma, const float* beta,
                                  float* out) {
    // Two passes in double lanes (mean, then the centred variance), as exact
    // as one double sum at the rows' lengths.
    constexpr std::size_t kLanes = 16;
    double lanes[kLanes] = {};
    std::size_t full = n / kLanes * kLanes;
    for (std::size_t i = 0; i < full; i += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += x[i + j];
    double sum = 0;
    for (double v : lanes) sum += v;
    for (std::size_t i = full; i < n; ++i) sum += x[i];
    const double mean = n ? sum / static_cast<double>(n) : 0.0;
    for (double& v : lanes) v = 0;
    for (std::size_t i = 0; i < full; i += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) {
            const double d = x[i + j] - mean;
            lanes[j] += d * d;
        }
    double var = 0;
    for (double v : lanes) var += v;
    for (std::size_t i = full; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
    var = n ? var / static_cast<double>(n) : 0.0;
    const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    const float m = static_cast<float>(mean);
    for (std::size_t i = 0; i < n; ++i) {
        float y = (x[i] - m) * inv;
        if (gamma) y *= gamma[i];
        if (beta) y += beta[i];
        out[i] = y;
    }
}

VECTOR_CLONES void hyperbolicTangent(const float* a, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const float x = a[i], m = x < 0 ? -x : x;
        const float t = expNonPositive(-2.0f * m);
        // Near 0, 1 - t cancels: the series instead.
        const float m2 = m * m;
        const float series = m * (1.0f + m2 * (-0.333333333f + m2 * (0.133333333f + m2 * -0.0539682540f)));
        const float v = m < 0.1f ? series : (1.0f - t) / (1.0f + t);
        out[i] = x < 0 ? -v : v;
    }
}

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
