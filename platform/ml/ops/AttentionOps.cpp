// scaled_dot_product_attention: softmax(Q K^T / sqrt(E) + M) V over the last
// axis, per batch of the leading dims (which broadcast). A boolean mask adds 0
// where true and -inf where false; a float mask is added as it is. Batches
// are split over the task pool, each with its own score tile.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/accel/Blas.hpp"
#include "platform/accel/Half.hpp"
#include "platform/accel/SmallProducts.hpp"
#include "platform/accel/VectorOps.hpp"
#include "platform/ml/ops/AttentionKernel.hpp"
#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"
#include "platform/ml/ops/Workspace.hpp"

namespace ml::ops {

namespace {

using platform::accel::Transpose;

// A value as attention reads it: its shape and strides (in elements). Read
// through a perm, transpose(value, perm) without a copy.
struct View {
    Shape shape;
    Strides strides{};
};

View viewOf(ExecContext& ctx, const Shape& shape, const std::vector<std::int64_t>& perm, const char* what) {
    View v;
    if (perm.empty()) {
        v.shape = shape;
        v.strides = denseStrides(shape);
        return v;
    }
    if (const char* fault = permutedView(shape, perm, v.shape, v.strides)) ctx.fail(std::string(what) + ": the transpose's " + fault);
    const int last = shape.rank - 1;
    if (last >= 0 && v.shape[last] > 1 && v.strides[static_cast<std::size_t>(last)] != 1)
        ctx.fail(std::string(what) + ": the transpose moves the last axis");
    return v;
}

// Where batch bi (row-major over `batch`) starts in a view whose leading
// dims broadcast to `batch`.
std::int64_t batchOffset(const View& v, const Shape& batch, std::int64_t bi) {
    const int shift = batch.rank - (v.shape.rank - 2);
    std::int64_t off = 0;
    for (int d = batch.rank - 1; d >= 0; --d) {
        const std::int64_t c = bi % batch[d];
        bi /= batch[d];
        const int own = d - shift;
        if (own >= 0 && v.shape[own] != 1) off += c * v.strides[static_cast<std::size_t>(own)];
    }
    return off;
}

Shape leading(const Shape& s, int keep) {
    Shape l;
    for (int i = 0; i + keep < s.rank; ++i) l.push(s[i]);
    return l;
}


void softmaxRows(float* s, std::int64_t rows, std::int64_t cols) {
    for (std::int64_t r = 0; r < rows; ++r) {
        float* row = s + r * cols;
        const float m = platform::accel::maxValue(row, static_cast<std::size_t>(cols));
        if (m == -std::numeric_limits<float>::infinity()) {
            // Every position masked: the reference gives NaN.
            for (std::int64_t j = 0; j < cols; ++j) row[j] = std::numeric_limits<float>::quiet_NaN();
            continue;
        }
        const float sum = platform::accel::exponentialsBelow(row, m, row, static_cast<std::size_t>(cols));
        platform::accel::scale(row, 1.0f / sum, row, static_cast<std::size_t>(cols));
    }
}

// Query rows per block, at most, when several heads split over the pool;
// blocks of even size then keep at least the packed product's 48 rows.
constexpr std::int64_t kAttentionRowBlock = 96;

std::unique_ptr<Kernel> prepareAttention(OpBuilder& b) {
    const ValueRef q = b.input("query");
    const ValueRef k = b.input("key");
    const ValueRef v = b.input("value");
    const ValueRef mask = b.optionalInput("attn_mask");
    b.expectOutputs(1);
    b.expectStorage(q, "query", {Storage::f32});
    b.expectStorage(k, "key", {Storage::f32});
    b.expectStorage(v, "value", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    auto kernel = std::make_unique<AttentionKernel>();
    kernel->query.slot = q.slot;
    kernel->key.slot = k.slot;
    kernel->value.slot = v.slot;
    kernel->mask = mask.slot;
    kernel->boolMask = mask && mask.dtype() == DType::boolean;
    if (mask && !kernel->boolMask) b.expectStorage(mask, "attn_mask", {Storage::f32});
    return kernel;
}

}  // namespace

void AttentionKernel::run(ExecContext& ctx) const {
    const Tensor& Q = ctx.in(query.slot);
    const Tensor& K = ctx.in(key.slot);
    const Tensor& V = ctx.in(value.slot);
    const Tensor* M = mask >= 0 ? &ctx.in(mask) : nullptr;
    const View Qv = viewOf(ctx, Q.shape, query.perm, "query"), Kv = viewOf(ctx, K.shape, key.perm, "key");
    const View Vv = viewOf(ctx, V.shape, value.perm, "value");
    const Shape &qs = Qv.shape, &ks = Kv.shape, &vs = Vv.shape;
    if (qs.rank < 3 || ks.rank != qs.rank || vs.rank != qs.rank) ctx.fail("query, key and value must share a rank of 3 or more");
    const int r = qs.rank;
    const std::int64_t L = qs[r - 2], E = qs[r - 1], S = ks[r - 2], EV = vs[r - 1];
    if (ks[r - 1] != E) ctx.fail("key " + ks.text() + " does not match query " + qs.text());
    if (vs[r - 2] != S) ctx.fail("value " + vs.text() + " does not match key " + ks.text());
    auto batch = broadcastShapes(leading(qs, 2), leading(ks, 2));
    if (batch) batch = broadcastShapes(*batch, leading(vs, 2));
    if (!batch) ctx.fail("the leading dimensions of query, key and value do not broadcast");
    // Rows of a view are its second last axis; their elements lie together.
    const std::int64_t qld = Qv.strides[static_cast<std::size_t>(r - 2)], kld = Kv.strides[static_cast<std::size_t>(r - 2)];
    const std::int64_t vld = Vv.strides[static_cast<std::size_t>(r - 2)];
    // The mask broadcasts to [batch..., L, S].
    Strides mStrides{};
    Shape full = *batch;
    full.push(L);
    full.push(S);
    if (M) {
        if (M->rank() > full.rank || !broadcastShapes(M->shape, full) || *broadcastShapes(M->shape, full) != full)
            ctx.fail("attn_mask " + M->shape.text() + " does not broadcast to " + full.text());
        mStrides = broadcastStrides(M->shape, full);
    }
    Shape os = *batch;
    os.push(L);
    os.push(EV);
    // Written as transpose(result, resultPerm) when the planner took that over.
    View Ov;
    Ov.shape = os;
    Ov.strides = denseStrides(os);
    Shape made = os;
    if (!resultPerm.empty()) {
        const View t = viewOf(ctx, os, resultPerm, "result");
        made = t.shape;
        const Strides dense = denseStrides(made);
        for (std::size_t i = 0; i < resultPerm.size(); ++i)
            Ov.strides[static_cast<std::size_t>(*normalizeAxis(resultPerm[i], os.rank))] = dense[i];
    }
    Tensor& out = ctx.out(0, made);
    const std::int64_t old = Ov.strides[static_cast<std::size_t>(os.rank - 2)];
    const std::int64_t batches = batch->count();
    if (out.count() == 0) return;
    // Every path keeps an L x S score tile (per thread when heads split).
    ctx.checkBudget(Shape{L, S});
    const float scale = E > 0 ? 1.0f / std::sqrt(static_cast<float>(E)) : 1.0f;
    const int br = batch->rank;
    // Key and value may be a key/value state's own memory, in fp16
    // (a cache update whose value only attention reads; see the planner).
    bool kHalf = false, vHalf = false;
    for (const auto& [slot, id] : ctx.step().stateMemory) {
        const auto& chain = ctx.workspace().chains[static_cast<std::size_t>(id)];
        if (!chain.elided || !chain.half) continue;
        kHalf = kHalf || (slot == key.slot && key.perm.empty());
        vHalf = vHalf || (slot == value.slot && value.perm.empty());
    }
    const bool row = L == 1;
    const bool rowKernels = platform::accel::smallProductsActive();
    // Several query rows go through float products: halves are widened first.
    const auto widened = [&](const Tensor& t) {
        float* f = ctx.scratchFloats(static_cast<std::size_t>(t.count()) + 1);
        platform::accel::halfToFloat(static_cast<const std::uint16_t*>(t.data), f, static_cast<std::size_t>(t.count()));
        return f;
    };
    const float* kf = kHalf && (!row || !rowKernels) ? widened(K) : K.f();
    const float* vf = vHalf && (!row || !rowKernels) ? widened(V) : V.f();
    if (kf != K.f()) kHalf = false;
    if (vf != V.f()) vHalf = false;
    const auto rowsOf = [](bool half, const void* base, std::int64_t offset, std::int64_t ld) {
        platform::accel::RowWeights w;
        w.codec = half ? platform::accel::RowWeights::Codec::f16 : platform::accel::RowWeights::Codec::f32;
        w.data = half ? static_cast<const void*>(static_cast<const std::uint16_t*>(base) + offset)
                      : static_cast<const void*>(static_cast<const float*>(base) + offset);
        w.ld = static_cast<std::size_t>(ld);
        return w;
    };
    // Query rows [l0, l1) of batch bi.
    auto one = [&](std::int64_t bi, std::int64_t l0, std::int64_t l1, float* scores, bool split) {
        auto gemm = split ? &platform::accel::sgemm : &platform::accel::sgemmSerial;
        const std::int64_t rows = l1 - l0;
        const float* qp = Q.f() + batchOffset(Qv, *batch, bi) + l0 * qld;
        const std::int64_t ko = batchOffset(Kv, *batch, bi), vo = batchOffset(Vv, *batch, bi);
        const float* kp = kHalf ? nullptr : kf + ko;
        const float* vp = vHalf ? nullptr : vf + vo;
        float* op = out.f() + batchOffset(Ov, *batch, bi) + l0 * old;
        if (S == 0) {
            for (std::int64_t l = 0; l < rows; ++l) std::memset(op + l * old, 0, static_cast<std::size_t>(EV) * 4);
            return;
        }
        std::int64_t base = 0, sl = 0, ss = 0;
        if (M) {
            std::int64_t rem = bi;
            for (int d = br - 1; d >= 0; --d) {
                base += (rem % (*batch)[d]) * mStrides[static_cast<std::size_t>(d)];
                rem /= (*batch)[d];
            }
            sl = mStrides[static_cast<std::size_t>(br)];
            ss = mStrides[static_cast<std::size_t>(br + 1)];
            base += l0 * sl;
        }
        // One query row (a decode step): products of a row, which need
        // no packing of the keys and values, over the positions up to the
        // last one the mask lets through. Past it every weight is exactly
        // zero (a -inf or boolean-false mask, or one below -1e30 beside a
        // finite score), so those keys and values are never read.
        std::int64_t live = S;
        if (row && M) {
            const auto dead = [&](std::int64_t p) {
                const std::int64_t at = base + p * ss;
                return boolMask ? M->i()[at] == 0 : M->f()[at] <= -1e30f;
            };
            while (live > 0 && dead(live - 1)) --live;
            // All masked: the full row, which gives the reference's NaN.
            if (live == 0) live = S;
        }
        const auto uL = static_cast<std::size_t>(rows), uS = static_cast<std::size_t>(live), uE = static_cast<std::size_t>(E);
        if (row) {
            // A decode step's cache is cold (the weights went through the
            // caches since): ask for all of this head's keys and values at once.
            if (kld == E)
                platform::accel::prefetchRange(kHalf ? static_cast<const void*>(static_cast<const std::uint16_t*>(K.data) + ko) : kp,
                                               uS * uE * (kHalf ? 2 : 4));
            if (vld == EV)
                platform::accel::prefetchRange(vHalf ? static_cast<const void*>(static_cast<const std::uint16_t*>(V.data) + vo) : vp,
                                               uS * static_cast<std::size_t>(EV) * (vHalf ? 2 : 4));
        }
        if (E == 0) {
            std::memset(scores, 0, uL * uS * 4);
        } else if (row && (kHalf || rowKernels)) {
            platform::accel::rowDots(rowsOf(kHalf, kHalf ? K.data : kf, ko, kld), qp, uS, uE, scores);
            for (std::size_t p = 0; p < uS; ++p) scores[p] *= scale;
        } else if (row) {
            platform::accel::sgemvSerial(Transpose::no, uS, uE, scale, kp, static_cast<std::size_t>(kld), qp, 0.0f, scores);
        } else {
            gemm(Transpose::no, Transpose::yes, uL, uS, uE, scale, qp, static_cast<std::size_t>(qld), kp, static_cast<std::size_t>(kld), 0.0f,
                 scores, uS);
        }
        if (M)
            for (std::int64_t l = 0; l < rows; ++l)
                for (std::int64_t p = 0; p < live; ++p) {
                    const std::int64_t at = base + l * sl + p * ss;
                    float& dst = scores[l * live + p];
                    if (boolMask) {
                        if (M->i()[at] == 0) dst = -std::numeric_limits<float>::infinity();
                    } else {
                        dst += M->f()[at];
                    }
                }
        softmaxRows(scores, rows, live);
        const auto uEV = static_cast<std::size_t>(EV);
        if (!row) {
            gemm(Transpose::no, Transpose::no, uL, uEV, uS, 1.0f, scores, uS, vp, static_cast<std::size_t>(vld), 0.0f, op,
                 static_cast<std::size_t>(old));
            return;
        }
        // Positions at the end whose weight came out exactly zero (a
        // finite mask far below the live scores) add nothing: their
        // values are not read.
        std::size_t used = uS;
        while (used > 1 && scores[used - 1] == 0.0f) --used;
        if (vHalf || rowKernels) platform::accel::weightedRows(rowsOf(vHalf, vHalf ? V.data : vf, vo, vld), scores, used, uEV, op);
        else platform::accel::sgemvSerial(Transpose::yes, used, uEV, 1.0f, vp, static_cast<std::size_t>(vld), scores, 0.0f, op);
    };
    const std::int64_t work = L * S * (E + EV);
    if (batches == 1) {
        float* scores = ctx.scratchFloats(static_cast<std::size_t>(L * S) + 1);
        one(0, 0, L, scores, true);
        return;
    }
    // Several batches (heads) go in blocks of query rows, set by the shape
    // alone (so the sums do not depend on the thread count): eight heads
    // then keep more than eight threads busy, and a late one holds up less.
    const std::int64_t blocks = (L + kAttentionRowBlock - 1) / kAttentionRowBlock;
    const std::int64_t blockRows = (L + blocks - 1) / blocks;
    const auto block = [&](std::int64_t c, float* scores) {
        const std::int64_t bi = c / blocks, l0 = c % blocks * blockRows;
        one(bi, l0, std::min(L, l0 + blockRows), scores, false);
    };
    if (batches * work < (std::int64_t{1} << 18) || platform::accel::poolThreads() <= 1) {
        float* scores = ctx.scratchFloats(static_cast<std::size_t>(blockRows * S) + 1);
        for (std::int64_t c = 0; c < batches * blocks; ++c) block(c, scores);
        return;
    }
    // The chunk function holds two words, so it needs no heap memory.
    const auto tileSize = static_cast<std::size_t>(blockRows * S) + 1;
    platform::accel::parallelFor(static_cast<std::size_t>(batches * blocks), 1, [f = &block, tileSize](std::size_t c0, std::size_t c1) {
        // A score tile per thread, kept: a decode step would otherwise allocate one per chunk.
        thread_local std::vector<float> tile;
        if (tile.size() < tileSize) tile.resize(tileSize);
        float* scores = tile.data();
        for (std::size_t c = c0; c < c1; ++c) (*f)(static_cast<std::int64_t>(c), scores);
    });
}

void registerAttentionOps(OpRegistry& r) { r.add("scaled_dot_product_attention", 18, &prepareAttention); }

}  // namespace ml::ops
