// The default -O2 cost model leaves most of these loops scalar. No fused
// multiply-adds (AVX-512's target has them): every path rounds as the
// portable one does.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "fp-contract=off")
#include "platform/accel/VectorOps.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>

#include "platform/accel/NeonLoads.hpp"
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

inline float exponentialBelow(float a, float top) {
    const float y = a - top;
    return y < -87.0f ? 0.0f : expNonPositive(y);
}

#define VO_INLINE __attribute__((always_inline)) inline

// The reductions below keep 16 lanes of partial results in a fixed order, so
// every instruction set's loops (the vectoriser's, or NEON's by hand) give
// the bits of the portable ones; the path is chosen by activeIsa(), as the
// kernels' are.
VO_INLINE float exponentialsBelowLoop(const float* a, float top, float* out, std::size_t n) {
    // Lanes of partial sums: a reduction the vectoriser takes without reordering one sum.
    constexpr std::size_t kLanes = 16;
    float lanes[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) {
            const float e = exponentialBelow(a[i + j], top);
            out[i + j] = e;
            lanes[j] += e;
        }
    for (std::size_t j = 0; i + j < n; ++j) {
        const float e = exponentialBelow(a[i + j], top);
        out[i + j] = e;
        lanes[j] += e;
    }
    float s = 0.0f;
    for (float v : lanes) s += v;
    return s;
}

// y = (x - mean) * inv, times gamma, plus beta, over n values.
VO_INLINE void normalizedValues(const float* x, std::size_t n, float m, float inv, const float* gamma, const float* beta,
                                float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        float y = (x[i] - m) * inv;
        if (gamma) y *= gamma[i];
        if (beta) y += beta[i];
        out[i] = y;
    }
}

VO_INLINE void normalizeLayerLoop(const float* x, std::size_t n, float eps, const float* gamma, const float* beta,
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
    normalizedValues(x, n, static_cast<float>(mean), inv, gamma, beta, out);
}

VO_INLINE float maxValueLoop(const float* a, std::size_t n) {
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

#if defined(__x86_64__)
// The vectoriser's 512- and 256-bit forms of the loops above.
#define VO_AVX512 __attribute__((target("avx512f")))
#define VO_AVX2 __attribute__((target("avx2")))
VO_AVX512 float exponentialsBelowAvx512(const float* a, float top, float* out, std::size_t n) {
    return exponentialsBelowLoop(a, top, out, n);
}
VO_AVX2 float exponentialsBelowAvx2(const float* a, float top, float* out, std::size_t n) {
    return exponentialsBelowLoop(a, top, out, n);
}
VO_AVX512 float maxValueAvx512(const float* a, std::size_t n) { return maxValueLoop(a, n); }
VO_AVX2 float maxValueAvx2(const float* a, std::size_t n) { return maxValueLoop(a, n); }
#endif

#if defined(__aarch64__)
// The layer norm and row maximum above by hand in Advanced SIMD (the
// vectoriser leaves part of them scalar): the 16 lanes as four q-registers
// (eight of doubles), the same operations in the same order, each product
// and sum rounded on its own as the portable code's are.
// Eight double lanes pairs: the 16 values at x widened, added (or, centred on
// `mean`, squared and added) into lanes[0..8).
template <bool kCentred>
inline void addWidened(const float* x, float64x2_t mean, float64x2_t* lanes) {
    for (std::size_t k = 0; k < 4; ++k) {
        const float32x4_t v = vld1q_f32(x + 4 * k);
        float64x2_t lo = vcvt_f64_f32(vget_low_f32(v)), hi = vcvt_high_f64_f32(v);
        if (kCentred) {
            lo = vsubq_f64(lo, mean);
            hi = vsubq_f64(hi, mean);
            lo = vmulq_f64(lo, lo);
            hi = vmulq_f64(hi, hi);
        }
        lanes[2 * k] = vaddq_f64(lanes[2 * k], lo);
        lanes[2 * k + 1] = vaddq_f64(lanes[2 * k + 1], hi);
    }
}

template <bool kCentred>
inline double laneSum(const float* x, std::size_t full, double mean) {
    float64x2_t lanes[8];
    for (auto& l : lanes) l = vdupq_n_f64(0.0);
    const float64x2_t m = vdupq_n_f64(mean);
    for (std::size_t i = 0; i < full; i += 16) addWidened<kCentred>(x + i, m, lanes);
    double v[16];
    for (std::size_t k = 0; k < 8; ++k) vst1q_f64(v + 2 * k, lanes[k]);
    double s = 0;
    for (double e : v) s += e;
    return s;
}

void normalizeLayerNeon(const float* x, std::size_t n, float eps, const float* gamma, const float* beta, float* out) {
    const std::size_t full = n / 16 * 16;
    double sum = laneSum<false>(x, full, 0.0);
    for (std::size_t i = full; i < n; ++i) sum += x[i];
    const double mean = n ? sum / static_cast<double>(n) : 0.0;
    double var = laneSum<true>(x, full, mean);
    for (std::size_t i = full; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
    var = n ? var / static_cast<double>(n) : 0.0;
    const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    normalizedValues(x, n, static_cast<float>(mean), inv, gamma, beta, out);
}

float maxValueNeon(const float* a, std::size_t n) {
    float32x4_t lanes[4];
    for (auto& l : lanes) l = vdupq_n_f32(-std::numeric_limits<float>::infinity());
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (std::size_t k = 0; k < 4; ++k) {
            const float32x4_t v = vld1q_f32(a + i + 4 * k);
            lanes[k] = vbslq_f32(vcgtq_f32(v, lanes[k]), v, lanes[k]);  // false for NaN
        }
    float m16[16];
    for (std::size_t k = 0; k < 4; ++k) vst1q_f32(m16 + 4 * k, lanes[k]);
    for (std::size_t j = 0; i + j < n; ++j) m16[j] = a[i + j] > m16[j] ? a[i + j] : m16[j];
    float m = m16[0];
    for (float v : m16) m = v > m ? v : m;
    return m;
}
#endif

}  // namespace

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

#if defined(__aarch64__)
namespace {

using neon::transpose4;

// A whole 8 x 8 tile in 16 of the 32 q-registers: its four 4 x 4 blocks
// turned in place, each stored at the mirrored block.
void transposeTile8Neon(const std::int32_t* src, std::size_t lds, std::int32_t* dst, std::size_t ldd) {
    int32x4_t r[8][2];
    for (std::size_t i = 0; i < 8; ++i) {
        r[i][0] = vld1q_s32(src + i * lds);
        r[i][1] = vld1q_s32(src + i * lds + 4);
    }
    for (std::size_t bi = 0; bi < 2; ++bi)
        for (std::size_t bj = 0; bj < 2; ++bj) {
            int32x4_t* q[4] = {&r[4 * bi][bj], &r[4 * bi + 1][bj], &r[4 * bi + 2][bj], &r[4 * bi + 3][bj]};
            transpose4(*q[0], *q[1], *q[2], *q[3]);
            for (std::size_t k = 0; k < 4; ++k) vst1q_s32(dst + (4 * bj + k) * ldd + 4 * bi, *q[k]);
        }
}

// An edge tile (rows x cols below 8 x 8) through a padded copy, so that no
// word outside the source is read nor outside the result written.
void transposeEdgeNeon(const std::int32_t* src, std::size_t lds, std::size_t rows, std::size_t cols, std::int32_t* dst,
                       std::size_t ldd) {
    std::int32_t in[64] = {}, out[64];
    for (std::size_t i = 0; i < rows; ++i) std::memcpy(in + 8 * i, src + i * lds, cols * sizeof(std::int32_t));
    transposeTile8Neon(in, 8, out, 8);
    for (std::size_t c = 0; c < cols; ++c) std::memcpy(dst + c * ldd, out + 8 * c, rows * sizeof(std::int32_t));
}

}  // namespace
#endif

void transposeWords(const std::int32_t* src, std::size_t lds, std::size_t rows, std::size_t cols, std::int32_t* dst,
                    std::size_t ldd) {
#if defined(__aarch64__)
    if (activeIsa() == Isa::neon) {
        for (std::size_t r0 = 0; r0 < rows; r0 += 8)
            for (std::size_t c0 = 0; c0 < cols; c0 += 8) {
                const std::size_t rc = std::min<std::size_t>(8, rows - r0), cc = std::min<std::size_t>(8, cols - c0);
                if (rc == 8 && cc == 8) transposeTile8Neon(src + r0 * lds + c0, lds, dst + c0 * ldd + r0, ldd);
                else transposeEdgeNeon(src + r0 * lds + c0, lds, rc, cc, dst + c0 * ldd + r0, ldd);
            }
        return;
    }
#endif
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

float exponentialsBelow(const float* a, float top, float* out, std::size_t n) {
    switch (activeIsa()) {
#if defined(__x86_64__)
        case Isa::avx512: return exponentialsBelowAvx512(a, top, out, n);
        case Isa::avx2: return exponentialsBelowAvx2(a, top, out, n);
#elif defined(__aarch64__)
#endif
        default: return exponentialsBelowLoop(a, top, out, n);
    }
}

void normalizeLayer(const float* x, std::size_t n, float eps, const float* gamma, const float* beta, float* out) {
    // On x86 the portable build throughout: the vectoriser's 256- and 512-bit
    // builds of the double lanes run at 0.77 and 0.3 times its speed (Zen 4).
#if defined(__aarch64__)
    if (activeIsa() == Isa::neon) return normalizeLayerNeon(x, n, eps, gamma, beta, out);
#endif
    normalizeLayerLoop(x, n, eps, gamma, beta, out);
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

float maxValue(const float* a, std::size_t n) {
    switch (activeIsa()) {
#if defined(__x86_64__)
        case Isa::avx512: return maxValueAvx512(a, n);
        case Isa::avx2: return maxValueAvx2(a, n);
#elif defined(__aarch64__)
        case Isa::neon: return maxValueNeon(a, n);
#endif
        default: return maxValueLoop(a, n);
    }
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
