#include "platform/accel/PackedGemm.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "platform/accel/WeightKernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define PACKED_GEMM_X86 1
#elif defined(__aarch64__)
#include <arm_neon.h>

#include "platform/accel/NeonLoads.hpp"
#define PACKED_GEMM_NEON 1
#endif

namespace platform::accel {

namespace {

// A 12 x 32 tile of C is 24 zmm accumulators; a 256-deep panel of B (32 KB)
// stays in L1 while the packed rows of A (a 144 x 256 block, 144 KB) stream
// from L2; the packed block of B (256 x 1024, 1 MB) sits in L2/L3.
constexpr std::size_t kMr = 12, kNr = 32, kKc = 256, kMc = 144, kNc = 1024;
// Rows of op(A) in one block where the panels of B are packed one at a
// time into L1 (240 KB of A in L2).
constexpr std::size_t kMcByPanel = 240;

// The most of op(A) kept packed for all column blocks of one product (4 MB).
constexpr std::size_t kKeptRowsFloats = std::size_t{1} << 20;

// M rounded up to whole row panels.
constexpr std::size_t paddedRows(std::size_t M) noexcept { return (M + kMr - 1) / kMr * kMr; }

// A thread's buffer of at least n floats from the start of a cache line, so
// the rows of the panels packed there never straddle two lines.
float* lineStart(std::vector<float>& v, std::size_t n) {
    constexpr std::size_t kLineFloats = 64 / sizeof(float);
    if (v.size() < n + kLineFloats) v.resize(n + kLineFloats);
    const auto misaligned = reinterpret_cast<std::uintptr_t>(v.data()) % 64 / sizeof(float);
    return v.data() + (misaligned ? kLineFloats - misaligned : 0);
}

// Rows per block of op(A): the rows split evenly over as few blocks as fit,
// so no block is left with a few tiles to share each panel of B loaded into L1.
std::size_t rowBlock(std::size_t M) noexcept {
    const std::size_t blocks = (M + kMc - 1) / kMc;
    return ((M + blocks - 1) / blocks + kMr - 1) / kMr * kMr;
}

// Asks for the line at p in the first- or second-level cache.
inline void fetchL1(const void* p) noexcept { __builtin_prefetch(p, 0, 3); }
inline void fetchL2(const void* p) noexcept { __builtin_prefetch(p, 0, 2); }

// A sub-tile's prefetches: with FetchC, its rows of C into L2 before the
// depth loop and B a few steps ahead into L1 at each step; otherwise the
// lines of the next panel into L2, spread evenly over the block's depth.
template <bool FetchC>
struct SubTileFetch {
    const char* ahead;
    std::size_t lines, every, countdown;
    SubTileFetch(const float* C, std::size_t ldc, std::size_t rows, std::size_t nc, std::size_t kc, const char* next,
                 std::size_t nextLines) noexcept
        : ahead(next), lines(nextLines), every(nextLines ? std::max<std::size_t>(1, kc / nextLines) : kc + 1),
          countdown(every) {
        if (FetchC)
            for (std::size_t i = 0; i < rows; ++i) {
                fetchL2(C + i * ldc);
                fetchL2(C + i * ldc + nc - 1);
            }
    }
    void step(const float* b, std::size_t bAhead) noexcept {
        if (FetchC) {
            fetchL1(b + bAhead);
        } else if (--countdown == 0) {
            countdown = every;
            if (lines) {
                fetchL2(ahead);
                ahead += 64;
                --lines;
            }
        }
    }
};

#ifdef PACKED_GEMM_X86
#define ZURUDUVE_PACK_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma")))

ZURUDUVE_PACK_AVX512 inline __m512 lo(__m512 a, __m512 b) {
    return _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(0xFF, _mm512_castps_pd(a), _mm512_castps_pd(b)));
}
ZURUDUVE_PACK_AVX512 inline __m512 hi(__m512 a, __m512 b) {
    return _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(0xFF, _mm512_castps_pd(a), _mm512_castps_pd(b)));
}

// Columns [k, k + 16) of 16 rows stored transposed: column c of them at
// dst + c * dstLd, its lanes in `keep` only. Each register is loaded as four
// quarter rows (rows i, i + 4, i + 8, i + 12), so two shuffle stages finish
// the transpose instead of four (the inserts run on more ports than shuffles).
ZURUDUVE_PACK_AVX512 inline void transpose16(const float* const* rows, std::size_t k, float* dst, std::size_t dstLd,
                                             __mmask16 keep) {
    for (std::size_t q = 0; q < 4; ++q) {
        __m512 l[4];
        for (std::size_t i = 0; i < 4; ++i) {
            __m512 v = _mm512_zextps128_ps512(_mm_loadu_ps(rows[i] + k + 4 * q));
            v = _mm512_insertf32x4(v, _mm_loadu_ps(rows[i + 4] + k + 4 * q), 1);
            v = _mm512_insertf32x4(v, _mm_loadu_ps(rows[i + 8] + k + 4 * q), 2);
            l[i] = _mm512_insertf32x4(v, _mm_loadu_ps(rows[i + 12] + k + 4 * q), 3);
        }
        const __m512 t0 = _mm512_maskz_unpacklo_ps(0xFFFF, l[0], l[1]), t1 = _mm512_maskz_unpackhi_ps(0xFFFF, l[0], l[1]);
        const __m512 t2 = _mm512_maskz_unpacklo_ps(0xFFFF, l[2], l[3]), t3 = _mm512_maskz_unpackhi_ps(0xFFFF, l[2], l[3]);
        float* d = dst + 4 * q * dstLd;
        _mm512_mask_storeu_ps(d, keep, lo(t0, t2));
        _mm512_mask_storeu_ps(d + dstLd, keep, hi(t0, t2));
        _mm512_mask_storeu_ps(d + 2 * dstLd, keep, lo(t1, t3));
        _mm512_mask_storeu_ps(d + 3 * dstLd, keep, hi(t1, t3));
    }
}

// Columns [k, k + 8) of 8 rows stored transposed: column c at dst + c *
// dstLd, its first `lanes` (8 or 4) values only.
__attribute__((target("avx2"))) inline void transpose8(const float* const* rows, std::size_t k, float* dst, std::size_t dstLd,
                                                       std::size_t lanes) {
    __m256 r[8], t[8], u[8];
    for (std::size_t i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(rows[i] + k);
    for (std::size_t i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (std::size_t i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    for (std::size_t c = 0; c < 4; ++c) {
        const __m256 lo = _mm256_permute2f128_ps(u[c], u[c + 4], 0x20), hi = _mm256_permute2f128_ps(u[c], u[c + 4], 0x31);
        if (lanes == 8) {
            _mm256_storeu_ps(dst + c * dstLd, lo);
            _mm256_storeu_ps(dst + (c + 4) * dstLd, hi);
        } else {
            _mm_storeu_ps(dst + c * dstLd, _mm256_castps256_ps128(lo));
            _mm_storeu_ps(dst + (c + 4) * dstLd, _mm256_castps256_ps128(hi));
        }
    }
}
#endif

#ifdef PACKED_GEMM_NEON
// Columns [k, k + 4) of 4 rows stored transposed: column c at dst + c * dstLd.
inline void transpose4(const float* const* rows, std::size_t k, float* dst, std::size_t dstLd) noexcept {
    int32x4_t r[4];
    for (int i = 0; i < 4; ++i) r[i] = vreinterpretq_s32_f32(vld1q_f32(rows[i] + k));
    neon::transpose4(r[0], r[1], r[2], r[3]);
    for (int i = 0; i < 4; ++i) vst1q_f32(dst + static_cast<std::size_t>(i) * dstLd, vreinterpretq_f32_s32(r[i]));
}
#endif

// Rows transposed per register block while packing: 16 on AVX-512, 8 on
// AVX2, 4 on NEON, none (one value at a time) on the portable path.
std::size_t transposeRows() noexcept {
    switch (activeIsa()) {
#ifdef PACKED_GEMM_X86
        case Isa::avx512: return 16;
        case Isa::avx2: return 8;
#endif
#ifdef PACKED_GEMM_NEON
        case Isa::neon: return 4;
#endif
        default: break;
    }
    return 0;
}

// Rows [m0, m0 + mc) and depth [k0, k0 + kc) of op(A) as kMr-row panels,
// each [kc][kMr], zero-padded past M; a row-major A goes through register
// transposes where the instruction set has them.
void packA(const float* A, std::size_t lda, bool ta, std::size_t M, std::size_t m0, std::size_t mc, std::size_t k0,
           std::size_t kc, float* dst) {
    alignas(64) static const float zeros[kKc] = {};
    [[maybe_unused]] const std::size_t blocks = ta ? 0 : transposeRows();
    for (std::size_t ir = 0; ir < mc; ir += kMr) {
        float* panel = dst + ir * kc;
        if (!ta) {
            const float* rows[16];
            for (std::size_t i = 0; i < 16; ++i) {
                const std::size_t m = m0 + ir + i;
                rows[i] = i < kMr && ir + i < mc && m < M ? A + m * lda + k0 : zeros;
            }
            std::size_t k = 0;
#ifdef PACKED_GEMM_X86
            if (blocks == 16)
                for (; k + 16 <= kc; k += 16) transpose16(rows, k, panel + k * kMr, kMr, static_cast<__mmask16>((1u << kMr) - 1u));
            if (blocks == 8)
                for (; k + 8 <= kc; k += 8) {
                    transpose8(rows, k, panel + k * kMr, kMr, 8);
                    transpose8(rows + 8, k, panel + k * kMr + 8, kMr, kMr - 8);
                }
#endif
#ifdef PACKED_GEMM_NEON
            if (blocks == 4)
                for (; k + 4 <= kc; k += 4)
                    for (std::size_t i = 0; i < kMr; i += 4) transpose4(rows + i, k, panel + k * kMr + i, kMr);
#endif
            for (; k < kc; ++k)
                for (std::size_t i = 0; i < kMr; ++i) panel[k * kMr + i] = rows[i][k];
            continue;
        }
        // op(A) = A^T: each depth step's kMr rows lie together in A, one run
        // of the panel (zero past the block).
        const std::size_t live = std::min(kMr, std::min(mc - ir, M > m0 + ir ? M - (m0 + ir) : 0));
        for (std::size_t k = 0; k < kc; ++k) {
            const float* src = A + (k0 + k) * lda + m0 + ir;
            float* dst = panel + k * kMr;
            std::size_t i = 0;
            for (; i < live; ++i) dst[i] = src[i];
            for (; i < kMr; ++i) dst[i] = 0.0f;
        }
    }
}

// Depth [k0, k0 + kc) and columns [n0, n0 + nc) of op(B) as kNr-column
// panels, each [kc][kNr], zero-padded past the block.
void packB(const float* B, std::size_t ldb, bool tb, std::size_t k0, std::size_t kc, std::size_t n0, std::size_t nc,
           float* dst) {
    if (!tb) {
        // Row by row, so B is read in long runs; a few rows ahead are
        // fetched meanwhile (each run is a new stream to the hardware).
        constexpr std::size_t kAhead = 8;
        for (std::size_t k = 0; k < kc; ++k) {
            const float* row = B + (k0 + k) * ldb + n0;
            const char* ahead = k + kAhead < kc ? reinterpret_cast<const char*>(row + kAhead * ldb) : nullptr;
            for (std::size_t jr = 0; jr < nc; jr += kNr) {
                const std::size_t nr = std::min(kNr, nc - jr);
                float* dstRow = dst + jr * kc + k * kNr;
                if (ahead)
                    for (std::size_t l = 0; l < nr * sizeof(float); l += 64) fetchL1(ahead + jr * sizeof(float) + l);
                if (nr == kNr) {
                    std::memcpy(dstRow, row + jr, kNr * sizeof(float));
                    continue;
                }
                std::memcpy(dstRow, row + jr, nr * sizeof(float));
                std::fill(dstRow + nr, dstRow + kNr, 0.0f);
            }
        }
        return;
    }
    // B is [N, K] (a linear layer's weights): square blocks transposed in
    // registers where the instruction set has them, one value at a time at the edges.
    [[maybe_unused]] const std::size_t blocks = transposeRows();
    for (std::size_t jr = 0; jr < nc; jr += kNr) {
        float* panel = dst + jr * kc;
        const std::size_t nr = std::min(kNr, nc - jr);
        for (std::size_t j = 0; j < kNr; ++j) {
            if (j >= nr) {
                for (std::size_t k = 0; k < kc; ++k) panel[k * kNr + j] = 0.0f;
                continue;
            }
            const float* row = B + (n0 + jr + j) * ldb + k0;
            std::size_t k = 0;
#if defined(PACKED_GEMM_X86) || defined(PACKED_GEMM_NEON)
            if (blocks && j % blocks == 0 && j + blocks <= nr) {
                const float* rows[16];
                for (std::size_t i = 0; i < blocks; ++i) rows[i] = row + i * ldb;
#ifdef PACKED_GEMM_X86
                if (blocks == 16)
                    for (; k + 16 <= kc; k += 16) transpose16(rows, k, panel + k * kNr + j, kNr, 0xFFFF);
                else
                    for (; k + 8 <= kc; k += 8) transpose8(rows, k, panel + k * kNr + j, kNr, 8);
#else
                for (; k + 4 <= kc; k += 4) transpose4(rows, k, panel + k * kNr + j, kNr);
#endif
                for (std::size_t jj = j; jj < j + blocks; ++jj) {
                    const float* r = B + (n0 + jr + jj) * ldb + k0;
                    for (std::size_t kk = k; kk < kc; ++kk) panel[kk * kNr + jj] = r[kk];
                }
                j += blocks - 1;
                continue;
            }
#endif
            for (; k < kc; ++k) panel[k * kNr + j] = row[k];
        }
    }
}

// C tile (mr x nr of it) = alpha * A panel * B panel + beta * C; with
// beta == 0, C is not read. `ahead` names `aheadLines` cache lines to fetch
// into L2 meanwhile, spread over the depth (null for none).
using MicroKernel = void (*)(std::size_t kc, const float* a, const float* b, float* C, std::size_t ldc, std::size_t mr,
                             std::size_t nr, float alpha, float beta, const float* bias, const char* ahead,
                             std::size_t aheadLines);

// Four floats as one value: plain vector arithmetic that every target
// compiles to its own 128-bit registers (SSE2, NEON).
using Vec4 = float __attribute__((vector_size(16)));

inline Vec4 load4(const float* p) noexcept {
    Vec4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The tile in sub-tiles of 4 rows by 8 columns (8 vector accumulators, two
// of B and a broadcast of A: 11 registers), each entry summed in depth order.
void microPortable(std::size_t kc, const float* a, const float* b, float* C, std::size_t ldc, std::size_t mr,
                   std::size_t nr, float alpha, float beta, const float* bias, const char*, std::size_t) {
    constexpr std::size_t kRows = 4, kCols = 8;
    for (std::size_t j0 = 0; j0 < nr; j0 += kCols)
        for (std::size_t i0 = 0; i0 < mr; i0 += kRows) {
            Vec4 acc[kRows][2] = {};
            const float* ap = a + i0;
            const float* bp = b + j0;
            for (std::size_t k = 0; k < kc; ++k, ap += kMr, bp += kNr) {
                const Vec4 b0 = load4(bp), b1 = load4(bp + 4);
                for (std::size_t r = 0; r < kRows; ++r) {
                    const Vec4 av = Vec4{} + ap[r];
                    acc[r][0] += av * b0;
                    acc[r][1] += av * b1;
                }
            }
            for (std::size_t r = 0; r < kRows && i0 + r < mr; ++r)
                for (std::size_t j = 0; j < kCols && j0 + j < nr; ++j) {
                    float& c = C[(i0 + r) * ldc + j0 + j];
                    float v = alpha * acc[r][j / 4][j % 4];
                    if (bias) v += bias[i0 + r];
                    c = beta == 0.0f ? v : beta * c + v;
                }
        }
}

// How a sub-tile's sums are closed: C = alpha * sum + bias[i] + beta * C.
// Read from memory after the sums: held in registers through them, alpha
// and beta would push an accumulator out to the stack.
struct Closing {
    float alpha, beta;
    const float* bias;
};

// Rows x nc of C (rows live of the kernel's own, nc at most its columns)
// from the panels at a (rows' offset applied, row stride kMr) and b
// (columns' offset applied, row stride kNr).
using SubKernel = void (*)(std::size_t kc, const float* a, const float* b, float* C, std::size_t ldc, std::size_t rows,
                           std::size_t nc, const Closing& close, const char* ahead, std::size_t aheadLines);

// A tile run as sub-tiles of up to SubRows x SubColumns, kernel(rows) serving
// one with that many live rows; the lines to fetch ahead shared among them.
template <std::size_t SubRows, std::size_t SubColumns, class Kernel>
inline void subTiles(const Kernel& kernel, std::size_t kc, const float* a, const float* b, float* C, std::size_t ldc,
                     std::size_t mr, std::size_t nr, float alpha, float beta, const float* bias, const char* ahead,
                     std::size_t aheadLines) {
    const std::size_t parts = (nr + SubColumns - 1) / SubColumns * ((mr + SubRows - 1) / SubRows);
    const std::size_t linesEach = (aheadLines + parts - 1) / parts;
    for (std::size_t j = 0; j < nr; j += SubColumns)
        for (std::size_t i = 0; i < mr; i += SubRows) {
            const std::size_t lines = std::min(linesEach, aheadLines), rows = std::min(SubRows, mr - i);
            const Closing close{alpha, beta, bias ? bias + i : nullptr};
            kernel(rows)(kc, a + i, b + j, C + i * ldc + j, ldc, rows, std::min(SubColumns, nr - j), close, ahead, lines);
            aheadLines -= lines;
            if (ahead) ahead += lines * 64;
        }
}

#ifdef PACKED_GEMM_X86
// FetchC: the tile of C is fetched into L2 while the products run, so the
// stores at the end do not wait on memory, and B a few steps ahead into L1.
// Not where the panels of B themselves stream from memory: there the extra
// requests cost more, and the next panel's lines are fetched one every few
// steps instead (a burst of them at the start of a tile stalls it while the
// fill buffers drain).
// Rows: the first that many rows of the tile are multiplied (a tile at the
// foot of op(A) with fewer rows skips the others' products).
template <std::size_t Rows, bool FetchC>
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma"))) void microAvx512Rows(
    std::size_t kc, const float* a, const float* b, float* C, std::size_t ldc, std::size_t mr, std::size_t nr, float alpha,
    float beta, const float* bias, const char* ahead, std::size_t aheadLines) {
    __m512 c00 = _mm512_setzero_ps(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00,
           c40 = c00, c41 = c00, c50 = c00, c51 = c00, c60 = c00, c61 = c00, c70 = c00, c71 = c00, c80 = c00, c81 = c00,
           c90 = c00, c91 = c00, ca0 = c00, ca1 = c00, cb0 = c00, cb1 = c00;
    if (FetchC)
        for (std::size_t i = 0; i < mr; ++i) {
            _mm_prefetch(reinterpret_cast<const char*>(C + i * ldc), _MM_HINT_T1);
            _mm_prefetch(reinterpret_cast<const char*>(C + i * ldc + nr - 1), _MM_HINT_T1);
        }
    const std::size_t every = aheadLines ? std::max<std::size_t>(1, kc / aheadLines) : kc + 1;
    std::size_t countdown = every;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < kc; ++k) {
        const __m512 b0 = _mm512_loadu_ps(b), b1 = _mm512_loadu_ps(b + 16);
        if (FetchC) _mm_prefetch(reinterpret_cast<const char*>(b + 8 * kNr), _MM_HINT_T0);
        if (!FetchC && --countdown == 0) {
            countdown = every;
            if (aheadLines) {
                _mm_prefetch(ahead, _MM_HINT_T1);
                ahead += 64;
                --aheadLines;
            }
        }
#define ZURUDUVE_ROW(r, x0, x1)                      \
    if constexpr (r < Rows) {                        \
        const __m512 av = _mm512_set1_ps(a[r]);      \
        x0 = _mm512_fmadd_ps(av, b0, x0);            \
        x1 = _mm512_fmadd_ps(av, b1, x1);            \
    }
        ZURUDUVE_ROW(0, c00, c01)
        ZURUDUVE_ROW(1, c10, c11)
        ZURUDUVE_ROW(2, c20, c21)
        ZURUDUVE_ROW(3, c30, c31)
        ZURUDUVE_ROW(4, c40, c41)
        ZURUDUVE_ROW(5, c50, c51)
        ZURUDUVE_ROW(6, c60, c61)
        ZURUDUVE_ROW(7, c70, c71)
        ZURUDUVE_ROW(8, c80, c81)
        ZURUDUVE_ROW(9, c90, c91)
        ZURUDUVE_ROW(10, ca0, ca1)
        ZURUDUVE_ROW(11, cb0, cb1)
#undef ZURUDUVE_ROW
        a += kMr;
        b += kNr;
    }
    const __m512 acc[kMr][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51},
                                {c60, c61}, {c70, c71}, {c80, c81}, {c90, c91}, {ca0, ca1}, {cb0, cb1}};
    const __mmask16 m0 = nr >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << nr) - 1);
    const __mmask16 m1 = nr >= 32 ? __mmask16(0xFFFF) : (nr <= 16 ? __mmask16(0) : static_cast<__mmask16>((1u << (nr - 16)) - 1));
    const __m512 va = _mm512_set1_ps(alpha), vb = _mm512_set1_ps(beta);
    for (std::size_t i = 0; i < mr; ++i) {
        float* c = C + i * ldc;
        // One rounding for alpha and the bias, on every instruction set.
        __m512 r0, r1;
        if (bias) {
            r0 = _mm512_fmadd_ps(va, acc[i][0], _mm512_set1_ps(bias[i]));
            r1 = _mm512_fmadd_ps(va, acc[i][1], _mm512_set1_ps(bias[i]));
        } else {
            r0 = _mm512_mul_ps(va, acc[i][0]);
            r1 = _mm512_mul_ps(va, acc[i][1]);
        }
        if (beta != 0.0f) {
            r0 = _mm512_fmadd_ps(vb, _mm512_maskz_loadu_ps(m0, c), r0);
            r1 = _mm512_fmadd_ps(vb, _mm512_maskz_loadu_ps(m1, c + 16), r1);
        }
        _mm512_mask_storeu_ps(c, m0, r0);
        _mm512_mask_storeu_ps(c + 16, m1, r1);
    }
}

template <bool FetchC>
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma"))) void microAvx512(
    std::size_t kc, const float* a, const float* b, float* C, std::size_t ldc, std::size_t mr, std::size_t nr, float alpha,
    float beta, const float* bias, const char* ahead, std::size_t aheadLines) {
    if (mr <= 4) return microAvx512Rows<4, FetchC>(kc, a, b, C, ldc, mr, nr, alpha, beta, bias, ahead, aheadLines);
    if (mr <= 8) return microAvx512Rows<8, FetchC>(kc, a, b, C, ldc, mr, nr, alpha, beta, bias, ahead, aheadLines);
    microAvx512Rows<kMr, FetchC>(kc, a, b, C, ldc, mr, nr, alpha, beta, bias, ahead, aheadLines);
}

#define ZURUDUVE_PACK_AVX2 __attribute__((target("avx2,fma")))

// The tile in sub-tiles of up to 6 rows by 16 columns: 12 ymm accumulators,
// two loads of B and a broadcast of A fill the 16 registers. Each entry of C
// is the same chain of fused multiply-adds in depth order as on the AVX-512
// tile, with the same closing steps, so both give the same bits.
constexpr std::size_t kSubRows = 6, kSubColumns = 16;

// Rows x nc (nc <= 16) of C from the panels at a (rows' offset applied, row
// stride kMr) and b (columns' offset applied, row stride kNr).
template <std::size_t Rows, bool FetchC>
ZURUDUVE_PACK_AVX2 void subAvx2(std::size_t kc, const float* a, const float* b, float* C, std::size_t ldc, std::size_t,
                                std::size_t nc, const Closing& close, const char* ahead, std::size_t aheadLines) {
    __m256 c00 = _mm256_setzero_ps(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00,
           c40 = c00, c41 = c00, c50 = c00, c51 = c00;
    SubTileFetch<FetchC> fetch(C, ldc, Rows, nc, kc, ahead, aheadLines);
#pragma GCC unroll 2
    for (std::size_t k = 0; k < kc; ++k) {
        const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
        fetch.step(b, 8 * kNr);
#define ZURUDUVE_ROW(r, x0, x1)                     \
    if constexpr (r < Rows) {                       \
        const __m256 av = _mm256_broadcast_ss(a + r); \
        x0 = _mm256_fmadd_ps(av, b0, x0);           \
        x1 = _mm256_fmadd_ps(av, b1, x1);           \
    }
        ZURUDUVE_ROW(0, c00, c01)
        ZURUDUVE_ROW(1, c10, c11)
        ZURUDUVE_ROW(2, c20, c21)
        ZURUDUVE_ROW(3, c30, c31)
        ZURUDUVE_ROW(4, c40, c41)
        ZURUDUVE_ROW(5, c50, c51)
#undef ZURUDUVE_ROW
        a += kMr;
        b += kNr;
    }
    const __m256 acc[kSubRows][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const int width = static_cast<int>(nc);
    const __m256i m0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(width), lanes);
    const __m256i m1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(width - 8), lanes);
    const float beta = close.beta;
    const float* bias = close.bias;
    const __m256 va = _mm256_set1_ps(close.alpha), vb = _mm256_set1_ps(beta);
    for (std::size_t i = 0; i < Rows; ++i) {
        float* c = C + i * ldc;
        __m256 r0, r1;
        if (bias) {
            r0 = _mm256_fmadd_ps(va, acc[i][0], _mm256_set1_ps(bias[i]));
            r1 = _mm256_fmadd_ps(va, acc[i][1], _mm256_set1_ps(bias[i]));
        } else {
            r0 = _mm256_mul_ps(va, acc[i][0]);
            r1 = _mm256_mul_ps(va, acc[i][1]);
        }
        if (nc == kSubColumns) {
            if (beta != 0.0f) {
                r0 = _mm256_fmadd_ps(vb, _mm256_loadu_ps(c), r0);
                r1 = _mm256_fmadd_ps(vb, _mm256_loadu_ps(c + 8), r1);
            }
            _mm256_storeu_ps(c, r0);
            _mm256_storeu_ps(c + 8, r1);
            continue;
        }
        if (beta != 0.0f) {
            r0 = _mm256_fmadd_ps(vb, _mm256_maskload_ps(c, m0), r0);
            r1 = _mm256_fmadd_ps(vb, _mm256_maskload_ps(c + 8, m1), r1);
        }
        _mm256_maskstore_ps(c, m0, r0);
        _mm256_maskstore_ps(c + 8, m1, r1);
    }
}

// The sub-tiles of a column half one after another (down the rows), so
// each half of the panel of B is read from L1 for the second.
template <bool FetchC>
ZURUDUVE_PACK_AVX2 void microAvx2(std::size_t kc, const float* a, const float* b, float* C, std::size_t ldc, std::size_t mr,
                                  std::size_t nr, float alpha, float beta, const float* bias, const char* ahead,
                                  std::size_t aheadLines) {
    static constexpr SubKernel kSubs[kSubRows] = {&subAvx2<1, FetchC>, &subAvx2<2, FetchC>, &subAvx2<3, FetchC>,
                                                  &subAvx2<4, FetchC>, &subAvx2<5, FetchC>, &subAvx2<6, FetchC>};
    subTiles<kSubRows, kSubColumns>([](std::size_t rows) { return kSubs[rows - 1]; }, kc, a, b, C, ldc, mr, nr, alpha, beta, bias,
                                    ahead, aheadLines);
}
#endif  // PACKED_GEMM_X86

#ifdef PACKED_GEMM_NEON
// The tile in sub-tiles of 12 rows by 8 columns: 24 accumulators of 4
// lanes, the panel's row of A in 3 registers and 8 columns of B in 2 (29
// of the 32), so 5 loads serve 24 fused multiply-adds by lane. Each entry
// of C is the same chain of fused multiply-adds in depth order as on the
// x86 tiles, with the same closing steps: the same bits.
constexpr std::size_t kNeonRows = kMr, kNeonColumns = 8;

// Groups: the first 4, 8 or 12 rows multiplied (rows live of them), the
// others' products skipped at the foot of op(A). FetchC as on x86.
template <std::size_t Groups, bool FetchC>
void subNeon(std::size_t kc, const float* a, const float* b, float* C, std::size_t ldc, std::size_t rows, std::size_t nc,
             const Closing& close, const char* ahead, std::size_t aheadLines) {
    float32x4_t c00 = vdupq_n_f32(0.0f), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00,
                c40 = c00, c41 = c00, c50 = c00, c51 = c00, c60 = c00, c61 = c00, c70 = c00, c71 = c00, c80 = c00,
                c81 = c00, c90 = c00, c91 = c00, ca0 = c00, ca1 = c00, cb0 = c00, cb1 = c00;
    SubTileFetch<FetchC> fetch(C, ldc, rows, nc, kc, ahead, aheadLines);
#pragma GCC unroll 2
    for (std::size_t k = 0; k < kc; ++k) {
        const float32x4_t b0 = vld1q_f32(b), b1 = vld1q_f32(b + 4);
        fetch.step(b, 8 * kNr);
#define ZURUDUVE_ROW(av, lane, x0, x1)        \
    x0 = vfmaq_laneq_f32(x0, b0, av, lane); \
    x1 = vfmaq_laneq_f32(x1, b1, av, lane);
        const float32x4_t a0 = vld1q_f32(a);
        ZURUDUVE_ROW(a0, 0, c00, c01)
        ZURUDUVE_ROW(a0, 1, c10, c11)
        ZURUDUVE_ROW(a0, 2, c20, c21)
        ZURUDUVE_ROW(a0, 3, c30, c31)
        if constexpr (Groups > 1) {
            const float32x4_t a1 = vld1q_f32(a + 4);
            ZURUDUVE_ROW(a1, 0, c40, c41)
            ZURUDUVE_ROW(a1, 1, c50, c51)
            ZURUDUVE_ROW(a1, 2, c60, c61)
            ZURUDUVE_ROW(a1, 3, c70, c71)
        }
        if constexpr (Groups > 2) {
            const float32x4_t a2 = vld1q_f32(a + 8);
            ZURUDUVE_ROW(a2, 0, c80, c81)
            ZURUDUVE_ROW(a2, 1, c90, c91)
            ZURUDUVE_ROW(a2, 2, ca0, ca1)
            ZURUDUVE_ROW(a2, 3, cb0, cb1)
        }
#undef ZURUDUVE_ROW
        a += kMr;
        b += kNr;
    }
    const float32x4_t acc[kNeonRows][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51},
                                           {c60, c61}, {c70, c71}, {c80, c81}, {c90, c91}, {ca0, ca1}, {cb0, cb1}};
    const float beta = close.beta;
    const float* bias = close.bias;
    const float32x4_t va = vdupq_n_f32(close.alpha), vb = vdupq_n_f32(beta);
    for (std::size_t i = 0; i < rows; ++i) {
        float* c = C + i * ldc;
        // fused as on x86: alpha * sum + bias, then beta * C + that
        float32x4_t r0, r1;
        if (bias) {
            r0 = vfmaq_f32(vdupq_n_f32(bias[i]), va, acc[i][0]);
            r1 = vfmaq_f32(vdupq_n_f32(bias[i]), va, acc[i][1]);
        } else {
            r0 = vmulq_f32(va, acc[i][0]);
            r1 = vmulq_f32(va, acc[i][1]);
        }
        if (nc == kNeonColumns) {
            if (beta != 0.0f) {
                r0 = vfmaq_f32(r0, vb, vld1q_f32(c));
                r1 = vfmaq_f32(r1, vb, vld1q_f32(c + 4));
            }
            vst1q_f32(c, r0);
            vst1q_f32(c + 4, r1);
            continue;
        }
        // A part of the columns: through a buffer, so nothing past them is touched.
        float part[kNeonColumns] = {};
        if (beta != 0.0f) {
            std::memcpy(part, c, nc * sizeof(float));
            r0 = vfmaq_f32(r0, vb, vld1q_f32(part));
            r1 = vfmaq_f32(r1, vb, vld1q_f32(part + 4));
        }
        vst1q_f32(part, r0);
        vst1q_f32(part + 4, r1);
        std::memcpy(c, part, nc * sizeof(float));
    }
}

// The sub-tiles side by side across the panel, each over the whole row panel of A.
template <bool FetchC>
void microNeon(std::size_t kc, const float* a, const float* b, float* C, std::size_t ldc, std::size_t mr, std::size_t nr,
               float alpha, float beta, const float* bias, const char* ahead, std::size_t aheadLines) {
    static constexpr SubKernel kSubs[3] = {&subNeon<1, FetchC>, &subNeon<2, FetchC>, &subNeon<3, FetchC>};
    subTiles<kNeonRows, kNeonColumns>([](std::size_t rows) { return kSubs[(rows + 3) / 4 - 1]; }, kc, a, b, C, ldc, mr, nr, alpha,
                                      beta, bias, ahead, aheadLines);
}
#endif  // PACKED_GEMM_NEON

// The micro-kernels of the instruction set in use: `cached` where the
// panels of B were just packed (C and B fetched ahead), `streamed` where
// they come from memory (the next panel's lines fetched as given).
struct MicroKernels {
    MicroKernel cached, streamed;
};

MicroKernels microKernels() noexcept {
    switch (activeIsa()) {
#ifdef PACKED_GEMM_X86
        case Isa::avx512: return {&microAvx512<true>, &microAvx512<false>};
        case Isa::avx2: return {&microAvx2<true>, &microAvx2<false>};
#endif
#ifdef PACKED_GEMM_NEON
        case Isa::neon: return {&microNeon<true>, &microNeon<false>};
#endif
        default: break;
    }
    return {&microPortable, &microPortable};
}

}  // namespace

bool packedGemmActive() noexcept { return microKernels().cached != &microPortable; }

namespace {

// The blocked product over packed panels; packBlock(k0, kc, n0, nc, dst)
// packs that block of op(B), blockA(n0, m0, mc, k0, kc) gives that block of
// op(A) packed (for the columns from n0 on). With `byPanel` (for sources
// made strip by strip anyway: a dense B packs faster as a block) and rows
// that fit one block of up to kMcByPanel, each panel of B is packed just
// before its tiles into one buffer that stays in L1, instead of into a block
// written out to L2 and read back; L2 then holds op(A) only, so the block of
// rows may be larger.
template <class PackBlock, class BlockA>
void blockedProductOf(std::size_t M, std::size_t N, std::size_t K, float alpha, const BlockA& blockA, const PackBlock& packBlock,
                      bool byPanel, float beta, float* C, std::size_t ldc, const float* bias) {
    const MicroKernel micro = microKernels().cached;
    byPanel = byPanel && M <= kMcByPanel;
    const std::size_t mStep = byPanel ? paddedRows(M) : rowBlock(M);
    thread_local std::vector<float> packedBuffer;
    float* const packedB = lineStart(packedBuffer, kKc * (byPanel ? kNr : (kNc + kNr - 1) / kNr * kNr));
    for (std::size_t n0 = 0; n0 < N; n0 += kNc) {
        const std::size_t nc = std::min(kNc, N - n0);
        for (std::size_t k0 = 0; k0 < K; k0 += kKc) {
            const std::size_t kc = std::min(kKc, K - k0);
            const float b = k0 == 0 ? beta : 1.0f;
            if (!byPanel) packBlock(k0, kc, n0, nc, packedB);
            for (std::size_t m0 = 0; m0 < M; m0 += mStep) {
                const std::size_t mc = std::min(mStep, M - m0);
                const float* a = blockA(n0, m0, mc, k0, kc);
                for (std::size_t jr = 0; jr < nc; jr += kNr) {
                    const float* panel = packedB + (byPanel ? 0 : jr * kc);
                    if (byPanel) packBlock(k0, kc, n0 + jr, std::min(kNr, nc - jr), packedB);
                    for (std::size_t ir = 0; ir < mc; ir += kMr)
                        micro(kc, a + ir * kc, panel, C + (m0 + ir) * ldc + n0 + jr, ldc, std::min(kMr, mc - ir),
                              std::min(kNr, nc - jr), alpha, b, bias && k0 == 0 ? bias + m0 + ir : nullptr, nullptr, 0);
                }
            }
        }
    }
}

// Where block (m0, k0) of op(A) starts in packRows' layout: depth blocks one
// after another, each all rows (in whole panels) by its depth.
std::size_t rowsBlockAt(std::size_t M, std::size_t m0, std::size_t k0, std::size_t kc) noexcept {
    return k0 * paddedRows(M) + m0 * kc;
}

// The same with op(A) packed block by block as it is reached. Where the
// columns take several blocks, every block of op(A) is kept (in packRows'
// layout) for the blocks after the first, unless op(A) is too large to keep.
// One buffer per thread for the packed op(A) of either kind of op(B).
std::vector<float>& packedRowsBuffer() {
    thread_local std::vector<float> rows;
    return rows;
}

template <class PackBlock>
void blockedProduct(Transpose ta, std::size_t M, std::size_t N, std::size_t K, float alpha, const float* A, std::size_t lda,
                    const PackBlock& packBlock, bool byPanel, float beta, float* C, std::size_t ldc, const float* bias) {
    const bool tA = ta == Transpose::yes;
    const bool keep = N > kNc && packedRowsSize(M, K) <= kKeptRowsFloats;
    std::vector<float>& packedA = packedRowsBuffer();
    float* const rows = lineStart(packedA, keep ? packedRowsSize(M, K) : kMcByPanel * kKc);
    blockedProductOf(
        M, N, K, alpha,
        [&](std::size_t n0, std::size_t m0, std::size_t mc, std::size_t k0, std::size_t kc) {
            float* block = rows + (keep ? rowsBlockAt(M, m0, k0, kc) : 0);
            if (!keep || n0 == 0) packA(A, lda, tA, M, m0, mc, k0, kc, block);
            return block;
        },
        packBlock, byPanel, beta, C, ldc, bias);
}

// Whether the product is trivial (nothing to multiply); then C is set.
bool trivialProduct(std::size_t M, std::size_t N, std::size_t K, float alpha, float beta, float* C, std::size_t ldc,
                    const float* bias) {
    if (K != 0 && alpha != 0.0f) return false;
    for (std::size_t m = 0; m < M; ++m)
        for (std::size_t n = 0; n < N; ++n)
            C[m * ldc + n] = (beta == 0.0f ? 0.0f : beta * C[m * ldc + n]) + (bias ? bias[m] : 0.0f);
    return true;
}

}  // namespace

bool packedGemmServes(std::size_t M, std::size_t, std::size_t K) noexcept {
    // Products with fewer rows stay with OpenBLAS: packing the right operand
    // costs more than the faster tiles gain (measured: level at 32 rows, the
    // packed kernel 1.3x ahead from 64, bench_MLConvFrontEndBench BM_Product).
    // The same rows on AVX2, though there OpenBLAS's Haswell kernel leads by
    // 1.1-1.4x below a hundred rows when B is packed on each call
    // (bench_ProductsBench BM_FewRows), and on NEON (not measured on ARM
    // hardware yet): every instruction set then picks the same kernel for a
    // product, and so gives the same bits. Any number of columns: callers
    // cut products into bands of columns whose width may follow the thread
    // count, and every band must take the others' kernel.
    constexpr std::size_t kMinRows = 48, kMinDepth = 16;
    return M >= kMinRows && K >= kMinDepth && packedGemmActive();
}

void packedSgemm(Transpose ta, Transpose tb, std::size_t M, std::size_t N, std::size_t K, float alpha, const float* A,
                 std::size_t lda, const float* B, std::size_t ldb, float beta, float* C, std::size_t ldc, const float* bias) {
    if (M == 0 || N == 0 || trivialProduct(M, N, K, alpha, beta, C, ldc, bias)) return;
    const bool tB = tb == Transpose::yes;
    blockedProduct(
        ta, M, N, K, alpha, A, lda,
        [&](std::size_t k0, std::size_t kc, std::size_t n0, std::size_t nc, float* dst) { packB(B, ldb, tB, k0, kc, n0, nc, dst); },
        false, beta, C, ldc, bias);
}

std::size_t packedRowsSize(std::size_t M, std::size_t K) noexcept { return paddedRows(M) * K; }

std::size_t packedRowsPanels(std::size_t M, std::size_t K) noexcept { return (M + kMr - 1) / kMr * ((K + kKc - 1) / kKc); }

void packRows(Transpose ta, std::size_t M, std::size_t K, const float* A, std::size_t lda, float* dst, std::size_t p0,
              std::size_t p1) {
    // Panel p: row tile p % tiles of depth block p / tiles.
    const std::size_t tiles = (M + kMr - 1) / kMr;
    for (std::size_t p = p0; p < p1; ++p) {
        const std::size_t m0 = p % tiles * kMr, k0 = p / tiles * kKc, kc = std::min(kKc, K - k0);
        packA(A, lda, ta == Transpose::yes, M, m0, std::min(kMr, M - m0), k0, kc, dst + rowsBlockAt(M, m0, k0, kc));
    }
}

void packedSgemmRows(std::size_t M, std::size_t N, std::size_t K, float alpha, const float* rows, Transpose tb, const float* B,
                     std::size_t ldb, float beta, float* C, std::size_t ldc) {
    if (M == 0 || N == 0 || trivialProduct(M, N, K, alpha, beta, C, ldc, nullptr)) return;
    const bool tB = tb == Transpose::yes;
    blockedProductOf(
        M, N, K, alpha,
        [&](std::size_t, std::size_t m0, std::size_t, std::size_t k0, std::size_t kc) { return rows + rowsBlockAt(M, m0, k0, kc); },
        [&](std::size_t k0, std::size_t kc, std::size_t n0, std::size_t nc, float* dst) { packB(B, ldb, tB, k0, kc, n0, nc, dst); },
        false, beta, C, ldc, nullptr);
}

std::size_t packedColumnsSize(std::size_t N, std::size_t K) noexcept { return (N + kNr - 1) / kNr * kNr * K; }

void packColumns(std::size_t N, std::size_t K, const float* B, std::size_t ldb, std::size_t p0, std::size_t p1, float* dst) {
    // Panel p is the block of depth K over its columns, as packB lays one out.
    for (std::size_t p = p0; p < p1; ++p) {
        const std::size_t n0 = p * kNr;
        packB(B, ldb, true, 0, K, n0, std::min(kNr, N - n0), dst + p * kNr * K);
    }
}

void packedSgemmColumns(std::size_t M, std::size_t N, std::size_t K, float alpha, const float* rows, const float* columns,
                        float beta, float* C, std::size_t ldc) {
    if (M == 0 || N == 0 || trivialProduct(M, N, K, alpha, beta, C, ldc, nullptr)) return;
    const MicroKernel micro = microKernels().streamed;
    const std::size_t rowsPadded = paddedRows(M), tiles = rowsPadded / kMr;
    // The panels come from memory, not from a block just packed into L2:
    // each serves every row tile in turn (all of op(A)'s depth block stays
    // in L2), and the next one is fetched while it does. Blocks of columns
    // half as wide as elsewhere (a quarter where L2 is below 1 MB, as on
    // Zen 2's 512 KB: 188 rows of C by 512 columns would not stay beside
    // the rows of A) keep their part of C in L2 from one depth block to the
    // next while the panels stream through.
    static const std::size_t kNcColumns = [] {
        const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
        return l2 > 0 && l2 < (1L << 20) ? kNc / 4 : kNc / 2;
    }();
    for (std::size_t n0 = 0; n0 < N; n0 += kNcColumns) {
        const std::size_t nc = std::min(kNcColumns, N - n0);
        for (std::size_t k0 = 0; k0 < K; k0 += kKc) {
            const std::size_t kc = std::min(kKc, K - k0);
            const float b = k0 == 0 ? beta : 1.0f;
            const float* a = rows + k0 * rowsPadded;
            const std::size_t lines = kc * kNr * sizeof(float) / 64, perTile = (lines + tiles - 1) / tiles;
            for (std::size_t jr = 0; jr < nc; jr += kNr) {
                const float* panel = columns + (n0 + jr) / kNr * kNr * K + k0 * kNr;
                const char* next = jr + kNr < nc ? reinterpret_cast<const char*>(panel + kNr * K) : nullptr;
                for (std::size_t t = 0; t < tiles; ++t) {
                    const std::size_t l0 = std::min(lines, t * perTile), l1 = std::min(lines, l0 + perTile);
                    const std::size_t m = t * kMr;
                    micro(kc, a + m * kc, panel, C + m * ldc + n0 + jr, ldc, std::min(kMr, M - m), std::min(kNr, nc - jr), alpha, b,
                          nullptr, next ? next + l0 * 64 : nullptr, next ? l1 - l0 : 0);
                }
            }
        }
    }
}

void packedSgemm(Transpose ta, std::size_t M, std::size_t N, std::size_t K, float alpha, const float* A, std::size_t lda,
                 const PanelSource& b, float beta, float* C, std::size_t ldc) {
    if (M == 0 || N == 0 || trivialProduct(M, N, K, alpha, beta, C, ldc, nullptr)) return;
    thread_local std::vector<float> stripBuffer;
    float* const strip = lineStart(stripBuffer, kNr * kKc);
    blockedProduct(
        ta, M, N, K, alpha, A, lda,
        [&](std::size_t k0, std::size_t kc, std::size_t n0, std::size_t nc, float* dst) {
            // One kNr-column strip at a time: expanded into L1, packed from there.
            for (std::size_t jr = 0; jr < nc; jr += kNr) {
                const std::size_t nr = std::min(kNr, nc - jr);
                b.expand(k0, kc, n0 + jr, nr, strip);
                packB(strip, b.transposed ? kc : nr, b.transposed, 0, kc, 0, nr, dst + jr * kc);
            }
        },
        true, beta, C, ldc, nullptr);
}

}  // namespace platform::accel

namespace platform::accel {

namespace {

// The product with op(B) made from a source and blockA(m0, mc, k0, kc)
// giving that block of op(A) packed; every path multiplies the same tiles
// over the same depth blocks, so all give the same bits.
template <class BlockA>
void sourcedProduct(std::size_t M, std::size_t N, std::size_t K, const BlockA& blockA, const PanelSource& b, float beta,
                    float* C, std::size_t ldc, const float* bias) {
    const MicroKernel micro = microKernels().cached;
    const std::size_t mStep = rowBlock(M);
    thread_local std::vector<float> packedBuffer, stripBuffer;
    float* const packedB = lineStart(packedBuffer, kKc * ((kNc + kNr - 1) / kNr * kNr));
    float* const strip = lineStart(stripBuffer, kNr * kKc);
    for (std::size_t n0 = 0; n0 < N; n0 += kNc) {
        const std::size_t nc = std::min(kNc, N - n0);
        for (std::size_t k0 = 0; k0 < K; k0 += kKc) {
            const std::size_t kc = std::min(kKc, K - k0);
            for (std::size_t jr = 0; jr < nc; jr += kNr) {
                const std::size_t nr = std::min(kNr, nc - jr);
                if (!b.transposed && nr == kNr) {
                    b.expand(k0, kc, n0 + jr, nr, packedB + jr * kc);  // a full strip [kc][32] is the panel
                    continue;
                }
                b.expand(k0, kc, n0 + jr, nr, strip);
                packB(strip, b.transposed ? kc : nr, b.transposed, 0, kc, 0, nr, packedB + jr * kc);
            }
            for (std::size_t m0 = 0; m0 < M; m0 += mStep) {
                const std::size_t mc = std::min(mStep, M - m0);
                const float* a = blockA(m0, mc, k0, kc);
                for (std::size_t jr = 0; jr < nc; jr += kNr)
                    for (std::size_t ir = 0; ir < mc; ir += kMr)
                        micro(kc, a + ir * kc, packedB + jr * kc, C + (m0 + ir) * ldc + n0 + jr, ldc,
                              std::min(kMr, mc - ir), std::min(kNr, nc - jr), 1.0f, k0 == 0 ? beta : 1.0f,
                              bias && k0 == 0 ? bias + m0 + ir : nullptr, nullptr, 0);
            }
        }
    }
}

}  // namespace

void packedSgemm(std::size_t M, std::size_t N, std::size_t K, const PanelSource& a, const PanelSource& b, float beta,
                 float* C, std::size_t ldc, const float* bias) {
    if (M == 0 || N == 0 || trivialProduct(M, N, K, 1.0f, beta, C, ldc, bias)) return;
    thread_local std::vector<float> rowsBuffer, packedBuffer;
    float* const rowsA = lineStart(rowsBuffer, kMc * kKc);
    float* const packedA = lineStart(packedBuffer, kMc * kKc);
    sourcedProduct(
        M, N, K,
        [&](std::size_t m0, std::size_t mc, std::size_t k0, std::size_t kc) {
            a.expand(k0, kc, m0, mc, rowsA);
            packA(rowsA, a.transposed ? mc : kc, a.transposed, mc, 0, mc, 0, kc, packedA);
            return static_cast<const float*>(packedA);
        },
        b, beta, C, ldc, bias);
}

void packedSgemmRows(std::size_t M, std::size_t N, std::size_t K, const float* rows, const PanelSource& b, float beta, float* C,
                     std::size_t ldc, const float* bias) {
    if (M == 0 || N == 0 || trivialProduct(M, N, K, 1.0f, beta, C, ldc, bias)) return;
    sourcedProduct(
        M, N, K, [&](std::size_t m0, std::size_t, std::size_t k0, std::size_t kc) { return rows + rowsBlockAt(M, m0, k0, kc); }, b,
        beta, C, ldc, bias);
}

}  // namespace platform::accel
