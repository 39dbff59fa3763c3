// conv (1-3 spatial dims, groups, dilations, every pad type, bias): direct
// loops for depthwise filters and thin first layers, one product for 1x1
// filters, sgemm over im2col column blocks otherwise; and avg_pool, max_pool,
// l2_pool.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "platform/accel/Blas.hpp"
#include "platform/accel/DirectConv.hpp"
#include "platform/accel/PackedGemm.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "platform/accel/VectorOps.hpp"
#include "platform/ml/ops/ConvChain.hpp"
#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"
#include "platform/ml/ops/StoredWeight.hpp"

namespace ml::ops {

namespace {

using platform::accel::Transpose;

enum class PadType { valid, custom, same, sameLower };

using Spatial = platform::accel::ConvShape;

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

// Up to this many rows of the im2col matrix (input channels per group times
// taps) direct loops beat sgemm, whose packing dominates such thin products
// (a first layer with one input channel and a 3x3 filter has 9). Measured
// (BM_ThinProduct): the portable loops 1.6x at 9 rows, level at 18, sgemm
// ahead from 27; the AVX-512 tiles 1.9x at 9, 2x at 18 and 27, 1.4x at 64.
std::int64_t smallRows() {
    return platform::accel::activeIsa() == platform::accel::Isa::avx512 ? 64 : 18;
}

// Outputs from this size on are written with non-temporal stores (thin products).
constexpr std::size_t kStreamBytes = std::size_t{24} << 20;

struct ConvCall {
    const float* X;
    const float* W;     // [Cout, Cin / groups, taps], fp32
    const float* bias;  // [Cout] or null
    float* Y;
    std::int64_t N, Cin, Cout, groups;
    Spatial g;
    bool silu = false;  // on the result; true only where the kernel below runs it
};

// The weights as fp32: the one place the kernels read the weight tensor
// (weights stored compressed are expanded into scratch per call).
const float* convWeights(ExecContext& ctx, const Tensor& wt) { return denseWeight(ctx, wt); }

// One input and one output channel per group: direct loops per plane, a few
// planes per task.
void convDepthwise(const ConvCall& c) {
    const std::int64_t kc = c.g.kCount(), plane = c.g.inCount(), cols = c.g.outCount(), planes = c.N * c.Cout;
    const auto threads = static_cast<std::int64_t>(platform::accel::poolThreads());
    const auto run = [&](std::int64_t qb, std::int64_t qe) {
        for (std::int64_t q = qb; q < qe; ++q) {
            const std::int64_t o = q % c.Cout;
            platform::accel::depthwisePlane(c.g, c.X + q * plane, c.W + o * kc, c.bias ? c.bias[o] : 0.0f, c.Y + q * cols);
        }
        // While the task's planes are in cache (in one call: a plane's 188 values would leave a long scalar tail each).
        if (c.silu) platform::accel::silu(c.Y + qb * cols, c.Y + qb * cols, static_cast<std::size_t>((qe - qb) * cols));
    };
    // Small convolutions stay on the calling thread: waking workers costs more.
    if (threads <= 1 || planes <= 1 || double(planes) * double(cols) * double(kc) < double(1 << 17)) return run(0, planes);
    const std::int64_t group = std::max<std::int64_t>(1, planes / (4 * threads));
    claimTasks((planes + group - 1) / group, threads, [&](std::size_t, std::int64_t t) {
        run(t * group, std::min(planes, (t + 1) * group));
    });
}

// Bands of columns a convolution's products are cut into, set by the shape,
// never by the threads: OpenBLAS (which serves products the packed tiles do
// not) sums a band differently by its width.
constexpr std::int64_t kProductBands = 16;

// 1x1, stride 1, no padding: the input planes are the product's right operand as they stand.
void convPointwise(const ConvCall& c) {
    const std::int64_t Cg = c.Cin / c.groups, Og = c.Cout / c.groups, cols = c.g.outCount(), images = c.N * c.groups;
    const bool split = double(Og) * double(Cg) * double(cols) * double(images) >= double(1 << 23);
    const std::int64_t perImage = split ? std::max<std::int64_t>(1, (kProductBands + images - 1) / images) : 1;
    // The kernel is chosen from the whole image, not the chunk, so the thread
    // count never changes which kernel (and so which bits) a product gets.
    const bool packed = pointwisePacked(Og, Cg, cols);
    const std::int64_t chunk = std::min(cols, std::max<std::int64_t>(packed ? 32 : 16, ((cols + perImage - 1) / perImage + 15) / 16 * 16));
    const std::int64_t blocks = (cols + chunk - 1) / chunk;
    const auto run = [&](std::size_t tb, std::size_t te) {
        for (std::size_t t = tb; t < te; ++t) {
            const std::int64_t img = static_cast<std::int64_t>(t) / blocks, c0 = static_cast<std::int64_t>(t) % blocks * chunk;
            const std::int64_t n = img / c.groups, gi = img % c.groups;
            const auto M = static_cast<std::size_t>(Og), width = static_cast<std::size_t>(std::min(chunk, cols - c0));
            const auto ld = static_cast<std::size_t>(cols);
            float* y = c.Y + (n * c.Cout + gi * Og) * cols + c0;
            const float* w = c.W + gi * Og * Cg;
            const float* x = c.X + (n * c.Cin + gi * Cg) * cols + c0;
            const float* bias = c.bias ? c.bias + gi * Og : nullptr;
            pointwiseProduct(packed, M, width, static_cast<std::size_t>(Cg), w, x, ld, bias, y, ld);
        }
    };
    const auto tasks = static_cast<std::size_t>(images * blocks);
    if (split) platform::accel::parallelFor(tasks, 1, run);
    else run(0, tasks);
}

// Everything else: im2col column blocks, each multiplied while it is in cache,
// by direct loops when the block has few rows and by sgemm otherwise.
void convColumns(const ConvCall& c, ExecContext& ctx) {
    const Spatial& g = c.g;
    const std::int64_t Cg = c.Cin / c.groups, Og = c.Cout / c.groups, kc = g.kCount(), rows = Cg * kc;
    const std::int64_t plane = g.inCount(), cols = g.outCount();
    const bool small = rows <= smallRows();
    const auto threads = static_cast<std::int64_t>(platform::accel::poolThreads());
    const std::int64_t images = c.N * c.groups;
    const std::int64_t wantBlocks = std::max<std::int64_t>(1, (kProductBands + images - 1) / images);
    std::int64_t blockCols = std::max<std::int64_t>(16, (cols + wantBlocks - 1) / wantBlocks);
    if (small) blockCols = std::min(blockCols, std::max<std::int64_t>(64, (std::int64_t{1} << 14) / rows / 64 * 64));
    blockCols = std::min(blockCols, std::max<std::int64_t>(16, (std::int64_t{1} << 20) / std::max<std::int64_t>(rows, 1)));
    // Four blocks a band, claimed as threads come free: a thread that starts
    // late (a loaded machine) holds up no more than one block.
    blockCols = std::min(blockCols, std::max<std::int64_t>(256, ((cols + 4 * kProductBands - 1) / (4 * kProductBands) + 15) / 16 * 16));
    blockCols = std::min(blockCols, cols);
    const std::int64_t blocks = (cols + blockCols - 1) / blockCols;
    const std::int64_t tasks = images * blocks;
    // Small convolutions stay on the calling thread: waking workers costs more.
    const bool tiny = double(rows) * double(Og) * double(cols) * double(images) < double(1 << 18);
    const std::int64_t slots = tiny ? 1 : std::min(tasks, threads);
    float* scratch = ctx.scratchFloats(static_cast<std::size_t>(slots * rows * blockCols));
    const auto M = static_cast<std::size_t>(Og), K = static_cast<std::size_t>(rows);
    // An output far larger than the caches is only read again by the next op,
    // from memory: writing it past the caches saves reading each line first.
    const bool stream = double(c.N) * double(c.Cout) * double(cols) * sizeof(float) >= double(kStreamBytes);
    claimTasks(tasks, slots, [&](std::size_t slot, std::int64_t t) {
        float* col = scratch + static_cast<std::int64_t>(slot) * rows * blockCols;
        const std::int64_t img = t / blocks, blk = t % blocks;
        const std::int64_t n = img / c.groups, gi = img % c.groups;
        const std::int64_t c0 = blk * blockCols, c1 = std::min(cols, c0 + blockCols);
        const auto width = static_cast<std::size_t>(c1 - c0);
        platform::accel::im2colBlock(g, c.X + (n * c.Cin + gi * Cg) * plane, Cg, c0, c1, col);
        const float* w = c.W + gi * Og * rows;
        const float* bias = c.bias ? c.bias + gi * Og : nullptr;
        float* y = c.Y + (n * c.Cout + gi * Og) * cols + c0;
        if (small) {
            platform::accel::smallKProduct(M, width, K, w, col, width, bias, y, static_cast<std::size_t>(cols), stream);
        } else {
            pointwiseProduct(false, M, width, K, w, col, width, bias, y, static_cast<std::size_t>(cols));
        }
    });
}

// A 1x1 filter with stride 1 and no padding: the input is the product's operand as it stands.
bool pointwise(const Spatial& g) {
    bool one = g.kCount() == 1;
    for (int i = 0; i < g.S; ++i) {
        const auto iu = static_cast<std::size_t>(i);
        one = one && g.stride[iu] == 1 && g.before[iu] == 0 && g.after[iu] == 0;
    }
    return one;
}

void runConv(const ConvCall& c, ExecContext& ctx) {
    const std::int64_t Cg = c.Cin / c.groups, Og = c.Cout / c.groups;
    if (Cg == 1 && Og == 1) return convDepthwise(c);
    if (pointwise(c.g)) return convPointwise(c);
    convColumns(c, ctx);
}

class Conv final : public ConvKernel {
public:
    explicit Conv(GeometryArgs a) : a_(std::move(a)) {}

    Spatial geometry(ExecContext& ctx, const Shape& in, const Shape& wt) const override {
        const int S = spatial;
        if (in.rank != S + 2 || wt.rank != S + 2) ctx.fail("x and weight must have " + std::to_string(S) + " spatial dims");
        const std::int64_t Cin = in[1], Cout = wt[0];
        if (Cin % groups != 0 || Cout % groups != 0 || wt[1] * groups != Cin)
            ctx.fail("channels of x " + in.text() + " and weight " + wt.text() + " do not fit " + std::to_string(groups) +
                     " group(s)");
        Spatial g;
        g.S = S;
        for (int i = 0; i < S; ++i) {
            g.D[static_cast<std::size_t>(i)] = in[2 + i];
            g.K[static_cast<std::size_t>(i)] = wt[2 + i];
            if (wt[2 + i] <= 0) ctx.fail("kernel sizes must be positive");
        }
        layout(g, a_, ctx);
        return g;
    }

    void runFused(ExecContext& ctx, const ConvFusion& f) const override {
        const Tensor& in = ctx.in(f.x);
        const Tensor& wt = ctx.in(weight);
        const Spatial g = geometry(ctx, in.shape, wt.shape);
        const std::int64_t N = in.shape[0], Cin = in.shape[1], Cout = wt.shape[0];
        const Tensor* bt = bias >= 0 ? &ctx.in(bias) : nullptr;
        if (bt && bt->count() != Cout) ctx.fail("bias must have one value per output channel");
        Shape s{N, Cout};
        for (int i = 0; i < spatial; ++i) s.push(g.Do[static_cast<std::size_t>(i)]);
        checkCount(ctx, s);
        Tensor& out = ctx.out(0, s);
        if (out.count() == 0) return;
        const float* biasValues = bt ? bt->f() : nullptr;
        // A silu taken over runs last, over the whole result unless the depthwise planes run it.
        const auto siluAfter = [&] {
            if (!f.silu) return;
            float* o = out.f();
            parallelRange(out.count(), 8, [&](std::int64_t b, std::int64_t e) {
                platform::accel::silu(o + b, o + b, static_cast<std::size_t>(e - b));
            });
        };
        if (g.S == 1) {
            const platform::accel::Conv1dGeometry g1{Cin, Cout, groups, g.D[0], g.Do[0], g.K[0], g.stride[0], g.dil[0], g.before[0]};
            const bool packed = !pointwise(g) && platform::accel::packedConv1dServes(g1);
            if (packed || platform::accel::thinConv1dServes(g1)) {
                const auto w = convWeightOf(wt);
                const float* res = residualOf(ctx, f, s);
                const std::int64_t outPlane = Cout * g1.outLength;
                for (std::int64_t n = 0; n < N; ++n) {
                    const float* xn = in.f() + n * Cin * g1.length;
                    const platform::accel::Conv1dFusion fn{f.slope, res ? res + n * outPlane : nullptr};
                    if (packed) platform::accel::packedConv1d(g1, xn, w, biasValues, out.f() + n * outPlane, fn);
                    else platform::accel::thinConv1d(g1, xn, w, biasValues, out.f() + n * outPlane, fn);
                }
                return siluAfter();
            }
        }
        const bool depthwise = Cin == groups && Cout == groups;
        runConv(ConvCall{fusedInput(ctx, in, f.slope), convWeights(ctx, wt), biasValues, out.f(), N, Cin, Cout, groups, g,
                         f.silu && depthwise && f.residual < 0},
                ctx);
        addResidual(ctx, f, out);
        if (!depthwise || f.residual >= 0) siluAfter();
    }

private:
    GeometryArgs a_;
};

std::unique_ptr<Kernel> prepareConv(OpBuilder& b) {
    const auto [x, w, bias] = prepareConvInputs(b);
    int S = w.rank() >= 3 ? w.rank() - 2 : (x.rank() >= 3 ? x.rank() - 2 : -1);
    if (S < 1 || S > 3) b.fail("conv supports 1 to 3 spatial dimensions");
    GeometryArgs a;
    a.padType = padTypeOf(b, "valid");
    a.strides = listOr(b, "strides", static_cast<std::size_t>(S), 1);
    a.dilations = listOr(b, "dilations", static_cast<std::size_t>(S), 1);
    a.pad = listOr(b, "pad", 2 * static_cast<std::size_t>(S), 0);
    const std::int64_t groups = b.constInt("groups", 1);
    if (groups <= 0) b.fail("groups must be positive");
    auto k = std::make_unique<Conv>(a);
    k->x = x.slot;
    k->weight = w.slot;
    k->bias = bias.slot;
    k->spatial = S;
    k->groups = groups;
    k->weightConstant = w.constant;
    bool unit = a.strides.size() == static_cast<std::size_t>(S) && a.pad.size() == 2 * static_cast<std::size_t>(S);
    for (std::size_t i = 0; unit && i < static_cast<std::size_t>(S); ++i)
        unit = a.strides[i] == 1 && (a.padType != PadType::custom || (a.pad[2 * i] == 0 && a.pad[2 * i + 1] == 0));
    k->unitFilterUnpadded = unit;
    return k;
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
