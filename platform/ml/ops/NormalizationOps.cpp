// layer_norm, batch_norm, instance_norm, l2_norm and local_response_norm.
// The default -O2 cost model leaves the elementwise loops scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#include <cmath>
#include <vector>

#include "platform/accel/VectorOps.hpp"
#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"

namespace ml::ops {

namespace {

// Upper bound on len in normalizeColumns. It sizes that function's four stack arrays, 6 KiB in
// all, so a longer block would write past their ends; prepareLayerNorm cuts its columns to this
// width.
constexpr std::int64_t kColumnBlock = 256;

#if defined(__x86_64__)
// The function is built twice, for AVX2 and for the baseline CPU, and the variant that fits the
// machine is picked at run time. On other targets the macro is empty.
#define NORM_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define NORM_CLONES
#endif

// Layer norm of `len` (<= kColumnBlock) contiguous columns over R rows
// `inner` apart: each column's sums in double in row order (the arithmetic
// of one column at a time), in vector loops across the columns.
NORM_CLONES void normalizeColumns(const float* v, std::int64_t R, std::int64_t inner, std::int64_t len, float eps,
                                  const float* gamma, const float* beta, float* w) {
    double sum[kColumnBlock], var[kColumnBlock];
    float mean[kColumnBlock], inv[kColumnBlock];
    for (std::int64_t j = 0; j < len; ++j) sum[j] = var[j] = 0;
    // The rows are walked in the outer loop, so each step reads contiguous memory. The means must
    // be finished before the second pass can take deviations from them.
    for (std::int64_t k = 0; k < R; ++k)
        for (std::int64_t j = 0; j < len; ++j) sum[j] += v[k * inner + j];
    // From here on sum holds the mean. With no rows it is 0 instead of 0 / 0.
    for (std::int64_t j = 0; j < len; ++j) sum[j] = R ? sum[j] / static_cast<double>(R) : 0;
    for (std::int64_t k = 0; k < R; ++k)
        for (std::int64_t j = 0; j < len; ++j) {
            // The deviation is taken from the unrounded double mean; the float copy made below
            // serves only the output pass.
            const double d = v[k * inner + j] - sum[j];
            var[j] += d * d;
        }
    for (std::int64_t j = 0; j < len; ++j) {
        // Population variance, divided by R and not R - 1: a column holding 1 and 3 has mean 2 and
        // variance 1, so it comes out as about -1 and 1.
        const double vr = R ? var[j] / static_cast<double>(R) : 0;
        // With a positive eps inside the root, a constant column gets a finite factor and comes
        // out as 0 before beta.
        inv[j] = static_cast<float>(1.0 / std::sqrt(vr + eps));
        mean[j] = static_cast<float>(sum[j]);
    }
    for (std::int64_t k = 0; k < R; ++k) {
        // gamma and beta hold one value per row of the normalised dims, shared by all columns.
        const float gk = gamma ? gamma[k] : 1.0f, bk = beta ? beta[k] : 0.0f;
        const float* vk = v + k * inner;
        float* wk = w + k * inner;
        // The choice is made once per row, outside the column loops, so that each loop has no
        // branch and can be vectorised.
        if (gamma && beta)
            for (std::int64_t j = 0; j < len; ++j) wk[j] = (vk[j] - mean[j]) * inv[j] * gk + bk;
        else if (gamma)
            for (std::int64_t j = 0; j < len; ++j) wk[j] = (vk[j] - mean[j]) * inv[j] * gk;
        else if (beta)
            for (std::int64_t j = 0; j < len; ++j) wk[j] = (vk[j] - mean[j]) * inv[j] + bk;
        else
            for (std::int64_t j = 0; j < len; ++j) wk[j] = (vk[j] - mean[j]) * inv[j];
    }
}

// The kernel views the input as outer x R x inner: the dims before the axes, the normalised ones
// and those after. Shape [2, 3, 4] with axis 1 gives outer 2, R 3 and inner 4, that is 8 columns
// of 3 values, each normalised by itself.
std::unique_ptr<Kernel> prepareLayerNorm(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    const ValueRef gamma = b.optionalInput("gamma"), beta = b.optionalInput("beta");
    // A missing "axes" normalises over every dim. An empty list is a different case: it marks no
    // dim, and each element then forms its own group.
    const bool all = !b.has("axes");
    const auto axes = all ? std::vector<std::int64_t>{} : b.constInts("axes");
    const float eps = static_cast<float>(b.constFloat("epsilon", 1e-5));
    return makeKernel([xs = x.slot, gs = gamma.slot, bs = beta.slot, all, axes, eps](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const int r = in.rank();
        std::array<bool, kMaxRank> mask{};
        if (all) {
            for (int i = 0; i < r; ++i) mask[static_cast<std::size_t>(i)] = true;
        } else {
            for (auto a : axes) {
                // Axes are resolved on each run, against the rank of the tensor that arrives.
                // Going through the mask makes their order and duplicates irrelevant: {2, 1}, {1,
                // 2} and {-1, 1} are the same for rank 3.
                auto ax = normalizeAxis(a, r);
                if (!ax) ctx.fail("axis out of range");
                mask[static_cast<std::size_t>(*ax)] = true;
            }
        }
        int first = -1, last = -1;
        for (int i = 0; i < r; ++i)
            if (mask[static_cast<std::size_t>(i)]) {
                // Axes {0, 2} stop here at i = 2, since last is still 0. A gap would leave a dim
                // that fits none of outer, R and inner.
                if (first >= 0 && last != i - 1) ctx.fail("layer_norm axes must be consecutive");
                if (first < 0) first = i;
                last = i;
            }
        std::int64_t outer = 1, R = 1, inner = 1;
        for (int i = 0; i < r; ++i) {
            if (first >= 0 && i < first) outer *= in.shape[i];
            else if (first >= 0 && i <= last) R *= in.shape[i];
            else inner *= in.shape[i];
        }
        // No dim was marked (a scalar input or an empty list), so the loop above put everything
        // into inner. Moving it to outer with R = 1 sends single-element groups to the contiguous
        // form.
        if (first < 0) outer = in.count(), inner = 1;
        const Tensor* g = gs >= 0 ? &ctx.in(gs) : nullptr;
        const Tensor* bt = bs >= 0 ? &ctx.in(bs) : nullptr;
        // Only the element counts are compared, as both are read as flat arrays of R values.
        if ((g && g->count() != R) || (bt && bt->count() != R)) ctx.fail("gamma and beta must match the normalised dims");
        Tensor& out = ctx.out(0, in.shape);
        const float* a = in.f();
        float* o = out.f();
        if (inner == 1) {
            // Contiguous rows: the vector form.
            parallelRange(outer, R, [&](std::int64_t qb, std::int64_t qe) {
                for (std::int64_t q = qb; q < qe; ++q)
                    platform::accel::normalizeLayer(a + q * R, static_cast<std::size_t>(R), eps, g ? g->f() : nullptr,
                                                    bt ? bt->f() : nullptr, o + q * R);
            });
            return;
        }
        // Normalised dims ahead of others: blocks of contiguous columns.
        constexpr std::int64_t kBlock = kColumnBlock;
        // Rounded up: inner = 600 makes blocks of 256, 256 and 88 columns. An empty inner makes no
        // blocks and so no tasks, and the division by blocks below is not reached.
        const std::int64_t blocks = (inner + kBlock - 1) / kBlock;
        parallelRange(outer * blocks, R * std::min(inner, kBlock) * 3, [&](std::int64_t qb, std::int64_t qe) {
            for (std::int64_t q = qb; q < qe; ++q) {
                // Tasks number the blocks of one group after another: with 3 blocks per group, q =
                // 4 is group 1, columns from 256 on.
                const std::int64_t p = q / blocks, c0 = q % blocks * kBlock;
                normalizeColumns(a + p * R * inner + c0, R, inner, std::min(kBlock, inner - c0), eps, g ? g->f() : nullptr,
                                 bt ? bt->f() : nullptr, o + p * R * inner + c0);
            }
        });
    });
}

// The mean and variance come in as arguments and are not computed from x. The kernel folds them
// with gamma and beta into one factor and one offset per channel, which leaves one multiplication
// and one addition per element.
std::unique_ptr<Kernel> prepareBatchNorm(OpBuilder& b) {
    const ValueRef x = b.input("x");
    const ValueRef mean = b.input("mean"), var = b.input("variance");
    const ValueRef gamma = b.optionalInput("gamma"), beta = b.optionalInput("beta");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    for (const auto* v : {&mean, &var}) b.expectStorage(*v, "statistics", {Storage::f32});
    const float eps = static_cast<float>(b.constFloat("epsilon", 1e-5));
    return makeKernel([xs = x.slot, ms = mean.slot, vs = var.slot, gs = gamma.slot, bs = beta.slot, eps](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        if (in.rank() < 2) ctx.fail("batch_norm needs [N, C, ...]");
        const std::int64_t C = in.shape[1];
        const Tensor& m = ctx.in(ms);
        const Tensor& v = ctx.in(vs);
        const Tensor* g = gs >= 0 ? &ctx.in(gs) : nullptr;
        const Tensor* bt = bs >= 0 ? &ctx.in(bs) : nullptr;
        if (m.count() != C || v.count() != C || (g && g->count() != C) || (bt && bt->count() != C))
            ctx.fail("statistics must have one value per channel");
        std::int64_t inner = 1;
        for (int i = 2; i < in.rank(); ++i) inner *= in.shape[i];
        const std::int64_t N = in.shape[0];
        Tensor& out = ctx.out(0, in.shape);
        // Both arrays are filled before the parallel part starts and only read inside it, so the
        // threads can share them.
        float* scale = ctx.scratchFloats(static_cast<std::size_t>(C));
        float* shift = ctx.scratchFloats(static_cast<std::size_t>(C));
        for (std::int64_t c = 0; c < C; ++c) {
            // (x - m) * s + b is rewritten as x * s + (b - m * s). Leaving eps aside, mean 2,
            // variance 4, gamma 3 and beta 1 give scale 1.5 and shift -2, so x = 4 becomes 4.
            const float s = (g ? g->f()[c] : 1.0f) / std::sqrt(v.f()[c] + eps);
            scale[c] = s;
            shift[c] = (bt ? bt->f()[c] : 0.0f) - m.f()[c] * s;
        }
        parallelRange(N * C, inner, [&](std::int64_t qb, std::int64_t qe) {
            for (std::int64_t q = qb; q < qe; ++q) {
                // A task is one channel of one batch entry, q = n * C + c, so the remainder is the
                // channel whatever chunk a thread got.
                const std::int64_t c = q % C;
                const float* a = in.f() + q * inner;
                float* o = out.f() + q * inner;
                for (std::int64_t k = 0; k < inner; ++k) o[k] = a[k] * scale[c] + shift[c];
            }
        });
    });
}

// Has the channel layout of batch_norm, but takes the statistics from the elements of each channel
// of each batch entry, on every run. These slices are handled one after another on the calling
// thread.
std::unique_ptr<Kernel> prepareInstanceNorm(OpBuilder& b) {
    const ValueRef x = b.input("x");
    const ValueRef gamma = b.optionalInput("gamma"), beta = b.optionalInput("beta");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    const float eps = static_cast<float>(b.constFloat("epsilon", 1e-5));
    return makeKernel([xs = x.slot, gs = gamma.slot, bs = beta.slot, eps](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        if (in.rank() < 3) ctx.fail("instance_norm needs [N, C, ...]");
        const std::int64_t C = in.shape[1];
        const Tensor* g = gs >= 0 ? &ctx.in(gs) : nullptr;
        const Tensor* bt = bs >= 0 ? &ctx.in(bs) : nullptr;
        if ((g && g->count() != C) || (bt && bt->count() != C)) ctx.fail("gamma and beta must have one value per channel");
        std::int64_t inner = 1;
        for (int i = 2; i < in.rank(); ++i) inner *= in.shape[i];
        Tensor& out = ctx.out(0, in.shape);
        for (std::int64_t q = 0; q < in.shape[0] * C; ++q) {
            const std::int64_t c = q % C;
            const float* a = in.f() + q * inner;
            float* o = out.f() + q * inner;
            double sum = 0, sq = 0;
            for (std::int64_t k = 0; k < inner; ++k) sum += a[k];
            // An empty slice gets mean and variance 0 instead of 0 / 0.
            const double mean = inner ? sum / static_cast<double>(inner) : 0;
            for (std::int64_t k = 0; k < inner; ++k) sq += (a[k] - mean) * (a[k] - mean);
            const double var = inner ? sq / static_cast<double>(inner) : 0;
            const float s = static_cast<float>((g ? g->f()[c] : 1.0f) / std::sqrt(var + eps));
            // The same folding into factor and offset as in batch_norm; a constant slice therefore
            // comes out close to beta, or to 0 without one.
            const float sh = (bt ? bt->f()[c] : 0.0f) - static_cast<float>(mean) * s;
            for (std::int64_t k = 0; k < inner; ++k) o[k] = a[k] * s + sh;
        }
    });
}

// Divides each group by its Euclidean length: a group holding 3 and 4 becomes about 0.6 and 0.8.
std::unique_ptr<Kernel> prepareL2Norm(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    const float eps = static_cast<float>(b.constFloat("epsilon", 1e-6));
    return makeKernel([xs = x.slot, eps](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        // The norm runs over the last three dims (all dims of a smaller tensor).
        std::int64_t inner = 1;
        // Shape [2, 3, 4, 4] gives two groups of 48 elements. Below rank 3 the start is held at 0,
        // so the whole tensor is one group.
        for (int i = std::max(0, in.rank() - 3); i < in.rank(); ++i) inner *= in.shape[i];
        Tensor& out = ctx.out(0, in.shape);
        // An empty group would otherwise divide by zero.
        const std::int64_t outer = inner ? in.count() / inner : 0;
        for (std::int64_t p = 0; p < outer; ++p) {
            const float* a = in.f() + p * inner;
            double s = 0;
            for (std::int64_t k = 0; k < inner; ++k) s += double(a[k]) * a[k];
            // A positive eps keeps the factor finite for an all-zero group, which stays zero.
            const float inv = static_cast<float>(1.0 / std::sqrt(s + eps));
            for (std::int64_t k = 0; k < inner; ++k) out.f()[p * inner + k] = a[k] * inv;
        }
    });
}

// Divides each element by a power of the energy around it: the sum of squares at the same position
// in the neighbouring channels. The sum is built afresh for each element, so the cost grows with
// size.
std::unique_ptr<Kernel> prepareLrn(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    const std::int64_t size = b.constInt("size");
    // Rejected during preparation because the kernel divides by size.
    if (size <= 0) b.fail("size must be positive");
    const double alpha = b.constFloat("alpha", 1e-4), beta = b.constFloat("beta", 0.75), k = b.constFloat("k", 1.0);
    return makeKernel([xs = x.slot, size, alpha, beta, k](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        if (in.rank() < 3) ctx.fail("local_response_norm needs [N, C, ...]");
        const std::int64_t C = in.shape[1];
        std::int64_t inner = 1;
        for (int i = 2; i < in.rank(); ++i) inner *= in.shape[i];
        Tensor& out = ctx.out(0, in.shape);
        // An even size puts the extra channel above c: size 4 covers c - 1 to c + 2, size 5 covers
        // c - 2 to c + 2.
        const std::int64_t half = (size - 1) / 2;
        for (std::int64_t n = 0; n < in.shape[0]; ++n)
            for (std::int64_t c = 0; c < C; ++c)
                for (std::int64_t i = 0; i < inner; ++i) {
                    double s = 0;
                    // The window is cut at the first and last channel: with size 5, channel 0 sums
                    // channels 0 to 2 at most. The divisor below remains the full size, so edge
                    // channels get a smaller term.
                    for (std::int64_t j = std::max<std::int64_t>(0, c - half); j <= std::min(C - 1, c + size - 1 - half); ++j) {
                        const float v = in.f()[(n * C + j) * inner + i];
                        s += double(v) * v;
                    }
                    const std::int64_t q = (n * C + c) * inner + i;
                    out.f()[q] = static_cast<float>(in.f()[q] / std::pow(k + alpha / static_cast<double>(size) * s, beta));
                }
    });
}

}  // namespace

// The prepare functions are local to their unnamed namespace; other code reaches them through the
// pointers registered here.
void registerNormalizationOps(OpRegistry& r) {
    r.add("layer_norm", 15, &prepareLayerNorm);
    r.add("batch_norm", 15, &prepareBatchNorm);
    r.add("instance_norm", 15, &prepareInstanceNorm);
    r.add("l2_norm", 15, &prepareL2Norm);
    r.add("local_response_norm", 15, &prepareLrn);
}

}  // namespace ml::ops
