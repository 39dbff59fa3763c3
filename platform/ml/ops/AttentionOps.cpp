// scaled_dot_product_attention: softmax(Q K^T / sqrt(E) + M) V over the last
// axis, per batch of the leading dims (which broadcast). A boolean mask adds 0
// where true and -inf where false; a float mask is added as it is. Batches
// are split over the task pool, each with its own score tile.
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/accel/Blas.hpp"
#include "platform/accel/Half.hpp"
#include "platform/accel/SmallProducts.hpp"
#include "platform/accel/VectorMath.hpp"
#include "platform/accel/VectorOps.hpp"
#include "platform/ml/ops/AttentionKernel.hpp"
#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"
#include "platform/ml/ops/Workspace.hpp"

namespace ml::ops {

namespace {

using platform::accel::Transpose;

// A value as attention reads it: its shape and strides (in elements). Read
// through a perm, transpose(value, perm) without a copy; with repeated
// heads, coordinate c of axis groupAxis reads head c / groups (interleaved)
// or c % heads.
struct View {
    Shape shape;
    Strides strides{};
    int groupAxis = -1;
    std::int64_t groups = 1, heads = 1;
    bool interleaved = true;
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

// An operand's view, its heads repeated when the planner took over a tile.
View operandView(ExecContext& ctx, const Shape& shape, const AttentionKernel::Operand& o, const char* what) {
    View v = viewOf(ctx, shape, o.perm, what);
    if (o.groups <= 1) return v;
    bool planned = static_cast<int>(o.source.size()) == v.shape.rank && o.headAxis >= 0 && o.headAxis < v.shape.rank;
    for (int i = 0; planned && i < v.shape.rank; ++i) planned = v.shape[i] == o.source[static_cast<std::size_t>(i)];
    if (!planned) ctx.fail(std::string(what) + " " + v.shape.text() + " is not the shape its repeated heads were planned for");
    v.groupAxis = o.headAxis;
    v.heads = v.shape[o.headAxis];
    v.groups = o.groups;
    v.interleaved = o.interleaved;
    v.shape[o.headAxis] *= o.groups;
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
        if (own < 0 || v.shape[own] == 1) continue;
        const std::int64_t at = own != v.groupAxis ? c : v.interleaved ? c / v.groups : c % v.heads;
        off += at * v.strides[static_cast<std::size_t>(own)];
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
        // The softmax op's exponentials (vectorised on every instruction set),
        // so a fused attention and the ops it stands for agree.
        const auto inv = static_cast<float>(1.0 / platform::accel::exponentialsShifted(row, m, row, static_cast<std::size_t>(cols)));
        platform::accel::scale(row, inv, row, static_cast<std::size_t>(cols));
    }
}

// Past the last position a mask row lets through every weight is exactly
// zero (a -inf or boolean-false mask, or one below -1e30 beside a finite
// score), so a decode step never reads those keys and values. The end of
// what is left; all of S when every position is masked (the reference's NaN).
std::int64_t liveEnd(const Tensor& M, bool boolMask, bool fillDead, std::int64_t base, std::int64_t ss, std::int64_t S) {
    if (boolMask && !fillDead) return S;
    const auto dead = [&](std::int64_t p) {
        const std::int64_t a = base + p * ss;
        return boolMask ? M.i()[a] == 0 : M.f()[a] <= -1e30f;
    };
    std::int64_t live = S;
    if (ss == 1) {
        // Whole blocks first, each tested without a branch per position.
        constexpr std::int64_t kBlock = 64;
        while (live >= kBlock) {
            bool any = false;
            const std::int64_t from = base + live - kBlock;
            if (boolMask)
                for (std::int64_t p = 0; p < kBlock; ++p) any |= M.i()[from + p] != 0;
            else
                for (std::int64_t p = 0; p < kBlock; ++p) any |= !(M.f()[from + p] <= -1e30f);
            if (any) break;
            live -= kBlock;
        }
    }
    while (live > 0 && dead(live - 1)) --live;
    return live == 0 ? S : live;
}

// Query rows per block, at most, when several heads split over the pool;
// blocks of even size then keep at least the packed product's 48 rows.
constexpr std::int64_t kAttentionRowBlock = 96;
// Groups a decode step's head looks back over for one reading the same keys and values.
constexpr std::int64_t kGroupScan = 64;
// Positions per run of a decode step's cache: the unit its heads split into
// over the pool, whose keys and values stay in the second-level cache.
constexpr std::int64_t kDecodeRun = 128;
// Positions per piece of a run scored at once; between pieces the caches
// are asked for more, so reading memory overlaps the arithmetic.
constexpr std::int64_t kDecodePiece = 32;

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
    const View Qv = operandView(ctx, Q.shape, query, "query"), Kv = operandView(ctx, K.shape, key, "key");
    const View Vv = operandView(ctx, V.shape, value, "value");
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
        // A decode step first scans the first mask row, which the weights have
        // since pushed out of the caches: ask for it while the rest is set up.
        if (L == 1 && mStrides[static_cast<std::size_t>(full.rank - 1)] == 1)
            platform::accel::prefetchRange(M->data, static_cast<std::size_t>(S) * 4);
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
    const float scale = !std::isnan(this->scale) ? this->scale : E > 0 ? 1.0f / std::sqrt(static_cast<float>(E)) : 1.0f;
    // Masked positions past the last live one weigh exactly nothing only
    // when their score is far below any other.
    const bool fillDead = fill <= -1e30f;
    const int br = batch->rank;
    // Key and value may be a key/value state's own memory, in fp16
    // (a cache update whose value only attention reads; see the planner).
    const bool kHalf = key.perm.empty() && ctx.halfStateMemory(key.slot);
    const bool vHalf = value.perm.empty() && ctx.halfStateMemory(value.slot);
    const bool row = L == 1;
    const bool rowKernels = platform::accel::smallProductsActive();
    // Where batch bi's mask row starts.
    const auto maskBase = [&](std::int64_t bi) {
        std::int64_t base = 0;
        for (int d = br - 1; d >= 0; --d) {
            base += (bi % (*batch)[d]) * mStrides[static_cast<std::size_t>(d)];
            bi /= (*batch)[d];
        }
        return base;
    };
    if (row) {
        // One query row per head (a decode step). Heads that read the same
        // keys and values under the same mask (the query heads of one
        // key/value head) go together, so each run of the cache is read once
        // for all of them. The cache is cut into runs of kDecodeRun
        // positions, set by the positions alone, and the runs of every group
        // split over the pool: each run's softmax is taken against its own
        // largest score, and the runs of a row are merged in order after, so
        // the sums are the same at every thread count and whoever a row goes
        // with, and a short head count still keeps every thread busy.
        const auto uB = static_cast<std::size_t>(batches);
        if (S == 0) {
            for (std::int64_t bi = 0; bi < batches; ++bi) std::memset(out.f() + batchOffset(Ov, *batch, bi), 0, static_cast<std::size_t>(EV) * 4);
            return;
        }
        // Per batch: key, value and mask offsets, and its group's live
        // positions; then per batch its query's offset.
        auto* at = reinterpret_cast<std::int64_t*>(ctx.scratchInts(uB * 10 + 2));
        std::int64_t* queryAt = at + 4 * batches;
        // Groups: their first batch, their last, how many; per batch the next of its group (-1: none).
        std::int32_t* leaders = ctx.scratchInts(uB);
        std::int32_t* tails = ctx.scratchInts(uB);
        std::int32_t* sizes = ctx.scratchInts(uB);
        std::int32_t* nextOf = ctx.scratchInts(uB);
        std::int64_t groups = 0, widest = 1;
        const std::int64_t ss = M ? mStrides[static_cast<std::size_t>(br + 1)] : 0;
        for (std::int64_t bi = 0; bi < batches; ++bi) {
            std::int64_t* o = at + 4 * bi;
            o[0] = batchOffset(Kv, *batch, bi);
            o[1] = batchOffset(Vv, *batch, bi);
            o[2] = M ? maskBase(bi) : 0;
            queryAt[bi] = batchOffset(Qv, *batch, bi);
            nextOf[bi] = -1;
            // Grouping looks back over at most kGroupScan groups: many
            // batches of heads are not worth a quadratic search.
            std::int64_t found = -1;
            for (std::int64_t g = std::max<std::int64_t>(0, groups - kGroupScan); g < groups && found < 0; ++g) {
                const std::int64_t* lo = at + 4 * leaders[g];
                if (lo[0] == o[0] && lo[1] == o[1] && lo[2] == o[2]) found = g;
            }
            if (found < 0) {
                // Heads mostly share one mask row: scan it once.
                if (!M) o[3] = S;
                else if (groups > 0 && at[4 * leaders[groups - 1] + 2] == o[2]) o[3] = at[4 * leaders[groups - 1] + 3];
                else o[3] = liveEnd(*M, boolMask, fillDead, o[2], ss, S);
                leaders[groups] = tails[groups] = static_cast<std::int32_t>(bi);
                sizes[groups++] = 1;
                continue;
            }
            nextOf[tails[found]] = static_cast<std::int32_t>(bi);
            tails[found] = static_cast<std::int32_t>(bi);
            widest = std::max<std::int64_t>(widest, ++sizes[found]);
        }
        const std::int64_t runs = (S + kDecodeRun - 1) / kDecodeRun;
        // Per group, run and row of the group: the run's largest score, its
        // sum of exponentials and its weighted values.
        const std::int64_t partFloats = EV + 2;
        ctx.checkBudget(Shape{groups * runs * widest, partFloats});
        float* partials = ctx.scratchFloats(static_cast<std::size_t>(groups * runs * widest * partFloats) + 1);
        // Positions per tile of widened keys or values: a tile stays in the first-level cache.
        const std::int64_t width = std::max<std::int64_t>({E, EV, 1});
        const std::int64_t block = std::max<std::int64_t>(8, 8192 / width);
        const auto loadRows = [&](bool half, const void* base, std::int64_t offset, std::int64_t ld, std::int64_t cols,
                                  std::int64_t p0, std::int64_t n, float* tile) {
            const auto uc = static_cast<std::size_t>(cols);
            if (ld == cols) {
                const std::int64_t first = offset + p0 * ld;
                if (half) platform::accel::halfToFloat(static_cast<const std::uint16_t*>(base) + first, tile, uc * static_cast<std::size_t>(n));
                else std::memcpy(tile, static_cast<const float*>(base) + first, uc * static_cast<std::size_t>(n) * 4);
                return;
            }
            for (std::int64_t r = 0; r < n; ++r) {
                const std::int64_t first = offset + (p0 + r) * ld;
                if (half) platform::accel::halfToFloat(static_cast<const std::uint16_t*>(base) + first, tile + r * cols, uc);
                else std::memcpy(tile + r * cols, static_cast<const float*>(base) + first, uc * 4);
            }
        };
        const auto rowsOf = [](bool half, const void* base, std::int64_t offset, std::int64_t ld) {
            platform::accel::RowWeights w;
            w.codec = half ? platform::accel::RowWeights::Codec::f16 : platform::accel::RowWeights::Codec::f32;
            w.data = half ? static_cast<const void*>(static_cast<const std::uint16_t*>(base) + offset)
                          : static_cast<const void*>(static_cast<const float*>(base) + offset);
            w.ld = static_cast<std::size_t>(ld);
            return w;
        };
        const auto uE = static_cast<std::size_t>(E), uEV = static_cast<std::size_t>(EV);
        constexpr float kNone = -std::numeric_limits<float>::infinity();
        // Only the runs that hold live positions become tasks (group by
        // group, in order); the merge reads no others.
        std::int32_t* liveRuns = ctx.scratchInts(static_cast<std::size_t>(groups));
        std::int32_t* taskGroup = ctx.scratchInts(static_cast<std::size_t>(groups * runs));
        std::int32_t* taskRun = ctx.scratchInts(static_cast<std::size_t>(groups * runs));
        std::int64_t tasks = 0;
        for (std::int64_t g = 0; g < groups; ++g) {
            liveRuns[g] = static_cast<std::int32_t>((at[4 * leaders[g] + 3] + kDecodeRun - 1) / kDecodeRun);
            for (std::int32_t c = 0; c < liveRuns[g]; ++c, ++tasks) {
                taskGroup[tasks] = static_cast<std::int32_t>(g);
                taskRun[tasks] = c;
            }
        }
        // The cache is cold (the weights went through the caches since):
        // positions [r0, r1) of task t's run asked for, keys or values.
        const auto fetchRows = [&](std::int64_t t, std::int64_t r0, std::int64_t r1, bool keys, bool values) {
            const std::int64_t* o = at + 4 * leaders[taskGroup[t]];
            const std::int64_t p0 = taskRun[t] * kDecodeRun;
            r1 = std::min(r1, o[3] - p0);
            if (r0 >= r1) return;
            if (keys && kld == E)
                platform::accel::prefetchRange(static_cast<const char*>(K.data) + (o[0] + (p0 + r0) * E) * (kHalf ? 2 : 4),
                                               static_cast<std::size_t>((r1 - r0) * E) * (kHalf ? 2 : 4));
            if (values && vld == EV)
                platform::accel::prefetchRange(static_cast<const char*>(V.data) + (o[1] + (p0 + r0) * EV) * (vHalf ? 2 : 4),
                                               static_cast<std::size_t>((r1 - r0) * EV) * (vHalf ? 2 : 4));
        };
        // Task t's run; `used` holds a row end per row of the group. A run
        // not asked for before (`streamed`, the first of a chunk) is asked
        // for here; the run of task `ahead` (-1: none) while this one is
        // scored, so the next task finds it in cache.
        const auto runOf = [&](std::int64_t t, std::int64_t ahead, bool streamed, float* scores, float* tile, std::int64_t* used) {
            const std::int64_t g = taskGroup[t], c = taskRun[t];
            const std::int64_t leader = leaders[g];
            const std::int64_t* o = at + 4 * leader;
            const std::int64_t ko = o[0], vo = o[1], base = o[2], live = o[3];
            float* part = partials + (g * runs + c) * widest * partFloats;
            const std::int64_t p0 = c * kDecodeRun;
            const std::int64_t n = std::min(kDecodeRun, live - p0);
            // Scoring starts with the keys, all asked for at once; the row
            // kernels score in pieces, which the rest is asked for along with.
            const bool pieces = rowKernels && E > 0;
            if (streamed) fetchRows(t, 0, kDecodeRun, true, !pieces);
            if (ahead >= 0 && !pieces) fetchRows(ahead, 0, kDecodeRun, true, true);
            if (E == 0) {
                std::memset(scores, 0, static_cast<std::size_t>(widest * kDecodeRun) * 4);
            } else if (rowKernels) {
                // Each piece's keys are scored while its values and a share of
                // the next run arrive (a piece's scores do not depend on the
                // others, so the bits are those of one pass).
                const std::int64_t count = (n + kDecodePiece - 1) / kDecodePiece;
                for (std::int64_t i = 0; i < count; ++i) {
                    const std::int64_t q0 = i * kDecodePiece, qn = std::min(kDecodePiece, n - q0);
                    if (streamed) fetchRows(t, q0, q0 + kDecodePiece, false, true);
                    if (ahead >= 0) fetchRows(ahead, i * kDecodeRun / count, (i + 1) * kDecodeRun / count, true, true);
                    std::int64_t j = 0;
                    for (std::int64_t bi = leader; bi >= 0; bi = nextOf[bi])
                        platform::accel::rowDots(rowsOf(kHalf, K.data, ko + (p0 + q0) * kld, kld), Q.f() + queryAt[bi],
                                                 static_cast<std::size_t>(qn), uE, scores + j++ * kDecodeRun + q0);
                }
                for (std::int64_t j = 0; j < sizes[g]; ++j)
                    for (std::int64_t p = 0; p < n; ++p) scores[j * kDecodeRun + p] *= scale;
            } else {
                for (std::int64_t t0 = 0; t0 < n; t0 += block) {
                    const std::int64_t tn = std::min(block, n - t0);
                    loadRows(kHalf, K.data, ko, kld, E, p0 + t0, tn, tile);
                    std::int64_t j = 0;
                    for (std::int64_t bi = leader; bi >= 0; bi = nextOf[bi])
                        platform::accel::sgemvSerial(Transpose::no, static_cast<std::size_t>(tn), uE, scale, tile, uE,
                                                     Q.f() + queryAt[bi], 0.0f, scores + j++ * kDecodeRun + t0);
                }
            }
            // The run's softmax against its own largest score. The positions
            // at its end whose weight came out exactly zero add nothing, so
            // each row reads values up to its own end.
            std::int64_t j = 0, most = 0;
            for (std::int64_t bi = leader; bi >= 0; bi = nextOf[bi], ++j) {
                float* sc = scores + j * kDecodeRun;
                float* pj = part + j * partFloats;
                if (M)
                    for (std::int64_t p = 0; p < n; ++p) {
                        const std::int64_t a = base + (p0 + p) * ss;
                        if (boolMask) {
                            if (M->i()[a] == 0) sc[p] = fill;
                        } else {
                            sc[p] += M->f()[a];
                        }
                    }
                const float top = platform::accel::maxValue(sc, static_cast<std::size_t>(n));
                pj[0] = top;
                used[j] = 0;
                if (top == kNone) continue;  // weighs nothing beside any other run
                pj[1] = static_cast<float>(platform::accel::exponentialsShifted(sc, top, sc, static_cast<std::size_t>(n)));
                std::int64_t u = n;
                while (u > 1 && sc[u - 1] == 0.0f) --u;
                used[j] = u;
                most = std::max(most, u);
                if (EV == 0 || !rowKernels) continue;
                platform::accel::weightedRows(rowsOf(vHalf, V.data, vo + p0 * vld, vld), sc, static_cast<std::size_t>(u), uEV,
                                              pj + 2);
            }
            if (EV == 0 || rowKernels) return;
            for (std::int64_t t0 = 0; t0 < most; t0 += block) {
                const std::int64_t tn = std::min(block, most - t0);
                loadRows(vHalf, V.data, vo, vld, EV, p0 + t0, tn, tile);
                j = 0;
                for (std::int64_t bi = leader; bi >= 0; bi = nextOf[bi], ++j) {
                    const std::int64_t take = std::min(tn, used[j] - t0);
                    if (take <= 0) continue;
                    platform::accel::sgemvSerial(Transpose::yes, static_cast<std::size_t>(take), uEV, 1.0f, tile, uEV,
                                                 scores + j * kDecodeRun + t0, t0 == 0 ? 0.0f : 1.0f, part + j * partFloats + 2);
                }
            }
        };
        // Per thread: the rows' ends, their scores and one tile of keys or values.
        const auto tileFloats = static_cast<std::size_t>(2 * widest + widest * kDecodeRun + block * width) + 1;
        // Each thread keeps one, as the calling thread does alone: the same budget at every thread count.
        ctx.checkBudget(Shape{static_cast<std::int64_t>(tileFloats)});
        // The runs of group g's rows merged in order: weights rescaled to the row's largest score.
        const auto mergeGroup = [&](std::int64_t g) {
            std::int64_t j = 0;
            for (std::int64_t bi = leaders[g]; bi >= 0; bi = nextOf[bi], ++j) {
                float* op = out.f() + batchOffset(Ov, *batch, bi);
                const auto partOf = [&](std::int64_t c) { return partials + ((g * runs + c) * widest + j) * partFloats; };
                float top = kNone;
                for (std::int64_t c = 0; c < liveRuns[g]; ++c) top = std::max(top, partOf(c)[0]);
                if (top == kNone) {
                    // Every position masked: the reference gives NaN.
                    for (std::int64_t e = 0; e < EV; ++e) op[e] = std::numeric_limits<float>::quiet_NaN();
                    continue;
                }
                std::memset(op, 0, uEV * 4);
                double sum = 0;
                for (std::int64_t c = 0; c < liveRuns[g]; ++c) {
                    const float* pc = partOf(c);
                    if (pc[0] == kNone) continue;
                    const float w = std::exp(pc[0] - top);
                    sum += static_cast<double>(pc[1]) * w;
                    if (w != 0.0f)
                        for (std::size_t e = 0; e < uEV; ++e) op[e] += w * pc[2 + e];
                }
                platform::accel::scale(op, static_cast<float>(1.0 / sum), op, uEV);
            }
        };
        // Runs of each group still to finish: whoever finishes the last merges
        // the group, while the other threads go on with other groups' runs.
        std::int32_t* pending = ctx.scratchInts(static_cast<std::size_t>(groups));
        std::memcpy(pending, liveRuns, static_cast<std::size_t>(groups) * sizeof(std::int32_t));
        // Tasks [first, last) in turn, each next run asked for while the one before it is scored.
        const auto task = [&](std::int64_t first, std::int64_t last, float* buffer) {
            for (std::int64_t t = first; t < last; ++t) {
                const std::int32_t g = taskGroup[t];
                runOf(t, t + 1 < last ? t + 1 : -1, t == first, buffer + 2 * widest, buffer + 2 * widest + widest * kDecodeRun,
                      reinterpret_cast<std::int64_t*>(buffer));
                if (std::atomic_ref<std::int32_t>(pending[g]).fetch_sub(1, std::memory_order_acq_rel) == 1) mergeGroup(g);
            }
        };
        if (tasks == 1 || batches * S * (E + EV) < (std::int64_t{1} << 18) || platform::accel::poolThreads() <= 1) {
            float* buffer = ctx.scratchFloats(tileFloats);
            task(0, tasks, buffer);
        } else {
            // The chunk function holds two words, so it needs no heap memory.
            platform::accel::parallelFor(static_cast<std::size_t>(tasks), 1, [f = &task, tileFloats](std::size_t c0, std::size_t c1) {
                // Kept per thread: a decode step would otherwise allocate one per chunk.
                thread_local std::vector<float> buffer;
                if (buffer.size() < tileFloats) buffer.resize(tileFloats);
                (*f)(static_cast<std::int64_t>(c0), static_cast<std::int64_t>(c1), buffer.data());
            });
        }
        return;
    }
    // Several query rows go through float products: halves are widened first.
    const float* kf = kHalf ? ctx.widenedHalves(K) : K.f();
    const float* vf = vHalf ? ctx.widenedHalves(V) : V.f();
    // Query rows [l0, l1) of batch bi.
    auto one = [&](std::int64_t bi, std::int64_t l0, std::int64_t l1, float* scores, bool split) {
        auto gemm = split ? &platform::accel::sgemm : &platform::accel::sgemmSerial;
        const std::int64_t rows = l1 - l0;
        const float* qp = Q.f() + batchOffset(Qv, *batch, bi) + l0 * qld;
        const float* kp = kf + batchOffset(Kv, *batch, bi);
        const float* vp = vf + batchOffset(Vv, *batch, bi);
        float* op = out.f() + batchOffset(Ov, *batch, bi) + l0 * old;
        if (S == 0) {
            for (std::int64_t l = 0; l < rows; ++l) std::memset(op + l * old, 0, static_cast<std::size_t>(EV) * 4);
            return;
        }
        std::int64_t base = 0, sl = 0, ss = 0;
        if (M) {
            base = maskBase(bi);
            sl = mStrides[static_cast<std::size_t>(br)];
            ss = mStrides[static_cast<std::size_t>(br + 1)];
            base += l0 * sl;
        }
        const auto uL = static_cast<std::size_t>(rows), uS = static_cast<std::size_t>(S), uE = static_cast<std::size_t>(E);
        if (E == 0)
            std::memset(scores, 0, uL * uS * 4);
        else
            gemm(Transpose::no, Transpose::yes, uL, uS, uE, scale, qp, static_cast<std::size_t>(qld), kp, static_cast<std::size_t>(kld), 0.0f,
                 scores, uS);
        if (M)
            for (std::int64_t l = 0; l < rows; ++l)
                for (std::int64_t p = 0; p < S; ++p) {
                    const std::int64_t at = base + l * sl + p * ss;
                    float& dst = scores[l * S + p];
                    if (boolMask) {
                        if (M->i()[at] == 0) dst = fill;
                    } else {
                        dst += M->f()[at];
                    }
                }
        softmaxRows(scores, rows, S);
        gemm(Transpose::no, Transpose::no, uL, static_cast<std::size_t>(EV), uS, 1.0f, scores, uS, vp, static_cast<std::size_t>(vld), 0.0f, op,
             static_cast<std::size_t>(old));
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
