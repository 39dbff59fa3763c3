#include "platform/accel/PackedConv.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/PackedGemm.hpp"
#include "platform/accel/WeightKernels.hpp"

namespace platform::accel {

void ConvWeight::read(std::int64_t first, std::int64_t count, float* dst) const {
    if (dense) std::memcpy(dst, dense + first, static_cast<std::size_t>(count) * sizeof(float));
    else decode(first, count, dst);
}

namespace {

constexpr std::int64_t kTileRows = 12, kStripCols = 32;
// Floats of a conv_transpose's phase outputs one band holds before they
// interleave into the output (in L2).
constexpr std::int64_t kBandFloats = std::int64_t{1} << 17;
// Below this many multiply-adds a conv stays on the calling thread.
constexpr double kSplitWork = double(1 << 21);

// dst[0, n) = src[0, n), negative values scaled by `slope`.
void copyRunPortable(const float* src, std::int64_t n, float slope, float* dst) {
    for (std::int64_t j = 0; j < n; ++j) dst[j] = src[j] < 0.0f ? src[j] * slope : src[j];
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void copyRunAvx512(const float* src, std::int64_t n, float slope, float* dst) {
    const __m512 scale = _mm512_set1_ps(slope), zero = _mm512_setzero_ps();
    for (std::int64_t j = 0; j < n; j += 16) {
        const __mmask16 keep = n - j >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (n - j)) - 1u);
        __m512 v = _mm512_maskz_loadu_ps(keep, src + j);
        if (slope != 1.0f) v = _mm512_mask_mul_ps(v, _mm512_cmp_ps_mask(v, zero, _CMP_LT_OQ), v, scale);
        _mm512_mask_storeu_ps(dst + j, keep, v);
    }
}

// Lanes [0, n) of 8 (all of them from 8 on), as a maskload mask.
__attribute__((target("avx2"))) inline __m256i firstLanes(std::int64_t n) {
    const auto k = static_cast<int>(std::clamp<std::int64_t>(n, 0, 8));
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

__attribute__((target("avx2"))) void copyRunAvx2(const float* src, std::int64_t n, float slope, float* dst) {
    const __m256 scale = _mm256_set1_ps(slope), zero = _mm256_setzero_ps();
    std::int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        __m256 v = _mm256_loadu_ps(src + j);
        if (slope != 1.0f) v = _mm256_blendv_ps(v, _mm256_mul_ps(v, scale), _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
        _mm256_storeu_ps(dst + j, v);
    }
    if (j < n) {
        const __m256i keep = firstLanes(n - j);
        __m256 v = _mm256_maskload_ps(src + j, keep);
        if (slope != 1.0f) v = _mm256_blendv_ps(v, _mm256_mul_ps(v, scale), _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
        _mm256_maskstore_ps(dst + j, keep, v);
    }
}
#endif

using CopyRun = void (*)(const float*, std::int64_t, float, float*);

CopyRun copyRunFor(Isa isa) {
#if defined(__x86_64__)
    if (isa == Isa::avx512) return &copyRunAvx512;
    if (isa == Isa::avx2) return &copyRunAvx2;
#endif
    (void)isa;
    return &copyRunPortable;
}

// The im2col matrix of one group as the product's right operand: row
// c * taps + tap, column n holds x[c][n * stride + offset[tap]] (zero outside).
struct Columns {
    const float* x = nullptr;
    std::int64_t length = 0, stride = 1, taps = 1;
    float slope = 1.0f;  // applied to negative inputs as they are read
    std::vector<std::int64_t> offset;
    CopyRun copyRun = copyRunFor(activeIsa());

    void expand(std::size_t k0, std::size_t kc, std::int64_t n0, std::size_t nc, float* dst) const {
        const auto n = static_cast<std::int64_t>(nc);
        std::int64_t c = static_cast<std::int64_t>(k0) / taps, tap = static_cast<std::int64_t>(k0) % taps;
        for (std::size_t i = 0; i < kc; ++i) {
            const float* row = x + c * length;
            const std::int64_t start = n0 * stride + offset[static_cast<std::size_t>(tap)];
            float* d = dst + i * nc;
            if (++tap == taps) {
                tap = 0;
                ++c;
            }
            if (stride == 1 && start >= 0 && start + n <= length) {
                copyRun(row + start, n, slope, d);  // the common case: a run inside the row
                continue;
            }
            if (stride == 1) {
                // A run of the row, zeros where it passes either end.
                const std::int64_t lo = std::clamp<std::int64_t>(-start, 0, n), hi = std::clamp<std::int64_t>(length - start, lo, n);
                std::fill(d, d + lo, 0.0f);
                if (hi > lo) copyRun(row + start + lo, hi - lo, slope, d + lo);
                std::fill(d + hi, d + n, 0.0f);
                continue;
            }
            for (std::int64_t j = 0; j < n; ++j) {
                const std::int64_t p = start + j * stride;
                const float v = p >= 0 && p < length ? row[p] : 0.0f;
                d[j] = v < 0.0f ? v * slope : v;
            }
        }
    }
    PanelSource source(std::int64_t n0) const {
        return {false, [this, n0](std::size_t k0, std::size_t kc, std::size_t c0, std::size_t nc, float* dst) {
                    expand(k0, kc, n0 + static_cast<std::int64_t>(c0), nc, dst);
                }};
    }
};

// fn(t) for every task t in [0, tasks), over the pool when `split`: each
// thread claims the next task as it comes free, so one that starts late (a
// loaded machine) holds up no more than one task.
template <class F>
void runTasks(std::int64_t tasks, bool split, F&& fn) {
    const auto threads = static_cast<std::int64_t>(poolThreads());
    if (!split || threads <= 1 || tasks <= 1) {
        for (std::int64_t t = 0; t < tasks; ++t) fn(t);
        return;
    }
    std::atomic<std::int64_t> next{0};
    parallelFor(static_cast<std::size_t>(std::min(threads, tasks)), 1, [&](std::size_t sb, std::size_t se) {
        for (std::size_t s = sb; s < se; ++s)
            for (std::int64_t t = next.fetch_add(1, std::memory_order_relaxed); t < tasks;
                 t = next.fetch_add(1, std::memory_order_relaxed))
                fn(t);
    });
}

std::int64_t roundUp(std::int64_t v, std::int64_t m) { return (v + m - 1) / m * m; }

// Rows per task (a multiple of `unit`) and columns per task (whole strips
// of 32). One task on one thread: the product then packs each block of its
// im2col operand once for all rows. Over the pool, about three tasks per
// thread, cut so that the operands expanded again per task (the weights per
// column task, the im2col matrix per row task) stay least.
struct Split {
    std::int64_t rows, rowTasks, cols, colTasks;
    bool parallel;
};
Split splitWork(std::int64_t groups, std::int64_t M, std::int64_t N, std::int64_t K, std::int64_t unit) {
    Split s{M, 1, N, 1, false};
    const auto threads = static_cast<std::int64_t>(poolThreads());
    s.parallel = threads > 1 && double(groups) * double(M) * double(N) * double(K) >= kSplitWork;
    if (!s.parallel) return s;
    const std::int64_t want = std::max<std::int64_t>(1, (3 * threads + groups - 1) / groups);
    const std::int64_t maxRowTasks = std::max<std::int64_t>(1, M / std::max(unit, kTileRows));
    const auto balanced = static_cast<std::int64_t>(std::lround(std::sqrt(double(want) * double(M) / double(N))));
    s.rowTasks = std::clamp<std::int64_t>(balanced, 1, std::min(want, maxRowTasks));
    s.rows = std::min(M, roundUp((M + s.rowTasks - 1) / s.rowTasks, unit));
    s.rowTasks = (M + s.rows - 1) / s.rows;
    const std::int64_t colWant = (want + s.rowTasks - 1) / s.rowTasks;
    s.cols = std::min(N, std::max<std::int64_t>(2 * kStripCols, roundUp((N + colWant - 1) / colWant, kStripCols)));
    s.colTasks = (N + s.cols - 1) / s.cols;
    return s;
}

// Outputs [t0, t0 + n) of every output channel of a stride-1 conv with few
// of them: the input window the block reads (activation applied, zeros
// outside) is laid out once in `win`, then each output row adds it up tap by
// tap, in cache.
template <void (*copyRun)(const float*, std::int64_t, float, float*)>
inline void thinBlockBody(const Conv1dGeometry& g, const float* x, const float* w, const float* bias, const Conv1dFusion& f,
                          std::int64_t t0, std::int64_t n, float* win, float* y) {
    const std::int64_t Cg = g.inChannels / g.groups, Og = g.outChannels / g.groups, K = g.kernel, d = g.dilation;
    const std::int64_t span = n + (K - 1) * d, L = g.length, Lo = g.outLength;
    for (std::int64_t gi = 0; gi < g.groups; ++gi) {
        for (std::int64_t c = 0; c < Cg; ++c) {
            const float* row = x + (gi * Cg + c) * L;
            float* dst = win + c * span;
            const std::int64_t first = t0 - g.before;
            const std::int64_t lo = std::clamp<std::int64_t>(-first, 0, span), hi = std::clamp<std::int64_t>(L - first, lo, span);
            std::fill(dst, dst + lo, 0.0f);
            copyRun(row + first + lo, hi - lo, f.inputSlope, dst + lo);
            std::fill(dst + hi, dst + span, 0.0f);
        }
        for (std::int64_t o = 0; o < Og; ++o) {
            const std::int64_t oc = gi * Og + o;
            float* out = y + oc * Lo + t0;
            const float b = bias ? bias[oc] : 0.0f;
            const float* res = f.residual ? f.residual + oc * Lo + t0 : nullptr;
            for (std::int64_t i = 0; i < n; ++i) out[i] = b + (res ? res[i] : 0.0f);
            for (std::int64_t c = 0; c < Cg; ++c)
                for (std::int64_t k = 0; k < K; ++k) {
                    const float wk = w[(oc * Cg + c) * K + k];
                    const float* src = win + c * span + k * d;
                    for (std::int64_t i = 0; i < n; ++i) out[i] += wk * src[i];
                }
        }
    }
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma"), flatten)) void thinBlockAvx512(
    const Conv1dGeometry& g, const float* x, const float* w, const float* bias, const Conv1dFusion& f, std::int64_t t0,
    std::int64_t n, float* win, float* y) {
    thinBlockBody<&copyRunAvx512>(g, x, w, bias, f, t0, n, win, y);
}

__attribute__((target("avx2,fma"), flatten)) void thinBlockAvx2(const Conv1dGeometry& g, const float* x, const float* w,
                                                               const float* bias, const Conv1dFusion& f, std::int64_t t0,
                                                               std::int64_t n, float* win, float* y) {
    thinBlockBody<&copyRunAvx2>(g, x, w, bias, f, t0, n, win, y);
}
#endif

void thinBlockPortable(const Conv1dGeometry& g, const float* x, const float* w, const float* bias, const Conv1dFusion& f,
                       std::int64_t t0, std::int64_t n, float* win, float* y) {
    thinBlockBody<&copyRunPortable>(g, x, w, bias, f, t0, n, win, y);
}

// dst[i] = src[idx[i]] for i < n, zero where idx[i] < 0.
void pickPortable(const float* src, const std::int32_t* idx, std::int64_t n, float* dst) {
    for (std::int64_t i = 0; i < n; ++i) dst[i] = idx[i] >= 0 ? src[idx[i]] : 0.0f;
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void pickAvx512(const float* src, const std::int32_t* idx, std::int64_t n, float* dst) {
    for (std::int64_t i = 0; i < n; i += 16) {
        const __mmask16 keep = n - i >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (n - i)) - 1u);
        const __m512i at = _mm512_maskz_loadu_epi32(keep, idx + i);
        const __mmask16 tap = _mm512_mask_cmpge_epi32_mask(keep, at, _mm512_setzero_si512());
        _mm512_mask_storeu_ps(dst + i, keep, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), tap, at, src, 4));
    }
}

__attribute__((target("avx2"))) void pickAvx2(const float* src, const std::int32_t* idx, std::int64_t n, float* dst) {
    for (std::int64_t i = 0; i < n; i += 8) {
        const __m256i keep = firstLanes(n - i);
        const __m256i at = _mm256_maskload_epi32(idx + i, keep);
        const __m256i tap = _mm256_and_si256(keep, _mm256_cmpgt_epi32(at, _mm256_set1_epi32(-1)));
        _mm256_maskstore_ps(dst + i, keep, _mm256_mask_i32gather_ps(_mm256_setzero_ps(), src, at, _mm256_castsi256_ps(tap), 4));
    }
}
#endif

using Pick = void (*)(const float*, const std::int32_t*, std::int64_t, float*);

Pick pickFor(Isa isa) {
#if defined(__x86_64__)
    if (isa == Isa::avx512) return &pickAvx512;
    if (isa == Isa::avx2) return &pickAvx2;
#endif
    (void)isa;
    return &pickPortable;
}

// Floats of decoded weights kept for the strips after the one that asked.
constexpr std::int64_t kWindowFloats = std::int64_t{1} << 16;

// A conv_transpose's weights [channels][outChannels][K] (one group's, from
// `first`) as the phase matrix: row c * J + j, column o * stride + r holds
// w[c][o][k] for the tap k with k * dilation = j * stride + r, zero where
// there is none (tapOf[r * J + j] = k or -1). Made per task, on the thread
// that expands it.
class PhaseWeights {
public:
    PhaseWeights(const ConvWeight& w, std::int64_t first, std::int64_t outChannels, std::int64_t K, std::int64_t stride,
                 std::int64_t J, const std::int64_t* tapOf, std::int64_t oEnd)
        : w_(w), first_(first), outChannels_(outChannels), K_(K), stride_(stride), J_(J), tapOf_(tapOf), oEnd_(oEnd) {
        Cache& c = cache();
        c.k0 = -1;
        c.phase = -1;
    }

    // Depth [k0, k0 + kc) of columns [m0, m0 + mc), as [kc][mc]. Each input channel's
    // weights for the columns' output channels (and, where they fit a window in cache,
    // the next columns' up to oEnd) are decoded in one run, so strips asked for one after
    // another decode each weight once; every row then picks from its run through one
    // table of offsets.
    void expand(std::int64_t k0, std::int64_t kc, std::int64_t m0, std::int64_t mc, float* dst) const {
        Cache& cc = cache();
        const std::int64_t oLo = m0 / stride_, oHi = (m0 + mc - 1) / stride_ + 1, span = (oHi - oLo) * K_;
        const std::int64_t cLo = k0 / J_, cHi = (k0 + kc - 1) / J_ + 1;
        if (cc.phase != m0 % stride_ || cc.count != mc) {
            cc.phase = m0 % stride_;
            cc.count = mc;
            cc.idx.resize(static_cast<std::size_t>(J_ * mc));
            for (std::int64_t j = 0; j < J_; ++j)
                for (std::int64_t i = 0; i < mc; ++i) {
                    const std::int64_t u = cc.phase + i, k = tapOf_[u % stride_ * J_ + j];
                    cc.idx[static_cast<std::size_t>(j * mc + i)] = static_cast<std::int32_t>(k >= 0 ? u / stride_ * K_ + k : -1);
                }
        }
        const bool windowed = (cHi - cLo) * span <= kWindowFloats;
        if (windowed && !(cc.k0 == k0 && cc.kc == kc && cc.lo <= oLo && oHi <= cc.hi)) {
            const std::int64_t wide = std::max(oHi - oLo, kWindowFloats / (cHi - cLo) / K_);
            cc.lo = oLo;
            cc.hi = std::max(oHi, std::min(oEnd_, oLo + wide));
            cc.k0 = k0;
            cc.kc = kc;
            const std::int64_t run = (cc.hi - cc.lo) * K_;
            cc.values.resize(static_cast<std::size_t>((cHi - cLo) * run));
            for (std::int64_t c = cLo; c < cHi; ++c)
                w_.read(first_ + (c * outChannels_ + cc.lo) * K_, run, cc.values.data() + (c - cLo) * run);
        }
        if (!windowed) cc.values.resize(static_cast<std::size_t>(span));
        const Pick pick = pickFor(activeIsa());
        for (std::int64_t c = cLo; c < cHi; ++c) {
            const float* src = cc.values.data();
            if (windowed) src += ((c - cLo) * (cc.hi - cc.lo) + oLo - cc.lo) * K_;
            else w_.read(first_ + (c * outChannels_ + oLo) * K_, span, cc.values.data());
            const std::int64_t jb = std::max(k0, c * J_) - c * J_, je = std::min(k0 + kc, c * J_ + J_) - c * J_;
            for (std::int64_t j = jb; j < je; ++j) pick(src, cc.idx.data() + j * mc, mc, dst + (c * J_ + j - k0) * mc);
        }
    }

private:
    // The decoded window ([channel][output channels lo .. hi)[K] for depth k0, kc) and the
    // table of offsets for columns from a phase on.
    struct Cache {
        std::vector<float> values;
        std::vector<std::int32_t> idx;
        std::int64_t k0 = -1, kc = 0, lo = 0, hi = 0, phase = -1, count = 0;
    };
    static Cache& cache() {
        thread_local Cache c;
        return c;
    }

    const ConvWeight& w_;
    std::int64_t first_, outChannels_, K_, stride_, J_;
    const std::int64_t* tapOf_;
    std::int64_t oEnd_;
};

constexpr std::int64_t kThinBlock = 512;
constexpr std::int64_t kMaxPhaseStride = 4096, kMaxTapSpan = std::int64_t{1} << 16;
constexpr std::int64_t kThinWeights = std::int64_t{1} << 16;

}  // namespace

bool thinConv1dServes(const Conv1dGeometry& g) noexcept {
    if (g.groups != 1 || g.outLength < 64 || g.stride != 1) return false;
    const std::int64_t rows = g.outChannels / g.groups, depth = g.inChannels / g.groups * g.kernel;
    return rows < 24 && depth >= 16 && g.outChannels * depth <= kThinWeights &&
           (g.inChannels / g.groups) * (kThinBlock + (g.kernel - 1) * g.dilation) <= kBandFloats;
}

void thinConv1d(const Conv1dGeometry& g, const float* x, const ConvWeight& w, const float* bias, float* y,
                const Conv1dFusion& fused) {
    const std::int64_t Cg = g.inChannels / g.groups, depth = Cg * g.kernel;
    std::vector<float> weights(static_cast<std::size_t>(g.outChannels * depth));
    w.read(0, g.outChannels * depth, weights.data());
    const std::int64_t blocks = (g.outLength + kThinBlock - 1) / kThinBlock;
    auto block = &thinBlockPortable;
#if defined(__x86_64__)
    if (activeIsa() == Isa::avx512) block = &thinBlockAvx512;
    if (activeIsa() == Isa::avx2) block = &thinBlockAvx2;
#endif
    const bool split = double(g.outChannels) * double(depth) * double(g.outLength) >= kSplitWork;
    runTasks(blocks, split, [&](std::int64_t b) {
        thread_local std::vector<float> win;
        win.resize(static_cast<std::size_t>(Cg * (kThinBlock + (g.kernel - 1) * g.dilation)));
        const std::int64_t t0 = b * kThinBlock;
        block(g, x, weights.data(), bias, fused, t0, std::min(kThinBlock, g.outLength - t0), win.data(), y);
    });
}

bool packedConv1dServes(const Conv1dGeometry& g) noexcept {
    if (!packedGemmActive() || g.groups <= 0 || g.outLength <= 0) return false;
    const std::int64_t rows = g.outChannels / g.groups, depth = g.inChannels / g.groups * g.kernel;
    // Fewer rows waste most of a 12-row tile; shallower products are the thin-product loops' own.
    return rows >= 24 && depth > 64 && g.outLength >= kStripCols;
}

bool packedConvTranspose1dServes(const Conv1dGeometry& g) noexcept {
    if (!packedGemmActive() || g.groups <= 0 || g.length <= 0 || g.outLength <= 0) return false;
    // The phase table holds stride * ceil(span / stride) entries: far-apart taps (a hostile
    // stride or dilation) stay on the scatter path.
    if (g.stride > kMaxPhaseStride || g.dilation > kMaxTapSpan || g.kernel > kMaxTapSpan ||
        (g.kernel - 1) * g.dilation > kMaxTapSpan)
        return false;
    // Taps that do not overlap (kernel within the stride) leave the phases nothing to share: one
    // product and a scatter of its columns does as well.
    const bool overlapping = (g.kernel - 1) * g.dilation + 1 > g.stride;
    return overlapping && g.outChannels / g.groups * g.stride >= 24 && g.inChannels / g.groups >= 16;
}

void packedConv1d(const Conv1dGeometry& g, const float* x, const ConvWeight& w, const float* bias, float* y,
                  const Conv1dFusion& fused) {
    const std::int64_t Cg = g.inChannels / g.groups, Og = g.outChannels / g.groups, K = g.kernel, depth = Cg * K;
    const std::int64_t N = g.outLength;
    Columns cols;
    cols.length = g.length;
    cols.stride = g.stride;
    cols.taps = K;
    cols.slope = fused.inputSlope;
    for (std::int64_t t = 0; t < K; ++t) cols.offset.push_back(t * g.dilation - g.before);
    Split s = splitWork(g.groups, Og, N, depth, kTileRows);
    if (fused.residual) {
        // The residual is copied into each task's outputs just before its product adds onto them: tasks
        // small enough that the copy is still in cache.
        s.cols = std::min(s.cols, std::max(2 * kStripCols, kBandFloats / s.rows / kStripCols * kStripCols));
        s.colTasks = (N + s.cols - 1) / s.cols;
    }
    runTasks(g.groups * s.rowTasks * s.colTasks, s.parallel, [&](std::int64_t t) {
        const std::int64_t gi = t / (s.rowTasks * s.colTasks), m0 = t / s.colTasks % s.rowTasks * s.rows;
        const std::int64_t n0 = t % s.colTasks * s.cols;
        const std::int64_t rows = std::min(s.rows, Og - m0), width = std::min(s.cols, N - n0);
        Columns c = cols;
        c.x = x + gi * Cg * g.length;
        const std::int64_t first = (gi * Og + m0) * depth;
        const PanelSource a{false, [&](std::size_t k0, std::size_t kc, std::size_t r0, std::size_t rc, float* dst) {
                                for (std::size_t r = 0; r < rc; ++r)
                                    w.read(first + static_cast<std::int64_t>(r0 + r) * depth + static_cast<std::int64_t>(k0),
                                           static_cast<std::int64_t>(kc), dst + r * kc);
                            }};
        float* out = y + (gi * Og + m0) * N + n0;
        if (fused.residual)
            for (std::int64_t r = 0; r < rows; ++r)
                std::memcpy(out + r * N, fused.residual + (gi * Og + m0 + r) * N + n0, static_cast<std::size_t>(width) * sizeof(float));
        packedSgemm(static_cast<std::size_t>(rows), static_cast<std::size_t>(width), static_cast<std::size_t>(depth), a,
                    c.source(n0), fused.residual ? 1.0f : 0.0f, out, static_cast<std::size_t>(N),
                    bias ? bias + gi * Og + m0 : nullptr);
    });
}

namespace {

// One channel's outputs from a band of the product by frames: out[i] =
// band[q][r] + add (+ res[i]) for u = u0 + i = q * s + r, i < n, the band's
// rows `ld` floats apart.
void spreadChannelPortable(const float* band, std::int64_t ld, std::int64_t s, std::int64_t u0, std::int64_t n, float add,
                           const float* res, float* out) {
    std::int64_t q = u0 / s, r = u0 % s;
    for (std::int64_t i = 0; i < n; ++i) {
        float v = band[q * ld + r] + add;
        if (res) v += res[i];
        out[i] = v;
        if (++r == s) {
            r = 0;
            ++q;
        }
    }
}

// Outputs [u0, u0 + n) (of the band's first frame's full result) of
// `channels` channels from a band: channel c's phases at columns c * s on,
// its bias add[c] (add may be null), its outputs at out + c * ld (and its
// residual at res + c * ld, res may be null).
void spreadPhasesPortable(const float* band, std::int64_t ldBand, std::int64_t s, std::int64_t u0, std::int64_t n,
                          std::int64_t channels, const float* add, const float* res, float* out, std::int64_t ld) {
    for (std::int64_t c = 0; c < channels; ++c)
        spreadChannelPortable(band + c * s, ldBand, s, u0, n, add ? add[c] : 0.0f, res ? res + c * ld : nullptr, out + c * ld);
}

#if defined(__x86_64__)
// The same, a frame's phases (a run of s floats) at a time.
__attribute__((target("avx512f"))) void spreadChannelAvx512(const float* band, std::int64_t ld, std::int64_t s, std::int64_t u0,
                                                            std::int64_t n, float add, const float* res, float* out) {
    const __m512 vadd = _mm512_set1_ps(add);
    std::int64_t q = u0 / s, r = u0 % s;
    for (std::int64_t i = 0; i < n;) {
        const std::int64_t run = std::min(s - r, n - i);
        const float* src = band + q * ld + r;
        for (std::int64_t j = 0; j < run; j += 16) {
            const __mmask16 keep = run - j >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (run - j)) - 1u);
            __m512 v = _mm512_add_ps(_mm512_maskz_loadu_ps(keep, src + j), vadd);
            if (res) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(keep, res + i + j));
            _mm512_mask_storeu_ps(out + i + j, keep, v);
        }
        i += run;
        r = 0;
        ++q;
    }
}

// The permutes of round h (chunks of h floats, h = 8, 4, 2, 1) of the block
// transpose below: lo takes the even chunks of a and b in turn, hi the odd ones.
struct BlockRounds {
    alignas(64) std::int32_t lo[4][16], hi[4][16];
    BlockRounds() {
        for (int r = 0, h = 8; r < 4; ++r, h /= 2)
            for (int l = 0; l < 16; ++l) {
                lo[r][l] = l / (2 * h) * 2 * h + l % h + 16 * (l / h % 2);
                hi[r][l] = lo[r][l] + h;
            }
    }
};

// Sixteen outputs of each of P = 16 / S channels (S a power of two up to 16)
// from P frames: row i of the band holds the channels' phases of frame i, P
// blocks of S floats; a transpose of those blocks in log2(P) rounds of
// two-source permutes gives each channel's run.
template <int S>
__attribute__((target("avx512f"))) inline void spreadBlockAvx512(const float* band, std::int64_t ld, const __m512i* lo,
                                                                 const __m512i* hi, const float* add, const float* const* res,
                                                                 float* const* out, std::int64_t at) {
    constexpr int P = 16 / S;
    __m512 v[P];
    for (int i = 0; i < P; ++i) v[i] = _mm512_loadu_ps(band + i * ld);
    int r = 0;
    for (int h = 8; h >= S; ++r, h /= 2) {
        const int d = h / S;
        for (int i = 0; i + d < P; ++i)
            if (i / d % 2 == 0) {
                const __m512 a = v[i], b = v[i + d];
                v[i] = _mm512_permutex2var_ps(a, lo[r], b);
                v[i + d] = _mm512_permutex2var_ps(a, hi[r], b);
            }
    }
    for (int c = 0; c < P; ++c) {
        __m512 x = _mm512_add_ps(v[c], _mm512_set1_ps(add[c]));
        if (res[c]) x = _mm512_add_ps(x, _mm512_loadu_ps(res[c] + at));
        _mm512_storeu_ps(out[c] + at, x);
    }
}

// Every block of 16 outputs of P channels, the rows of `first` the frames.
template <int S>
__attribute__((target("avx512f"), flatten)) void spreadBlocksAvx512(const float* first, std::int64_t ld, std::int64_t blocks,
                                                                     const __m512i* lo, const __m512i* hi, const float* add,
                                                                     const float* const* res, float* const* out, std::int64_t at) {
    for (std::int64_t b = 0; b < blocks; ++b)
        spreadBlockAvx512<S>(first + b * (16 / S) * ld, ld, lo, hi, add, res, out, at + 16 * b);
}

__attribute__((target("avx512f"))) void spreadPhasesAvx512(const float* band, std::int64_t ldBand, std::int64_t s, std::int64_t u0,
                                                           std::int64_t n, std::int64_t channels, const float* add,
                                                           const float* res, float* out, std::int64_t ld) {
    std::int64_t c = 0;
    if (s <= 16 && 16 % s == 0) {
        // Whole groups of 16 / s channels by blocks, past the first frame's part and up to the last whole block.
        const std::int64_t p = 16 / s, lead = std::min(n, (s - u0 % s) % s), blocks = (n - lead) / 16;
        static const BlockRounds rounds;
        __m512i lo[4], hi[4];
        for (int r = 0; r < 4; ++r) {
            lo[r] = _mm512_load_si512(rounds.lo[r]);
            hi[r] = _mm512_load_si512(rounds.hi[r]);
        }
        for (; c + p <= channels && blocks > 0; c += p) {
            alignas(64) float adds[16];
            const float* resOf[16];
            float* outOf[16];
            for (std::int64_t i = 0; i < p; ++i) {
                adds[i] = add ? add[c + i] : 0.0f;
                resOf[i] = res ? res + (c + i) * ld : nullptr;
                outOf[i] = out + (c + i) * ld;
                spreadChannelAvx512(band + (c + i) * s, ldBand, s, u0, lead, adds[i], resOf[i], outOf[i]);
            }
            const float* first = band + (u0 + lead) / s * ldBand + c * s;
            const auto run = s == 1 ? &spreadBlocksAvx512<1> : s == 2 ? &spreadBlocksAvx512<2> : s == 4 ? &spreadBlocksAvx512<4>
                           : s == 8 ? &spreadBlocksAvx512<8> : &spreadBlocksAvx512<16>;
            run(first, ldBand, blocks, lo, hi, adds, resOf, outOf, lead);
            const std::int64_t done = lead + 16 * blocks;
            for (std::int64_t i = 0; i < p; ++i)
                spreadChannelAvx512(band + (c + i) * s, ldBand, s, u0 + done, n - done, adds[i], resOf[i] ? resOf[i] + done : nullptr,
                                    outOf[i] + done);
        }
    }
    for (; c < channels; ++c)
        spreadChannelAvx512(band + c * s, ldBand, s, u0, n, add ? add[c] : 0.0f, res ? res + c * ld : nullptr, out + c * ld);
}

// The same on AVX2: a frame's phases a run at a time, and 8 outputs of each
// of P = 8 / S channels (S = 1, 2 or 4) from P frames by a transpose of S-float
// chunks: round h pairs rows d = h / S apart, the low result taking the even
// chunks of both rows in turn and the high one the odd chunks.
__attribute__((target("avx2"))) void spreadChannelAvx2(const float* band, std::int64_t ld, std::int64_t s, std::int64_t u0,
                                                       std::int64_t n, float add, const float* res, float* out) {
    const __m256 vadd = _mm256_set1_ps(add);
    std::int64_t q = u0 / s, r = u0 % s;
    for (std::int64_t i = 0; i < n;) {
        const std::int64_t run = std::min(s - r, n - i);
        const float* src = band + q * ld + r;
        for (std::int64_t j = 0; j < run; j += 8) {
            const __m256i keep = firstLanes(run - j);
            __m256 v = _mm256_add_ps(_mm256_maskload_ps(src + j, keep), vadd);
            if (res) v = _mm256_add_ps(v, _mm256_maskload_ps(res + i + j, keep));
            _mm256_maskstore_ps(out + i + j, keep, v);
        }
        i += run;
        r = 0;
        ++q;
    }
}

template <int H>
__attribute__((target("avx2"))) inline void chunkPair(__m256& a, __m256& b) {
    __m256 lo, hi;
    if constexpr (H == 4) {
        lo = _mm256_permute2f128_ps(a, b, 0x20);
        hi = _mm256_permute2f128_ps(a, b, 0x31);
    } else if constexpr (H == 2) {
        lo = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)));
        hi = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(a), _mm256_castps_pd(b)));
    } else {
        lo = _mm256_blend_ps(a, _mm256_permute_ps(b, 0xA0), 0xAA);
        hi = _mm256_blend_ps(_mm256_permute_ps(a, 0xF5), b, 0xAA);
    }
    a = lo;
    b = hi;
}

template <int S, int H>
__attribute__((target("avx2"))) inline void chunkRound(__m256* v) {
    if constexpr (H >= S) {
        constexpr int P = 8 / S, d = H / S;
        for (int i = 0; i + d < P; ++i)
            if (i / d % 2 == 0) chunkPair<H>(v[i], v[i + d]);
        chunkRound<S, H / 2>(v);
    }
}

template <int S>
__attribute__((target("avx2"), flatten)) void spreadBlocksAvx2(const float* first, std::int64_t ld, std::int64_t blocks, const float* add,
                                                              const float* const* res, float* const* out, std::int64_t at) {
    constexpr int P = 8 / S;
    for (std::int64_t b = 0; b < blocks; ++b) {
        const float* band = first + b * P * ld;
        __m256 v[P];
        for (int i = 0; i < P; ++i) v[i] = _mm256_loadu_ps(band + i * ld);
        chunkRound<S, 4>(v);
        const std::int64_t o = at + 8 * b;
        for (int c = 0; c < P; ++c) {
            __m256 x = _mm256_add_ps(v[c], _mm256_broadcast_ss(add + c));
            if (res[c]) x = _mm256_add_ps(x, _mm256_loadu_ps(res[c] + o));
            _mm256_storeu_ps(out[c] + o, x);
        }
    }
}

__attribute__((target("avx2"))) void spreadPhasesAvx2(const float* band, std::int64_t ldBand, std::int64_t s, std::int64_t u0,
                                                      std::int64_t n, std::int64_t channels, const float* add, const float* res,
                                                      float* out, std::int64_t ld) {
    std::int64_t c = 0;
    if (s <= 4 && 8 % s == 0) {
        const std::int64_t p = 8 / s, lead = std::min(n, (s - u0 % s) % s), blocks = (n - lead) / 8;
        for (; c + p <= channels && blocks > 0; c += p) {
            float adds[8];
            const float* resOf[8];
            float* outOf[8];
            for (std::int64_t i = 0; i < p; ++i) {
                adds[i] = add ? add[c + i] : 0.0f;
                resOf[i] = res ? res + (c + i) * ld : nullptr;
                outOf[i] = out + (c + i) * ld;
                spreadChannelAvx2(band + (c + i) * s, ldBand, s, u0, lead, adds[i], resOf[i], outOf[i]);
            }
            const float* first = band + (u0 + lead) / s * ldBand + c * s;
            const auto run = s == 1 ? &spreadBlocksAvx2<1> : s == 2 ? &spreadBlocksAvx2<2> : &spreadBlocksAvx2<4>;
            run(first, ldBand, blocks, adds, resOf, outOf, lead);
            const std::int64_t done = lead + 8 * blocks;
            for (std::int64_t i = 0; i < p; ++i)
                spreadChannelAvx2(band + (c + i) * s, ldBand, s, u0 + done, n - done, adds[i], resOf[i] ? resOf[i] + done : nullptr,
                                  outOf[i] + done);
        }
    }
    for (; c < channels; ++c)
        spreadChannelAvx2(band + c * s, ldBand, s, u0, n, add ? add[c] : 0.0f, res ? res + c * ld : nullptr, out + c * ld);
}
#endif

using Spread = void (*)(const float*, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, const float*, const float*,
                        float*, std::int64_t);

Spread spreadFor(Isa isa) {
#if defined(__x86_64__)
    if (isa == Isa::avx512) return &spreadPhasesAvx512;
    if (isa == Isa::avx2) return &spreadPhasesAvx2;
#endif
    (void)isa;
    return &spreadPhasesPortable;
}

// How the product by frames is cut: bands of `rows` frames by `cols` phase
// columns (whole channels), each held in cache until it interleaves.
struct FrameBands {
    std::int64_t rows, rowTasks, cols, colTasks;
    bool parallel;
};

// The frames (rows) are expanded again for every band of columns, the
// weights (columns) for every band of frames, and a band of rows or columns
// not a whole number of tiles multiplies padding: the cut with the least of
// all that (rough cycles per unit of depth, the frames' half again as they
// are transposed as op(A) is packed). Over the pool, at least three tasks per
// thread, and the last round of tasks counts as full: a few more bands of
// columns may fill it. A band holds at least `unit` columns (whole strips
// where the stride divides one) and at most kBandFloats.
FrameBands frameBands(std::int64_t groups, std::int64_t M, std::int64_t N, std::int64_t depth, std::int64_t s) {
    const auto threads = static_cast<std::int64_t>(poolThreads());
    const bool parallel = threads > 1 && double(groups) * double(M) * double(N) * double(depth) >= kSplitWork;
    const std::int64_t want = parallel ? std::max<std::int64_t>(1, (3 * threads + groups - 1) / groups) : 1;
    const std::int64_t unit = kStripCols % s == 0 ? kStripCols : s, colsMost = (M + unit - 1) / unit;
    const std::int64_t rowCap = std::max(kTileRows, kBandFloats / unit / kTileRows * kTileRows);
    const std::int64_t fewest = (N + rowCap - 1) / rowCap, most = std::max(fewest, (N + kTileRows - 1) / kTileRows);
    FrameBands best{};
    double bestCost = -1.0;
    for (std::int64_t rt = fewest; rt <= std::min(most, fewest + 64); ++rt) {
        const std::int64_t rows = rt == 1 ? N : std::min({N, rowCap, roundUp((N + rt - 1) / rt, kTileRows)});
        const std::int64_t rowTasks = (N + rows - 1) / rows;
        if (rowTasks != rt && rt != fewest) continue;
        const std::int64_t cap = std::max(unit, kBandFloats / rows / unit * unit);
        const std::int64_t ctLeast = std::min(colsMost, std::max((M + cap - 1) / cap, (want + rowTasks - 1) / rowTasks));
        for (std::int64_t ct = ctLeast; ct <= std::min(colsMost, ctLeast + (parallel ? threads : 0)); ++ct) {
            const std::int64_t cols = std::min(M, roundUp((M + ct - 1) / ct, unit)), colTasks = (M + cols - 1) / cols;
            // Past the least, only counts that fill every round of tasks.
            if (ct != ctLeast && (colTasks != ct || groups * rowTasks * colTasks % threads != 0)) continue;
            const std::int64_t lastRows = N - (rowTasks - 1) * rows, lastCols = M - (colTasks - 1) * cols;
            const double paddedRows = double(rowTasks - 1) * double(roundUp(rows, kTileRows)) + double(roundUp(lastRows, kTileRows));
            const double paddedCols = double(colTasks - 1) * double(roundUp(cols, kStripCols)) + double(roundUp(lastCols, kStripCols));
            double cost = paddedRows * paddedCols / double(kStripCols) + 1.5 * double(N) * double(colTasks) + double(M) * double(rowTasks);
            if (parallel) {
                const std::int64_t tasks = groups * rowTasks * colTasks;
                cost *= double((tasks + threads - 1) / threads * threads) / double(tasks);
            }
            if (bestCost < 0.0 || cost < bestCost) {
                bestCost = cost;
                best = {rows, rowTasks, cols, colTasks, parallel};
            }
        }
    }
    return best;
}

}  // namespace

// conv_transpose by phases: output t = q * stride + r gets, from tap k with
// k * dilation = j * stride + r, w[c][o][k] * x[c][q - j]. The product has the
// input frames q on its rows and the phase columns o * stride + r (phase r of
// output channel o) on its columns, depth c * J + j: the weights, usually the
// larger operand, expand straight into the column panels, and a frame's
// phases of one channel are adjacent in the result, a run of outputs.
void packedConvTranspose1d(const Conv1dGeometry& g, const float* x, const ConvWeight& w, const float* bias, float* y,
                           const Conv1dFusion& fused) {
    const std::int64_t Cg = g.inChannels / g.groups, Og = g.outChannels / g.groups, K = g.kernel, s = g.stride;
    const std::int64_t J = (K - 1) * g.dilation / s + 1, depth = Cg * J, M = Og * s, Lo = g.outLength;
    std::vector<std::int64_t> tapOf(static_cast<std::size_t>(s * J), -1);  // [r][j] -> k or -1
    for (std::int64_t k = 0; k < K; ++k) {
        const std::int64_t at = k * g.dilation;
        tapOf[static_cast<std::size_t>(at % s * J + at / s)] = k;
    }
    // Frames q with an output in [before, before + Lo).
    const std::int64_t q0 = g.before / s, N = (g.before + Lo - 1) / s - q0 + 1;
    Columns cols;
    cols.length = g.length;
    cols.taps = J;
    cols.slope = fused.inputSlope;
    for (std::int64_t j = 0; j < J; ++j) cols.offset.push_back(q0 - j);
    const FrameBands fb = frameBands(g.groups, M, N, depth, s);
    const Spread spread = spreadFor(activeIsa());
    runTasks(g.groups * fb.rowTasks * fb.colTasks, fb.parallel, [&](std::int64_t t) {
        const std::int64_t gi = t / (fb.rowTasks * fb.colTasks), n0 = t / fb.colTasks % fb.rowTasks * fb.rows;
        const std::int64_t m0 = t % fb.colTasks * fb.cols;
        const std::int64_t rows = std::min(fb.rows, N - n0), width = std::min(fb.cols, M - m0);
        Columns c = cols;
        c.x = x + gi * Cg * g.length;
        const PhaseWeights pw(w, gi * Cg * Og * K, Og, K, s, J, tapOf.data(), (m0 + width) / s);
        // The frames are op(A) transposed: the im2col rows, as they are laid out.
        const PanelSource a{true, [&](std::size_t k0, std::size_t kc, std::size_t r0, std::size_t rc, float* dst) {
                                c.expand(k0, kc, n0 + static_cast<std::int64_t>(r0), rc, dst);
                            }};
        const PanelSource b{false, [&](std::size_t k0, std::size_t kc, std::size_t c0, std::size_t cc, float* dst) {
                                pw.expand(static_cast<std::int64_t>(k0), static_cast<std::int64_t>(kc),
                                          m0 + static_cast<std::int64_t>(c0), static_cast<std::int64_t>(cc), dst);
                            }};
        thread_local std::vector<float> band;
        band.resize(static_cast<std::size_t>(rows * width));
        packedSgemm(static_cast<std::size_t>(rows), static_cast<std::size_t>(width), static_cast<std::size_t>(depth), a, b, 0.0f,
                    band.data(), static_cast<std::size_t>(width));
        // Outputs [qb * s, (qb + rows) * s) of the full result, less the crop.
        const std::int64_t qb = q0 + n0;
        const std::int64_t t0 = std::max<std::int64_t>(0, qb * s - g.before), t1 = std::min(Lo, (qb + rows) * s - g.before);
        if (t1 <= t0) return;
        const std::int64_t oc = gi * Og + m0 / s;
        spread(band.data(), width, s, t0 + g.before - qb * s, t1 - t0, width / s, bias ? bias + oc : nullptr,
               fused.residual ? fused.residual + oc * Lo + t0 : nullptr, y + oc * Lo + t0, Lo);
    });
}

}  // namespace platform::accel
