// conv (1-3 spatial dims, groups, dilations, every pad type, bias) on sgemm
// over im2col column blocks, with direct kernels for depthwise filters; and
// avg_pool, max_pool, l2_pool.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/accel/Blas.hpp"
#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"
#include "platform/ml/ops/StoredWeight.hpp"

namespace ml::ops {

namespace {

using platform::accel::Transpose;

enum class PadType { valid, custom, same, sameLower };

struct Spatial {
    int S = 0;
    std::array<std::int64_t, 3> D{}, K{}, Do{}, stride{}, dil{}, before{}, after{};
    std::int64_t inCount() const { return D[0] * (S > 1 ? D[1] : 1) * (S > 2 ? D[2] : 1); }
    std::int64_t outCount() const { return Do[0] * (S > 1 ? Do[1] : 1) * (S > 2 ? Do[2] : 1); }
    std::int64_t kCount() const { return K[0] * (S > 1 ? K[1] : 1) * (S > 2 ? K[2] : 1); }
};

PadType padTypeOf(OpBuilder& b, const char* fallback) {
    const std::string p = b.constString("pad_type", std::string(fallback));
    if (p == "valid") return PadType::valid;
    if (p == "custom") return PadType::custom;
    if (p == "same") return PadType::same;
    if (p == "same_lower") return PadType::sameLower;
    b.fail("unknown pad_type '" + p + "'");
}

std::vector<std::int64_t> listOr(OpBuilder& b, const char* name, std::size_t n, std::int64_t fill) {
    if (!b.has(name)) return std::vector<std::int64_t>(n, fill);
    auto v = b.constInts(name);
    return v;
}

struct GeometryArgs {
    PadType padType = PadType::valid;
    std::vector<std::int64_t> strides, dilations, pad;
    bool ceilMode = false;
};

// Fills the output sizes and paddings of `g` (D and K set); false when the
// arguments do not fit the rank.
bool layout(Spatial& g, const GeometryArgs& a, ExecContext& ctx) {
    const auto S = static_cast<std::size_t>(g.S);
    if (a.strides.size() != S || a.dilations.size() != S) ctx.fail("strides and dilations need one value per spatial dim");
    if (a.padType == PadType::custom && a.pad.size() != 2 * S) ctx.fail("pad needs a before/after pair per spatial dim");
    for (std::size_t i = 0; i < S; ++i) {
        const std::int64_t s = a.strides[i], d = a.dilations[i];
        if (s <= 0 || d <= 0 || s > (1 << 20) || d > (1 << 20)) ctx.fail("strides and dilations must be positive");
        g.stride[i] = s;
        g.dil[i] = d;
        const std::int64_t keff = (g.K[i] - 1) * d + 1;
        std::int64_t pb = 0, pa = 0;
        if (a.padType == PadType::custom) {
            pb = a.pad[2 * i];
            pa = a.pad[2 * i + 1];
            if (pb < 0 || pa < 0 || pb > (1 << 24) || pa > (1 << 24)) ctx.fail("invalid padding");
        } else if (a.padType == PadType::same || a.padType == PadType::sameLower) {
            const std::int64_t out = (g.D[i] + s - 1) / s;
            const std::int64_t total = std::max<std::int64_t>(0, (out - 1) * s + keff - g.D[i]);
            pb = a.padType == PadType::same ? total / 2 : total - total / 2;
            pa = total - pb;
        }
        g.before[i] = pb;
        g.after[i] = pa;
        const std::int64_t span = g.D[i] + pb + pa - keff;
        std::int64_t out = span < 0 ? 0 : span / s + 1;
        if (a.ceilMode && span >= 0) {
            out = (span + s - 1) / s + 1;
            if ((out - 1) * s >= g.D[i] + pb) --out;  // the last window must start inside the input or left padding
        }
        g.Do[i] = out;
    }
    return true;
}

// ---- conv --------------------------------------------------------------------

// Column block [rows = Cg*K, cols = c1-c0] of image `x` (Cg channels) for output positions [c0, c1).
void im2col(const float* x, std::int64_t Cg, const Spatial& g, std::int64_t c0, std::int64_t c1, float* col) {
    const std::int64_t cols = c1 - c0;
    const std::int64_t kc = g.kCount();
    const std::int64_t plane = g.inCount();
    for (std::int64_t c = 0; c < Cg; ++c) {
        const float* xc = x + c * plane;
        for (std::int64_t k = 0; k < kc; ++k) {
            float* row = col + (c * kc + k) * cols;
            if (g.S == 1) {
                const std::int64_t off = k * g.dil[0] - g.before[0];
                const std::int64_t s = g.stride[0], D = g.D[0];
                if (s == 1) {
                    // Contiguous run with zero edges.
                    std::int64_t j = 0;
                    for (; j < cols && c0 + j + off < 0; ++j) row[j] = 0;
                    const std::int64_t end = std::min(cols, D - off - c0);
                    if (end > j) {
                        std::memcpy(row + j, xc + c0 + j + off, static_cast<std::size_t>(end - j) * 4);
                        j = end;
                    }
                    for (; j < cols; ++j) row[j] = 0;
                } else {
                    for (std::int64_t j = 0; j < cols; ++j) {
                        const std::int64_t p = (c0 + j) * s + off;
                        row[j] = (p >= 0 && p < D) ? xc[p] : 0.0f;
                    }
                }
                continue;
            }
            std::array<std::int64_t, 3> kk{};
            std::int64_t rem = k;
            for (int d = g.S - 1; d >= 0; --d) {
                kk[static_cast<std::size_t>(d)] = rem % g.K[static_cast<std::size_t>(d)];
                rem /= g.K[static_cast<std::size_t>(d)];
            }
            for (std::int64_t j = 0; j < cols; ++j) {
                std::int64_t o = c0 + j, off = 0;
                bool inside = true;
                std::array<std::int64_t, 3> od{};
                for (int d = g.S - 1; d >= 0; --d) {
                    od[static_cast<std::size_t>(d)] = o % g.Do[static_cast<std::size_t>(d)];
                    o /= g.Do[static_cast<std::size_t>(d)];
                }
                for (int d = 0; d < g.S; ++d) {
                    const auto du = static_cast<std::size_t>(d);
                    const std::int64_t p = od[du] * g.stride[du] - g.before[du] + kk[du] * g.dil[du];
                    if (p < 0 || p >= g.D[du]) {
                        inside = false;
                        break;
                    }
                    off = off * g.D[du] + p;
                }
                row[j] = inside ? xc[off] : 0.0f;
            }
        }
    }
}

// One output channel of a filter with a single input channel (depthwise).
void depthwise(const float* x, const float* w, const Spatial& g, float* out) {
    const std::int64_t n = g.outCount();
    if (g.S == 1) {
        const std::int64_t D = g.D[0], s = g.stride[0];
        std::fill(out, out + n, 0.0f);
        for (std::int64_t k = 0; k < g.K[0]; ++k) {
            const float wk = w[k];
            const std::int64_t off = k * g.dil[0] - g.before[0];
            // Output positions whose input index lies inside.
            std::int64_t lo = off < 0 ? (-off + s - 1) / s : 0;
            std::int64_t hi = D - off <= 0 ? 0 : std::min(n, (D - off - 1) / s + 1);
            if (s == 1)
                for (std::int64_t t = lo; t < hi; ++t) out[t] += wk * x[t + off];
            else
                for (std::int64_t t = lo; t < hi; ++t) out[t] += wk * x[t * s + off];
        }
        return;
    }
    const std::int64_t kc = g.kCount();
    for (std::int64_t o = 0; o < n; ++o) {
        std::array<std::int64_t, 3> od{};
        std::int64_t r = o;
        for (int d = g.S - 1; d >= 0; --d) {
            od[static_cast<std::size_t>(d)] = r % g.Do[static_cast<std::size_t>(d)];
            r /= g.Do[static_cast<std::size_t>(d)];
        }
        double acc = 0;
        for (std::int64_t k = 0; k < kc; ++k) {
            std::int64_t kr = k, off = 0;
            std::array<std::int64_t, 3> kk{};
            for (int d = g.S - 1; d >= 0; --d) {
                kk[static_cast<std::size_t>(d)] = kr % g.K[static_cast<std::size_t>(d)];
                kr /= g.K[static_cast<std::size_t>(d)];
            }
            bool inside = true;
            for (int d = 0; d < g.S; ++d) {
                const auto du = static_cast<std::size_t>(d);
                const std::int64_t p = od[du] * g.stride[du] - g.before[du] + kk[du] * g.dil[du];
                if (p < 0 || p >= g.D[du]) {
                    inside = false;
                    break;
                }
                off = off * g.D[du] + p;
            }
            if (inside) acc += double(w[k]) * x[off];
        }
        out[o] = static_cast<float>(acc);
    }
}

std::unique_ptr<Kernel> prepareConv(OpBuilder& b) {
    const ValueRef x = b.input("x");
    const ValueRef w = b.storedInput("weight");  // expanded per call when stored compressed
    if (!w) b.fail("missing argument 'weight'");
    const ValueRef bias = b.optionalInput("bias");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectStorage(w, "weight", {Storage::f32});
    if (bias) b.expectStorage(bias, "bias", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    int S = w.rank() >= 3 ? w.rank() - 2 : (x.rank() >= 3 ? x.rank() - 2 : -1);
    if (S < 1 || S > 3) b.fail("conv supports 1 to 3 spatial dimensions");
    GeometryArgs a;
    a.padType = padTypeOf(b, "valid");
    a.strides = listOr(b, "strides", static_cast<std::size_t>(S), 1);
    a.dilations = listOr(b, "dilations", static_cast<std::size_t>(S), 1);
    a.pad = listOr(b, "pad", 2 * static_cast<std::size_t>(S), 0);
    const std::int64_t groups = b.constInt("groups", 1);
    if (groups <= 0) b.fail("groups must be positive");
    return makeKernel([xs = x.slot, ws = w.slot, bs = bias.slot, S, a, groups](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const Tensor& wt = ctx.in(ws);
        if (in.rank() != S + 2 || wt.rank() != S + 2) ctx.fail("x and weight must have " + std::to_string(S) + " spatial dims");
        const std::int64_t N = in.shape[0], Cin = in.shape[1], Cout = wt.shape[0];
        if (Cin % groups != 0 || Cout % groups != 0 || wt.shape[1] * groups != Cin)
            ctx.fail("channels of x " + in.shape.text() + " and weight " + wt.shape.text() + " do not fit " +
                     std::to_string(groups) + " group(s)");
        Spatial g;
        g.S = S;
        for (int i = 0; i < S; ++i) {
            g.D[static_cast<std::size_t>(i)] = in.shape[2 + i];
            g.K[static_cast<std::size_t>(i)] = wt.shape[2 + i];
            if (wt.shape[2 + i] <= 0) ctx.fail("kernel sizes must be positive");
        }
        layout(g, a, ctx);
        const Tensor* bt = bs >= 0 ? &ctx.in(bs) : nullptr;
        if (bt && bt->count() != Cout) ctx.fail("bias must have one value per output channel");
        Shape s{N, Cout};
        for (int i = 0; i < S; ++i) s.push(g.Do[static_cast<std::size_t>(i)]);
        checkCount(ctx, s);
        Tensor& out = ctx.out(0, s);
        const std::int64_t cols = g.outCount();
        if (out.count() == 0) return;
        const std::int64_t Cg = Cin / groups, Og = Cout / groups, kc = g.kCount(), rows = Cg * kc;
        const std::int64_t plane = g.inCount();
        const float* X = in.f();
        const float* W = denseWeight(ctx, wt);
        float* Y = out.f();
        if (Cg == 1 && Og == 1) {
            parallelRange(N * Cout, cols * kc, [&](std::int64_t qb, std::int64_t qe) {
                for (std::int64_t q = qb; q < qe; ++q) depthwise(X + q * plane, W + (q % Cout) * kc, g, Y + q * cols);
            });
        } else {
            bool pointwise = kc == 1;
            for (int i = 0; i < S; ++i) {
                const auto iu = static_cast<std::size_t>(i);
                pointwise = pointwise && g.stride[iu] == 1 && g.before[iu] == 0 && g.after[iu] == 0;
            }
            const auto M = static_cast<std::size_t>(Og), K = static_cast<std::size_t>(rows);
            if (pointwise) {
                for (std::int64_t n = 0; n < N; ++n)
                    for (std::int64_t gi = 0; gi < groups; ++gi)
                        platform::accel::sgemm(Transpose::no, Transpose::no, M, static_cast<std::size_t>(cols), K, 1.0f,
                                               W + gi * Og * rows, K, X + (n * Cin + gi * Cg) * plane,
                                               static_cast<std::size_t>(cols), 0.0f, Y + (n * Cout + gi * Og) * cols,
                                               static_cast<std::size_t>(cols));
            } else {
                // Column blocks: enough of them to occupy the pool, each small enough to stay in cache.
                const std::int64_t threads = static_cast<std::int64_t>(platform::accel::poolThreads());
                const std::int64_t images = N * groups;
                const std::int64_t wantBlocks = std::max<std::int64_t>(1, (threads + images - 1) / images);
                std::int64_t blockCols = std::max<std::int64_t>(16, (cols + wantBlocks - 1) / wantBlocks);
                blockCols = std::min(blockCols, std::max<std::int64_t>(16, (std::int64_t{1} << 20) / std::max<std::int64_t>(rows, 1)));
                blockCols = std::min(blockCols, cols);
                const std::int64_t blocks = (cols + blockCols - 1) / blockCols;
                const std::int64_t tasks = images * blocks;
                const std::int64_t slots = std::min(tasks, threads);
                float* scratch = ctx.scratchFloats(static_cast<std::size_t>(slots * rows * blockCols));
                platform::accel::parallelFor(static_cast<std::size_t>(slots), 1, [&](std::size_t sb, std::size_t se) {
                    for (std::size_t slot = sb; slot < se; ++slot) {
                        float* col = scratch + static_cast<std::int64_t>(slot) * rows * blockCols;
                        for (std::int64_t t = static_cast<std::int64_t>(slot); t < tasks; t += slots) {
                            const std::int64_t img = t / blocks, blk = t % blocks;
                            const std::int64_t n = img / groups, gi = img % groups;
                            const std::int64_t c0 = blk * blockCols, c1 = std::min(cols, c0 + blockCols);
                            im2col(X + (n * Cin + gi * Cg) * plane, Cg, g, c0, c1, col);
                            platform::accel::sgemmSerial(Transpose::no, Transpose::no, M, static_cast<std::size_t>(c1 - c0),
                                                         K, 1.0f, W + gi * Og * rows, K, col,
                                                         static_cast<std::size_t>(c1 - c0), 0.0f,
                                                         Y + (n * Cout + gi * Og) * cols + c0, static_cast<std::size_t>(cols));
                        }
                    }
                });
            }
        }
        if (bt)
            for (std::int64_t q = 0; q < N * Cout; ++q) {
                const float bv = bt->f()[q % Cout];
                float* o = Y + q * cols;
                for (std::int64_t j = 0; j < cols; ++j) o[j] += bv;
            }
    });
}

// ---- pooling -------------------------------------------------------------------

enum class Pool { avg, max, l2 };

std::unique_ptr<Kernel> preparePool(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    const Pool kind = b.opType() == "avg_pool" ? Pool::avg : (b.opType() == "max_pool" ? Pool::max : Pool::l2);
    const auto kernel = b.constInts("kernel_sizes");
    const int S = static_cast<int>(kernel.size());
    if (S < 1 || S > 3) b.fail("pooling supports 1 to 3 spatial dimensions");
    for (auto k : kernel)
        if (k <= 0) b.fail("kernel sizes must be positive");
    GeometryArgs a;
    a.padType = padTypeOf(b, "valid");
    a.strides = listOr(b, "strides", static_cast<std::size_t>(S), 1);
    a.dilations = std::vector<std::int64_t>(static_cast<std::size_t>(S), 1);
    a.pad = listOr(b, "pad", 2 * static_cast<std::size_t>(S), 0);
    a.ceilMode = b.constBool("ceil_mode", false);
    const bool exclude = b.constBool("exclude_padding_from_average", false);
    return makeKernel([xs = x.slot, kernel, S, a, kind, exclude](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        if (in.rank() != S + 2) ctx.fail("x must have " + std::to_string(S) + " spatial dims");
        Spatial g;
        g.S = S;
        for (int i = 0; i < S; ++i) {
            g.D[static_cast<std::size_t>(i)] = in.shape[2 + i];
            g.K[static_cast<std::size_t>(i)] = kernel[static_cast<std::size_t>(i)];
        }
        layout(g, a, ctx);
        Shape s{in.shape[0], in.shape[1]};
        for (int i = 0; i < S; ++i) s.push(g.Do[static_cast<std::size_t>(i)]);
        checkCount(ctx, s);
        Tensor& out = ctx.out(0, s);
        const std::int64_t cols = g.outCount(), plane = g.inCount(), kc = g.kCount();
        const std::int64_t planes = in.shape[0] * in.shape[1];
        parallelRange(planes, cols * kc, [&](std::int64_t qb, std::int64_t qe) {
            for (std::int64_t q = qb; q < qe; ++q) {
                const float* xp = in.f() + q * plane;
                float* op = out.f() + q * cols;
                for (std::int64_t o = 0; o < cols; ++o) {
                    std::array<std::int64_t, 3> od{};
                    std::int64_t r = o;
                    for (int d = S - 1; d >= 0; --d) {
                        od[static_cast<std::size_t>(d)] = r % g.Do[static_cast<std::size_t>(d)];
                        r /= g.Do[static_cast<std::size_t>(d)];
                    }
                    double acc = kind == Pool::max ? -INFINITY : 0.0;
                    std::int64_t counted = 0, window = 0;
                    for (std::int64_t k = 0; k < kc; ++k) {
                        std::int64_t kr = k, off = 0;
                        std::array<std::int64_t, 3> kk{};
                        for (int d = S - 1; d >= 0; --d) {
                            kk[static_cast<std::size_t>(d)] = kr % g.K[static_cast<std::size_t>(d)];
                            kr /= g.K[static_cast<std::size_t>(d)];
                        }
                        bool inside = true, inPadded = true;
                        for (int d = 0; d < S; ++d) {
                            const auto du = static_cast<std::size_t>(d);
                            const std::int64_t p = od[du] * g.stride[du] - g.before[du] + kk[du];
                            if (p < -g.before[du] || p >= g.D[du] + g.after[du]) inPadded = false;
                            if (p < 0 || p >= g.D[du]) inside = false;
                            else off = off * g.D[du] + p;
                        }
                        if (inPadded) ++window;
                        if (!inside) continue;
                        const float v = xp[off];
                        ++counted;
                        if (kind == Pool::max) acc = (v > acc || v != v) ? v : acc;
                        else if (kind == Pool::avg) acc += v;
                        else acc += double(v) * v;
                    }
                    if (kind == Pool::avg) {
                        const std::int64_t div = exclude ? counted : window;
                        acc = div > 0 ? acc / static_cast<double>(div) : 0.0;
                    } else if (kind == Pool::l2) {
                        acc = std::sqrt(acc);
                    } else if (counted == 0) {
                        acc = 0;
                    }
                    op[o] = static_cast<float>(acc);
                }
            }
        });
    });
}

}  // namespace

void registerConvOps(OpRegistry& r) {
    r.add("conv", 15, &prepareConv);
    r.add("avg_pool", 15, &preparePool);
    r.add("max_pool", 15, &preparePool);
    r.add("l2_pool", 15, &preparePool);
}

}  // namespace ml::ops
