#include "platform/accel/PackedConv.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include <immintrin.h>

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

__attribute__((target("avx512f"))) void copyRunAvx512(const float* src, std::int64_t n, float slope, float* dst) {
    const __m512 scale = _mm512_set1_ps(slope), zero = _mm512_setzero_ps();
    for (std::int64_t j = 0; j < n; j += 16) {
        const __mmask16 keep = n - j >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (n - j)) - 1u);
        __m512 v = _mm512_maskz_loadu_ps(keep, src + j);
        if (slope != 1.0f) v = _mm512_mask_mul_ps(v, _mm512_cmp_ps_mask(v, zero, _CMP_LT_OQ), v, scale);
        _mm512_mask_storeu_ps(dst + j, keep, v);
    }
}

// The im2col matrix of one group as the product's right operand: row
// c * taps + tap, column n holds x[c][n * stride + offset[tap]] (zero outside).
struct Columns {
    const float* x = nullptr;
    std::int64_t length = 0, stride = 1, taps = 1;
    float slope = 1.0f;  // applied to negative inputs as they are read
    std::vector<std::int64_t> offset;
    void (*copyRun)(const float*, std::int64_t, float, float*) = activeIsa() == Isa::avx512 ? &copyRunAvx512 : &copyRunPortable;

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

// out[i] = phases[u % s][u / s] + add (+ res[i]) for u = u0 + i, i < n; the
// phases are rows of `ld` floats.
void interleavePortable(const float* phases, std::int64_t ld, std::int64_t s, std::int64_t u0, std::int64_t n, float add,
                        const float* res, float* out) {
    std::int64_t q = u0 / s, r = u0 % s;
    for (std::int64_t i = 0; i < n; ++i) {
        out[i] = phases[r * ld + q] + add + (res ? res[i] : 0.0f);
        if (++r == s) {
            r = 0;
            ++q;
        }
    }
}

// Sixteen columns of s = 2^m phases (s <= 16) interleaved by m rounds of
// two-source permutes: round l merges groups of 2^l phases pairwise, chunks
// of 2^l values at a time; then 16 s outputs in order, bias and residual added.
__attribute__((target("avx512f"))) void interleavePow2(const float* phases, std::int64_t ld, std::int64_t s, std::int64_t q,
                                                       __m512 add, const float* res, float* out) {
    __m512 v[16], w[16];
    for (std::int64_t r = 0; r < s; ++r) v[r] = _mm512_loadu_ps(phases + r * ld + q);
    for (std::int64_t c = 1; c < s; c *= 2) {
        alignas(64) std::int32_t lo[16], hi[16];
        for (int i = 0; i < 16; ++i) {
            const int k = i % (2 * static_cast<int>(c));
            lo[i] = i / (2 * static_cast<int>(c)) * static_cast<int>(c) + (k < c ? k : k - static_cast<int>(c) + 16);
            hi[i] = lo[i] + 8;
        }
        const __m512i ilo = _mm512_load_si512(lo), ihi = _mm512_load_si512(hi);
        // Groups of c phases, each spread over c vectors in column order: group g is v[g * c .. (g + 1) * c).
        const std::int64_t groups = s / c;
        for (std::int64_t g = 0; g < groups; g += 2)
            for (std::int64_t j = 0; j < c; ++j) {
                const __m512 a = v[g * c + j], b = v[(g + 1) * c + j];
                w[g * c + 2 * j] = _mm512_permutex2var_ps(a, ilo, b);
                w[g * c + 2 * j + 1] = _mm512_permutex2var_ps(a, ihi, b);
            }
        for (std::int64_t r = 0; r < s; ++r) v[r] = w[r];
    }
    for (std::int64_t r = 0; r < s; ++r) {
        __m512 x = _mm512_add_ps(v[r], add);
        if (res) x = _mm512_add_ps(x, _mm512_loadu_ps(res + 16 * r));
        _mm512_storeu_ps(out + 16 * r, x);
    }
}

// The same by permutes for a stride of 2, 4, 8 or 16, else sixteen outputs
// at a time by gathers for a stride dividing 16 (then each step of 16
// outputs moves every lane 16 / s columns on).
__attribute__((target("avx512f"))) void interleaveAvx512(const float* phases, std::int64_t ld, std::int64_t s, std::int64_t u0,
                                                         std::int64_t n, float add, const float* res, float* out) {
    std::int64_t i = 0;
    if (s >= 2 && s <= 16 && (s & (s - 1)) == 0) {
        const std::int64_t lead = std::min(n, (s - u0 % s) % s);
        interleavePortable(phases, ld, s, u0, lead, add, res, out);
        i = lead;
        const __m512 vadd = _mm512_set1_ps(add);
        for (; i + 16 * s <= n; i += 16 * s)
            interleavePow2(phases, ld, s, (u0 + i) / s, vadd, res ? res + i : nullptr, out + i);
        return interleavePortable(phases, ld, s, u0 + i, n - i, add, res ? res + i : nullptr, out + i);
    }
    if (16 % s == 0 && ld * s < (std::int64_t{1} << 30)) {
        alignas(64) std::int32_t lanes[16];
        for (int l = 0; l < 16; ++l) lanes[l] = static_cast<std::int32_t>((u0 + l) % s * ld + (u0 + l) / s);
        __m512i idx = _mm512_load_si512(lanes);
        const __m512i step = _mm512_set1_epi32(static_cast<std::int32_t>(16 / s));
        const __m512 vadd = _mm512_set1_ps(add);
        for (; i + 16 <= n; i += 16) {
            __m512 v = _mm512_add_ps(_mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, idx, phases, 4), vadd);
            if (res) v = _mm512_add_ps(v, _mm512_loadu_ps(res + i));
            _mm512_storeu_ps(out + i, v);
            idx = _mm512_add_epi32(idx, step);
        }
    }
    interleavePortable(phases, ld, s, u0 + i, n - i, add, res ? res + i : nullptr, out + i);
}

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

__attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma"), flatten)) void thinBlockAvx512(
    const Conv1dGeometry& g, const float* x, const float* w, const float* bias, const Conv1dFusion& f, std::int64_t t0,
    std::int64_t n, float* win, float* y) {
    thinBlockBody<&copyRunAvx512>(g, x, w, bias, f, t0, n, win, y);
}

void thinBlockPortable(const Conv1dGeometry& g, const float* x, const float* w, const float* bias, const Conv1dFusion& f,
                       std::int64_t t0, std::int64_t n, float* win, float* y) {
    thinBlockBody<&copyRunPortable>(g, x, w, bias, f, t0, n, win, y);
}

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
    const auto block = activeIsa() == Isa::avx512 ? &thinBlockAvx512 : &thinBlockPortable;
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

// conv_transpose by phases: output t = q * stride + r gets, from tap k with
// k * dilation = j * stride + r, w[c][o][k] * x[c][q - j]. Row o * stride + r
// of the product is phase r of output channel o, its depth c * J + j.
void packedConvTranspose1d(const Conv1dGeometry& g, const float* x, const ConvWeight& w, const float* bias, float* y,
                           const Conv1dFusion& fused) {
    const std::int64_t Cg = g.inChannels / g.groups, Og = g.outChannels / g.groups, K = g.kernel, s = g.stride;
    const std::int64_t J = (K - 1) * g.dilation / s + 1, depth = Cg * J, M = Og * s, Lo = g.outLength;
    std::vector<std::int64_t> tapOf(static_cast<std::size_t>(s * J), -1);  // [r][j] -> k or -1
    for (std::int64_t k = 0; k < K; ++k) {
        const std::int64_t at = k * g.dilation;
        tapOf[static_cast<std::size_t>(at % s * J + at / s)] = k;
    }
    // Phase columns q with an output in [before, before + Lo).
    const std::int64_t q0 = g.before / s, N = (g.before + Lo - 1) / s - q0 + 1;
    Columns cols;
    cols.length = g.length;
    cols.taps = J;
    cols.slope = fused.inputSlope;
    for (std::int64_t j = 0; j < J; ++j) cols.offset.push_back(q0 - j);
    const Split sp = splitWork(g.groups, M, N, depth, s);
    runTasks(g.groups * sp.rowTasks * sp.colTasks, sp.parallel, [&](std::int64_t t) {
        const std::int64_t gi = t / (sp.rowTasks * sp.colTasks), m0 = t / sp.colTasks % sp.rowTasks * sp.rows;
        const std::int64_t n0 = t % sp.colTasks * sp.cols;
        const std::int64_t rows = std::min(sp.rows, M - m0), width = std::min(sp.cols, N - n0);
        Columns c = cols;
        std::int64_t rowBase = m0;  // first row of the block being multiplied
        c.x = x + gi * Cg * g.length;
        thread_local std::vector<float> run, band;
        // Rows [r0, r0 + rc) (of this task's), depth [k0, k0 + kc), as [rc][kc].
        const PanelSource a{false, [&](std::size_t k0, std::size_t kc, std::size_t r0, std::size_t rc, float* dst) {
                                const std::int64_t rb = rowBase + static_cast<std::int64_t>(r0);
                                const std::int64_t re = rb + static_cast<std::int64_t>(rc);
                                const std::int64_t oLo = rb / s, oHi = (re - 1) / s + 1;
                                const auto kb = static_cast<std::int64_t>(k0), ke = kb + static_cast<std::int64_t>(kc);
                                run.resize(static_cast<std::size_t>((oHi - oLo) * K));
                                for (std::int64_t ci = kb / J; ci * J < ke; ++ci) {
                                    // w[c][oLo .. oHi)[0 .. K) is one run of the weight.
                                    w.read(((gi * Cg + ci) * Og + oLo) * K, (oHi - oLo) * K, run.data());
                                    const std::int64_t jb = std::max(kb, ci * J) - ci * J, je = std::min(ke, ci * J + J) - ci * J;
                                    for (std::int64_t m = rb; m < re; ++m) {
                                        const std::int64_t o = m / s, r = m % s;
                                        float* d = dst + (m - rb) * static_cast<std::int64_t>(kc) + ci * J - kb;
                                        const float* wr = run.data() + (o - oLo) * K;
                                        for (std::int64_t j = jb; j < je; ++j) {
                                            const std::int64_t k = tapOf[static_cast<std::size_t>(r * J + j)];
                                            d[j] = k >= 0 ? wr[k] : 0.0f;
                                        }
                                    }
                                }
                            }};
        // Blocks of phase rows by bands of columns held in cache until they interleave. The weights are
        // expanded again per band and the input per block, the weights at several times the cost: bands
        // about four times as long as the blocks are high.
        const auto square = static_cast<std::int64_t>(std::sqrt(4.0 * double(kBandFloats)));
        const std::int64_t bands = (width + square - 1) / square;
        const std::int64_t bandCols = std::min(width, roundUp((width + bands - 1) / bands, kStripCols));
        const std::int64_t blockCap = std::max(s, kBandFloats / bandCols / s * s), blocks = (rows + blockCap - 1) / blockCap;
        const std::int64_t blockRows = std::min(rows, roundUp((rows + blocks - 1) / blocks, s));
        band.resize(static_cast<std::size_t>(blockRows * bandCols));
        const auto interleave = activeIsa() == Isa::avx512 ? &interleaveAvx512 : &interleavePortable;
        for (std::int64_t r0 = 0; r0 < rows; r0 += blockRows) {
            const std::int64_t rc = std::min(blockRows, rows - r0);
            rowBase = m0 + r0;
            for (std::int64_t b0 = 0; b0 < width; b0 += bandCols) {
                const std::int64_t bw = std::min(bandCols, width - b0), qb = q0 + n0 + b0;
                packedSgemm(static_cast<std::size_t>(rc), static_cast<std::size_t>(bw), static_cast<std::size_t>(depth), a,
                            c.source(n0 + b0), 0.0f, band.data(), static_cast<std::size_t>(bw));
                // Outputs [qb * s, (qb + bw) * s) of the full result, less the crop.
                const std::int64_t t0 = std::max<std::int64_t>(0, qb * s - g.before);
                const std::int64_t t1 = std::min(Lo, (qb + bw) * s - g.before);
                for (std::int64_t o = 0; o < rc / s && t1 > t0; ++o) {
                    const std::int64_t oc = gi * Og + rowBase / s + o;
                    interleave(band.data() + o * s * bw, bw, s, t0 + g.before - qb * s, t1 - t0, bias ? bias[oc] : 0.0f,
                               fused.residual ? fused.residual + oc * Lo + t0 : nullptr, y + oc * Lo + t0);
                }
            }
        }
    });
}

}  // namespace platform::accel
