#include "platform/accel/DirectConv.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/accel/WeightKernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace platform::accel {

namespace {

// The instruction set is chosen once for every kernel family (ZURUDUVE_ML_ISA caps it).
Isa isa() { return activeIsa(); }

// A 1-D or 2-D geometry seen as 2-D (a 1-D one is one row high).
struct Plane {
    std::int64_t H, W, Ho, Wo, Ky, Kx, sy, sx, dy, dx, py, px;
    explicit Plane(const ConvShape& g) {
        const bool two = g.S == 2;
        H = two ? g.D[0] : 1;
        Ho = two ? g.Do[0] : 1;
        Ky = two ? g.K[0] : 1;
        sy = two ? g.stride[0] : 1;
        dy = two ? g.dil[0] : 1;
        py = two ? g.before[0] : 0;
        const std::size_t last = two ? 1 : 0;
        W = g.D[last];
        Wo = g.Do[last];
        Kx = g.K[last];
        sx = g.stride[last];
        dx = g.dil[last];
        px = g.before[last];
    }
};

// Output columns [lo, hi) of [0, n) whose input index ox * s + off lies in [0, W).
inline void insideRange(std::int64_t off, std::int64_t s, std::int64_t W, std::int64_t n, std::int64_t& lo, std::int64_t& hi) {
    lo = off >= 0 ? 0 : (-off + s - 1) / s;
    hi = W - 1 - off < 0 ? 0 : (W - 1 - off) / s + 1;
    lo = std::min(lo, n);
    hi = std::max(lo, std::min(hi, n));
}

// dst[j] = row[(ox0 + j) * s + off] for j < n, zero outside the row.
inline void gatherRow(const float* __restrict row, std::int64_t W, std::int64_t ox0, std::int64_t n, std::int64_t s,
                      std::int64_t off, float* __restrict dst) {
    std::int64_t lo = 0, hi = 0;
    insideRange(off + ox0 * s, s, W, n, lo, hi);
    for (std::int64_t j = 0; j < lo; ++j) dst[j] = 0;
    const float* src = row + ox0 * s + off;
    if (s == 1) {
        if (hi > lo) std::memcpy(dst + lo, src + lo, static_cast<std::size_t>(hi - lo) * sizeof(float));
    } else if (s == 2) {
        for (std::int64_t j = lo; j < hi; ++j) dst[j] = src[2 * j];
    } else {
        for (std::int64_t j = lo; j < hi; ++j) dst[j] = src[j * s];
    }
    for (std::int64_t j = hi; j < n; ++j) dst[j] = 0;
}

// Spatial index of output position o and tap k in a 3-D geometry; false in the padding.
inline bool tapOffset(const ConvShape& g, std::int64_t o, std::int64_t k, std::int64_t& off) {
    std::array<std::int64_t, 3> od{}, kk{};
    for (int d = g.S - 1; d >= 0; --d) {
        const auto du = static_cast<std::size_t>(d);
        od[du] = o % g.Do[du];
        o /= g.Do[du];
        kk[du] = k % g.K[du];
        k /= g.K[du];
    }
    off = 0;
    for (int d = 0; d < g.S; ++d) {
        const auto du = static_cast<std::size_t>(d);
        const std::int64_t p = od[du] * g.stride[du] - g.before[du] + kk[du] * g.dil[du];
        if (p < 0 || p >= g.D[du]) return false;
        off = off * g.D[du] + p;
    }
    return true;
}

inline void im2colBody(const ConvShape& g, const float* x, std::int64_t channels, std::int64_t c0, std::int64_t c1,
                       float* col) {
    const std::int64_t cols = c1 - c0, kc = g.kCount(), plane = g.inCount();
    if (g.S == 3) {
        for (std::int64_t c = 0; c < channels; ++c)
            for (std::int64_t k = 0; k < kc; ++k) {
                float* row = col + (c * kc + k) * cols;
                for (std::int64_t j = 0; j < cols; ++j) {
                    std::int64_t off = 0;
                    row[j] = tapOffset(g, c0 + j, k, off) ? x[c * plane + off] : 0.0f;
                }
            }
        return;
    }
    const Plane p(g);
    // One run of output positions per output row.
    for (std::int64_t o = c0; o < c1;) {
        const std::int64_t oy = o / p.Wo, ox0 = o % p.Wo, run = std::min(p.Wo - ox0, c1 - o), j0 = o - c0;
        for (std::int64_t c = 0; c < channels; ++c)
            for (std::int64_t ky = 0; ky < p.Ky; ++ky) {
                const std::int64_t iy = oy * p.sy - p.py + ky * p.dy;
                for (std::int64_t kx = 0; kx < p.Kx; ++kx) {
                    float* dst = col + (c * kc + ky * p.Kx + kx) * cols + j0;
                    if (iy < 0 || iy >= p.H) std::fill(dst, dst + run, 0.0f);
                    else gatherRow(x + c * plane + iy * p.W, p.W, ox0, run, p.sx, kx * p.dx - p.px, dst);
                }
            }
        o += run;
    }
}

inline void im2colRowsBody(const ConvShape& g, const float* x, std::int64_t k0, std::int64_t kc, std::int64_t n0, std::int64_t nc,
                           float* dst) {
    const std::int64_t taps = g.kCount(), plane = g.inCount();
    if (g.S == 3) {
        for (std::int64_t i = 0; i < kc; ++i) {
            const std::int64_t c = (k0 + i) / taps, k = (k0 + i) % taps;
            for (std::int64_t j = 0; j < nc; ++j) {
                std::int64_t off = 0;
                dst[i * nc + j] = tapOffset(g, n0 + j, k, off) ? x[c * plane + off] : 0.0f;
            }
        }
        return;
    }
    const Plane p(g);
    for (std::int64_t i = 0; i < kc; ++i) {
        const std::int64_t c = (k0 + i) / taps, t = (k0 + i) % taps, ky = t / p.Kx, kx = t % p.Kx;
        const float* in = x + c * plane;
        float* d = dst + i * nc;
        // One run of output positions per output row.
        for (std::int64_t o = n0; o < n0 + nc;) {
            const std::int64_t oy = o / p.Wo, ox0 = o % p.Wo, run = std::min(p.Wo - ox0, n0 + nc - o);
            const std::int64_t iy = oy * p.sy - p.py + ky * p.dy;
            if (iy < 0 || iy >= p.H) std::fill(d + (o - n0), d + (o - n0) + run, 0.0f);
            else gatherRow(in + iy * p.W, p.W, ox0, run, p.sx, kx * p.dx - p.px, d + (o - n0));
            o += run;
        }
    }
}

// kRows rows of C over kBlock columns: the accumulators stay in registers
// (4 x 32 floats are 8 AVX-512 registers) and the block of B in L1 while
// every row of A passes over it.
template <std::size_t kRows, std::size_t kBlock>
inline void smallKTile(std::size_t K, const float* __restrict A, const float* __restrict B, std::size_t ldb,
                       const float* __restrict bias, float* __restrict C, std::size_t ldc, std::size_t nb) {
    float acc[kRows][kBlock];
    for (std::size_t r = 0; r < kRows; ++r) {
        const float b0 = bias ? bias[r] : 0.0f;
        for (std::size_t j = 0; j < kBlock; ++j) acc[r][j] = b0;
    }
    for (std::size_t k = 0; k < K; ++k) {
        const float* b = B + k * ldb;
        for (std::size_t r = 0; r < kRows; ++r) {
            const float av = A[r * K + k];
            for (std::size_t j = 0; j < kBlock; ++j) acc[r][j] += av * b[j];
        }
    }
    for (std::size_t r = 0; r < kRows; ++r) {
        float* c = C + r * ldc;
        if (nb == kBlock) {
            for (std::size_t j = 0; j < kBlock; ++j) c[j] = acc[r][j];
        } else {
            for (std::size_t j = 0; j < nb; ++j) c[j] = acc[r][j];
        }
    }
}

template <std::size_t kBlock>
inline void smallKBlock(std::size_t M, std::size_t K, const float* A, const float* B, std::size_t ldb, const float* bias,
                        float* C, std::size_t ldc, std::size_t nb) {
    std::size_t m = 0;
    for (; m + 4 <= M; m += 4) smallKTile<4, kBlock>(K, A + m * K, B, ldb, bias ? bias + m : nullptr, C + m * ldc, ldc, nb);
    for (; m < M; ++m) smallKTile<1, kBlock>(K, A + m * K, B, ldb, bias ? bias + m : nullptr, C + m * ldc, ldc, nb);
}

inline void smallKBody(std::size_t M, std::size_t N, std::size_t K, const float* A, const float* B, std::size_t ldb,
                       const float* bias, float* C, std::size_t ldc) {
    constexpr std::size_t kBlock = 32;
    std::size_t n0 = 0;
    for (; n0 + kBlock <= N; n0 += kBlock) smallKBlock<kBlock>(M, K, A, B + n0, ldb, bias, C + n0, ldc, kBlock);
    if (n0 == N) return;
    // The tail reads a zero-padded copy so the block loop never runs past B's rows.
    const std::size_t nb = N - n0;
    float tail[64 * kBlock];  // K <= 64 rows of one block
    if (K <= 64) {
        for (std::size_t k = 0; k < K; ++k) {
            std::memcpy(tail + k * kBlock, B + k * ldb + n0, nb * sizeof(float));
            std::fill(tail + k * kBlock + nb, tail + (k + 1) * kBlock, 0.0f);
        }
        smallKBlock<kBlock>(M, K, A, tail, kBlock, bias, C + n0, ldc, nb);
        return;
    }
    for (std::size_t m = 0; m < M; ++m)
        for (std::size_t j = 0; j < nb; ++j) {
            float acc = bias ? bias[m] : 0.0f;
            for (std::size_t k = 0; k < K; ++k) acc += A[m * K + k] * B[k * ldb + n0 + j];
            C[m * ldc + n0 + j] = acc;
        }
}

inline void depthwiseBody(const ConvShape& g, const float* __restrict x, const float* __restrict w, float bias,
                          float* __restrict y) {
    if (g.S == 3) {
        const std::int64_t n = g.outCount(), kc = g.kCount();
        for (std::int64_t o = 0; o < n; ++o) {
            float acc = bias;
            for (std::int64_t k = 0; k < kc; ++k) {
                std::int64_t off = 0;
                if (tapOffset(g, o, k, off)) acc += w[k] * x[off];
            }
            y[o] = acc;
        }
        return;
    }
    const Plane p(g);
    // The columns each tap reaches depend on the tap only: worked out once, not per row.
    constexpr std::int64_t kTaps = 32;
    std::array<std::int64_t, kTaps> los{}, his{};
    for (std::int64_t kx = 0; kx < std::min(p.Kx, kTaps); ++kx) insideRange(kx * p.dx - p.px, p.sx, p.W, p.Wo, los[kx], his[kx]);
    for (std::int64_t oy = 0; oy < p.Ho; ++oy) {
        float* __restrict out = y + oy * p.Wo;
        for (std::int64_t ox = 0; ox < p.Wo; ++ox) out[ox] = bias;
        for (std::int64_t ky = 0; ky < p.Ky; ++ky) {
            const std::int64_t iy = oy * p.sy - p.py + ky * p.dy;
            if (iy < 0 || iy >= p.H) continue;
            const float* __restrict row = x + iy * p.W;
            for (std::int64_t kx = 0; kx < p.Kx; ++kx) {
                const float wk = w[ky * p.Kx + kx];
                const std::int64_t off = kx * p.dx - p.px;
                std::int64_t lo = 0, hi = 0;
                if (kx < kTaps) {
                    lo = los[kx];
                    hi = his[kx];
                } else {
                    insideRange(off, p.sx, p.W, p.Wo, lo, hi);
                }
                const float* src = row + off;
                if (p.sx == 1) {
                    for (std::int64_t ox = lo; ox < hi; ++ox) out[ox] += wk * src[ox];
                } else if (p.sx == 2) {
                    for (std::int64_t ox = lo; ox < hi; ++ox) out[ox] += wk * src[2 * ox];
                } else {
                    for (std::int64_t ox = lo; ox < hi; ++ox) out[ox] += wk * src[ox * p.sx];
                }
            }
        }
    }
}

#if defined(__x86_64__)
#define ZURUDUVE_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma,f16c"), flatten))
#define ZURUDUVE_AVX2 __attribute__((target("avx2,fma,f16c"), flatten))
#define ZURUDUVE_AVX2_LEAF __attribute__((target("avx2,fma,f16c")))

// One build of `body` per instruction set, and the entry point choosing among them.
#define ZURUDUVE_DISPATCH(name, body, params, args)                          \
    namespace {                                                              \
    ZURUDUVE_AVX512 void name##Avx512 params { body args; }                  \
    ZURUDUVE_AVX2 void name##Avx2 params { body args; }                      \
    }                                                                        \
    void name params {                                                       \
        switch (isa()) {                                                     \
            case Isa::avx512: return name##Avx512 args;                      \
            case Isa::avx2: return name##Avx2 args;                          \
            case Isa::neon:                                                  \
            case Isa::generic: break;                                        \
        }                                                                    \
        body args;                                                           \
    }
#else
// One portable build (the vector kernels below are x86's).
#define ZURUDUVE_DISPATCH(name, body, params, args) \
    void name params { body args; }
#endif

}  // namespace

ZURUDUVE_DISPATCH(im2colBlock, im2colBody,
                  (const ConvShape& g, const float* x, std::int64_t channels, std::int64_t c0, std::int64_t c1, float* col),
                  (g, x, channels, c0, c1, col))
ZURUDUVE_DISPATCH(im2colRows, im2colRowsBody,
                  (const ConvShape& g, const float* x, std::int64_t k0, std::int64_t kc, std::int64_t n0, std::int64_t nc, float* dst),
                  (g, x, k0, kc, n0, nc, dst))
ZURUDUVE_DISPATCH(smallKDispatched, smallKBody,
                  (std::size_t M, std::size_t N, std::size_t K, const float* A, const float* B, std::size_t ldb,
                   const float* bias, float* C, std::size_t ldc),
                  (M, N, K, A, B, ldb, bias, C, ldc))
ZURUDUVE_DISPATCH(depthwiseDispatched, depthwiseBody, (const ConvShape& g, const float* x, const float* w, float bias, float* y),
                  (g, x, w, bias, y))

#if defined(__x86_64__)
namespace {

// Lanes i of a 16-wide load at column `base` that fall inside [0, W).
ZURUDUVE_AVX512 inline __mmask16 insideMask(std::int64_t base, std::int64_t W) {
    const std::int64_t lo = std::clamp<std::int64_t>(-base, 0, 16), hi = std::clamp<std::int64_t>(W - base, 0, 16);
    if (hi <= lo) return 0;
    return static_cast<__mmask16>(((1u << hi) - 1u) & ~((1u << lo) - 1u));
}

// Depthwise rows with stride 1 or 2 across: 16 output columns per register,
// every tap one or two masked loads (zero in the padding, so no edge cases)
// and one multiply-add, four output rows at once so that the multiply-adds
// do not wait on each other. Short rows (a 64-wide plane has 32 outputs)
// leave the portable loops mostly in their prologues.
constexpr std::int64_t kDwRows = 4, kDwMaxTaps = 16;

ZURUDUVE_AVX512 void depthwiseAvx512Rows(const Plane& p, const float* x, const float* w, float bias, float* y) {
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    thread_local std::vector<float> zeros;
    if (zeros.size() < static_cast<std::size_t>(p.W)) zeros.resize(static_cast<std::size_t>(p.W), 0.0f);
    std::array<__mmask16, kDwMaxTaps> lo{}, hi{};
    std::array<std::int64_t, kDwMaxTaps> base{};
    // Bands of output rows, so the input rows a band reads stay in L1 while
    // the columns are worked through.
    constexpr std::int64_t kBand = 4 * kDwRows;
    for (std::int64_t band = 0; band < p.Ho; band += kBand)
    for (std::int64_t j0 = 0; j0 < p.Wo; j0 += 16) {
        // Which lanes each tap reads depends on the columns only.
        for (std::int64_t kx = 0; kx < p.Kx; ++kx) {
            const auto k = static_cast<std::size_t>(kx);
            base[k] = j0 * p.sx + kx * p.dx - p.px;
            lo[k] = insideMask(base[k], p.W);
            hi[k] = insideMask(base[k] + 16, p.W);
        }
        const std::int64_t n = std::min<std::int64_t>(16, p.Wo - j0);
        const auto outMask = static_cast<__mmask16>((1u << n) - 1u);
        for (std::int64_t oy0 = band; oy0 < std::min(p.Ho, band + kBand); oy0 += kDwRows) {
            const std::int64_t rows = std::min(kDwRows, p.Ho - oy0);
            __m512 acc[kDwRows];
            for (auto& a : acc) a = _mm512_set1_ps(bias);
            for (std::int64_t ky = 0; ky < p.Ky; ++ky) {
                // Rows outside the plane read a row of zeros: no branch in the tap loop.
                const float* src[kDwRows];
                for (std::int64_t r = 0; r < kDwRows; ++r) {
                    const std::int64_t iy = (oy0 + r) * p.sy - p.py + ky * p.dy;
                    src[r] = r < rows && iy >= 0 && iy < p.H ? x + iy * p.W : zeros.data();
                }
                for (std::int64_t kx = 0; kx < p.Kx; ++kx) {
                    const auto k = static_cast<std::size_t>(kx);
                    const __m512 wv = _mm512_set1_ps(w[ky * p.Kx + kx]);
                    for (std::int64_t r = 0; r < kDwRows; ++r) {
                        const float* at = src[r] + base[k];
                        __m512 v;
                        if (p.sx == 1) {
                            v = _mm512_maskz_loadu_ps(lo[k], at);
                        } else {
                            v = _mm512_permutex2var_ps(_mm512_maskz_loadu_ps(lo[k], at), evens, _mm512_maskz_loadu_ps(hi[k], at + 16));
                        }
                        acc[r] = _mm512_fmadd_ps(wv, v, acc[r]);
                    }
                }
            }
            for (std::int64_t r = 0; r < rows; ++r) _mm512_mask_storeu_ps(y + (oy0 + r) * p.Wo + j0, outMask, acc[r]);
        }
    }
}

// One-row planes (one-dim depthwise convs: a conformer's 1024 channels of
// 188 frames, 9 taps) with stride 1: the kernel above would spend three of
// its four rows on padding. Here the row is copied once between zeros, so
// every tap is a plain load, and four registers of columns at once keep the
// multiply-adds apart; each sum in the same order as above (zeros in the
// padding), so the same bits.
ZURUDUVE_AVX512 void depthwiseAvx512Line(const Plane& p, const float* x, const float* w, float bias, float* y) {
    constexpr std::int64_t kBlocks = 4, kSpan = 16 * kBlocks;
    const std::int64_t reach = (p.Kx - 1) * p.dx, runs = (p.Wo + kSpan - 1) / kSpan;
    // line[i] = x[i - px], zero outside the row, for every column a run reads.
    const std::int64_t length = runs * kSpan + reach;
    thread_local std::vector<float> line;
    if (line.size() < static_cast<std::size_t>(length)) line.resize(static_cast<std::size_t>(length));
    std::int64_t lo = 0, hi = 0;
    insideRange(-p.px, 1, p.W, length, lo, hi);
    std::fill(line.begin(), line.begin() + lo, 0.0f);
    std::copy(x + (lo - p.px), x + (hi - p.px), line.begin() + lo);
    std::fill(line.begin() + hi, line.begin() + length, 0.0f);
    for (std::int64_t j0 = 0; j0 < p.Wo; j0 += kSpan) {
        __m512 acc[kBlocks];
        for (auto& a : acc) a = _mm512_set1_ps(bias);
        for (std::int64_t kx = 0; kx < p.Kx; ++kx) {
            const __m512 wv = _mm512_set1_ps(w[kx]);
            const float* at = line.data() + j0 + kx * p.dx;
            for (std::int64_t b = 0; b < kBlocks; ++b) acc[b] = _mm512_fmadd_ps(wv, _mm512_loadu_ps(at + 16 * b), acc[b]);
        }
        for (std::int64_t b = 0; b < kBlocks; ++b) {
            const std::int64_t n = std::clamp<std::int64_t>(p.Wo - j0 - 16 * b, 0, 16);
            _mm512_mask_storeu_ps(y + j0 + 16 * b, static_cast<__mmask16>((1u << n) - 1u), acc[b]);
        }
    }
}

// Thin products on AVX-512: kRows rows x 32 columns of C in 2 * kRows
// registers; B's strip (K x 32) stays in L1 while the rows of A are
// broadcast over it. `stream` writes C past the caches (outputs far larger
// than the caches, read again only by the next op).
// kK > 0 fixes the depth (the loop then unrolls whole).
template <int kRows, std::size_t kK = 0>
ZURUDUVE_AVX512 inline void thinTileAvx512(std::size_t K, const float* __restrict A, const float* __restrict B, std::size_t ldb,
                                           const float* __restrict bias, float* __restrict C, std::size_t ldc, __mmask16 m0,
                                           __mmask16 m1, bool stream) {
    if constexpr (kK > 0) K = kK;
    __m512 acc[kRows][2];
    for (int r = 0; r < kRows; ++r) acc[r][0] = acc[r][1] = _mm512_set1_ps(bias ? bias[r] : 0.0f);
    for (std::size_t k = 0; k < K; ++k) {
        const __m512 b0 = _mm512_maskz_loadu_ps(m0, B + k * ldb), b1 = _mm512_maskz_loadu_ps(m1, B + k * ldb + 16);
        for (int r = 0; r < kRows; ++r) {
            const __m512 a = _mm512_set1_ps(A[static_cast<std::size_t>(r) * K + k]);
            acc[r][0] = _mm512_fmadd_ps(a, b0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(a, b1, acc[r][1]);
        }
    }
    for (int r = 0; r < kRows; ++r) {
        float* c = C + static_cast<std::size_t>(r) * ldc;
        if (stream) {
            _mm512_stream_ps(c, acc[r][0]);
            _mm512_stream_ps(c + 16, acc[r][1]);
        } else {
            _mm512_mask_storeu_ps(c, m0, acc[r][0]);
            _mm512_mask_storeu_ps(c + 16, m1, acc[r][1]);
        }
    }
}

// The 3x3 filter of a first layer over one channel: nine deep, tiles of 12
// rows, so each strip of B is loaded for more multiply-adds.
constexpr std::size_t kThinTaps = 9;

// Strips of 32 columns: tiles of kTall rows, then 4, then 1; kFixedK > 0
// fixes the depth (K) for the compiler.
template <int kTall, std::size_t kFixedK>
ZURUDUVE_AVX512 void thinStripsAvx512(std::size_t M, std::size_t N, std::size_t K, const float* A, const float* B,
                                      std::size_t ldb, const float* bias, float* C, std::size_t ldc, bool stream) {
    const bool aligned = (reinterpret_cast<std::uintptr_t>(C) % 64 == 0) && ldc % 16 == 0;
    const std::size_t tall = static_cast<std::size_t>(kTall);
    for (std::size_t n0 = 0; n0 < N; n0 += 32) {
        const std::size_t nb = std::min<std::size_t>(32, N - n0);
        const auto m0 = static_cast<__mmask16>(nb >= 16 ? 0xFFFFu : (1u << nb) - 1u);
        const auto m1 = static_cast<__mmask16>(nb >= 32 ? 0xFFFFu : (nb <= 16 ? 0u : (1u << (nb - 16)) - 1u));
        const bool nt = stream && aligned && nb == 32;
        const float* b = B + n0;
        float* c = C + n0;
        std::size_t m = 0;
        for (; m + tall <= M; m += tall)
            thinTileAvx512<kTall, kFixedK>(K, A + m * K, b, ldb, bias ? bias + m : nullptr, c + m * ldc, ldc, m0, m1, nt);
        for (; m + 4 <= M; m += 4)
            thinTileAvx512<4, kFixedK>(K, A + m * K, b, ldb, bias ? bias + m : nullptr, c + m * ldc, ldc, m0, m1, nt);
        for (; m < M; ++m)
            thinTileAvx512<1, kFixedK>(K, A + m * K, b, ldb, bias ? bias + m : nullptr, c + m * ldc, ldc, m0, m1, nt);
    }
    if (stream) _mm_sfence();
}

ZURUDUVE_AVX512 void thinProductAvx512(std::size_t M, std::size_t N, std::size_t K, const float* A, const float* B,
                                       std::size_t ldb, const float* bias, float* C, std::size_t ldc, bool stream) {
    if (K == kThinTaps) return thinStripsAvx512<12, kThinTaps>(M, N, K, A, B, ldb, bias, C, ldc, stream);
    thinStripsAvx512<8, 0>(M, N, K, A, B, ldb, bias, C, ldc, stream);
}

// Depthwise rows with stride 2 across (any dilation): each input row is
// split once into its even and odd columns, zero-padded at both ends, so tap
// kx reads a plain run of one of the two halves and an output vector costs
// one load and one multiply-add per tap, with no shuffles and no edge cases
// in the tap loop (rows in the padding are rows of zeros). Rows are split in
// bands of output rows whose halves stay in L1.
constexpr std::int64_t kDw2Band = 16, kDw2MaxTaps = 64, kDw2Masks = 64;

// One output row: kx taps of each filter row at offsets offs[kx] of `rows`
// (filter row ky at rows + ky * step); kKx > 0 fixes the filter width.
template <int kKx>
ZURUDUVE_AVX512 inline void depthwiseStride2Row(const Plane& p, const float* rows, std::int64_t step, const std::int64_t* offs,
                                                const __m512* wv, float bias, float* out, __mmask16 tailMask) {
    const std::int64_t kx = kKx > 0 ? kKx : p.Kx;
    for (std::int64_t j0 = 0; j0 < p.Wo; j0 += 16) {
        __m512 a0 = _mm512_set1_ps(bias), a1 = _mm512_setzero_ps();
        const float* r = rows + j0;
        std::int64_t ky = 0;
        for (; ky + 2 <= p.Ky; ky += 2, r += 2 * step)
            for (std::int64_t k = 0; k < kx; ++k) {
                a0 = _mm512_fmadd_ps(wv[ky * kx + k], _mm512_loadu_ps(r + offs[k]), a0);
                a1 = _mm512_fmadd_ps(wv[(ky + 1) * kx + k], _mm512_loadu_ps(r + step + offs[k]), a1);
            }
        if (ky < p.Ky)
            for (std::int64_t k = 0; k < kx; ++k) a0 = _mm512_fmadd_ps(wv[ky * kx + k], _mm512_loadu_ps(r + offs[k]), a0);
        const __m512 sum = _mm512_add_ps(a0, a1);
        if (j0 + 16 <= p.Wo) _mm512_storeu_ps(out + j0, sum);
        else _mm512_mask_storeu_ps(out + j0, tailMask, sum);
    }
}

// The same with the filter's size fixed: every tap unrolled, one
// accumulator per filter row, so the multiply-adds do not wait on each other.
template <int kKy, int kKx>
ZURUDUVE_AVX512 inline void depthwiseStride2RowFixed(const Plane& p, const float* rows, std::int64_t step, const std::int64_t* offs,
                                                     const __m512* wv, float bias, float* out, __mmask16 tailMask) {
    for (std::int64_t j0 = 0; j0 < p.Wo; j0 += 16) {
        __m512 acc[kKy];
        for (int ky = 0; ky < kKy; ++ky) {
            const float* r = rows + ky * step + j0;
            acc[ky] = _mm512_mul_ps(wv[ky * kKx], _mm512_loadu_ps(r + offs[0]));
            for (int k = 1; k < kKx; ++k) acc[ky] = _mm512_fmadd_ps(wv[ky * kKx + k], _mm512_loadu_ps(r + offs[k]), acc[ky]);
        }
        __m512 sum = _mm512_add_ps(acc[0], _mm512_set1_ps(bias));
        for (int ky = 1; ky < kKy; ++ky) sum = _mm512_add_ps(sum, acc[ky]);
        if (j0 + 16 <= p.Wo) _mm512_storeu_ps(out + j0, sum);
        else _mm512_mask_storeu_ps(out + j0, tailMask, sum);
    }
}

ZURUDUVE_AVX512 void depthwiseAvx512Stride2(const Plane& p, const float* x, const float* w, float bias, float* y) {
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const std::int64_t reach = (p.Kx - 1) * p.dx;  // widest tap offset in padded columns
    // Entries of one half-row: every 16-wide read of the widest tap stays inside.
    const std::int64_t span = (p.Wo + 15) / 16 * 16 + (reach / 2 + 16) / 16 * 16;
    const std::int64_t step = 2 * span;
    // Entries of a half-row the taps read: the last 16-wide read of the widest tap ends here.
    const std::int64_t filled = (p.Wo + 15) / 16 * 16 + reach / 2;
    const std::int64_t bandIn = (kDw2Band - 1) * p.sy + (p.Ky - 1) * p.dy + 1;
    thread_local std::vector<float> store;
    const auto need = static_cast<std::size_t>(bandIn * step) + 16;
    if (store.size() < need) store.resize(need);
    // Rows start on cache lines, so the split's stores never straddle two.
    float* const halves = store.data() + (64 - reinterpret_cast<std::uintptr_t>(store.data()) % 64) % 64 / sizeof(float);
    std::array<std::int64_t, kDwMaxTaps> offs{};
    for (std::int64_t kx = 0; kx < p.Kx; ++kx) {
        const std::int64_t off = kx * p.dx;
        offs[static_cast<std::size_t>(kx)] = (off % 2 == 0 ? 0 : span) + off / 2;
    }
    __m512 wv[kDw2MaxTaps];
    for (std::int64_t t = 0; t < p.Ky * p.Kx; ++t) wv[t] = _mm512_set1_ps(w[t]);
    const __mmask16 tailMask = static_cast<__mmask16>(p.Wo % 16 == 0 ? 0xFFFFu : (1u << (p.Wo % 16)) - 1u);
    // Which lanes of each split read fall inside a row depends on the column only.
    std::array<__mmask16, kDw2Masks> loMasks{}, hiMasks{};
    for (std::int64_t j = 0; j < std::min(span / 16, kDw2Masks); ++j) {
        loMasks[static_cast<std::size_t>(j)] = insideMask(32 * j - p.px, p.W);
        hiMasks[static_cast<std::size_t>(j)] = insideMask(32 * j - p.px + 16, p.W);
    }
    for (std::int64_t b0 = 0; b0 < p.Ho; b0 += kDw2Band) {
        const std::int64_t b1 = std::min(p.Ho, b0 + kDw2Band);
        const std::int64_t r0 = b0 * p.sy - p.py;  // first input row of the band (may be padding)
        const std::int64_t rows = (b1 - 1 - b0) * p.sy + (p.Ky - 1) * p.dy + 1;
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int64_t iy = r0 + r;
            float* ev = halves + r * step;
            float* od = ev + span;
            if (iy < 0 || iy >= p.H) {
                std::fill(ev, ev + step, 0.0f);
                continue;
            }
            const float* src = x + iy * p.W;
            // The next band's rows are fetched while this one is worked on: planes
            // too large for the caches come from memory at its full rate.
            if (iy + kDw2Band * p.sy < p.H)
                for (std::int64_t c = 0; c < p.W; c += 16) _mm_prefetch(reinterpret_cast<const char*>(src + kDw2Band * p.sy * p.W + c), _MM_HINT_T0);
            // Padded column i is input column i - px; 32 of them give 16 evens and 16 odds.
            std::int64_t j = 0;
            for (; j + 16 <= filled; j += 16) {
                const std::int64_t base = 2 * j - p.px;
                __m512 lo, hi;
                if (base >= 0 && base + 32 <= p.W) {
                    lo = _mm512_loadu_ps(src + base);
                    hi = _mm512_loadu_ps(src + base + 16);
                } else if (j / 16 < kDw2Masks) {
                    lo = _mm512_maskz_loadu_ps(loMasks[j / 16], src + base);
                    hi = _mm512_maskz_loadu_ps(hiMasks[j / 16], src + base + 16);
                } else {
                    lo = _mm512_maskz_loadu_ps(insideMask(base, p.W), src + base);
                    hi = _mm512_maskz_loadu_ps(insideMask(base + 16, p.W), src + base + 16);
                }
                _mm512_storeu_ps(ev + j, _mm512_permutex2var_ps(lo, evens, hi));
                _mm512_storeu_ps(od + j, _mm512_permutex2var_ps(lo, odds, hi));
            }
            for (; j < filled; ++j) {
                const std::int64_t c = 2 * j - p.px;
                ev[j] = c >= 0 && c < p.W ? src[c] : 0.0f;
                od[j] = c + 1 >= 0 && c + 1 < p.W ? src[c + 1] : 0.0f;
            }
        }
        for (std::int64_t oy = b0; oy < b1; ++oy) {
            const float* first = halves + (oy - b0) * p.sy * step;
            float* out = y + oy * p.Wo;
            if (p.Kx == 3 && p.Ky == 3) depthwiseStride2RowFixed<3, 3>(p, first, p.dy * step, offs.data(), wv, bias, out, tailMask);
            else if (p.Kx == 3) depthwiseStride2Row<3>(p, first, p.dy * step, offs.data(), wv, bias, out, tailMask);
            else depthwiseStride2Row<0>(p, first, p.dy * step, offs.data(), wv, bias, out, tailMask);
        }
    }
}


// ---- AVX2 + FMA: the same kernels on 8-lane registers, 16 of them ---------

// Lanes i of an 8-wide read at column `base` that fall inside [0, W), as a
// maskload mask (lanes outside are not read, so never fault).
ZURUDUVE_AVX2_LEAF inline __m256i insideLanes(std::int64_t base, std::int64_t W) {
    const auto lo = static_cast<int>(std::clamp<std::int64_t>(-base, 0, 8)), hi = static_cast<int>(std::clamp<std::int64_t>(W - base, 0, 8));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(hi), lane), _mm256_cmpgt_epi32(lane, _mm256_set1_epi32(lo - 1)));
}

// Stride-1 depthwise rows: 16 output columns (two registers) of four output
// rows at once, eight accumulators; every tap two masked loads and two
// multiply-adds per row, zero in the padding. Sums in the order of the
// portable loops' taps (bias, then row by row, tap by tap).
ZURUDUVE_AVX2 void depthwiseAvx2Rows(const Plane& p, const float* x, const float* w, float bias, float* y) {
    thread_local std::vector<float> zeros;
    if (zeros.size() < static_cast<std::size_t>(p.W)) zeros.resize(static_cast<std::size_t>(p.W), 0.0f);
    // Locals, so the accumulators stay in registers across the taps.
    const std::int64_t H = p.H, W = p.W, Wo = p.Wo, Ho = p.Ho, Ky = p.Ky, Kx = p.Kx;
    const float* const zero = zeros.data();
    __m256i lo[kDwMaxTaps], hi[kDwMaxTaps];
    std::array<std::int64_t, kDwMaxTaps> base{};
    constexpr std::int64_t kBand = 4 * kDwRows;
    for (std::int64_t band = 0; band < Ho; band += kBand)
        for (std::int64_t j0 = 0; j0 < Wo; j0 += 16) {
            // Whether every tap's 16 columns lie inside the row: then plain loads.
            bool inside = true;
            for (std::int64_t kx = 0; kx < Kx; ++kx) {
                const auto k = static_cast<std::size_t>(kx);
                base[k] = j0 + kx * p.dx - p.px;
                lo[k] = insideLanes(base[k], W);
                hi[k] = insideLanes(base[k] + 8, W);
                inside = inside && base[k] >= 0 && base[k] + 16 <= W;
            }
            const std::int64_t n = std::min<std::int64_t>(16, Wo - j0);
            const __m256i out0 = insideLanes(0, n), out1 = insideLanes(8, n);
            for (std::int64_t oy0 = band; oy0 < std::min(Ho, band + kBand); oy0 += kDwRows) {
                const std::int64_t rows = std::min(kDwRows, Ho - oy0);
                __m256 acc[kDwRows][2];
                for (auto& a : acc) a[0] = a[1] = _mm256_set1_ps(bias);
                for (std::int64_t ky = 0; ky < Ky; ++ky) {
                    const float* src[kDwRows];
                    for (std::int64_t r = 0; r < kDwRows; ++r) {
                        const std::int64_t iy = (oy0 + r) * p.sy - p.py + ky * p.dy;
                        src[r] = r < rows && iy >= 0 && iy < H ? x + iy * W : zero;
                    }
                    const float* wk = w + ky * Kx;
                    if (inside) {
                        for (std::int64_t kx = 0; kx < Kx; ++kx) {
                            const __m256 wv = _mm256_broadcast_ss(wk + kx);
                            const std::int64_t at = base[static_cast<std::size_t>(kx)];
#pragma GCC unroll 4
                            for (std::int64_t r = 0; r < kDwRows; ++r) {
                                acc[r][0] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(src[r] + at), acc[r][0]);
                                acc[r][1] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(src[r] + at + 8), acc[r][1]);
                            }
                        }
                        continue;
                    }
                    for (std::int64_t kx = 0; kx < Kx; ++kx) {
                        const auto k = static_cast<std::size_t>(kx);
                        const __m256 wv = _mm256_broadcast_ss(wk + kx);
#pragma GCC unroll 4
                        for (std::int64_t r = 0; r < kDwRows; ++r) {
                            const float* at = src[r] + base[k];
                            acc[r][0] = _mm256_fmadd_ps(wv, _mm256_maskload_ps(at, lo[k]), acc[r][0]);
                            acc[r][1] = _mm256_fmadd_ps(wv, _mm256_maskload_ps(at + 8, hi[k]), acc[r][1]);
                        }
                    }
                }
                for (std::int64_t r = 0; r < rows; ++r) {
                    float* out = y + (oy0 + r) * Wo + j0;
                    if (n == 16) {
                        _mm256_storeu_ps(out, acc[r][0]);
                        _mm256_storeu_ps(out + 8, acc[r][1]);
                    } else {
                        _mm256_maskstore_ps(out, out0, acc[r][0]);
                        _mm256_maskstore_ps(out + 8, out1, acc[r][1]);
                    }
                }
            }
        }
}

// One-row planes with stride 1: the row copied once between zeros, eight
// registers of columns at once (64 outputs), every tap a plain load.
ZURUDUVE_AVX2 void depthwiseAvx2Line(const Plane& p, const float* x, const float* w, float bias, float* y) {
    constexpr std::int64_t kBlocks = 8, kSpan = 8 * kBlocks;
    const std::int64_t reach = (p.Kx - 1) * p.dx, runs = (p.Wo + kSpan - 1) / kSpan;
    const std::int64_t length = runs * kSpan + reach;
    thread_local std::vector<float> line;
    if (line.size() < static_cast<std::size_t>(length)) line.resize(static_cast<std::size_t>(length));
    std::int64_t lo = 0, hi = 0;
    insideRange(-p.px, 1, p.W, length, lo, hi);
    std::fill(line.begin(), line.begin() + lo, 0.0f);
    std::copy(x + (lo - p.px), x + (hi - p.px), line.begin() + lo);
    std::fill(line.begin() + hi, line.begin() + length, 0.0f);
    // Locals, so the accumulators stay in registers across the taps.
    const float* const row = line.data();
    const std::int64_t Kx = p.Kx, dx = p.dx;
    for (std::int64_t j0 = 0; j0 < p.Wo; j0 += kSpan) {
        __m256 acc[kBlocks];
        for (auto& a : acc) a = _mm256_set1_ps(bias);
        for (std::int64_t kx = 0; kx < Kx; ++kx) {
            const __m256 wv = _mm256_broadcast_ss(w + kx);
            const float* at = row + j0 + kx * dx;
#pragma GCC unroll 8
            for (std::int64_t b = 0; b < kBlocks; ++b) acc[b] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(at + 8 * b), acc[b]);
        }
        if (j0 + kSpan <= p.Wo) {
            for (std::int64_t b = 0; b < kBlocks; ++b) _mm256_storeu_ps(y + j0 + 8 * b, acc[b]);
        } else {
            for (std::int64_t b = 0; b < kBlocks; ++b) _mm256_maskstore_ps(y + j0 + 8 * b, insideLanes(j0 + 8 * b, p.Wo), acc[b]);
        }
    }
}

// Thin products on AVX2: kRows rows x 16 columns of C in 2 * kRows
// registers (6 rows: 12 accumulators, two loads of B and six broadcasts of
// A per 12 multiply-adds); each sum bias first, then k in order, whatever
// the tile, so the bits do not depend on where a tile edge falls.
template <int kRows, std::size_t kK, bool kFull>
ZURUDUVE_AVX2_LEAF inline void thinTileAvx2(std::size_t K, const float* __restrict A, const float* __restrict B, std::size_t ldb,
                                            const float* __restrict bias, float* __restrict C, std::size_t ldc, __m256i m0,
                                            __m256i m1, bool stream) {
    if constexpr (kK > 0) K = kK;
    __m256 acc[kRows][2];
    for (int r = 0; r < kRows; ++r) acc[r][0] = acc[r][1] = _mm256_set1_ps(bias ? bias[r] : 0.0f);
    for (std::size_t k = 0; k < K; ++k) {
        const float* b = B + k * ldb;
        const __m256 b0 = kFull ? _mm256_loadu_ps(b) : _mm256_maskload_ps(b, m0);
        const __m256 b1 = kFull ? _mm256_loadu_ps(b + 8) : _mm256_maskload_ps(b + 8, m1);
        for (int r = 0; r < kRows; ++r) {
            const __m256 a = _mm256_broadcast_ss(A + static_cast<std::size_t>(r) * K + k);
            acc[r][0] = _mm256_fmadd_ps(a, b0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(a, b1, acc[r][1]);
        }
    }
    for (int r = 0; r < kRows; ++r) {
        float* c = C + static_cast<std::size_t>(r) * ldc;
        if (kFull && stream) {
            _mm256_stream_ps(c, acc[r][0]);
            _mm256_stream_ps(c + 8, acc[r][1]);
        } else if (kFull) {
            _mm256_storeu_ps(c, acc[r][0]);
            _mm256_storeu_ps(c + 8, acc[r][1]);
        } else {
            _mm256_maskstore_ps(c, m0, acc[r][0]);
            _mm256_maskstore_ps(c + 8, m1, acc[r][1]);
        }
    }
}

template <std::size_t kFixedK, bool kFull>
ZURUDUVE_AVX2_LEAF inline void thinStripAvx2(std::size_t M, std::size_t K, const float* A, const float* b, std::size_t ldb,
                                             const float* bias, float* c, std::size_t ldc, __m256i m0, __m256i m1, bool stream) {
    std::size_t m = 0;
    for (; m + 6 <= M; m += 6)
        thinTileAvx2<6, kFixedK, kFull>(K, A + m * K, b, ldb, bias ? bias + m : nullptr, c + m * ldc, ldc, m0, m1, stream);
    for (; m + 3 <= M; m += 3)
        thinTileAvx2<3, kFixedK, kFull>(K, A + m * K, b, ldb, bias ? bias + m : nullptr, c + m * ldc, ldc, m0, m1, stream);
    for (; m < M; ++m)
        thinTileAvx2<1, kFixedK, kFull>(K, A + m * K, b, ldb, bias ? bias + m : nullptr, c + m * ldc, ldc, m0, m1, stream);
}

template <std::size_t kFixedK>
ZURUDUVE_AVX2 void thinStripsAvx2(std::size_t M, std::size_t N, std::size_t K, const float* A, const float* B, std::size_t ldb,
                                  const float* bias, float* C, std::size_t ldc, bool stream) {
    const bool aligned = (reinterpret_cast<std::uintptr_t>(C) % 32 == 0) && ldc % 8 == 0;
    const __m256i all = _mm256_set1_epi32(-1);
    std::size_t n0 = 0;
    for (; n0 + 16 <= N; n0 += 16) thinStripAvx2<kFixedK, true>(M, K, A, B + n0, ldb, bias, C + n0, ldc, all, all, stream && aligned);
    if (n0 < N) {
        const auto left = static_cast<std::int64_t>(N - n0);
        thinStripAvx2<kFixedK, false>(M, K, A, B + n0, ldb, bias, C + n0, ldc, insideLanes(0, left), insideLanes(8, left), false);
    }
    if (stream) _mm_sfence();
}

ZURUDUVE_AVX2 void thinProductAvx2(std::size_t M, std::size_t N, std::size_t K, const float* A, const float* B, std::size_t ldb,
                                   const float* bias, float* C, std::size_t ldc, bool stream) {
    if (K == kThinTaps) return thinStripsAvx2<kThinTaps>(M, N, K, A, B, ldb, bias, C, ldc, stream);
    thinStripsAvx2<0>(M, N, K, A, B, ldb, bias, C, ldc, stream);
}

// Stride-2 depthwise rows from rows split into their even and odd columns,
// as on AVX-512: 16 outputs (two registers) per step, one accumulator pair
// per filter row (fixed 3x3) or per alternate filter row.
template <int kKx>
ZURUDUVE_AVX2_LEAF inline void depthwiseStride2RowAvx2(const Plane& p, const float* rows, std::int64_t step, const std::int64_t* offs,
                                                       const float* w, float bias, float* out) {
    const std::int64_t kx = kKx > 0 ? kKx : p.Kx;
    for (std::int64_t j0 = 0; j0 < p.Wo; j0 += 16) {
        __m256 a0[2] = {_mm256_set1_ps(bias), _mm256_set1_ps(bias)}, a1[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
        const float* r = rows + j0;
        std::int64_t ky = 0;
        for (; ky + 2 <= p.Ky; ky += 2, r += 2 * step)
            for (std::int64_t k = 0; k < kx; ++k) {
                const __m256 w0 = _mm256_broadcast_ss(w + ky * kx + k), w1 = _mm256_broadcast_ss(w + (ky + 1) * kx + k);
                for (int b = 0; b < 2; ++b) {
                    a0[b] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(r + offs[k] + 8 * b), a0[b]);
                    a1[b] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(r + step + offs[k] + 8 * b), a1[b]);
                }
            }
        if (ky < p.Ky)
            for (std::int64_t k = 0; k < kx; ++k) {
                const __m256 w0 = _mm256_broadcast_ss(w + ky * kx + k);
                for (int b = 0; b < 2; ++b) a0[b] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(r + offs[k] + 8 * b), a0[b]);
            }
        for (int b = 0; b < 2; ++b) {
            const __m256 sum = _mm256_add_ps(a0[b], a1[b]);
            const std::int64_t j = j0 + 8 * b;
            if (j + 8 <= p.Wo) _mm256_storeu_ps(out + j, sum);
            else if (j < p.Wo) _mm256_maskstore_ps(out + j, insideLanes(j, p.Wo), sum);
        }
    }
}

ZURUDUVE_AVX2_LEAF inline void depthwiseStride2Row3x3Avx2(const Plane& p, const float* rows, std::int64_t step, const std::int64_t* offs,
                                                          const float* w, float bias, float* out) {
    for (std::int64_t j0 = 0; j0 < p.Wo; j0 += 16) {
        __m256 acc[3][2];
        for (int ky = 0; ky < 3; ++ky)
            for (int b = 0; b < 2; ++b) {
                const float* r = rows + ky * step + j0 + 8 * b;
                acc[ky][b] = _mm256_mul_ps(_mm256_broadcast_ss(w + 3 * ky), _mm256_loadu_ps(r + offs[0]));
                acc[ky][b] = _mm256_fmadd_ps(_mm256_broadcast_ss(w + 3 * ky + 1), _mm256_loadu_ps(r + offs[1]), acc[ky][b]);
                acc[ky][b] = _mm256_fmadd_ps(_mm256_broadcast_ss(w + 3 * ky + 2), _mm256_loadu_ps(r + offs[2]), acc[ky][b]);
            }
        for (int b = 0; b < 2; ++b) {
            const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc[0][b], _mm256_set1_ps(bias)), acc[1][b]), acc[2][b]);
            const std::int64_t j = j0 + 8 * b;
            if (j + 8 <= p.Wo) _mm256_storeu_ps(out + j, sum);
            else if (j < p.Wo) _mm256_maskstore_ps(out + j, insideLanes(j, p.Wo), sum);
        }
    }
}

ZURUDUVE_AVX2 void depthwiseAvx2Stride2(const Plane& p, const float* x, const float* w, float bias, float* y) {
    const std::int64_t reach = (p.Kx - 1) * p.dx;
    const std::int64_t cols = (p.Wo + 15) / 16 * 16;  // outputs a row step writes, whole pairs of registers
    const std::int64_t span = cols + (reach / 2 + 8) / 8 * 8, step = 2 * span, filled = cols + reach / 2;
    const std::int64_t bandIn = (kDw2Band - 1) * p.sy + (p.Ky - 1) * p.dy + 1;
    thread_local std::vector<float> store;
    const auto need = static_cast<std::size_t>(bandIn * step) + 16;
    if (store.size() < need) store.resize(need);
    float* const halves = store.data() + (64 - reinterpret_cast<std::uintptr_t>(store.data()) % 64) % 64 / sizeof(float);
    std::array<std::int64_t, kDwMaxTaps> offs{};
    for (std::int64_t kx = 0; kx < p.Kx; ++kx) {
        const std::int64_t off = kx * p.dx;
        offs[static_cast<std::size_t>(kx)] = (off % 2 == 0 ? 0 : span) + off / 2;
    }
    for (std::int64_t b0 = 0; b0 < p.Ho; b0 += kDw2Band) {
        const std::int64_t b1 = std::min(p.Ho, b0 + kDw2Band);
        const std::int64_t r0 = b0 * p.sy - p.py;
        const std::int64_t rows = (b1 - 1 - b0) * p.sy + (p.Ky - 1) * p.dy + 1;
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int64_t iy = r0 + r;
            float* ev = halves + r * step;
            float* od = ev + span;
            if (iy < 0 || iy >= p.H) {
                std::fill(ev, ev + step, 0.0f);
                continue;
            }
            const float* src = x + iy * p.W;
            if (iy + kDw2Band * p.sy < p.H)
                for (std::int64_t c = 0; c < p.W; c += 16) _mm_prefetch(reinterpret_cast<const char*>(src + kDw2Band * p.sy * p.W + c), _MM_HINT_T0);
            std::int64_t j = 0;
            for (; j + 8 <= filled; j += 8) {
                const std::int64_t base = 2 * j - p.px;
                __m256 lo, hi;
                if (base >= 0 && base + 16 <= p.W) {
                    lo = _mm256_loadu_ps(src + base);
                    hi = _mm256_loadu_ps(src + base + 8);
                } else {
                    lo = _mm256_maskload_ps(src + base, insideLanes(base, p.W));
                    hi = _mm256_maskload_ps(src + base + 8, insideLanes(base + 8, p.W));
                }
                // [lo0 lo2 hi0 hi2 | lo4 lo6 hi4 hi6], its 64-bit quarters reordered 0 2 1 3.
                _mm256_storeu_ps(ev + j, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0x88)), 0xD8)));
                _mm256_storeu_ps(od + j, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0xDD)), 0xD8)));
            }
            for (; j < filled; ++j) {
                const std::int64_t c = 2 * j - p.px;
                ev[j] = c >= 0 && c < p.W ? src[c] : 0.0f;
                od[j] = c + 1 >= 0 && c + 1 < p.W ? src[c + 1] : 0.0f;
            }
        }
        for (std::int64_t oy = b0; oy < b1; ++oy) {
            const float* first = halves + (oy - b0) * p.sy * step;
            float* out = y + oy * p.Wo;
            if (p.Kx == 3 && p.Ky == 3) depthwiseStride2Row3x3Avx2(p, first, p.dy * step, offs.data(), w, bias, out);
            else if (p.Kx == 3) depthwiseStride2RowAvx2<3>(p, first, p.dy * step, offs.data(), w, bias, out);
            else depthwiseStride2RowAvx2<0>(p, first, p.dy * step, offs.data(), w, bias, out);
        }
    }
}

}  // namespace
#endif

#if defined(__aarch64__)
namespace {

// ---- NEON (Advanced SIMD, 32 q-registers of 4 lanes) ----------------------
// The portable loops' sums in their order (bias first, then filter rows and
// taps, or k, in order), each step one fused multiply-add as the portable
// build's are: the same bits as the portable path.

// A plane's rows copied once between zeros, `ld` floats apart, column c of
// the copy being column c - px of the input: every tap of every output a
// plain load (no masks on NEON). Row `H` of the copy is all zeros, for the
// filter rows that fall outside.
struct PaddedPlane {
    const float* rows;
    std::size_t ld;
    const float* row(std::int64_t iy, std::int64_t H) const {
        return rows + static_cast<std::size_t>(iy >= 0 && iy < H ? iy : H) * ld;
    }
};

PaddedPlane padPlane(const Plane& p, std::int64_t width, const float* x) {
    thread_local std::vector<float> copy;
    const auto ld = static_cast<std::size_t>((width + 3) / 4 * 4);
    copy.assign(ld * static_cast<std::size_t>(p.H + 1), 0.0f);
    // Input columns [c0, c1) land inside the copy's width.
    const std::int64_t c0 = std::max<std::int64_t>(0, -p.px), c1 = std::min<std::int64_t>(p.W, width - p.px);
    if (c1 > c0)
        for (std::int64_t r = 0; r < p.H; ++r)
            std::memcpy(copy.data() + static_cast<std::size_t>(r) * ld + (c0 + p.px), x + r * p.W + c0,
                        static_cast<std::size_t>(c1 - c0) * sizeof(float));
    return {copy.data(), ld};
}

// Every loop over a tile's accumulators is unrolled before GCC decides what
// lives in registers: a loop it keeps would leave the array in memory, stored
// on every step of the depth loop.
#define NEON_UNROLL _Pragma("GCC unroll 16")

// Rows [0, rows) and columns [0, cols) of a tile of kR rows by kQ registers
// into out (rows ld apart).
template <int kR, int kQ>
__attribute__((always_inline)) inline void storeTile(const float32x4_t (&acc)[kR][kQ], float* out, std::size_t ld, std::int64_t rows,
                                                     std::int64_t cols) {
    float spare[kR][4 * kQ];
    float* dst[kR];
    const bool whole = cols == 4 * kQ;
    NEON_UNROLL for (int r = 0; r < kR; ++r) dst[r] = whole && r < rows ? out + r * ld : spare[r];
    NEON_UNROLL for (int r = 0; r < kR; ++r) NEON_UNROLL for (int q = 0; q < kQ; ++q) vst1q_f32(dst[r] + 4 * q, acc[r][q]);
    if (!whole)
        for (std::int64_t r = 0; r < rows; ++r) std::memcpy(out + r * ld, spare[r], static_cast<std::size_t>(cols) * sizeof(float));
}

// kR output rows by kQ registers of 4 columns (kR * kQ accumulators, 16 of
// the 32 registers), stride kS across. Per tap and register one load and one
// multiply-add; with stride 2 a de-interleaving load (ld2) gives the even
// columns for one tap and, when the taps are adjacent, the odd ones for the
// next: one load per multiply-add either way.
template <int kS, int kR, int kQ>
void depthwiseNeonTiles(const Plane& p, const PaddedPlane& in, const float* w, float bias, float* y) {
    constexpr std::int64_t kCols = 4 * kQ;
    const std::int64_t Kx = p.Kx, dx = p.dx;
    for (std::int64_t oy0 = 0; oy0 < p.Ho; oy0 += kR) {
        const std::int64_t rows = std::min<std::int64_t>(kR, p.Ho - oy0);
        for (std::int64_t j0 = 0; j0 < p.Wo; j0 += kCols) {
            float32x4_t acc[kR][kQ];
            NEON_UNROLL for (int r = 0; r < kR; ++r) NEON_UNROLL for (int q = 0; q < kQ; ++q) acc[r][q] = vdupq_n_f32(bias);
            for (std::int64_t ky = 0; ky < p.Ky; ++ky) {
                const float* src[kR];
                NEON_UNROLL for (int r = 0; r < kR; ++r)
                    src[r] = (r < rows ? in.row((oy0 + r) * p.sy - p.py + ky * p.dy, p.H) : in.row(-1, p.H)) + kS * j0;
                const float* wk = w + ky * Kx;
                std::int64_t kx = 0;
                if constexpr (kS == 2) {
                    for (; dx == 1 && kx + 1 < Kx; kx += 2) {
                        const float w0 = wk[kx], w1 = wk[kx + 1];
                        NEON_UNROLL for (int r = 0; r < kR; ++r) NEON_UNROLL for (int q = 0; q < kQ; ++q) {
                            const float32x4x2_t v = vld2q_f32(src[r] + kx + 8 * q);
                            acc[r][q] = vfmaq_n_f32(acc[r][q], v.val[0], w0);
                            acc[r][q] = vfmaq_n_f32(acc[r][q], v.val[1], w1);
                        }
                    }
                }
                for (; kx < Kx; ++kx) {
                    const float wv = wk[kx];
                    const std::int64_t at = kx * dx;
                    NEON_UNROLL for (int r = 0; r < kR; ++r) NEON_UNROLL for (int q = 0; q < kQ; ++q) {
                        const float32x4_t v = kS == 1 ? vld1q_f32(src[r] + at + 4 * q) : vld2q_f32(src[r] + at + 8 * q).val[0];
                        acc[r][q] = vfmaq_n_f32(acc[r][q], v, wv);
                    }
                }
            }
            storeTile<kR, kQ>(acc, y + oy0 * p.Wo + j0, static_cast<std::size_t>(p.Wo), rows, std::min(kCols, p.Wo - j0));
        }
    }
}

// Depthwise planes with stride 1 or 2 across: four rows by 16 columns, or
// one-row planes by 32 columns.
void depthwiseNeon(const Plane& p, const float* x, const float* w, float bias, float* y) {
    const bool line = p.Ho == 1;
    const std::int64_t cols = line ? 32 : 16;
    const std::int64_t runs = (p.Wo + cols - 1) / cols * cols;
    const std::int64_t width = p.sx * runs + (p.Kx - 1) * p.dx + p.sx;
    const PaddedPlane in = padPlane(p, width, x);
    if (p.sx == 1) {
        if (line) return depthwiseNeonTiles<1, 1, 8>(p, in, w, bias, y);
        return depthwiseNeonTiles<1, 4, 4>(p, in, w, bias, y);
    }
    if (line) return depthwiseNeonTiles<2, 1, 8>(p, in, w, bias, y);
    depthwiseNeonTiles<2, 4, 4>(p, in, w, bias, y);
}

// Thin products: tiles of 8 rows by 12 columns of C in 24 accumulators; per
// k two loads of A (packed k-major, 8 rows a vector pair) and three of B for
// 24 multiply-adds. A is packed once per call in zero-padded panels of 8
// rows; the columns past the last whole 12 come from a zero-padded copy.
constexpr std::size_t kThinRowsNeon = 8, kThinColsNeon = 12;

inline void thinTileNeon(std::size_t K, const float* a, const float* b, std::size_t ldb, const float* bias, std::size_t rows,
                         std::size_t cols, float* C, std::size_t ldc) {
    float32x4_t acc[kThinRowsNeon][3];
    NEON_UNROLL for (std::size_t r = 0; r < kThinRowsNeon; ++r) {
        const float32x4_t b0 = vdupq_n_f32(bias && r < rows ? bias[r] : 0.0f);
        NEON_UNROLL for (int q = 0; q < 3; ++q) acc[r][q] = b0;
    }
    for (std::size_t k = 0; k < K; ++k) {
        const float* bk = b + k * ldb;
        const float32x4_t bv[3] = {vld1q_f32(bk), vld1q_f32(bk + 4), vld1q_f32(bk + 8)};
        const float32x4_t a0 = vld1q_f32(a + k * 8), a1 = vld1q_f32(a + k * 8 + 4);
        NEON_UNROLL for (int q = 0; q < 3; ++q) {
            acc[0][q] = vfmaq_laneq_f32(acc[0][q], bv[q], a0, 0);
            acc[1][q] = vfmaq_laneq_f32(acc[1][q], bv[q], a0, 1);
            acc[2][q] = vfmaq_laneq_f32(acc[2][q], bv[q], a0, 2);
            acc[3][q] = vfmaq_laneq_f32(acc[3][q], bv[q], a0, 3);
            acc[4][q] = vfmaq_laneq_f32(acc[4][q], bv[q], a1, 0);
            acc[5][q] = vfmaq_laneq_f32(acc[5][q], bv[q], a1, 1);
            acc[6][q] = vfmaq_laneq_f32(acc[6][q], bv[q], a1, 2);
            acc[7][q] = vfmaq_laneq_f32(acc[7][q], bv[q], a1, 3);
        }
    }
    storeTile<8, 3>(acc, C, ldc, static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols));
}

void thinProductNeon(std::size_t M, std::size_t N, std::size_t K, const float* A, const float* B, std::size_t ldb, const float* bias,
                     float* C, std::size_t ldc) {
    thread_local std::vector<float> packed, tail;
    const std::size_t panels = (M + kThinRowsNeon - 1) / kThinRowsNeon;
    packed.assign(panels * K * kThinRowsNeon, 0.0f);
    for (std::size_t m = 0; m < M; ++m)
        for (std::size_t k = 0; k < K; ++k)
            packed[(m / kThinRowsNeon * K + k) * kThinRowsNeon + m % kThinRowsNeon] = A[m * K + k];
    const std::size_t whole = N / kThinColsNeon * kThinColsNeon;
    if (whole < N) {
        tail.assign(K * kThinColsNeon, 0.0f);
        for (std::size_t k = 0; k < K; ++k) std::memcpy(tail.data() + k * kThinColsNeon, B + k * ldb + whole, (N - whole) * sizeof(float));
    }
    for (std::size_t pi = 0; pi < panels; ++pi) {
        const std::size_t m0 = pi * kThinRowsNeon, rows = std::min(kThinRowsNeon, M - m0);
        const float* a = packed.data() + pi * K * kThinRowsNeon;
        const float* bp = bias ? bias + m0 : nullptr;
        for (std::size_t n0 = 0; n0 < whole; n0 += kThinColsNeon)
            thinTileNeon(K, a, B + n0, ldb, bp, rows, kThinColsNeon, C + m0 * ldc + n0, ldc);
        if (whole < N) thinTileNeon(K, a, tail.data(), kThinColsNeon, bp, rows, N - whole, C + m0 * ldc + whole, ldc);
    }
}

}  // namespace
#endif

void smallKProduct(std::size_t M, std::size_t N, std::size_t K, const float* A, const float* B, std::size_t ldb,
                   const float* bias, float* C, std::size_t ldc, bool stream) {
#if defined(__x86_64__)
    if (isa() == Isa::avx512) return thinProductAvx512(M, N, K, A, B, ldb, bias, C, ldc, stream);
    if (isa() == Isa::avx2) return thinProductAvx2(M, N, K, A, B, ldb, bias, C, ldc, stream);
#else
    (void)stream;  // no non-temporal stores to ask for on NEON
#endif
#if defined(__aarch64__)
    if (isa() == Isa::neon) return thinProductNeon(M, N, K, A, B, ldb, bias, C, ldc);
#endif
    smallKDispatched(M, N, K, A, B, ldb, bias, C, ldc);
}

void depthwisePlane(const ConvShape& g, const float* x, const float* w, float bias, float* y) {
#if defined(__x86_64__)
    if (isa() == Isa::avx512 && g.S <= 2) {
        const Plane p(g);
        if (p.sx == 2 && p.Kx <= kDwMaxTaps && p.Ky * p.Kx <= kDw2MaxTaps) return depthwiseAvx512Stride2(p, x, w, bias, y);
        if (p.sx == 1 && p.H == 1 && p.Ky == 1 && p.Ho == 1 && p.py == 0) return depthwiseAvx512Line(p, x, w, bias, y);
        if (p.sx == 1 && p.Kx <= kDwMaxTaps) return depthwiseAvx512Rows(p, x, w, bias, y);
    }
    if (isa() == Isa::avx2 && g.S <= 2) {
        const Plane p(g);
        if (p.sx == 2 && p.Kx <= kDwMaxTaps) return depthwiseAvx2Stride2(p, x, w, bias, y);
        if (p.sx == 1 && p.H == 1 && p.Ky == 1 && p.Ho == 1 && p.py == 0) return depthwiseAvx2Line(p, x, w, bias, y);
        if (p.sx == 1 && p.Kx <= kDwMaxTaps) return depthwiseAvx2Rows(p, x, w, bias, y);
    }
#elif defined(__aarch64__)
    if (isa() == Isa::neon && g.S <= 2) {
        const Plane p(g);
        if (p.sx <= 2) return depthwiseNeon(p, x, w, bias, y);
    }
#endif
    depthwiseDispatched(g, x, w, bias, y);
}

// ---- DirectConv2d ---------------------------------------------------------

namespace {

// Where tap kx of a padded row reads, past the row's start: its phase's
// start plus the tap's shift within the phase.
inline std::int64_t tapAt(std::int64_t kx, std::int64_t sx, std::int64_t span) { return kx % sx * span + kx / sx; }

// What the strips of one conv read: the padded rows and the tap offsets.
struct StripArgs {
    const float* padded;
    std::int64_t channels, Ky, Kx, sy, sx, rows, span, Wo, positions;
    const std::int64_t* taps;  // tapAt for each kx
};

constexpr std::int64_t kStrip = 16, kStripDepth = 256;

// Depth [k0, k0 + kc) of the strip of 16 output positions from p0 (row-major
// over the output plane; a strip may run on into the next output row), as
// [kc][16]: each tap's run of its padded row, zero past the last position.
inline void stripPanel(const StripArgs& a, std::int64_t k0, std::int64_t kc, std::int64_t p0, float* panel) {
    const std::int64_t n = std::min(kStrip, a.positions - p0), oy0 = p0 / a.Wo, ox0 = p0 % a.Wo;
    const bool oneRow = ox0 + n <= a.Wo;
    std::int64_t kx = k0 % a.Kx, ky = k0 / a.Kx % a.Ky, c = k0 / (a.Kx * a.Ky);
    for (std::int64_t i = 0; i < kc; ++i, panel += kStrip) {
        const float* row = a.padded + ((c * a.rows + oy0 * a.sy + ky) * a.sx) * a.span + a.taps[kx];
        if (oneRow && n == kStrip) {
            std::memcpy(panel, row + ox0, kStrip * sizeof(float));
        } else {
            // Runs of output rows: the next row's taps are sy padded rows further on.
            std::int64_t j = 0, ox = ox0;
            for (const float* r = row; j < n; r += a.sy * a.sx * a.span, ox = 0) {
                const std::int64_t run = std::min(n - j, a.Wo - ox);
                std::memcpy(panel + j, r + ox, static_cast<std::size_t>(run) * sizeof(float));
                j += run;
            }
            std::fill(panel + n, panel + kStrip, 0.0f);
        }
        if (++kx == a.Kx) {
            kx = 0;
            if (++ky == a.Ky) {
                ky = 0;
                ++c;
            }
        }
    }
}

// One tile: kRows output channels by a strip's 16 positions over depth
// [k0, k0 + kc) of its panel and the block's packed weights ([kc][kRows]).
// The first depth block starts from the bias, the others from the sums
// stored so far (the same bits as one pass).
inline void directTileBody(std::int64_t kc, const float* wp, const float* panel, const float* bias, float* out, std::int64_t ldo,
                           std::int64_t nRows, std::int64_t nCols) {
    constexpr std::int64_t R = DirectConv2d::kRows;
    float acc[R][kStrip];
    for (std::int64_t r = 0; r < R; ++r)
        for (std::int64_t j = 0; j < kStrip; ++j) acc[r][j] = bias ? bias[r] : (r < nRows && j < nCols ? out[r * ldo + j] : 0.0f);
    for (std::int64_t k = 0; k < kc; ++k, panel += kStrip, wp += R)
        for (std::int64_t r = 0; r < R; ++r)
            for (std::int64_t j = 0; j < kStrip; ++j) acc[r][j] += wp[r] * panel[j];
    for (std::int64_t r = 0; r < nRows; ++r)
        for (std::int64_t j = 0; j < nCols; ++j) out[r * ldo + j] = acc[r][j];
}

}  // namespace

ZURUDUVE_DISPATCH(directTilePortable, directTileBody,
                  (std::int64_t kc, const float* wp, const float* panel, const float* bias, float* out, std::int64_t ldo,
                   std::int64_t nRows, std::int64_t nCols),
                  (kc, wp, panel, bias, out, ldo, nRows, nCols))

namespace {

#if defined(__aarch64__)
// The tile on NEON: 6 channels by 16 positions in 24 accumulators; per depth
// four loads of the panel and two of the weights (a q- and a d-register,
// taken by lane) for 24 multiply-adds, 30 of the 32 registers live.
void directTileNeon(std::int64_t kc, const float* wp, const float* panel, const float* bias, float* out, std::int64_t ldo,
                    std::int64_t nRows, std::int64_t nCols) {
    static_assert(DirectConv2d::kRows == 6 && kStrip == 16);
    float32x4_t acc[6][4];
    NEON_UNROLL for (int r = 0; r < 6; ++r) {
        float start[kStrip] = {};
        if (bias) std::fill(start, start + kStrip, bias[r]);
        else if (r < nRows) std::memcpy(start, out + r * ldo, static_cast<std::size_t>(nCols) * sizeof(float));
        NEON_UNROLL for (int q = 0; q < 4; ++q) acc[r][q] = vld1q_f32(start + 4 * q);
    }
    for (std::int64_t k = 0; k < kc; ++k, panel += kStrip, wp += 6) {
        const float32x4_t pv[4] = {vld1q_f32(panel), vld1q_f32(panel + 4), vld1q_f32(panel + 8), vld1q_f32(panel + 12)};
        const float32x4_t w03 = vld1q_f32(wp);
        const float32x2_t w45 = vld1_f32(wp + 4);
        NEON_UNROLL for (int q = 0; q < 4; ++q) {
            acc[0][q] = vfmaq_laneq_f32(acc[0][q], pv[q], w03, 0);
            acc[1][q] = vfmaq_laneq_f32(acc[1][q], pv[q], w03, 1);
            acc[2][q] = vfmaq_laneq_f32(acc[2][q], pv[q], w03, 2);
            acc[3][q] = vfmaq_laneq_f32(acc[3][q], pv[q], w03, 3);
            acc[4][q] = vfmaq_lane_f32(acc[4][q], pv[q], w45, 0);
            acc[5][q] = vfmaq_lane_f32(acc[5][q], pv[q], w45, 1);
        }
    }
    storeTile<6, 4>(acc, out, static_cast<std::size_t>(ldo), nRows, nCols);
}
#endif

void directTile(std::int64_t kc, const float* wp, const float* panel, const float* bias, float* out, std::int64_t ldo,
                std::int64_t nRows, std::int64_t nCols) {
#if defined(__aarch64__)
    if (isa() == Isa::neon) return directTileNeon(kc, wp, panel, bias, out, ldo, nRows, nCols);
#endif
    directTilePortable(kc, wp, panel, bias, out, ldo, nRows, nCols);
}

}  // namespace

#if defined(__x86_64__)
namespace {

// The tile on AVX2: 12 accumulators; per depth two loads of the panel and
// six broadcasts of weights for 12 multiply-adds.
template <bool kFull>
ZURUDUVE_AVX2_LEAF inline void directTileAvx2(std::int64_t kc, const float* wp, const float* panel, const float* bias, float* out,
                                              std::int64_t ldo, std::int64_t nRows, __m256i m0, __m256i m1) {
    constexpr int R = static_cast<int>(DirectConv2d::kRows);
    __m256 acc[R][2];
    for (int r = 0; r < R; ++r) {
        if (bias) {
            acc[r][0] = acc[r][1] = _mm256_broadcast_ss(bias + r);
        } else if (r < nRows) {
            const float* o = out + r * ldo;
            acc[r][0] = kFull ? _mm256_loadu_ps(o) : _mm256_maskload_ps(o, m0);
            acc[r][1] = kFull ? _mm256_loadu_ps(o + 8) : _mm256_maskload_ps(o + 8, m1);
        } else {
            acc[r][0] = acc[r][1] = _mm256_setzero_ps();
        }
    }
    for (std::int64_t k = 0; k < kc; ++k, panel += kStrip, wp += R) {
        const __m256 b0 = _mm256_loadu_ps(panel), b1 = _mm256_loadu_ps(panel + 8);
        for (int r = 0; r < R; ++r) {
            const __m256 wv = _mm256_broadcast_ss(wp + r);
            acc[r][0] = _mm256_fmadd_ps(wv, b0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(wv, b1, acc[r][1]);
        }
    }
    for (int r = 0; r < R && r < nRows; ++r) {
        float* o = out + r * ldo;
        if (kFull) {
            _mm256_storeu_ps(o, acc[r][0]);
            _mm256_storeu_ps(o + 8, acc[r][1]);
        } else {
            _mm256_maskstore_ps(o, m0, acc[r][0]);
            _mm256_maskstore_ps(o + 8, m1, acc[r][1]);
        }
    }
}

ZURUDUVE_AVX2 void directStripsAvx2(const StripArgs& a, const float* weights, const float* bias, std::int64_t outChannels,
                                    std::int64_t b0, std::int64_t b1, std::int64_t p0, std::int64_t p1, float* y) {
    constexpr std::int64_t R = DirectConv2d::kRows;
    const std::int64_t depth = a.channels * a.Ky * a.Kx;
    alignas(32) float panel[kStripDepth * kStrip];
    for (std::int64_t k0 = 0; k0 < depth; k0 += kStripDepth) {
        const std::int64_t kc = std::min(kStripDepth, depth - k0);
        for (std::int64_t p = p0; p < p1; p += kStrip) {
            stripPanel(a, k0, kc, p, panel);
            const std::int64_t nCols = std::min(kStrip, a.positions - p);
            const __m256i m0 = insideLanes(0, nCols), m1 = insideLanes(8, nCols);
            for (std::int64_t b = b0; b < b1; ++b) {
                const float* wp = weights + (b * depth + k0) * R;
                const float* bv = k0 == 0 ? bias + b * R : nullptr;
                float* out = y + b * R * a.positions + p;
                const std::int64_t nRows = std::min(R, outChannels - b * R);
                if (nCols == kStrip) directTileAvx2<true>(kc, wp, panel, bv, out, a.positions, nRows, m0, m1);
                else directTileAvx2<false>(kc, wp, panel, bv, out, a.positions, nRows, m0, m1);
            }
        }
    }
}

}  // namespace
#endif

namespace {

// Padded rows per channel, and floats per phase of a row: every 16-wide read of the widest tap stays inside.
std::int64_t paddedRows(const ConvShape& g) { return (g.Do[0] - 1) * g.stride[0] + g.K[0]; }
std::int64_t phaseSpan(const ConvShape& g) { return ((g.Do[1] + 15) / 16 * 16 + (g.K[1] - 1) / g.stride[1] + 8) / 8 * 8; }

}  // namespace

bool DirectConv2d::serves(const ConvShape& g, std::int64_t inChannels, std::int64_t outChannels) noexcept {
    if (g.S != 2 || inChannels <= 0 || outChannels < 16) return false;
    for (std::size_t d = 0; d < 2; ++d)
        if (g.dil[d] != 1 || g.stride[d] < 1 || g.stride[d] > 2 || g.K[d] > kMaxTaps || g.Do[d] <= 0) return false;
    return true;
}

std::size_t DirectConv2d::paddedFloats(const ConvShape& g, std::int64_t inChannels) noexcept {
    return static_cast<std::size_t>(inChannels * paddedRows(g) * g.stride[1] * phaseSpan(g));
}

DirectConv2d::DirectConv2d(const ConvShape& g, std::int64_t inChannels, std::int64_t outChannels, const float* w, const float* bias,
                           float* padded)
    : g_(g), inChannels_(inChannels), outChannels_(outChannels), rows_(paddedRows(g)), span_(phaseSpan(g)), padded_(padded) {
    const std::int64_t taps = g.K[0] * g.K[1];
    weights_.assign(static_cast<std::size_t>(blocks() * inChannels * taps * kRows), 0.0f);
    bias_.assign(static_cast<std::size_t>(blocks() * kRows), 0.0f);
    for (std::int64_t o = 0; o < outChannels; ++o) {
        const std::int64_t b = o / kRows, r = o % kRows;
        if (bias) bias_[static_cast<std::size_t>(o)] = bias[o];
        for (std::int64_t t = 0; t < inChannels * taps; ++t)
            weights_[static_cast<std::size_t>(((b * inChannels * taps) + t) * kRows + r)] = w[o * inChannels * taps + t];
    }
}

void DirectConv2d::prepare(const float* x, std::int64_t c0, std::int64_t c1) {
    const std::int64_t H = g_.D[0], W = g_.D[1], py = g_.before[0], px = g_.before[1], sx = g_.stride[1];
    for (std::int64_t c = c0; c < c1; ++c)
        for (std::int64_t r = 0; r < rows_; ++r) {
            float* dst = padded_ + (c * rows_ + r) * sx * span_;
            const std::int64_t iy = r - py;
            if (iy < 0 || iy >= H) {
                std::fill(dst, dst + sx * span_, 0.0f);
                continue;
            }
            const float* src = x + (c * H + iy) * W;
            // Phase q, entry j: padded column j * sx + q, input column j * sx + q - px.
            for (std::int64_t q = 0; q < sx; ++q) {
                float* ph = dst + q * span_;
                std::int64_t lo = 0, hi = 0;
                insideRange(q - px, sx, W, span_, lo, hi);
                std::fill(ph, ph + lo, 0.0f);
                if (sx == 1) std::copy(src + lo + q - px, src + hi + q - px, ph + lo);
                else for (std::int64_t j = lo; j < hi; ++j) ph[j] = src[j * sx + q - px];
                std::fill(ph + hi, ph + span_, 0.0f);
            }
        }
}

std::int64_t DirectConv2d::strips() const noexcept { return (g_.Do[0] * g_.Do[1] + kStrip - 1) / kStrip; }

void DirectConv2d::run(std::int64_t s0, std::int64_t s1, float* y) const {
    const std::int64_t Ky = g_.K[0], Kx = g_.K[1], sx = g_.stride[1], positions = g_.Do[0] * g_.Do[1];
    std::array<std::int64_t, kMaxTaps> taps{};
    for (std::int64_t kx = 0; kx < Kx; ++kx) taps[static_cast<std::size_t>(kx)] = tapAt(kx, sx, span_);
    const StripArgs a{padded_, inChannels_, Ky, Kx, g_.stride[0], sx, rows_, span_, g_.Do[1], positions, taps.data()};
    const std::int64_t p0 = s0 * kStrip, p1 = std::min(positions, s1 * kStrip);
#if defined(__x86_64__)
    if (isa() == Isa::avx2) return directStripsAvx2(a, weights_.data(), bias_.data(), outChannels_, 0, blocks(), p0, p1, y);
#endif
    const std::int64_t depth = inChannels_ * Ky * Kx;
    std::vector<float> panel(static_cast<std::size_t>(kStripDepth * kStrip));
    for (std::int64_t k0 = 0; k0 < depth; k0 += kStripDepth) {
        const std::int64_t kc = std::min(kStripDepth, depth - k0);
        for (std::int64_t p = p0; p < p1; p += kStrip) {
            stripPanel(a, k0, kc, p, panel.data());
            for (std::int64_t b = 0; b < blocks(); ++b)
                directTile(kc, weights_.data() + (b * depth + k0) * kRows, panel.data(), k0 == 0 ? bias_.data() + b * kRows : nullptr,
                           y + b * kRows * positions + p, positions, std::min(kRows, outChannels_ - b * kRows),
                           std::min(kStrip, positions - p));
        }
    }
}

const char* directConvIsa() {
    switch (isa()) {
        case Isa::avx512: return "avx512";
        case Isa::avx2: return "avx2";
        case Isa::neon: return "neon";
        case Isa::generic: break;
    }
    return "generic";
}

}  // namespace platform::accel
