// GCC 12's AVX-512 headers trip -Wuninitialized on their own _mm512_undefined
// values once inlined into target-attributed functions.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "platform/accel/SmallProducts.hpp"

#include <algorithm>
#include <cstring>

#include "platform/accel/Half.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "platform/accel/WideLoads.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SMALL_PRODUCTS_X86 1
#define SMALL_PRODUCTS_SIMD 1
#endif
#if defined(__aarch64__)
#include <arm_neon.h>

#include "platform/accel/NeonLoads.hpp"
#define SMALL_PRODUCTS_NEON 1
#define SMALL_PRODUCTS_SIMD 1
#endif

namespace platform::accel {

namespace {

using Codec = RowWeights::Codec;

// Rows of W per block: 4 against up to 7 rows of x (28 accumulators), so
// each converted weight vector serves up to 7 multiply-adds (14 rows go as
// two blocks of 7); a single row of x takes 8 rows of W so enough loads are
// in flight, 16 on AVX-512 without zero points.
constexpr std::size_t kRowsW = 4, kRowsX = 7, kRowsWOne = 8, kRowsWOneWide = 16;
// Depth of one pass over K: a block of x rows (7 x 1024 floats, 28 KB) stays
// in the first-level cache while W's rows stream past it.
constexpr std::size_t kDepth = 1024;
// Bytes of W per tile: the tile stays in the second-level cache while each
// block of x rows passes over it, so W comes from memory once per call.
constexpr std::size_t kTileBytes = std::size_t{192} << 10;
constexpr std::size_t kTileRowsMax = 96;
// Smallest share of a split, in multiply-adds (a few microseconds of work:
// less does not pay for handing it to another thread).
constexpr std::size_t kMinChunkWork = std::size_t{1} << 17;
// How far ahead of its reads the one-row kernels fetch W, in bytes, and
// into the second-level cache: asked into the first, the fetches wait for
// its few miss buffers like the loads do and a core streams a third slower.
constexpr std::size_t kAheadBytes = std::size_t{8} << 10;
// Longest row of W (in bytes) the one-row kernel takes 16 at a time.
constexpr std::size_t kWideRowBytes = 1024;
#define SMALL_AHEAD_HINT _MM_HINT_T1

float storedAt(const RowWeights& w, std::size_t n, std::size_t k) noexcept {
    const std::size_t i = n * w.ld + k;
    switch (w.codec) {
        case Codec::f32: return static_cast<const float*>(w.data)[i];
        case Codec::f16: return halfToFloat(static_cast<const std::uint16_t*>(w.data)[i]);
        case Codec::i8: return static_cast<const std::int8_t*>(w.data)[i];
        case Codec::u8: return static_cast<const std::uint8_t*>(w.data)[i];
    }
    return 0;
}

void store(const RowWeights& w, std::size_t n, float dot, float beta, float* o) noexcept {
    const float v = w.scale ? w.scale[n] * dot : dot;
    *o = beta == 0.0f ? v : v + beta * *o;
}

void portable(const RowWeights& w, const float* x, std::size_t ldx, std::size_t M, std::size_t N, std::size_t K, float beta,
              float* out, std::size_t ldo) noexcept {
    for (std::size_t m = 0; m < M; ++m)
        for (std::size_t n = 0; n < N; ++n) {
            const float z = w.zero ? w.zero[n] : 0.0f;
            float acc = 0;
            for (std::size_t k = 0; k < K; ++k) acc += x[m * ldx + k] * (storedAt(w, n, k) - z);
            store(w, n, acc, beta, out + m * ldo + n);
        }
}

// Asks for rows [r0, r1) of W ahead of use: short rows one after another
// are read faster than the hardware prefetcher ramps up.
template <class W>
inline void prefetchRows(const W* base, std::size_t ld, std::size_t r0, std::size_t r1) noexcept {
    if (r0 >= r1) return;
    const char* p = reinterpret_cast<const char*>(base + r0 * ld);
    const char* end = reinterpret_cast<const char*>(base + r1 * ld);
    for (; p < end; p += 64) __builtin_prefetch(p, 0, 3);
}

#ifdef SMALL_PRODUCTS_X86
#define SMALL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))

#define SMALL_AVX2 __attribute__((target("avx2,fma,f16c")))

using wide::load8;

// Lane p holds the sum of v[p].
SMALL_AVX2 inline __m256 sums8(const __m256 (&v)[8]) noexcept {
    const __m256 a0 = _mm256_hadd_ps(v[0], v[1]), a1 = _mm256_hadd_ps(v[2], v[3]);
    const __m256 a2 = _mm256_hadd_ps(v[4], v[5]), a3 = _mm256_hadd_ps(v[6], v[7]);
    const __m256 b0 = _mm256_hadd_ps(a0, a1), b1 = _mm256_hadd_ps(a2, a3);
    return _mm256_add_ps(_mm256_permute2f128_ps(b0, b1, 0x20), _mm256_permute2f128_ps(b0, b1, 0x31));
}

SMALL_AVX512 inline __m512 load16(const float* p, __mmask16 m) noexcept { return _mm512_maskz_loadu_ps(m, p); }
SMALL_AVX512 inline __m512 load16(const std::uint16_t* p, __mmask16 m) noexcept {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p));
}
SMALL_AVX512 inline __m512 load16(const std::int8_t* p, __mmask16 m) noexcept {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(m, p)));
}
SMALL_AVX512 inline __m512 load16(const std::uint8_t* p, __mmask16 m) noexcept {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(m, p)));
}
SMALL_AVX512 inline __m512 load16(const float* p) noexcept { return _mm512_loadu_ps(p); }
SMALL_AVX512 inline __m512 load16(const std::uint16_t* p) noexcept {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
SMALL_AVX512 inline __m512 load16(const std::int8_t* p) noexcept {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
SMALL_AVX512 inline __m512 load16(const std::uint8_t* p) noexcept {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// The sums of 16 vectors, lane p holding the sum of v[p]: pairs, then
// quads within each 128-bit lane, then across the lanes.
SMALL_AVX512 inline __m512 sums16(const __m512 (&v)[16]) noexcept {
    __m512 x[8], y[4];
    for (int k = 0; k < 8; ++k)
        x[k] = _mm512_add_ps(_mm512_unpacklo_ps(v[2 * k], v[2 * k + 1]), _mm512_unpackhi_ps(v[2 * k], v[2 * k + 1]));
    for (int k = 0; k < 4; ++k) {
        const __m512d a = _mm512_castps_pd(x[2 * k]), b = _mm512_castps_pd(x[2 * k + 1]);
        y[k] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(a, b)), _mm512_castpd_ps(_mm512_unpackhi_pd(a, b)));
    }
    const __m512 z0 = _mm512_add_ps(_mm512_shuffle_f32x4(y[0], y[1], 0x88), _mm512_shuffle_f32x4(y[0], y[1], 0xDD));
    const __m512 z1 = _mm512_add_ps(_mm512_shuffle_f32x4(y[2], y[3], 0x88), _mm512_shuffle_f32x4(y[2], y[3], 0xDD));
    return _mm512_add_ps(_mm512_shuffle_f32x4(z0, z1, 0x88), _mm512_shuffle_f32x4(z0, z1, 0xDD));
}

// One 16-deep step of the block below; `Tail` loads only the lanes in `m`.
template <class W, int NB, int MB, bool Zero, bool Tail>
SMALL_AVX512 __attribute__((always_inline)) inline void step(__m512 (&acc)[NB * MB], const W* const* wr, const float* const* xr,
                                                             std::size_t k, const __m512 (&zv)[NB], __mmask16 m) noexcept {
    __m512 wv[NB];
#pragma GCC unroll 16
    for (int j = 0; j < NB; ++j) {
        wv[j] = Tail ? load16(wr[j] + k, m) : load16(wr[j] + k);
        if constexpr (Zero) wv[j] = _mm512_sub_ps(wv[j], zv[j]);
    }
#pragma GCC unroll 16
    for (int i = 0; i < MB; ++i) {
        const __m512 xv = Tail ? _mm512_maskz_loadu_ps(m, xr[i] + k) : _mm512_loadu_ps(xr[i] + k);
#pragma GCC unroll 16
        for (int j = 0; j < NB; ++j) acc[j * MB + i] = _mm512_fmadd_ps(wv[j], xv, acc[j * MB + i]);
    }
}

// res[j * MB + i] += sum over k in [k0, k1) of x_i[k] * (w_j[k] - z_j) for
// NB rows of W and MB rows of x (k1 == K takes K's tail). The rows `next`
// (the next block's) are fetched into the second-level cache meanwhile.
template <class W, int NB, int MB, bool Zero>
SMALL_AVX512 void block(const W* const* wr, const W* const* next, const float* const* xr, std::size_t k0, std::size_t k1,
                        const float* z, float* res) noexcept {
    constexpr int kAcc = NB * MB, kGroups = (kAcc + 15) / 16;
    constexpr std::size_t kLine = 64 / sizeof(W);
    __m512 acc[kAcc];
#pragma GCC unroll 32
    for (int a = 0; a < kAcc; ++a) acc[a] = _mm512_setzero_ps();
    __m512 zv[NB];
#pragma GCC unroll 8
    for (int j = 0; j < NB; ++j) zv[j] = Zero ? _mm512_set1_ps(z[j]) : _mm512_setzero_ps();
    std::size_t k = k0;
    for (; k + 16 <= k1; k += 16) {
        if (k % kLine == 0)
#pragma GCC unroll 8
            for (int j = 0; j < NB; ++j) _mm_prefetch(reinterpret_cast<const char*>(next[j] + k), _MM_HINT_T1);
        step<W, NB, MB, Zero, false>(acc, wr, xr, k, zv, 0);
    }
    // Masked-off lanes load zeros in x too, so a zero point's subtraction
    // there adds nothing.
    if (k < k1) step<W, NB, MB, Zero, true>(acc, wr, xr, k, zv, static_cast<__mmask16>((1u << (k1 - k)) - 1u));
    // Sixteen sums at a time across the registers, not one register at a
    // time: a row's reduction then costs a few instructions, not a dozen.
#pragma GCC unroll 2
    for (int g = 0; g < kGroups; ++g) {
        __m512 v[16];
#pragma GCC unroll 16
        for (int a = 0; a < 16; ++a) v[a] = 16 * g + a < kAcc ? acc[16 * g + a] : _mm512_setzero_ps();
        const int lanes = std::min(16, kAcc - 16 * g);
        const auto m = static_cast<__mmask16>((1u << lanes) - 1u);
        _mm512_mask_storeu_ps(res + 16 * g, m, _mm512_add_ps(_mm512_maskz_loadu_ps(m, res + 16 * g), sums16(v)));
    }
}

// One row of x against NB rows of W: res[j] = sum_k x[k] * (w_j[k] - z_j).
// Bound by memory: each line of the rows `ahead` (a fixed number of bytes
// further on) is asked for as the same line of these rows is read, so the
// misses of short rows overlap as well as those of long ones. The sums are
// reduced together at the end. Out of line: inlined into the caller's loop
// it runs a few percent slower.
template <class W, bool Zero, int NB>
SMALL_AVX512 __attribute__((noinline)) void oneRow(const W* const* wr, const W* const* ahead, const float* x, std::size_t K,
                                                   const float* z, float* res) noexcept {
    static_assert(NB == 8 || NB == 16);
    constexpr std::size_t kLine = 64 / sizeof(W);
    __m512 acc[NB];
#pragma GCC unroll 16
    for (int j = 0; j < NB; ++j) acc[j] = _mm512_setzero_ps();
    __m512 zv[NB];
#pragma GCC unroll 16
    for (int j = 0; j < NB; ++j) zv[j] = Zero ? _mm512_set1_ps(z[j]) : _mm512_setzero_ps();
    std::size_t k = 0;
    for (; k + 16 <= K; k += 16) {
        if (k % kLine == 0)
#pragma GCC unroll 16
            for (int j = 0; j < NB; ++j) _mm_prefetch(reinterpret_cast<const char*>(ahead[j] + k), SMALL_AHEAD_HINT);
        step<W, NB, 1, Zero, false>(acc, wr, &x, k, zv, 0);
    }
    if (k < K) {
        if (k % kLine == 0)
#pragma GCC unroll 16
            for (int j = 0; j < NB; ++j) _mm_prefetch(reinterpret_cast<const char*>(ahead[j] + k), SMALL_AHEAD_HINT);
        step<W, NB, 1, Zero, true>(acc, wr, &x, k, zv, static_cast<__mmask16>((1u << (K - k)) - 1u));
    }
    // Halves added, then eight sums across the registers together (the same
    // order for every row, in a block of 8 or 16).
#pragma GCC unroll 2
    for (int g = 0; g < NB / 8; ++g) {
        __m256 h[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            h[j] = _mm256_add_ps(_mm512_castps512_ps256(acc[8 * g + j]), _mm512_extractf32x8_ps(acc[8 * g + j], 1));
        _mm256_storeu_ps(res + 8 * g, sums8(h));
    }
}

template <class W, bool Zero>
SMALL_AVX512 void blockRows(std::size_t mb, const W* const* wr, const W* const* next, const float* const* xr, std::size_t k0,
                            std::size_t k1, const float* z, float* res) noexcept {
    switch (mb) {
        case 1: return block<W, kRowsW, 1, Zero>(wr, next, xr, k0, k1, z, res);
        case 2: return block<W, kRowsW, 2, Zero>(wr, next, xr, k0, k1, z, res);
        case 3: return block<W, kRowsW, 3, Zero>(wr, next, xr, k0, k1, z, res);
        case 4: return block<W, kRowsW, 4, Zero>(wr, next, xr, k0, k1, z, res);
        case 5: return block<W, kRowsW, 5, Zero>(wr, next, xr, k0, k1, z, res);
        case 6: return block<W, kRowsW, 6, Zero>(wr, next, xr, k0, k1, z, res);
        default: return block<W, kRowsW, 7, Zero>(wr, next, xr, k0, k1, z, res);
    }
}

// ---- AVX2 + FMA + F16C: the same blocks at 8 lanes ----

// One 8-deep step; `Tail` loads the first n lanes only.
template <class W, int NB, int MB, bool Zero, bool Tail>
SMALL_AVX2 __attribute__((always_inline)) inline void step8(__m256 (&acc)[NB * MB], const W* const* wr, const float* const* xr,
                                                          std::size_t k, const __m256 (&zv)[NB], std::size_t n) noexcept {
    if constexpr (MB >= 3) {
        // Rows of x held, weight vectors one at a time: 12 accumulators, 3
        // rows of x and a weight vector fill the 16 registers.
        __m256 xv[MB];
#pragma GCC unroll 8
        for (int i = 0; i < MB; ++i) xv[i] = Tail ? load8(xr[i] + k, n) : _mm256_loadu_ps(xr[i] + k);
#pragma GCC unroll 8
        for (int j = 0; j < NB; ++j) {
            __m256 wv = Tail ? load8(wr[j] + k, n) : load8(wr[j] + k);
            if constexpr (Zero) wv = _mm256_sub_ps(wv, zv[j]);
#pragma GCC unroll 8
            for (int i = 0; i < MB; ++i) acc[j * MB + i] = _mm256_fmadd_ps(wv, xv[i], acc[j * MB + i]);
        }
        return;
    }
    __m256 wv[NB];
#pragma GCC unroll 8
    for (int j = 0; j < NB; ++j) {
        wv[j] = Tail ? load8(wr[j] + k, n) : load8(wr[j] + k);
        if constexpr (Zero) wv[j] = _mm256_sub_ps(wv[j], zv[j]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < MB; ++i) {
        const __m256 xv = Tail ? load8(xr[i] + k, n) : _mm256_loadu_ps(xr[i] + k);
#pragma GCC unroll 8
        for (int j = 0; j < NB; ++j) acc[j * MB + i] = _mm256_fmadd_ps(wv[j], xv, acc[j * MB + i]);
    }
}

// res[j * stride + i] += sum over k in [k0, k1) of x_i[k] * (w_j[k] - z_j)
// for the kRowsW rows of W and MB (1 to 3) rows of x: up to 12 accumulators
// beside the vectors of W and x in the 16 registers. With `fetch`, the rows
// `next` are fetched into the second-level cache meanwhile.
template <class W, int MB, bool Zero>
SMALL_AVX2 void fewRowsAvx2(const W* const* wr, const W* const* next, const float* const* xr, std::size_t k0, std::size_t k1,
                         const float* z, float* res, std::size_t stride, bool fetch) noexcept {
    constexpr int NB = static_cast<int>(kRowsW), kAcc = NB * MB;
    constexpr std::size_t kLine = 64 / sizeof(W);
    __m256 acc[kAcc];
#pragma GCC unroll 8
    for (int a = 0; a < kAcc; ++a) acc[a] = _mm256_setzero_ps();
    __m256 zv[NB];
#pragma GCC unroll 4
    for (int j = 0; j < NB; ++j) zv[j] = Zero ? _mm256_set1_ps(z[j]) : _mm256_setzero_ps();
    std::size_t k = k0;
    for (; k + 8 <= k1; k += 8) {
        if (fetch && k % kLine == 0)
#pragma GCC unroll 4
            for (int j = 0; j < NB; ++j) _mm_prefetch(reinterpret_cast<const char*>(next[j] + k), _MM_HINT_T1);
        step8<W, NB, MB, Zero, false>(acc, wr, xr, k, zv, 0);
    }
    if (k < k1) step8<W, NB, MB, Zero, true>(acc, wr, xr, k, zv, k1 - k);
    alignas(32) float sums[16];
#pragma GCC unroll 2
    for (int g = 0; g < (kAcc + 7) / 8; ++g) {
        __m256 v[8];
#pragma GCC unroll 8
        for (int a = 0; a < 8; ++a) v[a] = 8 * g + a < kAcc ? acc[8 * g + a] : _mm256_setzero_ps();
        _mm256_store_ps(sums + 8 * g, sums8(v));
    }
    for (int j = 0; j < NB; ++j)
        for (int i = 0; i < MB; ++i) res[static_cast<std::size_t>(j) * stride + static_cast<std::size_t>(i)] += sums[j * MB + i];
}

// The block kernel's sums (res[j * mb + i]) for mb rows of x, three at a
// time (each weight vector converted once per three rows), four as two pairs.
template <class W, bool Zero>
SMALL_AVX2 void blockRowsAvx2(std::size_t mb, const W* const* wr, const W* const* next, const float* const* xr, std::size_t k0,
                              std::size_t k1, const float* z, float* res) noexcept {
    for (std::size_t i = 0; i < mb;) {
        const std::size_t left = mb - i, take = left >= 3 && left != 4 ? 3 : std::min<std::size_t>(left, 2);
        if (take == 3) fewRowsAvx2<W, 3, Zero>(wr, next, xr + i, k0, k1, z, res + i, mb, i == 0);
        else if (take == 2) fewRowsAvx2<W, 2, Zero>(wr, next, xr + i, k0, k1, z, res + i, mb, i == 0);
        else fewRowsAvx2<W, 1, Zero>(wr, next, xr + i, k0, k1, z, res + i, mb, i == 0);
        i += take;
    }
}

// The AVX-512 kernel's work at 8 lanes, rows `ahead` fetched the same way.
template <class W, bool Zero>
SMALL_AVX2 __attribute__((noinline)) void oneRowAvx2(const W* const* wr, const W* const* ahead, const float* x, std::size_t K,
                                                     const float* z, float* res) noexcept {
    constexpr int NB = static_cast<int>(kRowsWOne);
    static_assert(NB == 8);
    constexpr std::size_t kLine = 64 / sizeof(W);
    __m256 acc[NB];
#pragma GCC unroll 8
    for (int j = 0; j < NB; ++j) acc[j] = _mm256_setzero_ps();
    __m256 zv[NB];
#pragma GCC unroll 8
    for (int j = 0; j < NB; ++j) zv[j] = Zero ? _mm256_set1_ps(z[j]) : _mm256_setzero_ps();
    std::size_t k = 0;
    for (; k + 8 <= K; k += 8) {
        if (k % kLine == 0)
#pragma GCC unroll 8
            for (int j = 0; j < NB; ++j) _mm_prefetch(reinterpret_cast<const char*>(ahead[j] + k), SMALL_AHEAD_HINT);
        step8<W, NB, 1, Zero, false>(acc, wr, &x, k, zv, 0);
    }
    if (k < K) {
        if (k % kLine == 0)
#pragma GCC unroll 8
            for (int j = 0; j < NB; ++j) _mm_prefetch(reinterpret_cast<const char*>(ahead[j] + k), SMALL_AHEAD_HINT);
        step8<W, NB, 1, Zero, true>(acc, wr, &x, k, zv, K - k);
    }
    _mm256_storeu_ps(res, sums8(acc));
}

template <class W>
SMALL_AVX512 void dots(const W* base, std::size_t ld, const float* x, std::size_t N, std::size_t K, float* out) noexcept {
    for (std::size_t n0 = 0; n0 < N; n0 += 16) {
        const std::size_t rows = std::min<std::size_t>(16, N - n0);
        // Past the last row the group repeats it; those sums are not stored.
        const W* wr[16];
        for (std::size_t j = 0; j < 16; ++j) wr[j] = base + (n0 + std::min(j, rows - 1)) * ld;
        prefetchRows(base, ld, n0 + 32, std::min(N, n0 + 48));
        __m512 acc[16];
        for (int j = 0; j < 16; ++j) acc[j] = _mm512_setzero_ps();
        for (std::size_t k = 0; k < K; k += 16) {
            const std::size_t lanes = std::min<std::size_t>(16, K - k);
            const auto m = static_cast<__mmask16>(lanes == 16 ? 0xFFFFu : (1u << lanes) - 1u);
            const __m512 xv = _mm512_maskz_loadu_ps(m, x + k);
#pragma GCC unroll 16
            for (int j = 0; j < 16; ++j) acc[j] = _mm512_fmadd_ps(load16(wr[j] + k, m), xv, acc[j]);
        }
        _mm512_mask_storeu_ps(out + n0, static_cast<__mmask16>(rows == 16 ? 0xFFFFu : (1u << rows) - 1u), sums16(acc));
    }
}

// Columns in blocks of 64 (four vectors), rows summed in order.
template <class W>
SMALL_AVX512 void weighted(const W* base, std::size_t ld, const float* p, std::size_t R, std::size_t C, float* out) noexcept {
    for (std::size_t c0 = 0; c0 < C; c0 += 64) {
        const std::size_t width = std::min<std::size_t>(64, C - c0);
        __m512 acc[4];
        __mmask16 m[4];
        for (int j = 0; j < 4; ++j) {
            acc[j] = _mm512_setzero_ps();
            const std::size_t lo = 16 * static_cast<std::size_t>(j);
            const std::size_t lanes = width > lo ? std::min<std::size_t>(16, width - lo) : 0;
            m[j] = static_cast<__mmask16>(lanes == 16 ? 0xFFFFu : (1u << lanes) - 1u);
        }
        if (width == 64) {
            for (std::size_t r = 0; r < R; ++r) {
                if (r % 16 == 0) prefetchRows(base + c0, ld, r + 32, std::min(R, r + 48));
                const __m512 pv = _mm512_set1_ps(p[r]);
                const W* row = base + r * ld + c0;
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j) acc[j] = _mm512_fmadd_ps(pv, load16(row + 16 * j), acc[j]);
            }
        } else {
            for (std::size_t r = 0; r < R; ++r) {
                const __m512 pv = _mm512_set1_ps(p[r]);
                const W* row = base + r * ld + c0;
                for (int j = 0; j < 4; ++j)
                    if (m[j]) acc[j] = _mm512_fmadd_ps(pv, load16(row + 16 * j, m[j]), acc[j]);
            }
        }
        for (int j = 0; j < 4; ++j)
            if (m[j]) _mm512_mask_storeu_ps(out + c0 + 16 * static_cast<std::size_t>(j), m[j], acc[j]);
    }
}

// Eight rows of W at a time, their sums reduced together.
template <class W>
SMALL_AVX2 void dotsAvx2(const W* base, std::size_t ld, const float* x, std::size_t N, std::size_t K, float* out) noexcept {
    for (std::size_t n0 = 0; n0 < N; n0 += 8) {
        const std::size_t rows = std::min<std::size_t>(8, N - n0);
        const W* wr[8];
        for (std::size_t j = 0; j < 8; ++j) wr[j] = base + (n0 + std::min(j, rows - 1)) * ld;
        prefetchRows(base, ld, n0 + 16, std::min(N, n0 + 24));
        __m256 acc[8];
        for (int j = 0; j < 8; ++j) acc[j] = _mm256_setzero_ps();
        std::size_t k = 0;
        for (; k + 8 <= K; k += 8) {
            const __m256 xv = _mm256_loadu_ps(x + k);
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j) acc[j] = _mm256_fmadd_ps(load8(wr[j] + k), xv, acc[j]);
        }
        if (k < K) {
            const __m256 xv = load8(x + k, K - k);
            for (int j = 0; j < 8; ++j) acc[j] = _mm256_fmadd_ps(load8(wr[j] + k, K - k), xv, acc[j]);
        }
        alignas(32) float sums[8];
        _mm256_store_ps(sums, sums8(acc));
        std::memcpy(out + n0, sums, rows * sizeof(float));
    }
}

// Columns in blocks of 32 (four vectors), rows summed in order.
template <class W>
SMALL_AVX2 void weightedAvx2(const W* base, std::size_t ld, const float* p, std::size_t R, std::size_t C, float* out) noexcept {
    for (std::size_t c0 = 0; c0 < C; c0 += 32) {
        const std::size_t width = std::min<std::size_t>(32, C - c0);
        __m256 acc[4];
        for (int j = 0; j < 4; ++j) acc[j] = _mm256_setzero_ps();
        if (width == 32) {
            for (std::size_t r = 0; r < R; ++r) {
                if (r % 16 == 0) prefetchRows(base + c0, ld, r + 32, std::min(R, r + 48));
                const __m256 pv = _mm256_set1_ps(p[r]);
                const W* row = base + r * ld + c0;
#pragma GCC unroll 4
                for (int j = 0; j < 4; ++j) acc[j] = _mm256_fmadd_ps(pv, load8(row + 8 * j), acc[j]);
            }
            for (int j = 0; j < 4; ++j) _mm256_storeu_ps(out + c0 + 8 * static_cast<std::size_t>(j), acc[j]);
            continue;
        }
        for (std::size_t r = 0; r < R; ++r) {
            const __m256 pv = _mm256_set1_ps(p[r]);
            const W* row = base + r * ld + c0;
            for (std::size_t j = 0; 8 * j < width; ++j) {
                const std::size_t lanes = std::min<std::size_t>(8, width - 8 * j);
                acc[j] = _mm256_fmadd_ps(pv, lanes == 8 ? load8(row + 8 * j) : load8(row + 8 * j, lanes), acc[j]);
            }
        }
        alignas(32) float sums[32];
        for (int j = 0; j < 4; ++j) _mm256_store_ps(sums + 8 * j, acc[j]);
        std::memcpy(out + c0, sums, width * sizeof(float));
    }
}
#endif

#ifdef SMALL_PRODUCTS_NEON
// ---- Advanced SIMD: 32 registers of four lanes ----
using neon::load4;

// GCC's first scheduling pass hoists every load of a step ahead of its
// multiply-adds, which needs more than the 32 registers once the
// accumulators hold most of them; without it the blocks below do not spill.
#define SMALL_NEON_KERNEL __attribute__((optimize("no-schedule-insns")))

// One 4-deep step: the NB rows of W converted (zero points taken off) and
// held, the MB rows of x streamed past them; `Tail` loads the first n lanes.
template <class W, int NB, int MB, bool Zero, bool Tail>
__attribute__((always_inline)) inline void stepNeon(float32x4_t (&acc)[NB * MB], const W* const* wr, const float* const* xr,
                                                    std::size_t k, const float32x4_t (&zv)[NB], std::size_t n) noexcept {
    float32x4_t wv[NB];
#pragma GCC unroll 8
    for (int j = 0; j < NB; ++j) {
        wv[j] = Tail ? load4(wr[j] + k, n) : load4(wr[j] + k);
        if constexpr (Zero) wv[j] = vsubq_f32(wv[j], zv[j]);
    }
#pragma GCC unroll 8
    for (int i = 0; i < MB; ++i) {
        const float32x4_t xv = Tail ? load4(xr[i] + k, n) : vld1q_f32(xr[i] + k);
#pragma GCC unroll 8
        for (int j = 0; j < NB; ++j) acc[j * MB + i] = vfmaq_f32(acc[j * MB + i], wv[j], xv);
    }
}

// res[j * stride + i] += sum over k in [k0, k1) of x_i[k] * (w_j[k] - z_j)
// for the kRowsW rows of W and MB (1 to 5) rows of x: at 5 rows, 20
// accumulators, 4 weight vectors, 4 zero points and the x vector in flight
// fit the 32 registers, each step 9 loads for 20 multiply-adds. With
// `fetch`, the rows `next` are fetched into the second-level cache meanwhile.
template <class W, int MB, bool Zero>
SMALL_NEON_KERNEL void fewRowsNeon(const W* const* wr, const W* const* next, const float* const* xr, std::size_t k0,
                                   std::size_t k1, const float* z, float* res, std::size_t stride, bool fetch) noexcept {
    constexpr int NB = static_cast<int>(kRowsW), kAcc = NB * MB;
    static_assert(NB == 4);
    constexpr std::size_t kLine = 64 / sizeof(W);
    float32x4_t acc[kAcc];
#pragma GCC unroll 20
    for (int a = 0; a < kAcc; ++a) acc[a] = vdupq_n_f32(0.0f);
    float32x4_t zv[NB];
#pragma GCC unroll 4
    for (int j = 0; j < NB; ++j) zv[j] = vdupq_n_f32(Zero ? z[j] : 0.0f);
    std::size_t k = k0;
    for (; k + 4 <= k1; k += 4) {
        if (fetch && k % kLine == 0)
#pragma GCC unroll 4
            for (int j = 0; j < NB; ++j) __builtin_prefetch(next[j] + k, 0, 2);
        stepNeon<W, NB, MB, Zero, false>(acc, wr, xr, k, zv, 0);
    }
    if (k < k1) stepNeon<W, NB, MB, Zero, true>(acc, wr, xr, k, zv, k1 - k);
    // Four sums a time: acc[a] sits at row a / MB of W, row a % MB of x.
#pragma GCC unroll 5
    for (int g = 0; g < MB; ++g) {
        alignas(16) float sums[4];
        vst1q_f32(sums, neon::sums4(acc[4 * g], acc[4 * g + 1], acc[4 * g + 2], acc[4 * g + 3]));
#pragma GCC unroll 4
        for (int t = 0; t < 4; ++t) {
            const int a = 4 * g + t;
            res[static_cast<std::size_t>(a / MB) * stride + static_cast<std::size_t>(a % MB)] += sums[t];
        }
    }
}

// The block kernel's sums (res[j * mb + i]) for mb rows of x, in as few
// passes of at most five rows as there can be, their sizes within one.
template <class W, bool Zero>
void blockRowsNeon(std::size_t mb, const W* const* wr, const W* const* next, const float* const* xr, std::size_t k0,
                   std::size_t k1, const float* z, float* res) noexcept {
    const std::size_t parts = (mb + 4) / 5;
    for (std::size_t p = 0; p < parts; ++p) {
        const std::size_t i = mb * p / parts, take = mb * (p + 1) / parts - i;
        const bool fetch = p == 0;
        switch (take) {
            case 1: fewRowsNeon<W, 1, Zero>(wr, next, xr + i, k0, k1, z, res + i, mb, fetch); break;
            case 2: fewRowsNeon<W, 2, Zero>(wr, next, xr + i, k0, k1, z, res + i, mb, fetch); break;
            case 3: fewRowsNeon<W, 3, Zero>(wr, next, xr + i, k0, k1, z, res + i, mb, fetch); break;
            case 4: fewRowsNeon<W, 4, Zero>(wr, next, xr + i, k0, k1, z, res + i, mb, fetch); break;
            default: fewRowsNeon<W, 5, Zero>(wr, next, xr + i, k0, k1, z, res + i, mb, fetch); break;
        }
    }
}

// One row of x against kRowsWOne rows of W: res[j] = sum_k x[k] * (w_j[k] - z_j),
// 8 deep a step so 16 accumulators hide the multiply-add latency (2 x
// vectors, 8 zero points and the converted pair beside them: 28 registers).
// Bound by W's loads: per step one load of x pair, then 16 multiply-adds
// over 8 loads of W (fp16, int8) or 16 (fp32).
template <class W, bool Zero>
SMALL_NEON_KERNEL __attribute__((noinline)) void oneRowNeon(const W* const* wr, const float* x, std::size_t K, const float* z,
                                                            float* res) noexcept {
    constexpr int NB = static_cast<int>(kRowsWOne);
    static_assert(NB == 8);
    float32x4_t acc[2 * NB];
#pragma GCC unroll 16
    for (int a = 0; a < 2 * NB; ++a) acc[a] = vdupq_n_f32(0.0f);
    float32x4_t zv[NB];
#pragma GCC unroll 8
    for (int j = 0; j < NB; ++j) zv[j] = vdupq_n_f32(Zero ? z[j] : 0.0f);
    std::size_t k = 0;
    for (; k + 8 <= K; k += 8) {
        const float32x4_t x0 = vld1q_f32(x + k), x1 = vld1q_f32(x + k + 4);
#pragma GCC unroll 8
        for (int j = 0; j < NB; ++j) {
            float32x4_t v[2];
            neon::load(wr[j] + k, v);
            if constexpr (Zero) v[0] = vsubq_f32(v[0], zv[j]), v[1] = vsubq_f32(v[1], zv[j]);
            acc[2 * j] = vfmaq_f32(acc[2 * j], v[0], x0);
            acc[2 * j + 1] = vfmaq_f32(acc[2 * j + 1], v[1], x1);
        }
    }
    if (k < K) {
        // Lanes past K load zeros in x too, so a zero point there adds nothing.
        float32x4_t xv[2];
        neon::loadPart(x + k, K - k, xv);
        // Unrolled, as every loop over acc.
#pragma GCC unroll 8
        for (int j = 0; j < NB; ++j) {
            float32x4_t v[2];
            neon::loadPart(wr[j] + k, K - k, v);
            if constexpr (Zero) v[0] = vsubq_f32(v[0], zv[j]), v[1] = vsubq_f32(v[1], zv[j]);
            acc[2 * j] = vfmaq_f32(acc[2 * j], v[0], xv[0]);
            acc[2 * j + 1] = vfmaq_f32(acc[2 * j + 1], v[1], xv[1]);
        }
    }
    float32x4_t t[NB];
#pragma GCC unroll 8
    for (int j = 0; j < NB; ++j) t[j] = vaddq_f32(acc[2 * j], acc[2 * j + 1]);
    vst1q_f32(res, neon::sums4(t[0], t[1], t[2], t[3]));
    vst1q_f32(res + 4, neon::sums4(t[4], t[5], t[6], t[7]));
}

// Eight rows of W at a time through the one-row kernel (their sums reduced
// together); the rows two blocks on are fetched meanwhile.
template <class W>
void dotsNeon(const W* base, std::size_t ld, const float* x, std::size_t N, std::size_t K, float* out) noexcept {
    for (std::size_t n0 = 0; n0 < N; n0 += kRowsWOne) {
        const std::size_t rows = std::min(kRowsWOne, N - n0);
        const W* wr[kRowsWOne];
        for (std::size_t j = 0; j < kRowsWOne; ++j) wr[j] = base + (n0 + std::min(j, rows - 1)) * ld;
        prefetchRows(base, ld, n0 + 2 * kRowsWOne, std::min(N, n0 + 3 * kRowsWOne));
        float sums[kRowsWOne];
        oneRowNeon<W, false>(wr, x, K, nullptr, sums);
        std::memcpy(out + n0, sums, rows * sizeof(float));
    }
}

// Columns in blocks of 64 (16 accumulators, one multiply-add chain each per
// row), rows summed in order; a row's slice is read as two halves of eight
// vectors, so 16 accumulators, 8 values and the weight fit the registers.
template <class W>
SMALL_NEON_KERNEL void weightedNeon(const W* base, std::size_t ld, const float* p, std::size_t R, std::size_t C,
                                    float* out) noexcept {
    constexpr std::size_t kWidth = 64;
    for (std::size_t c0 = 0; c0 < C; c0 += kWidth) {
        const std::size_t width = std::min(kWidth, C - c0);
        float32x4_t acc[16];
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) acc[j] = vdupq_n_f32(0.0f);
        if (width == kWidth) {
            for (std::size_t r = 0; r < R; ++r) {
                if (r % 16 == 0) prefetchRows(base + c0, ld, r + 32, std::min(R, r + 48));
                const float32x4_t pv = vdupq_n_f32(p[r]);
                const W* row = base + r * ld + c0;
#pragma GCC unroll 2
                for (int h = 0; h < 2; ++h) {
                    float32x4_t v[8];
                    neon::load(row + 32 * h, v);
#pragma GCC unroll 8
                    for (int j = 0; j < 8; ++j) acc[8 * h + j] = vfmaq_f32(acc[8 * h + j], pv, v[j]);
                }
            }
#pragma GCC unroll 16
            for (std::size_t j = 0; j < 16; ++j) vst1q_f32(out + c0 + 4 * j, acc[j]);
            continue;
        }
        // Unrolled with a test per vector: an index known only at run time
        // keeps the accumulators in memory.
        for (std::size_t r = 0; r < R; ++r) {
            const float32x4_t pv = vdupq_n_f32(p[r]);
            const W* row = base + r * ld + c0;
#pragma GCC unroll 16
            for (std::size_t j = 0; j < 16; ++j) {
                if (4 * j + 4 <= width) acc[j] = vfmaq_f32(acc[j], pv, load4(row + 4 * j));
                else if (4 * j < width) acc[j] = vfmaq_f32(acc[j], pv, load4(row + 4 * j, width - 4 * j));
            }
        }
        alignas(16) float sums[kWidth];
#pragma GCC unroll 16
        for (std::size_t j = 0; j < 16; ++j) vst1q_f32(sums + 4 * j, acc[j]);
        std::memcpy(out + c0, sums, width * sizeof(float));
    }
}
#endif

#ifdef SMALL_PRODUCTS_SIMD
// The kernels a path blocks its products with.
enum class Path { avx512, avx2, neon };

template <class W, bool Zero, Path P, int NB>
inline void oneRowOn(const W* const* wr, [[maybe_unused]] const W* const* ahead, const float* x, std::size_t K, const float* z,
                     float* res) noexcept {
#ifdef SMALL_PRODUCTS_X86
    if constexpr (P == Path::avx512) oneRow<W, Zero, NB>(wr, ahead, x, K, z, res);
    else oneRowAvx2<W, Zero>(wr, ahead, x, K, z, res);
#else
    oneRowNeon<W, Zero>(wr, x, K, z, res);
#endif
}

template <class W, bool Zero, Path P>
inline void blockRowsOn(std::size_t mb, const W* const* wr, const W* const* next, const float* const* xr, std::size_t k0,
                        std::size_t k1, const float* z, float* res) noexcept {
#ifdef SMALL_PRODUCTS_X86
    if constexpr (P == Path::avx512) blockRows<W, Zero>(mb, wr, next, xr, k0, k1, z, res);
    else blockRowsAvx2<W, Zero>(mb, wr, next, xr, k0, k1, z, res);
#else
    blockRowsNeon<W, Zero>(mb, wr, next, xr, k0, k1, z, res);
#endif
}

// Rows of W [n0, n0 + nb) (the last repeated past n1), with their zero
// points; `next` the block after it (or this one's again at the end).
template <class W, bool Zero>
inline void blockRowsOf(const RowWeights& w, std::size_t n0, std::size_t n1, std::size_t nb, const W** wr, const W** next,
                        float* z) noexcept {
    const W* base = static_cast<const W*>(w.data);
    for (std::size_t j = 0; j < nb; ++j) {
        const std::size_t n = std::min(n0 + j, n1 - 1);
        wr[j] = base + n * w.ld;
        next[j] = base + std::min(n0 + nb + j, n1 - 1) * w.ld;
        z[j] = Zero ? w.zero[n] : 0.0f;
    }
}


// One row of x against W in blocks of NB rows; the `past` rows after N
// (the rest of a split weight, which this thread likely reads next) are
// fetched ahead as well, so the stream does not start cold at every chunk.
template <class W, bool Zero, Path P, std::size_t NB>
void oneRowProducts(const RowWeights& w, const float* x, std::size_t N, std::size_t K, float beta, float* out,
                    std::size_t past) noexcept {
    const W* wr[NB];
    const W* next[NB];
    const W* far[NB];
    float z[NB], res[NB];
    // The x86 kernels fetch the rows a fixed distance in bytes ahead (at
    // least a block), the first ones here; NEON starts the next block's.
    const W* base = static_cast<const W*>(w.data);
    const std::size_t rowBytes = std::max<std::size_t>(1, w.ld * sizeof(W));
    const std::size_t ahead = std::max(NB, (kAheadBytes + rowBytes - 1) / rowBytes);
    if constexpr (P != Path::neon) prefetchRows(base, w.ld, 0, std::min(N, ahead));
    for (std::size_t n0 = 0; n0 < N; n0 += NB) {
        const std::size_t rows = std::min(NB, N - n0);
        blockRowsOf<W, Zero>(w, n0, N, NB, wr, next, z);
        for (std::size_t j = 0; j < NB; ++j) far[j] = base + std::min(n0 + ahead + j, N + past - 1) * w.ld;
        if constexpr (P == Path::neon)
            if (n0 + NB < N)
                for (std::size_t j = 0; j < NB; ++j) __builtin_prefetch(next[j], 0, 3);
        oneRowOn<W, Zero, P, static_cast<int>(NB)>(wr, far, x, K, z, res);
        for (std::size_t j = 0; j < rows; ++j) store(w, n0 + j, res[j], beta, out + n0 + j);
    }
}

// The same blocks of W and x on every path.
template <class W, bool Zero, Path P>
void products(const RowWeights& w, const float* x, std::size_t ldx, std::size_t M, std::size_t N, std::size_t K,
              float beta, float* out, std::size_t ldo, std::size_t past) noexcept {
    if (M == 1) {
        // Without zero points AVX-512 holds 16 rows' sums in registers, half
        // the blocks' fixed costs, which short rows feel; long rows keep to
        // 8, as 16 streams of them (and 16 fetched ahead) read slower.
        if constexpr (P == Path::avx512 && !Zero)
            if (w.ld * sizeof(W) <= kWideRowBytes) return oneRowProducts<W, Zero, P, kRowsWOneWide>(w, x, N, K, beta, out, past);
        return oneRowProducts<W, Zero, P, kRowsWOne>(w, x, N, K, beta, out, past);
    }
    const W* wr[kRowsWOne];
    const W* next[kRowsWOne];
    float z[kRowsWOne];
    // Rows of x in blocks of at most kRowsX whose sizes differ by at most one
    // (so none has a single row), K in equal passes of at most kDepth (a
    // multiple of 16), N in tiles that stay cached between blocks.
    const std::size_t mBlocks = (M + kRowsX - 1) / kRowsX;
    const std::size_t passes = std::max<std::size_t>(1, (K + kDepth - 1) / kDepth), depth = ((K + passes - 1) / passes + 15) / 16 * 16;
    const std::size_t tile =
        std::clamp<std::size_t>(kTileBytes / std::max<std::size_t>(1, K * sizeof(W)), kRowsW, kTileRowsMax) / kRowsW * kRowsW;
    float res[(kTileRowsMax + kRowsW) * kRowsX];
    for (std::size_t t0 = 0; t0 < N; t0 += tile) {
        const std::size_t t1 = std::min(N, t0 + tile);
        for (std::size_t b = 0; b < mBlocks; ++b) {
            const std::size_t m0 = M * b / mBlocks, mb = M * (b + 1) / mBlocks - m0;
            const float* xr[kRowsX];
            for (std::size_t i = 0; i < mb; ++i) xr[i] = x + (m0 + i) * ldx;
            std::fill(res, res + (t1 - t0 + kRowsW) * mb, 0.0f);
            for (std::size_t k0 = 0; k0 < K; k0 += depth) {
                const std::size_t k1 = std::min(K, k0 + depth);
                for (std::size_t n0 = t0; n0 < t1; n0 += kRowsW) {
                    blockRowsOf<W, Zero>(w, n0, N, kRowsW, wr, next, z);
                    blockRowsOn<W, Zero, P>(mb, wr, next, xr, k0, k1, z, res + (n0 - t0) * mb);
                }
            }
            for (std::size_t n = t0; n < t1; ++n)
                for (std::size_t i = 0; i < mb; ++i) store(w, n, res[(n - t0) * mb + i], beta, out + (m0 + i) * ldo + n);
        }
    }
}

template <class W>
void productsOf(const RowWeights& w, const float* x, std::size_t ldx, std::size_t M, std::size_t N, std::size_t K, float beta,
                float* out, std::size_t ldo, std::size_t past) noexcept {
#ifdef SMALL_PRODUCTS_X86
    const bool wide = activeIsa() == Isa::avx512;
    if (w.zero) (wide ? products<W, true, Path::avx512> : products<W, true, Path::avx2>)(w, x, ldx, M, N, K, beta, out, ldo, past);
    else (wide ? products<W, false, Path::avx512> : products<W, false, Path::avx2>)(w, x, ldx, M, N, K, beta, out, ldo, past);
#else
    if (w.zero) products<W, true, Path::neon>(w, x, ldx, M, N, K, beta, out, ldo, past);
    else products<W, false, Path::neon>(w, x, ldx, M, N, K, beta, out, ldo, past);
#endif
}
#endif

std::size_t elementBytes(Codec c) noexcept { return c == Codec::f32 ? 4 : c == Codec::f16 ? 2 : 1; }

}  // namespace

bool smallProductsActive() noexcept {
#ifdef SMALL_PRODUCTS_SIMD
    return activeIsa() != Isa::generic;
#else
    return false;
#endif
}

namespace {
// smallProducts with `past` rows of W after N that may be fetched ahead.
void productsPast(const RowWeights& w, const float* x, std::size_t ldx, std::size_t M, std::size_t N, std::size_t K,
                  float beta, float* out, std::size_t ldo, [[maybe_unused]] std::size_t past) noexcept {
    if (M == 0 || N == 0) return;
#ifdef SMALL_PRODUCTS_SIMD
    if (smallProductsActive()) {
        switch (w.codec) {
            case Codec::f32: return productsOf<float>(w, x, ldx, M, N, K, beta, out, ldo, past);
            case Codec::f16: return productsOf<std::uint16_t>(w, x, ldx, M, N, K, beta, out, ldo, past);
            case Codec::i8: return productsOf<std::int8_t>(w, x, ldx, M, N, K, beta, out, ldo, past);
            case Codec::u8: return productsOf<std::uint8_t>(w, x, ldx, M, N, K, beta, out, ldo, past);
        }
    }
#endif
    portable(w, x, ldx, M, N, K, beta, out, ldo);
}
}  // namespace

void smallProducts(const RowWeights& w, const float* x, std::size_t ldx, std::size_t M, std::size_t N, std::size_t K,
                   float beta, float* out, std::size_t ldo) noexcept {
    productsPast(w, x, ldx, M, N, K, beta, out, ldo, 0);
}

void prefetchRange(const void* p, std::size_t bytes) noexcept {
    // Into the second-level cache: prefetcht1 on x86, prfm pldl2keep on ARM.
    const char* c = static_cast<const char*>(p);
    for (std::size_t k = 0; k < bytes; k += 64) __builtin_prefetch(c + k, 0, 2);
}

void rowDots(const RowWeights& w, const float* x, std::size_t N, std::size_t K, float* out) noexcept {
#ifdef SMALL_PRODUCTS_X86
    if (smallProductsActive() && (w.codec == Codec::f32 || w.codec == Codec::f16)) {
        const bool wide = activeIsa() == Isa::avx512;
        if (w.codec == Codec::f32) (wide ? dots<float> : dotsAvx2<float>)(static_cast<const float*>(w.data), w.ld, x, N, K, out);
        else (wide ? dots<std::uint16_t> : dotsAvx2<std::uint16_t>)(static_cast<const std::uint16_t*>(w.data), w.ld, x, N, K, out);
        return;
    }
#elif defined(SMALL_PRODUCTS_NEON)
    if (smallProductsActive() && (w.codec == Codec::f32 || w.codec == Codec::f16)) {
        if (w.codec == Codec::f32) dotsNeon(static_cast<const float*>(w.data), w.ld, x, N, K, out);
        else dotsNeon(static_cast<const std::uint16_t*>(w.data), w.ld, x, N, K, out);
        return;
    }
#endif
    for (std::size_t n = 0; n < N; ++n) {
        float acc = 0;
        for (std::size_t k = 0; k < K; ++k) acc += x[k] * storedAt(w, n, k);
        out[n] = acc;
    }
}

void weightedRows(const RowWeights& w, const float* p, std::size_t R, std::size_t C, float* out) noexcept {
#if defined(SMALL_PRODUCTS_X86)
    if (smallProductsActive() && (w.codec == Codec::f32 || w.codec == Codec::f16)) {
        const bool wide = activeIsa() == Isa::avx512;
        if (w.codec == Codec::f32) (wide ? weighted<float> : weightedAvx2<float>)(static_cast<const float*>(w.data), w.ld, p, R, C, out);
        else
            (wide ? weighted<std::uint16_t> : weightedAvx2<std::uint16_t>)(static_cast<const std::uint16_t*>(w.data), w.ld, p, R, C,
                                                                          out);
        return;
    }
#elif defined(SMALL_PRODUCTS_NEON)
    if (smallProductsActive() && (w.codec == Codec::f32 || w.codec == Codec::f16)) {
        if (w.codec == Codec::f32) weightedNeon(static_cast<const float*>(w.data), w.ld, p, R, C, out);
        else weightedNeon(static_cast<const std::uint16_t*>(w.data), w.ld, p, R, C, out);
        return;
    }
#endif
    for (std::size_t c = 0; c < C; ++c) out[c] = 0;
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t c = 0; c < C; ++c) out[c] += p[r] * storedAt(w, r, c);
}

void smallProductsParallel(const RowWeights& w, const float* x, std::size_t ldx, std::size_t M, std::size_t N,
                           std::size_t K, float beta, float* out, std::size_t ldo) {
    const RowProduct one{w, N, beta, out, ldo};
    smallProductsParallel(&one, 1, x, ldx, M, K);
}

void smallProductsParallel(const RowProduct* products, std::size_t count, const float* x, std::size_t ldx, std::size_t M,
                           std::size_t K) {
    // Split in whole blocks of each W's rows (of either height), counted from
    // that W's first row, so a row's sum does not depend on the split; a row
    // costs its multiply-adds plus reading it (a one-row product is bound by
    // memory, not arithmetic).
    constexpr std::size_t kBlock = kRowsWOne;
    static_assert(kBlock % kRowsW == 0);
    std::size_t blocks = 0, widest = 1;
    for (std::size_t p = 0; p < count; ++p) {
        blocks += (products[p].N + kBlock - 1) / kBlock;
        widest = std::max(widest, elementBytes(products[p].w.codec));
    }
    const std::size_t rowCost = M * K + K * widest * 4;
    // The chunk function holds one pointer, so it needs no heap memory.
    struct Args {
        const RowProduct* products;
        std::size_t count;
        const float* x;
        std::size_t ldx, M, K;
    } args{products, count, x, ldx, M, K};
    parallelFor(blocks, grainFor(rowCost * kBlock, kMinChunkWork), [a = &args](std::size_t b, std::size_t e) {
        std::size_t first = 0;  // block of the group where product p begins
        for (std::size_t p = 0; p < a->count && first < e; ++p) {
            const RowProduct& r = a->products[p];
            const std::size_t own = (r.N + kBlock - 1) / kBlock, b0 = std::max(b, first), b1 = std::min(e, first + own);
            if (b0 < b1) {
                const std::size_t n0 = (b0 - first) * kBlock, n1 = std::min(r.N, (b1 - first) * kBlock);
                RowWeights part = r.w;
                part.data = static_cast<const char*>(part.data) + n0 * part.ld * elementBytes(part.codec);
                if (part.scale) part.scale += n0;
                if (part.zero) part.zero += n0;
                productsPast(part, a->x, a->ldx, a->M, n1 - n0, a->K, r.beta, r.out + n0, r.ldo, r.N - n1);
            }
            first += own;
        }
    });
}

}  // namespace platform::accel
