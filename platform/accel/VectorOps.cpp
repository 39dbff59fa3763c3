// The default -O2 cost model leaves most of these loops scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#include "platform/accel/VectorOps.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/accel/VectorMath.hpp"
#include "platform/accel/WeightKernels.hpp"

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

#if defined(__x86_64__)
#define VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VECTOR_CLONES
#endif

#if defined(__x86_64__)
namespace {

#define TRANSPOSE_AVX512 __attribute__((target("avx512f")))

// 64-bit pairs of each 128-bit lane, the low or high one of a and of b (the
// masked forms: GCC 12 warns about the plain ones' undefined source).
TRANSPOSE_AVX512 inline __m512 pairsLow(__m512 a, __m512 b) {
    return _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(0xFF, _mm512_castps_pd(a), _mm512_castps_pd(b)));
}
TRANSPOSE_AVX512 inline __m512 pairsHigh(__m512 a, __m512 b) {
    return _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(0xFF, _mm512_castps_pd(a), _mm512_castps_pd(b)));
}

// A tile of up to 16 x 16 words: rows [0, rows) of 16 lanes whose first
// `cols` are kept. Rows past `rows` load as zeros and lanes past `rows`
// are not stored, nor rows of the result past `cols`.
TRANSPOSE_AVX512 void transposeTile(const std::int32_t* src, std::size_t lds, std::size_t rows, std::size_t cols,
                                    std::int32_t* dst, std::size_t ldd) {
    const auto colMask = static_cast<__mmask16>((1u << cols) - 1u), rowMask = static_cast<__mmask16>((1u << rows) - 1u);
    __m512 r[16], t[16];
    for (std::size_t i = 0; i < 16; ++i)
        r[i] = i < rows ? _mm512_maskz_loadu_ps(colMask, src + i * lds) : _mm512_setzero_ps();
    // Pairs of rows interleaved, then pairs of pairs: r[4k + e] holds, in
    // each 128-bit lane L, rows 4k..4k+3 of column 4L + e.
    for (std::size_t k = 0; k < 8; ++k) {
        t[2 * k] = _mm512_maskz_unpacklo_ps(0xFFFF, r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm512_maskz_unpackhi_ps(0xFFFF, r[2 * k], r[2 * k + 1]);
    }
    for (std::size_t k = 0; k < 4; ++k) {
        r[4 * k] = pairsLow(t[4 * k], t[4 * k + 2]);
        r[4 * k + 1] = pairsHigh(t[4 * k], t[4 * k + 2]);
        r[4 * k + 2] = pairsLow(t[4 * k + 1], t[4 * k + 3]);
        r[4 * k + 3] = pairsHigh(t[4 * k + 1], t[4 * k + 3]);
    }
    // Lane L of the four groups makes column 4L + e.
    for (std::size_t e = 0; e < 4; ++e) {
        const __m512 x0 = _mm512_maskz_shuffle_f32x4(0xFFFF, r[e], r[4 + e], 0x88);
        const __m512 x1 = _mm512_maskz_shuffle_f32x4(0xFFFF, r[e], r[4 + e], 0xDD);
        const __m512 y0 = _mm512_maskz_shuffle_f32x4(0xFFFF, r[8 + e], r[12 + e], 0x88);
        const __m512 y1 = _mm512_maskz_shuffle_f32x4(0xFFFF, r[8 + e], r[12 + e], 0xDD);
        t[e] = _mm512_maskz_shuffle_f32x4(0xFFFF, x0, y0, 0x88);
        t[4 + e] = _mm512_maskz_shuffle_f32x4(0xFFFF, x1, y1, 0x88);
        t[8 + e] = _mm512_maskz_shuffle_f32x4(0xFFFF, x0, y0, 0xDD);
        t[12 + e] = _mm512_maskz_shuffle_f32x4(0xFFFF, x1, y1, 0xDD);
    }
    for (std::size_t c = 0; c < cols; ++c) _mm512_mask_storeu_ps(dst + c * ldd, rowMask, t[c]);
}

#define TRANSPOSE_AVX2 __attribute__((target("avx2")))

// Lanes [0, n) of 8, as a maskload mask.
TRANSPOSE_AVX2 inline __m256i firstWords(std::size_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// A tile of up to 8 x 8 words on AVX2, as the 16 x 16 one above: pairs of
// rows interleaved, pairs of pairs, then the 128-bit halves exchanged.
template <bool kWhole>
TRANSPOSE_AVX2 void transposeTile8(const std::int32_t* src, std::size_t lds, std::size_t rows, std::size_t cols, std::int32_t* dst,
                                   std::size_t ldd) {
    const __m256i colMask = firstWords(cols), rowMask = firstWords(rows);
    __m256 r[8], t[8];
    for (std::size_t i = 0; i < 8; ++i) {
        const auto* at = reinterpret_cast<const float*>(src + i * lds);
        r[i] = kWhole ? _mm256_loadu_ps(at) : (i < rows ? _mm256_maskload_ps(at, colMask) : _mm256_setzero_ps());
    }
    for (std::size_t k = 0; k < 4; ++k) {
        t[2 * k] = _mm256_unpacklo_ps(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm256_unpackhi_ps(r[2 * k], r[2 * k + 1]);
    }
    for (std::size_t k = 0; k < 2; ++k) {
        r[4 * k] = _mm256_shuffle_ps(t[4 * k], t[4 * k + 2], 0x44);
        r[4 * k + 1] = _mm256_shuffle_ps(t[4 * k], t[4 * k + 2], 0xEE);
        r[4 * k + 2] = _mm256_shuffle_ps(t[4 * k + 1], t[4 * k + 3], 0x44);
        r[4 * k + 3] = _mm256_shuffle_ps(t[4 * k + 1], t[4 * k + 3], 0xEE);
    }
    for (std::size_t e = 0; e < 4; ++e) {
        t[e] = _mm256_permute2f128_ps(r[e], r[4 + e], 0x20);
        t[4 + e] = _mm256_permute2f128_ps(r[e], r[4 + e], 0x31);
    }
    for (std::size_t c = 0; c < (kWhole ? 8 : cols); ++c) {
        auto* at = reinterpret_cast<float*>(dst + c * ldd);
        if (kWhole) _mm256_storeu_ps(at, t[c]);
        else _mm256_maskstore_ps(at, rowMask, t[c]);
    }
}

}  // namespace
#endif

void transposeWords(const std::int32_t* src, std::size_t lds, std::size_t rows, std::size_t cols, std::int32_t* dst,
                    std::size_t ldd) {
#if defined(__x86_64__)
    if (activeIsa() == Isa::avx512) {
        for (std::size_t r0 = 0; r0 < rows; r0 += 16)
            for (std::size_t c0 = 0; c0 < cols; c0 += 16)
                transposeTile(src + r0 * lds + c0, lds, std::min<std::size_t>(16, rows - r0), std::min<std::size_t>(16, cols - c0),
                              dst + c0 * ldd + r0, ldd);
        return;
    }
    if (activeIsa() == Isa::avx2) {
        for (std::size_t r0 = 0; r0 < rows; r0 += 8)
            for (std::size_t c0 = 0; c0 < cols; c0 += 8) {
                const std::size_t rc = std::min<std::size_t>(8, rows - r0), cc = std::min<std::size_t>(8, cols - c0);
                if (rc == 8 && cc == 8) transposeTile8<true>(src + r0 * lds + c0, lds, 8, 8, dst + c0 * ldd + r0, ldd);
                else transposeTile8<false>(src + r0 * lds + c0, lds, rc, cc, dst + c0 * ldd + r0, ldd);
            }
        return;
    }
#endif
    // Blocks of 16 x 16 keep the rows read and written in cache.
    for (std::size_t r0 = 0; r0 < rows; r0 += 16)
        for (std::size_t c0 = 0; c0 < cols; c0 += 16)
            for (std::size_t c = c0; c < std::min(cols, c0 + 16); ++c)
                for (std::size_t r = r0; r < std::min(rows, r0 + 16); ++r) dst[c * ldd + r] = src[r * lds + c];
}

// The ops and the fused paths share one implementation: the same bits for
// an activation wherever it runs.
void sigmoid(const float* a, float* out, std::size_t n) { applyFunction(VectorFunction::sigmoid, a, out, n); }

void silu(const float* a, float* out, std::size_t n) { applyFunction(VectorFunction::silu, a, out, n); }

void hyperbolicTangent(const float* a, float* out, std::size_t n) { applyFunction(VectorFunction::tanh, a, out, n); }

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

VECTOR_CLONES float maxValue(const float* a, std::size_t n) {
    // Lanes of maxima: one running maximum would wait on each compare.
    constexpr std::size_t kLanes = 16;
    float lanes[kLanes];
    for (float& v : lanes) v = -std::numeric_limits<float>::infinity();
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) lanes[j] = a[i + j] > lanes[j] ? a[i + j] : lanes[j];  // false for NaN
    for (std::size_t j = 0; i + j < n; ++j) lanes[j] = a[i + j] > lanes[j] ? a[i + j] : lanes[j];
    float m = lanes[0];
    for (float v : lanes) m = v > m ? v : m;
    return m;
}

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
