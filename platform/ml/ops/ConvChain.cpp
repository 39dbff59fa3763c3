#include "platform/ml/ops/ConvChain.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "platform/accel/Blas.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/PackedGemm.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/StoredWeight.hpp"

namespace ml::ops {

platform::accel::ConvWeight convWeightOf(const Tensor& w) {
    platform::accel::ConvWeight cw;
    if (!w.stored) {
        cw.dense = w.f();
        return cw;
    }
    const StoredWeight* s = w.stored;
    cw.decode = [s](std::int64_t first, std::int64_t count, float* dst) { s->decodeRange(first, count, dst); };
    return cw;
}

namespace {

class FusedConv final : public Kernel {
public:
    FusedConv(const FusableConv& conv, const ConvFusion& f) : conv_(conv), f_(f) {}
    void run(ExecContext& ctx) const override { conv_.runFused(ctx, f_); }

private:
    const FusableConv& conv_;
    ConvFusion f_;
};

}  // namespace

ConvInputs prepareConvInputs(OpBuilder& b) {
    ConvInputs in{b.input("x"), b.storedInput("weight"), b.optionalInput("bias")};  // weights expanded as the kernels read them
    if (!in.weight) b.fail("missing argument 'weight'");
    b.expectOutputs(1);
    b.expectStorage(in.x, "x", {Storage::f32});
    b.expectStorage(in.weight, "weight", {Storage::f32});
    if (in.bias) b.expectStorage(in.bias, "bias", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    return in;
}

std::unique_ptr<Kernel> makeFusedConv(const FusableConv& conv, const ConvFusion& f) {
    return std::make_unique<FusedConv>(conv, f);
}

const float* fusedInput(ExecContext& ctx, const Tensor& x, float slope) {
    if (slope == 1.0f) return x.f();
    const std::int64_t n = x.count();
    float* out = ctx.scratchFloats(static_cast<std::size_t>(n) + 1);
    const float* in = x.f();
    parallelRange(n, 2, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) out[i] = in[i] < 0.0f ? in[i] * slope : in[i];
    });
    return out;
}

const float* residualOf(ExecContext& ctx, const ConvFusion& f, const Shape& out) {
    if (f.residual < 0) return nullptr;
    const Tensor& r = ctx.in(f.residual);
    if (r.storage() != Storage::f32 || r.shape != out)
        ctx.fail("the added value " + r.shape.text() + " does not match the convolution's result " + out.text());
    return r.f();
}

void addResidual(ExecContext& ctx, const ConvFusion& f, Tensor& out) {
    const float* r = residualOf(ctx, f, out.shape);
    if (!r) return;
    float* y = out.f();
    parallelRange(out.count(), 1, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) y[i] += r[i];
    });
}

bool pointwisePacked(std::int64_t M, std::int64_t K, std::int64_t N) {
    return platform::accel::packedGemmActive() && M >= 48 && K >= 16 && N >= 32;
}

namespace {

// Rows [k0, k0 + kc) of columns [n0, n0 + nc) (nc <= 32) of x, rows of ld floats, as [kc][nc].
void copyColumnsPortable(const float* x, std::size_t ld, std::size_t k0, std::size_t kc, std::size_t n0, std::size_t nc, float* dst) {
    const float* src = x + k0 * ld + n0;
    for (std::size_t i = 0; i < kc; ++i, src += ld, dst += nc) std::memcpy(dst, src, nc * sizeof(float));
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void copyColumnsAvx512(const float* x, std::size_t ld, std::size_t k0, std::size_t kc,
                                                          std::size_t n0, std::size_t nc, float* dst) {
    const auto m0 = static_cast<__mmask16>(nc >= 16 ? 0xFFFFu : (1u << nc) - 1u);
    const auto m1 = static_cast<__mmask16>(nc >= 32 ? 0xFFFFu : (nc <= 16 ? 0u : (1u << (nc - 16)) - 1u));
    const float* src = x + k0 * ld + n0;
    for (std::size_t i = 0; i < kc; ++i, src += ld, dst += nc) {
        _mm512_mask_storeu_ps(dst, m0, _mm512_maskz_loadu_ps(m0, src));
        _mm512_mask_storeu_ps(dst + 16, m1, _mm512_maskz_loadu_ps(m1, src + 16));
    }
}

// Whole strips as four plain 8-wide copies; the rest by the copy above.
__attribute__((target("avx2"))) void copyColumnsAvx2(const float* x, std::size_t ld, std::size_t k0, std::size_t kc, std::size_t n0,
                                                     std::size_t nc, float* dst) {
    if (nc != 32) return copyColumnsPortable(x, ld, k0, kc, n0, nc, dst);
    const float* src = x + k0 * ld + n0;
    for (std::size_t i = 0; i < kc; ++i, src += ld, dst += 32)
        for (int b = 0; b < 4; ++b) _mm256_storeu_ps(dst + 8 * b, _mm256_loadu_ps(src + 8 * b));
}
#endif

using CopyColumns = void (*)(const float*, std::size_t, std::size_t, std::size_t, std::size_t, std::size_t, float*);

CopyColumns copyColumns() {
#if defined(__x86_64__)
    if (platform::accel::activeIsa() == platform::accel::Isa::avx512) return &copyColumnsAvx512;
    if (platform::accel::activeIsa() == platform::accel::Isa::avx2) return &copyColumnsAvx2;
#endif
    return &copyColumnsPortable;
}

}  // namespace

void pointwiseProduct(bool packed, std::size_t M, std::size_t N, std::size_t K, const float* W, const float* X, std::size_t ldx,
                      const float* bias, float* C, std::size_t ldc, const float* rows) {
    using platform::accel::Transpose;
    const CopyColumns copy = copyColumns();
    if (packed && rows) {
        const platform::accel::PanelSource b{false, [&](std::size_t k0, std::size_t kc, std::size_t n0, std::size_t nc, float* dst) {
                                                 copy(X, ldx, k0, kc, n0, nc, dst);
                                             }};
        return platform::accel::packedSgemmRows(M, N, K, rows, b, 0.0f, C, ldc, bias);
    }
    if (packed) {
        // Both operands handed to the tiles as sources: a full strip of X is copied straight into its panel.
        const platform::accel::PanelSource a{false, [&](std::size_t k0, std::size_t kc, std::size_t m0, std::size_t mc, float* dst) {
                                                 for (std::size_t r = 0; r < mc; ++r)
                                                     std::memcpy(dst + r * kc, W + (m0 + r) * K + k0, kc * sizeof(float));
                                             }};
        const platform::accel::PanelSource b{false, [&](std::size_t k0, std::size_t kc, std::size_t n0, std::size_t nc, float* dst) {
                                                 copy(X, ldx, k0, kc, n0, nc, dst);
                                             }};
        return platform::accel::packedSgemm(M, N, K, a, b, 0.0f, C, ldc, bias);
    }
    // Preset to the bias, so the product adds onto it (sgemm clears its output otherwise, which costs the same pass).
    if (bias)
        for (std::size_t r = 0; r < M; ++r) std::fill(C + r * ldc, C + r * ldc + N, bias[r]);
    platform::accel::sgemmSerial(Transpose::no, Transpose::no, M, N, K, 1.0f, W, K, X, ldx, bias ? 1.0f : 0.0f, C, ldc);
}

namespace {

using platform::accel::ConvShape;

// Up to this many taps the first conv runs on the thin-product tiles, as it
// would alone; wider filters are left to the unfused path.
constexpr std::int64_t kMaxFirstTaps = 64;

// Columns of the first conv's output one band holds (its im2col block is
// that times the taps), and floats of first-conv output per channel block:
// together a few hundred KB, which stay in L2 between the two convs.
constexpr std::int64_t kBandColumns = 2048;
constexpr std::int64_t kBlockFloats = std::int64_t{1} << 16;

// Bands the depthwise conv and its 1x1 conv are split into where the rows allow.
constexpr std::int64_t kDepthwiseBands = 16;

// A 1-D geometry as a 2-D one, one row high: the band loops see one kind.
ConvShape asPlane(const ConvShape& g) {
    if (g.S == 2) return g;
    ConvShape p;
    p.S = 2;
    p.D = {1, g.D[0], 0};
    p.K = {1, g.K[0], 0};
    p.Do = {1, g.Do[0], 0};
    p.stride = {1, g.stride[0], 0};
    p.dil = {1, g.dil[0], 0};
    p.before = {0, g.before[0], 0};
    p.after = {0, g.after[0], 0};
    return p;
}

bool constantFilter(const ConvKernel& k, std::int64_t inPerGroup) {
    const Tensor* w = k.weightConstant;
    if (!w || w->storage() != Storage::f32 || w->rank() != k.spatial + 2 || w->shape[1] != inPerGroup) return false;
    for (int i = 0; i < w->rank(); ++i)
        if (w->shape[i] <= 0) return false;
    return true;
}

// ---- depthwise over rows split into even and odd columns -------------------
//
// With stride 2 across, the first conv writes each output row as its even
// columns followed by its odd ones (its im2col columns are taken in that
// order), so every tap of the depthwise filter reads a plain run of one
// half: no split pass, no shuffles.

// dst[j] = row[j * step + off] for j < n, zero outside the row's W values.
inline void stridedRun(const float* __restrict row, std::int64_t W, std::int64_t n, std::int64_t step, std::int64_t off,
                       float* __restrict dst) {
    const std::int64_t lo = std::min(n, off >= 0 ? 0 : (step - 1 - off) / step);
    const std::int64_t hi = std::clamp<std::int64_t>(W - off <= 0 ? 0 : (W - 1 - off) / step + 1, lo, n);
    std::fill(dst, dst + lo, 0.0f);
    for (std::int64_t j = lo; j < hi; ++j) dst[j] = row[j * step + off];
    std::fill(dst + hi, dst + n, 0.0f);
}

// Im2col rows [taps, (hi - lo) * W] of a single-channel 2-D conv for its
// output rows [lo, hi), each row's columns in the split order.
void splitIm2col(const ConvShape& g, const float* x, std::int64_t lo, std::int64_t hi, float* col) {
    const std::int64_t H = g.D[0], W = g.D[1], Wo = g.Do[1], n = (hi - lo) * Wo;
    for (std::int64_t ky = 0; ky < g.K[0]; ++ky)
        for (std::int64_t kx = 0; kx < g.K[1]; ++kx) {
            float* dst = col + (ky * g.K[1] + kx) * n;
            for (std::int64_t r = lo; r < hi; ++r) {
                float* out = dst + (r - lo) * Wo;
                const std::int64_t iy = r * g.stride[0] - g.before[0] + ky * g.dil[0];
                if (iy < 0 || iy >= H) {
                    std::fill(out, out + Wo, 0.0f);
                    continue;
                }
                // The even output columns, then the odd ones: each a run of inputs two strides apart.
                const float* row = x + iy * W;
                const std::int64_t off = kx * g.dil[1] - g.before[1], step = 2 * g.stride[1], evens = (Wo + 1) / 2;
                stridedRun(row, W, evens, step, off, out);
                stridedRun(row, W, Wo - evens, step, off + g.stride[1], out + evens);
            }
        }
}

// Where tap kx reads: the half (offset into a split row), the shift within it and the half's length.
struct SplitTap {
    std::int64_t base, shift, length;
};

inline SplitTap splitTap(const ConvShape& g, std::int64_t kx) {
    const std::int64_t W = g.D[1], off = kx * g.dil[1] - g.before[1], odd = off & 1;
    return odd ? SplitTap{(W + 1) / 2, (off - 1) / 2, W / 2} : SplitTap{0, off / 2, (W + 1) / 2};
}

constexpr std::int64_t kSplitMaxTaps = 16, kSplitMaxBlocks = 64;

bool splitFits(const ConvShape& g) {
    return g.stride[1] == 2 && g.K[1] <= kSplitMaxTaps && (g.Do[1] + 15) / 16 <= kSplitMaxBlocks;
}

// The depthwise conv g (stride 2 across) of one split plane x into plane y.
inline void splitDepthwiseBody(const ConvShape& g, const float* __restrict x, const float* __restrict w, float bias,
                               float* __restrict y) {
    const std::int64_t H = g.D[0], W = g.D[1], Wo = g.Do[1];
    std::array<SplitTap, kSplitMaxTaps> taps{};
    for (std::int64_t kx = 0; kx < g.K[1]; ++kx) taps[static_cast<std::size_t>(kx)] = splitTap(g, kx);
    for (std::int64_t oy = 0; oy < g.Do[0]; ++oy) {
        float* __restrict out = y + oy * Wo;
        for (std::int64_t j = 0; j < Wo; ++j) out[j] = bias;
        for (std::int64_t ky = 0; ky < g.K[0]; ++ky) {
            const std::int64_t iy = oy * g.stride[0] - g.before[0] + ky * g.dil[0];
            if (iy < 0 || iy >= H) continue;
            for (std::int64_t kx = 0; kx < g.K[1]; ++kx) {
                const SplitTap& t = taps[static_cast<std::size_t>(kx)];
                const float* __restrict src = x + iy * W + t.base + t.shift;
                const float wk = w[ky * g.K[1] + kx];
                const std::int64_t lo = std::max<std::int64_t>(0, -t.shift), hi = std::min(Wo, t.length - t.shift);
                for (std::int64_t j = lo; j < hi; ++j) out[j] += wk * src[j];
            }
        }
    }
}

inline void reluBody(float* __restrict v, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) v[i] = v[i] > 0 ? v[i] : 0.0f;
}

#if defined(__x86_64__)
#define ZURUDUVE_CHAIN_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma"), flatten))
#define ZURUDUVE_CHAIN_AVX2 __attribute__((target("avx2,fma"), flatten))
#endif

// Where each tap of a split plane reads and which lanes of each 16-wide
// read fall inside its half: the same for every channel and band.
struct SplitReads {
    std::array<std::int64_t, kSplitMaxTaps> at{};
    std::array<std::array<std::uint16_t, kSplitMaxBlocks>, kSplitMaxTaps> masks{};  // bit l: lane l of the 16-wide read
    std::int64_t blocks = 0;

    explicit SplitReads(const ConvShape& g) : blocks((g.Do[1] + 15) / 16) {
        if (!splitFits(g)) return;
        for (std::int64_t kx = 0; kx < g.K[1]; ++kx) {
            const SplitTap t = splitTap(g, kx);
            at[static_cast<std::size_t>(kx)] = t.base + t.shift;
            for (std::int64_t b = 0; b < blocks; ++b) {
                unsigned m = 0;
                for (unsigned l = 0; l < 16; ++l) {
                    const std::int64_t j = 16 * b + l, i = j + t.shift;
                    if (j < g.Do[1] && i >= 0 && i < t.length) m |= 1u << l;
                }
                masks[static_cast<std::size_t>(kx)][static_cast<std::size_t>(b)] = static_cast<std::uint16_t>(m);
            }
        }
    }
};

#if defined(__x86_64__)
constexpr std::int64_t kSplitMaxFilter = 64;

// 16 output columns per register; each tap one masked load (lanes outside
// the half or past the row are zero) and one multiply-add, alternate filter
// rows on separate accumulators so the multiply-adds do not wait on each
// other. kKx > 0 fixes the filter width.
template <int kKx>
ZURUDUVE_CHAIN_AVX512 void splitDepthwiseAvx512(const ConvShape& g, const SplitReads& sr, const float* x, const float* w,
                                                float bias, float* y) {
    const std::int64_t H = g.D[0], W = g.D[1], Wo = g.Do[1], Kx = kKx > 0 ? kKx : g.K[1], Ky = g.K[0];
    __m512 wv[kSplitMaxFilter];
    for (std::int64_t t = 0; t < Ky * Kx; ++t) wv[t] = _mm512_set1_ps(w[t]);
    const __m512 bv = _mm512_set1_ps(bias);
    const auto tailMask = static_cast<__mmask16>(Wo % 16 == 0 ? 0xFFFFu : (1u << (Wo % 16)) - 1u);
    for (std::int64_t oy = 0; oy < g.Do[0]; ++oy) {
        const float* rows[kSplitMaxFilter];
        std::int64_t taps[kSplitMaxFilter];
        std::int64_t live = 0;
        for (std::int64_t ky = 0; ky < Ky; ++ky) {
            const std::int64_t iy = oy * g.stride[0] - g.before[0] + ky * g.dil[0];
            if (iy < 0 || iy >= H) continue;
            rows[live] = x + iy * W;
            taps[live++] = ky * Kx;
        }
        float* out = y + oy * Wo;
        for (std::int64_t b = 0; b < sr.blocks; ++b) {
            __m512 a0 = bv, a1 = _mm512_setzero_ps();
            std::int64_t r = 0;
            for (; r + 2 <= live; r += 2)
                for (std::int64_t kx = 0; kx < Kx; ++kx) {
                    const auto k = static_cast<std::size_t>(kx);
                    const __mmask16 m = sr.masks[k][static_cast<std::size_t>(b)];
                    const std::int64_t off = sr.at[k] + 16 * b;
                    a0 = _mm512_fmadd_ps(wv[taps[r] + kx], _mm512_maskz_loadu_ps(m, rows[r] + off), a0);
                    a1 = _mm512_fmadd_ps(wv[taps[r + 1] + kx], _mm512_maskz_loadu_ps(m, rows[r + 1] + off), a1);
                }
            if (r < live)
                for (std::int64_t kx = 0; kx < Kx; ++kx) {
                    const auto k = static_cast<std::size_t>(kx);
                    a0 = _mm512_fmadd_ps(wv[taps[r] + kx],
                                         _mm512_maskz_loadu_ps(sr.masks[k][static_cast<std::size_t>(b)], rows[r] + sr.at[k] + 16 * b), a0);
                }
            const __m512 sum = _mm512_add_ps(a0, a1);
            if (16 * b + 16 <= Wo) _mm512_storeu_ps(out + 16 * b, sum);
            else _mm512_mask_storeu_ps(out + 16 * b, tailMask, sum);
        }
    }
}

// The 3x3 filter with everything in registers: rows in the padding read a
// row of zeros, so the loop has no branches.
ZURUDUVE_CHAIN_AVX512 void splitDepthwise3x3Avx512(const ConvShape& g, const SplitReads& sr, const float* x, const float* w,
                                                   float bias, float* y) {
    const std::int64_t H = g.D[0], W = g.D[1], Wo = g.Do[1];
    thread_local std::vector<float> zeros;
    if (zeros.size() < static_cast<std::size_t>(W + 64)) zeros.assign(static_cast<std::size_t>(W + 64), 0.0f);
    const __m512 w0 = _mm512_set1_ps(w[0]), w1 = _mm512_set1_ps(w[1]), w2 = _mm512_set1_ps(w[2]);
    const __m512 w3 = _mm512_set1_ps(w[3]), w4 = _mm512_set1_ps(w[4]), w5 = _mm512_set1_ps(w[5]);
    const __m512 w6 = _mm512_set1_ps(w[6]), w7 = _mm512_set1_ps(w[7]), w8 = _mm512_set1_ps(w[8]);
    const __m512 bv = _mm512_set1_ps(bias);
    const auto tailMask = static_cast<__mmask16>(Wo % 16 == 0 ? 0xFFFFu : (1u << (Wo % 16)) - 1u);
    const std::int64_t o0 = sr.at[0], o1 = sr.at[1], o2 = sr.at[2];
    const auto row = [&](std::int64_t iy) { return iy >= 0 && iy < H ? x + iy * W : zeros.data(); };
    for (std::int64_t oy = 0; oy < g.Do[0]; ++oy) {
        const std::int64_t iy = oy * g.stride[0] - g.before[0];
        const float* r0 = row(iy);
        const float* r1 = row(iy + g.dil[0]);
        const float* r2 = row(iy + 2 * g.dil[0]);
        float* out = y + oy * Wo;
        for (std::int64_t b = 0; b < sr.blocks; ++b) {
            const auto bu = static_cast<std::size_t>(b);
            const __mmask16 m0 = sr.masks[0][bu], m1 = sr.masks[1][bu], m2 = sr.masks[2][bu];
            const std::int64_t j = 16 * b;
            __m512 a0 = _mm512_fmadd_ps(w0, _mm512_maskz_loadu_ps(m0, r0 + o0 + j), bv);
            __m512 a1 = _mm512_mul_ps(w3, _mm512_maskz_loadu_ps(m0, r1 + o0 + j));
            __m512 a2 = _mm512_mul_ps(w6, _mm512_maskz_loadu_ps(m0, r2 + o0 + j));
            a0 = _mm512_fmadd_ps(w1, _mm512_maskz_loadu_ps(m1, r0 + o1 + j), a0);
            a1 = _mm512_fmadd_ps(w4, _mm512_maskz_loadu_ps(m1, r1 + o1 + j), a1);
            a2 = _mm512_fmadd_ps(w7, _mm512_maskz_loadu_ps(m1, r2 + o1 + j), a2);
            a0 = _mm512_fmadd_ps(w2, _mm512_maskz_loadu_ps(m2, r0 + o2 + j), a0);
            a1 = _mm512_fmadd_ps(w5, _mm512_maskz_loadu_ps(m2, r1 + o2 + j), a1);
            a2 = _mm512_fmadd_ps(w8, _mm512_maskz_loadu_ps(m2, r2 + o2 + j), a2);
            const __m512 sum = _mm512_add_ps(_mm512_add_ps(a0, a1), a2);
            if (j + 16 <= Wo) _mm512_storeu_ps(out + j, sum);
            else _mm512_mask_storeu_ps(out + j, tailMask, sum);
        }
    }
}

// Lanes whose bit is set in the low 8 bits of m, as a maskload mask.
__attribute__((target("avx2"))) inline __m256i laneBits(unsigned m) {
    const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(m)), bits), bits);
}

// The 3x3 filter on AVX2: 16 columns (two registers) per step, the lanes of
// each 8-wide read from its half of the 16-lane mask, three accumulators a
// register (one per filter row); rows in the padding read a row of zeros.
ZURUDUVE_CHAIN_AVX2 void splitDepthwise3x3Avx2(const ConvShape& g, const SplitReads& sr, const float* x, const float* w, float bias,
                                               float* y) {
    const std::int64_t H = g.D[0], W = g.D[1], Wo = g.Do[1];
    thread_local std::vector<float> zeros;
    if (zeros.size() < static_cast<std::size_t>(W + 64)) zeros.assign(static_cast<std::size_t>(W + 64), 0.0f);
    // masks[tap][2 * block + half]: lane l of half h is bit 8 h + l of the block's mask.
    __m256i masks[3][2 * kSplitMaxBlocks];
    for (std::size_t k = 0; k < 3; ++k)
        for (std::int64_t b = 0; b < sr.blocks; ++b) {
            const unsigned m = sr.masks[k][static_cast<std::size_t>(b)];
            masks[k][2 * b] = laneBits(m & 0xFFu);
            masks[k][2 * b + 1] = laneBits(m >> 8);
        }
    const std::int64_t o[3] = {sr.at[0], sr.at[1], sr.at[2]};
    const auto row = [&](std::int64_t iy) { return iy >= 0 && iy < H ? x + iy * W : zeros.data(); };
    const __m256 bv = _mm256_set1_ps(bias);
    for (std::int64_t oy = 0; oy < g.Do[0]; ++oy) {
        const std::int64_t iy = oy * g.stride[0] - g.before[0];
        const float* r[3] = {row(iy), row(iy + g.dil[0]), row(iy + 2 * g.dil[0])};
        float* out = y + oy * Wo;
        for (std::int64_t b = 0; b < sr.blocks; ++b) {
            __m256 acc[3][2];
            for (int h = 0; h < 2; ++h) {
                const std::int64_t j = 16 * b + 8 * h;
                for (int ky = 0; ky < 3; ++ky) {
                    const std::int64_t at = 2 * b + h;
                    __m256 a = _mm256_mul_ps(_mm256_broadcast_ss(w + 3 * ky), _mm256_maskload_ps(r[ky] + o[0] + j, masks[0][at]));
                    a = _mm256_fmadd_ps(_mm256_broadcast_ss(w + 3 * ky + 1), _mm256_maskload_ps(r[ky] + o[1] + j, masks[1][at]), a);
                    acc[ky][h] = _mm256_fmadd_ps(_mm256_broadcast_ss(w + 3 * ky + 2), _mm256_maskload_ps(r[ky] + o[2] + j, masks[2][at]), a);
                }
            }
            for (int h = 0; h < 2; ++h) {
                const std::int64_t j = 16 * b + 8 * h;
                if (j >= Wo) break;
                const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(bv, acc[0][h]), acc[1][h]), acc[2][h]);
                if (j + 8 <= Wo) _mm256_storeu_ps(out + j, sum);
                else _mm256_maskstore_ps(out + j, _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(Wo - j)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)), sum);
            }
        }
    }
}

ZURUDUVE_CHAIN_AVX2 void splitDepthwiseAvx2(const ConvShape& g, const float* x, const float* w, float bias, float* y) {
    splitDepthwiseBody(g, x, w, bias, y);
}
ZURUDUVE_CHAIN_AVX512 void reluAvx512(float* v, std::int64_t n) { reluBody(v, n); }
ZURUDUVE_CHAIN_AVX2 void reluAvx2(float* v, std::int64_t n) { reluBody(v, n); }
#endif

#if defined(__aarch64__)
// The 16 lanes of tap k's read in block b of a split row: four plain loads
// where every lane lies inside the half, else the lanes inside through a
// copy with zeros in the rest (NEON has no masked loads).
inline void splitLanes(const float* src, unsigned mask, float32x4_t v[4]) {
    if (mask == 0xFFFFu) {
        for (int q = 0; q < 4; ++q) v[q] = vld1q_f32(src + 4 * q);
        return;
    }
    float t[16];
    for (unsigned l = 0; l < 16; ++l) t[l] = mask >> l & 1u ? src[l] : 0.0f;
    for (int q = 0; q < 4; ++q) v[q] = vld1q_f32(t + 4 * q);
}

// kB blocks of 16 columns a step (4 kB accumulators: 8 chains of
// multiply-adds in flight with kB = 2, enough for two pipes of latency 4);
// each output one chain from the bias over the filter rows inside the plane
// and their taps in order. Per tap and register one load, one multiply-add.
template <int kB>
inline void splitBlocksNeon(const ConvShape& g, const SplitReads& sr, const float* const* rows, const std::int64_t* taps,
                            std::int64_t live, const float* w, float bias, std::int64_t b0, float* out) {
    const std::int64_t Kx = g.K[1], Wo = g.Do[1];
    // Every loop over the accumulators unrolled, so that they stay registers.
    float32x4_t acc[kB][4];
#pragma GCC unroll 8
    for (int i = 0; i < kB; ++i)
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) acc[i][q] = vdupq_n_f32(bias);
    for (std::int64_t r = 0; r < live; ++r)
        for (std::int64_t kx = 0; kx < Kx; ++kx) {
            const auto k = static_cast<std::size_t>(kx);
            const float wk = w[taps[r] + kx];
#pragma GCC unroll 8
            for (int i = 0; i < kB; ++i) {
                const std::int64_t b = b0 + i;
                float32x4_t v[4];
                splitLanes(rows[r] + sr.at[k] + 16 * b, sr.masks[k][static_cast<std::size_t>(b)], v);
#pragma GCC unroll 4
                for (int q = 0; q < 4; ++q) acc[i][q] = vfmaq_n_f32(acc[i][q], v[q], wk);
            }
        }
    float spare[kB][16];
#pragma GCC unroll 8
    for (int i = 0; i < kB; ++i) {
        const std::int64_t j = 16 * (b0 + i);
        float* dst = j + 16 <= Wo ? out + j : spare[i];
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) vst1q_f32(dst + 4 * q, acc[i][q]);
        if (j + 16 > Wo) std::memcpy(out + j, spare[i], static_cast<std::size_t>(Wo - j) * sizeof(float));
    }
}

void splitDepthwiseNeon(const ConvShape& g, const SplitReads& sr, const float* x, const float* w, float bias, float* y) {
    const std::int64_t H = g.D[0], W = g.D[1], Wo = g.Do[1], Kx = g.K[1];
    thread_local std::vector<const float*> rows;
    thread_local std::vector<std::int64_t> taps;
    rows.resize(static_cast<std::size_t>(g.K[0]));
    taps.resize(static_cast<std::size_t>(g.K[0]));
    for (std::int64_t oy = 0; oy < g.Do[0]; ++oy) {
        std::int64_t live = 0;
        for (std::int64_t ky = 0; ky < g.K[0]; ++ky) {
            const std::int64_t iy = oy * g.stride[0] - g.before[0] + ky * g.dil[0];
            if (iy < 0 || iy >= H) continue;
            rows[static_cast<std::size_t>(live)] = x + iy * W;
            taps[static_cast<std::size_t>(live++)] = ky * Kx;
        }
        float* out = y + oy * Wo;
        std::int64_t b = 0;
        for (; b + 2 <= sr.blocks; b += 2) splitBlocksNeon<2>(g, sr, rows.data(), taps.data(), live, w, bias, b, out);
        if (b < sr.blocks) splitBlocksNeon<1>(g, sr, rows.data(), taps.data(), live, w, bias, b, out);
    }
}
#endif

void splitDepthwise(const ConvShape& g, const SplitReads& sr, const float* x, const float* w, float bias, float* y) {
#if defined(__x86_64__)
    switch (platform::accel::activeIsa()) {
        case platform::accel::Isa::avx512:
            if (g.K[0] * g.K[1] > kSplitMaxFilter) break;
            if (g.K[0] == 3 && g.K[1] == 3) return splitDepthwise3x3Avx512(g, sr, x, w, bias, y);
            if (g.K[1] == 3) return splitDepthwiseAvx512<3>(g, sr, x, w, bias, y);
            return splitDepthwiseAvx512<0>(g, sr, x, w, bias, y);
        case platform::accel::Isa::avx2:
            if (g.K[0] == 3 && g.K[1] == 3) return splitDepthwise3x3Avx2(g, sr, x, w, bias, y);
            return splitDepthwiseAvx2(g, x, w, bias, y);
        case platform::accel::Isa::neon:
        case platform::accel::Isa::generic: break;
    }
#elif defined(__aarch64__)
    if (platform::accel::activeIsa() == platform::accel::Isa::neon) return splitDepthwiseNeon(g, sr, x, w, bias, y);
#else
    (void)sr;
#endif
    splitDepthwiseBody(g, x, w, bias, y);
}

void relu(float* v, std::int64_t n) {
#if defined(__x86_64__)
    switch (platform::accel::activeIsa()) {
        case platform::accel::Isa::avx512: return reluAvx512(v, n);
        case platform::accel::Isa::avx2: return reluAvx2(v, n);
        case platform::accel::Isa::neon:
        case platform::accel::Isa::generic: break;
    }
#endif
    reluBody(v, n);
}

// A 1x1 conv's weight W [M, K] as packRows lays it out, once for all its
// products; split over threads where the products are (alone it would hold them all up).
void packWeightRows(std::size_t M, std::size_t K, const float* W, float* rows, bool split) {
    const std::size_t panels = platform::accel::packedRowsPanels(M, K);
    if (!split) return platform::accel::packRows(platform::accel::Transpose::no, M, K, W, K, rows, 0, panels);
    platform::accel::parallelFor(panels, 1, [&](std::size_t b, std::size_t e) {
        platform::accel::packRows(platform::accel::Transpose::no, M, K, W, K, rows, b, e);
    });
}

// The shape a result a fused step never makes is declared with, as the unfused steps would check it.
void checkDeclared(ExecContext& ctx, const Shape& mid, const mil::ValueType& t, const char* which) {
    if (t.variadicRank) return;
    bool ok = mid.rank == t.rank();
    for (int d = 0; ok && d < mid.rank; ++d) {
        const std::int64_t want = t.dims[static_cast<std::size_t>(d)];
        if (want >= 0 && want != mid[d]) ok = false;
    }
    if (!ok) ctx.fail(std::string("the ") + which + " conv produced shape " + mid.text() + " for a value declared " + t.text());
}

class ConvChain final : public Kernel {
public:
    explicit ConvChain(const ConvChainLinks& links) : l_(links) {}

    void run(ExecContext& ctx) const override {
        const ConvKernel &first = *l_.first, &second = *l_.second;
        const Tensor& in = ctx.in(first.x);
        const Tensor& w0 = ctx.in(first.weight);
        const Tensor& w1 = ctx.in(second.weight);
        const ConvShape g0 = first.geometry(ctx, in.shape, w0.shape);
        const std::int64_t N = in.shape[0], C = w0.shape[0];
        Shape mid{N, C};
        for (int i = 0; i < first.spatial; ++i) mid.push(g0.Do[static_cast<std::size_t>(i)]);
        checkCount(ctx, mid);
        checkDeclared(ctx, mid, *l_.intermediate, "first");
        const ConvShape g1 = second.geometry(ctx, mid, w1.shape);
        const Tensor* b0 = first.bias >= 0 ? &ctx.in(first.bias) : nullptr;
        const Tensor* b1 = second.bias >= 0 ? &ctx.in(second.bias) : nullptr;
        if ((b0 && b0->count() != C) || (b1 && b1->count() != C)) ctx.fail("bias must have one value per output channel");
        Shape s{N, C};
        for (int i = 0; i < second.spatial; ++i) s.push(g1.Do[static_cast<std::size_t>(i)]);
        checkCount(ctx, s);
        Call c{in.f(), denseWeight(ctx, w0), b0 ? b0->f() : nullptr, denseWeight(ctx, w1), b1 ? b1->f() : nullptr,
               nullptr, nullptr, nullptr, N, C, 0, asPlane(g0), asPlane(g1)};
        if (l_.third) {
            const ConvKernel& third = *l_.third;
            checkDeclared(ctx, s, *l_.depthwiseResult, "depthwise");
            const Tensor& w2 = ctx.in(third.weight);
            const ConvShape g2 = third.geometry(ctx, s, w2.shape);
            if (g2.kCount() != 1 || g2.outCount() != g1.outCount()) ctx.fail("the 1x1 conv after the depthwise conv changed its size");
            c.Cout = w2.shape[0];
            const Tensor* b2 = third.bias >= 0 ? &ctx.in(third.bias) : nullptr;
            if (b2 && b2->count() != c.Cout) ctx.fail("bias must have one value per output channel");
            c.W2 = denseWeight(ctx, w2);
            c.B2 = b2 ? b2->f() : nullptr;
            s[1] = c.Cout;
        }
        Tensor& out = ctx.out(0, s);
        if (out.count() == 0) return;
        c.Y = out.f();
        runBands(c, ctx);
    }

private:
    struct Call {
        const float *X, *W0, *B0, *W1, *B1, *W2, *B2;  // W2, B2: the 1x1 conv's (null: none)
        float* Y;
        std::int64_t N, C, Cout;  // Cout: the 1x1 conv's output channels
        ConvShape g0, g1;  // both 2-D
    };

    void runBands(const Call& c, ExecContext& ctx) const {
        const ConvShape &g0 = c.g0, &g1 = c.g1;
        const std::int64_t H1 = g0.Do[0], W1 = g0.Do[1], Ho = g1.Do[0], Wo = g1.Do[1];
        const std::int64_t sy = g1.stride[0], dy = g1.dil[0], py = g1.before[0], Ky = g1.K[0];
        const std::int64_t k0 = g0.kCount(), k1 = g1.kCount(), plane0 = g0.inCount();
        const bool split = splitFits(g1);
        const SplitReads reads(g1);
        // Output rows per band: its first-conv rows (with the halo the filter reads) about kBandColumns wide.
        const std::int64_t bandRows = std::clamp<std::int64_t>(kBandColumns / std::max<std::int64_t>(1, sy * W1), 1, Ho);
        const std::int64_t rowsIn = std::min(H1, (bandRows - 1) * sy + (Ky - 1) * dy + 1);
        const std::int64_t cols = std::max<std::int64_t>(1, rowsIn * W1);
        std::int64_t block = std::clamp<std::int64_t>(kBlockFloats / cols, 1, c.C);
        if (block >= 8) block = block / 8 * 8;
        const std::int64_t bands = (Ho + bandRows - 1) / bandRows, tasks = c.N * bands;
        const auto threads = static_cast<std::int64_t>(platform::accel::poolThreads());
        const bool third = c.W2 != nullptr;
        const double work = double(c.N) * double(c.C) *
                            (double(H1) * double(W1) * double(k0) + double(Ho) * double(Wo) * double(k1 + (third ? c.Cout : 0)));
        // Small convolutions stay on the calling thread: waking workers costs more.
        const std::int64_t slots = work < double(1 << 18) ? 1 : std::min(tasks, threads);
        // With a 1x1 conv after it, the depthwise conv writes its band to scratch, for the product to read from cache.
        const std::int64_t bandOut = third ? c.C * bandRows * Wo : 0;
        const std::int64_t perSlot = cols * k0 + block * cols + bandOut;
        const bool packed = third && pointwisePacked(c.Cout, c.C, std::min(Ho, bandRows) * Wo);
        // The 1x1 conv's weight packed into the tiles' row panels once for all bands.
        const std::size_t rowsSize = packed ? platform::accel::packedRowsSize(static_cast<std::size_t>(c.Cout), static_cast<std::size_t>(c.C)) : 0;
        float* rows = ctx.scratchFloats(rowsSize + static_cast<std::size_t>(slots * perSlot));
        float* scratch = rows + rowsSize;
        if (packed) packWeightRows(static_cast<std::size_t>(c.Cout), static_cast<std::size_t>(c.C), c.W2, rows, slots > 1);
        const auto band = [&](std::int64_t slot, std::int64_t t) {
            float* col = scratch + slot * perSlot;
            float* mid = col + cols * k0;
            float* dwBand = mid + block * cols;
            const std::int64_t img = t / bands, o0 = t % bands * bandRows, o1 = std::min(Ho, o0 + bandRows);
            const std::int64_t width = (o1 - o0) * Wo;
            // The first-conv rows the band's filter windows reach, clipped to the plane.
            const std::int64_t lo = std::max<std::int64_t>(0, o0 * sy - py);
            const std::int64_t hi = std::max(lo, std::min(H1, (o1 - 1) * sy - py + (Ky - 1) * dy + 1));
            const std::int64_t n = (hi - lo) * W1;
            // The depthwise conv over the band alone: rows outside [lo, hi) are its padding.
            ConvShape part = g1;
            part.D[0] = hi - lo;
            part.Do[0] = o1 - o0;
            part.before[0] = lo - o0 * sy + py;
            if (n > 0 && split) splitIm2col(g0, c.X + img * plane0, lo, hi, col);
            else if (n > 0) platform::accel::im2colBlock(g0, c.X + img * plane0, 1, lo * W1, hi * W1, col);
            for (std::int64_t c0 = 0; c0 < c.C; c0 += block) {
                const std::int64_t m = std::min(block, c.C - c0);
                if (n > 0) {
                    platform::accel::smallKProduct(static_cast<std::size_t>(m), static_cast<std::size_t>(n),
                                                   static_cast<std::size_t>(k0), c.W0 + c0 * k0, col,
                                                   static_cast<std::size_t>(n), c.B0 ? c.B0 + c0 : nullptr, mid,
                                                   static_cast<std::size_t>(n));
                    if (l_.relu) relu(mid, m * n);
                }
                for (std::int64_t ch = c0; ch < c0 + m; ++ch) {
                    const float* plane = mid + (ch - c0) * n;
                    const float bias = c.B1 ? c.B1[ch] : 0.0f;
                    float* y = third ? dwBand + ch * width : c.Y + ((img * c.C + ch) * Ho + o0) * Wo;
                    if (split) splitDepthwise(part, reads, plane, c.W1 + ch * k1, bias, y);
                    else platform::accel::depthwisePlane(part, plane, c.W1 + ch * k1, bias, y);
                }
            }
            if (third)
                pointwiseProduct(packed, static_cast<std::size_t>(c.Cout), static_cast<std::size_t>(width),
                                 static_cast<std::size_t>(c.C), c.W2, dwBand, static_cast<std::size_t>(width), c.B2,
                                 c.Y + (img * c.Cout * Ho + o0) * Wo, static_cast<std::size_t>(Ho * Wo), rows);
        };
        if (slots <= 1) {
            for (std::int64_t t = 0; t < tasks; ++t) band(0, t);
            return;
        }
        claimTasks(tasks, slots, [&](std::size_t slot, std::int64_t t) { band(static_cast<std::int64_t>(slot), t); });
    }

    ConvChainLinks l_;
};

// A depthwise conv and the 1x1 conv that alone reads it, band by band of
// output rows: each band's depthwise result goes to the product from cache.
class DepthwisePointwise final : public Kernel {
public:
    DepthwisePointwise(const ConvKernel& depthwise, const ConvKernel& pointwise, const mil::ValueType& result)
        : dw_(depthwise), pw_(pointwise), result_(result) {}

    void run(ExecContext& ctx) const override {
        const Tensor& in = ctx.in(dw_.x);
        const Tensor& w1 = ctx.in(dw_.weight);
        const Tensor& w2 = ctx.in(pw_.weight);
        const ConvShape g1 = dw_.geometry(ctx, in.shape, w1.shape);
        const std::int64_t N = in.shape[0], C = in.shape[1];
        if (w1.shape[0] != C) ctx.fail("the depthwise conv must keep its channels");
        Shape s{N, C};
        for (int i = 0; i < dw_.spatial; ++i) s.push(g1.Do[static_cast<std::size_t>(i)]);
        checkCount(ctx, s);
        checkDeclared(ctx, s, result_, "depthwise");
        const ConvShape g2 = pw_.geometry(ctx, s, w2.shape);
        if (g2.kCount() != 1 || g2.outCount() != g1.outCount()) ctx.fail("the 1x1 conv after the depthwise conv changed its size");
        const Tensor* b1 = dw_.bias >= 0 ? &ctx.in(dw_.bias) : nullptr;
        const Tensor* b2 = pw_.bias >= 0 ? &ctx.in(pw_.bias) : nullptr;
        const std::int64_t Cout = w2.shape[0];
        if ((b1 && b1->count() != C) || (b2 && b2->count() != Cout)) ctx.fail("bias must have one value per output channel");
        s[1] = Cout;
        Tensor& out = ctx.out(0, s);
        if (out.count() == 0) return;
        const ConvShape g = asPlane(g1);
        const float *X = in.f(), *W1 = denseWeight(ctx, w1), *W2 = denseWeight(ctx, w2);
        const float *B1 = b1 ? b1->f() : nullptr, *B2 = b2 ? b2->f() : nullptr;
        float* Y = out.f();
        const std::int64_t H = g.D[0], Wd = g.D[1], Ho = g.Do[0], Wo = g.Do[1], k1 = g.kCount();
        const std::int64_t sy = g.stride[0], dy = g.dil[0], py = g.before[0], Ky = g.K[0];
        const auto threads = static_cast<std::int64_t>(platform::accel::poolThreads());
        // At most kBandColumns / 4 columns per band (its depthwise result a few hundred KB in L2), and
        // 16 bands where the rows allow, enough for the threads; never set by the thread count, so
        // neither are the kernels the bands take nor the bits of the result.
        const std::int64_t bandRows = std::clamp<std::int64_t>(
            std::min(kBandColumns / 4 / std::max<std::int64_t>(1, Wo), (Ho + kDepthwiseBands - 1) / kDepthwiseBands), 1, Ho);
        const std::int64_t bands = (Ho + bandRows - 1) / bandRows, tasks = N * bands, bandOut = C * bandRows * Wo;
        const double work = double(N) * double(C) * double(Ho) * double(Wo) * double(k1 + Cout);
        const std::int64_t slots = work < double(1 << 18) ? 1 : std::min(tasks, threads);
        const bool packed = pointwisePacked(Cout, C, std::min(Ho, bandRows) * Wo);
        const auto uC = static_cast<std::size_t>(C), uCout = static_cast<std::size_t>(Cout);
        const std::size_t rowsSize = packed ? platform::accel::packedRowsSize(uCout, uC) : 0;
        float* rows = ctx.scratchFloats(rowsSize + static_cast<std::size_t>(slots * bandOut));
        if (packed) packWeightRows(uCout, uC, W2, rows, slots > 1);
        const auto band = [&](std::int64_t slot, std::int64_t t) {
            float* dwBand = rows + rowsSize + slot * bandOut;
            const std::int64_t img = t / bands, o0 = t % bands * bandRows, o1 = std::min(Ho, o0 + bandRows);
            const std::int64_t width = (o1 - o0) * Wo;
            // The input rows the band's filter windows reach, clipped to the plane; rows outside are its padding.
            const std::int64_t lo = std::max<std::int64_t>(0, o0 * sy - py);
            const std::int64_t hi = std::max(lo, std::min(H, (o1 - 1) * sy - py + (Ky - 1) * dy + 1));
            ConvShape part = g;
            part.D[0] = hi - lo;
            part.Do[0] = o1 - o0;
            part.before[0] = lo - o0 * sy + py;
            for (std::int64_t ch = 0; ch < C; ++ch)
                platform::accel::depthwisePlane(part, X + ((img * C + ch) * H + std::min(lo, H)) * Wd, W1 + ch * k1, B1 ? B1[ch] : 0.0f,
                                                dwBand + ch * width);
            pointwiseProduct(packed, uCout, static_cast<std::size_t>(width), uC, W2, dwBand, static_cast<std::size_t>(width), B2,
                             Y + (img * Cout * Ho + o0) * Wo, static_cast<std::size_t>(Ho * Wo), rows);
        };
        if (slots <= 1) {
            for (std::int64_t t = 0; t < tasks; ++t) band(0, t);
            return;
        }
        claimTasks(tasks, slots, [&](std::size_t slot, std::int64_t t) { band(static_cast<std::int64_t>(slot), t); });
    }

private:
    const ConvKernel &dw_, &pw_;
    const mil::ValueType& result_;
};

}  // namespace

bool convChainFits(const ConvKernel& first, const ConvKernel& second) {
    if (first.spatial != second.spatial || first.spatial < 1 || first.spatial > 2) return false;
    if (first.groups != 1 || !constantFilter(first, 1) || !constantFilter(second, 1)) return false;
    const std::int64_t C = first.weightConstant->shape[0];
    if (second.groups != C || second.weightConstant->shape[0] != C) return false;
    std::int64_t taps = 1;
    for (int i = 0; i < first.spatial; ++i) taps *= first.weightConstant->shape[2 + i];
    return taps <= kMaxFirstTaps;
}

bool convChainTakes(const ConvKernel& second, const ConvKernel& third) {
    // One-dim bands are whole images: the fused 1x1 product would run on one
    // thread per image, where apart it splits over the pool.
    if (second.spatial != 2) return false;
    if (third.spatial != second.spatial || third.groups != 1 || !third.unitFilterUnpadded || !second.weightConstant) return false;
    if (!constantFilter(third, second.weightConstant->shape[0])) return false;
    for (int i = 0; i < third.spatial; ++i)
        if (third.weightConstant->shape[2 + i] != 1) return false;
    return true;
}

std::unique_ptr<Kernel> makeConvChain(const ConvChainLinks& links) { return std::make_unique<ConvChain>(links); }

bool depthwiseFits(const ConvKernel& k) {
    if (k.spatial != 2 || !constantFilter(k, 1)) return false;
    return k.groups == k.weightConstant->shape[0];
}

std::unique_ptr<Kernel> makeDepthwisePointwise(const ConvKernel& depthwise, const ConvKernel& pointwise, const mil::ValueType& result) {
    return std::make_unique<DepthwisePointwise>(depthwise, pointwise, result);
}

}  // namespace ml::ops
