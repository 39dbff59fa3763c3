// linear, matmul and einsum on OpenBLAS sgemm/sgemv. Constant weights kept
// in their stored precision (fp16, int8, palettes) are multiplied through
// StoredWeight's panel and fused one-row kernels.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/ml/ops/ColumnPanels.hpp"
#include "platform/ml/ops/AttentionPartKernel.hpp"
#include "platform/ml/ops/LinearKernel.hpp"
#include "platform/ml/ops/StoredWeight.hpp"

#include "platform/accel/Blas.hpp"
#include "platform/accel/Half.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/PackedGemm.hpp"
#include "platform/accel/SmallProducts.hpp"
#include "platform/accel/VectorOps.hpp"
#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"
#include "platform/ml/ops/Workspace.hpp"

namespace ml::ops {

namespace {

using platform::accel::Transpose;

// Lays the bias down as the starting content of the output rows. The product that follows runs
// with beta 1 and adds onto it, so this must finish before the product starts.
void fillRows(float* y, std::int64_t rows, std::int64_t cols, const float* bias) {
    // Split too: a whole output written by one thread holds up the product's split.
    parallelRange(rows, cols, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t r = b; r < e; ++r) std::memcpy(y + r * cols, bias, static_cast<std::size_t>(cols) * 4);
    });
}

// ---- linear --------------------------------------------------------------------

// A fused linear's epilogue as the product's bands run it on a row of the result.
struct RowTail {
    // SiLU comes first and the residual is added to its result. Swapping the two steps would
    // change the values.
    bool silu = false;
    // Null means there is nothing to add. In that case scale is not applied either, since it
    // belongs to the add.
    const float* residual = nullptr;  // of the result's shape, rows `ld` apart
    std::size_t ld = 0;
    bool scaled = false;
    float scale = 1.0f;

    // The product may hand over just a piece of a row: c points at the piece itself, while row and
    // column say where it lies in the result. The residual is therefore indexed in full. With ld
    // 64, row 2 and column 16, it is read from element 2 * 64 + 16 = 144.
    static void run(const void* data, std::size_t row, std::size_t column, float* c, std::size_t n) {
        const auto& t = *static_cast<const RowTail*>(data);
        if (t.silu) platform::accel::silu(c, c, n);
        if (!t.residual) return;
        const float* r = t.residual + row * t.ld + column;
        // The mul's result is rounded before the add, as the two ops round it
        // (this file is built for the baseline ISA: nothing fuses them into an FMA).
        if (t.scaled)
            for (std::size_t i = 0; i < n; ++i) {
                const float scaled = c[i] * t.scale;
                c[i] = r[i] + scaled;
            }
        else
            for (std::size_t i = 0; i < n; ++i) c[i] = r[i] + c[i];
    }
};

// The epilogue over every row of y [rows, cols], split over the pool.
void runTail(const RowTail& tail, float* y, std::int64_t rows, std::int64_t cols) {
    // The work per row is given as eight times the column count, against one time in fillRows, so
    // the epilogue is split into finer shares than a plain copy.
    parallelRange(rows, cols * 8, [&](std::int64_t b, std::int64_t e) {
        // Whole rows are passed here, so the column is 0 and n is the full width.
        for (std::int64_t r = b; r < e; ++r) RowTail::run(&tail, static_cast<std::size_t>(r), 0, y + r * cols, static_cast<std::size_t>(cols));
    });
}

class Linear final : public LinearKernel {
public:
    // Packed form of a constant float weight, set by prepareLinear when the packed product is
    // active. It stays null for stored, integer or computed weights, and runInto then takes the
    // general path.
    std::shared_ptr<ColumnPanels> panels;

    // Computes x * weight^T + bias, then the epilogue, into the output slot the caller names. The
    // slot is a parameter so that a LinearGroup can run a member on its own and still have the
    // result land at the member's position. Shapes are checked here again because they may not be
    // known when the kernel is prepared.
    void runInto(ExecContext& ctx, const LinearEpilogue& epilogue, int output) const override {
        const Tensor& in = ctx.in(x);
        const Tensor& wt = ctx.in(weight);
        const Tensor* bt = bias >= 0 ? &ctx.in(bias) : nullptr;
        if (in.rank() < 1 || wt.rank() != 2) ctx.fail("linear needs x [..., D_in] and weight [D_out, D_in]");
        const std::int64_t din = wt.shape[1], dout = wt.shape[0];
        if (in.shape[in.rank() - 1] != din) ctx.fail("x " + in.shape.text() + " does not fit weight " + wt.shape.text());
        if (bt && bt->count() != dout) ctx.fail("bias must have D_out entries");
        Shape s = in.shape;
        s[s.rank - 1] = dout;
        Tensor& out = ctx.out(output, s);
        // The leading dimensions of x fold into one row count: x [2, 3, 64] with D_in 64 gives m =
        // 384 / 64 = 6. The separate branch for D_in 0 avoids a division by zero.
        const std::int64_t m = din == 0 ? in.count() / std::max<std::int64_t>(1, in.shape[in.rank() - 1]) : in.count() / din;
        if (m == 0 || dout == 0) return;
        if (!isFloat) {
            for (std::int64_t r = 0; r < m; ++r)
                for (std::int64_t o = 0; o < dout; ++o) {
                    // Sums are kept in 64 bits and start at the bias. The store then keeps the low
                    // 32 bits, so a sum of 2147483648 wraps to -2147483648 instead of saturating.
                    std::int64_t acc = bt ? bt->i()[o] : 0;
                    for (std::int64_t k = 0; k < din; ++k) acc += static_cast<std::int64_t>(in.i()[r * din + k]) * wt.i()[o * din + k];
                    out.i()[r * dout + o] = static_cast<std::int32_t>(static_cast<std::uint32_t>(acc));
                }
            return;
        }
        float* y = out.f();
        // Beta 1 keeps the bias rows already in y. Beta 0 makes the product overwrite y, whose old
        // content then does not matter.
        const float beta = bt ? 1.0f : 0.0f;
        const auto M = static_cast<std::size_t>(m), N = static_cast<std::size_t>(dout), K = static_cast<std::size_t>(din);
        // The residual is filled in below once its shape is checked. Its rows are N apart because
        // it must have exactly the shape of the result.
        RowTail tail{epilogue.silu, nullptr, N, epilogue.scaled, epilogue.scale};
        if (epilogue.residual >= 0) {
            const Tensor& r = ctx.in(epilogue.residual);
            // No broadcasting here: RowTail reads the residual as plain floats at the result's own
            // row and column, so another shape or storage would make it read the wrong elements.
            if (r.storage() != Storage::f32 || r.stored || r.shape != s) ctx.fail("the residual " + r.shape.text() + " does not match the result " + s.text());
            tail.residual = r.f();
        }
        // A scale without a residual does not count as an epilogue, matching RowTail::run, which
        // scales just before the add.
        const bool fused = tail.silu || tail.residual;
        // The packed product takes the bias and the epilogue itself, so neither fillRows nor
        // runTail may run on this path, or they would be applied twice. If the panels come back
        // null, control falls through to the general product below.
        if (const float* columns = K > 0 && panels && !wt.stored && platform::accel::packedGemmServes(M, N, K) ? panels->get() : nullptr)
            return platform::accel::sgemmColumns(Transpose::no, M, N, K, in.f(), K, columns, bt ? bt->f() : nullptr, 0.0f, y, N,
                                                 fused ? platform::accel::RowEpilogue{&RowTail::run, &tail} : platform::accel::RowEpilogue{});
        if (bt) fillRows(y, m, dout, bt->f());
        if (K == 0) {
            if (!bt) std::memset(y, 0, M * N * 4);
        } else {
            // WeightRows covers both plain floats and stored precisions, so this one call serves
            // weights of either kind.
            multiplyTransposed(in.f(), M, K, WeightRows::of(wt), N, beta, y, N);
        }
        // The epilogue needs finished sums, so it waits until the bias and the whole product are
        // in y.
        if (fused) runTail(tail, y, m, dout);
    }
};

std::unique_ptr<Kernel> prepareLinear(OpBuilder& b) {
    const ValueRef x = b.input("x");
    // Only a float linear asks for the weight in its stored precision. The integer loop in runInto
    // reads plain int32 values and could not use one.
    const ValueRef w = x.storage() == Storage::f32 ? b.storedInput("weight") : b.input("weight");
    if (!w) b.fail("missing argument 'weight'");
    const ValueRef bias = b.optionalInput("bias");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32, Storage::i32});
    if (w.storage() != x.storage() || b.outputStorage(0) != x.storage()) b.fail("x, weight and the result must share a type");
    if (bias && bias.storage() != x.storage()) b.fail("bias must match x");
    if (w.rank() != 2) b.fail("weight must be [D_out, D_in]");
    auto k = std::make_unique<Linear>();
    k->x = x.slot;
    k->weight = w.slot;
    // runInto takes a negative slot to mean that there is no bias.
    k->bias = bias.slot;
    k->isFloat = x.storage() == Storage::f32;
    const Tensor* wc = w.constant;
    const Tensor* bc = bias.constant;
    // Caught at preparation when both are constant. Otherwise runInto makes the same check on each
    // run.
    if (wc && bc && bc->count() != wc->shape[0]) b.fail("bias must have D_out entries");
    // Panels are built from plain float data, so a weight kept in its stored precision is left to
    // the general path.
    if (k->isFloat && wc && !wc->stored && platform::accel::packedGemmActive()) {
        k->panels = std::make_shared<ColumnPanels>(wc->f(), static_cast<std::size_t>(wc->shape[0]), static_cast<std::size_t>(wc->shape[1]),
                                                   b.pageRelease(w));
        b.keepLazy(k->panels);
    }
    return k;
}

}  // namespace

std::unique_ptr<Kernel> makeFusedLinear(const LinearKernel& linear, const LinearEpilogue& epilogue) {
    return std::make_unique<FusedLinear>(linear, epilogue);
}

namespace {

// Runs several linears over the same x as one parallel job when x has few rows. The input is taken
// from the first member, so the members must all read that x. Member k writes output k. Where the
// joint path does not apply, a member goes through its own runInto with the same epilogue.
class LinearGroup final : public Kernel {
public:
    explicit LinearGroup(std::vector<GroupMember> members) : members_(std::move(members)) {}

    void run(ExecContext& ctx) const override {
        const Tensor& in = ctx.in(members_.front().linear->x);
        const Tensor& first = ctx.in(members_.front().linear->weight);
        // A weight that is not rank 2 gives D_in 0 and so m = 0. That leads to runApart, where the
        // member's own checks report the problem.
        const std::int64_t din = first.rank() == 2 ? first.shape[1] : 0;
        const std::int64_t m = din > 0 && in.rank() >= 1 && in.shape[in.rank() - 1] == din ? in.count() / din : 0;
        // The joint path is for fewer than kSmallProductRows rows of float input. Larger, empty or
        // integer inputs are left to the members' own products.
        if (m == 0 || static_cast<std::size_t>(m) >= kSmallProductRows || in.storage() != Storage::f32) return runApart(ctx);
        // Each member's checks and result first; products that do not fit
        // (never so for a group the planner made) run on their own.
        platform::accel::RowProduct products[kLinearGroupMax];
        bool silu[kLinearGroupMax];
        // Counts the products accepted so far and is the next free position in the arrays. It
        // falls behind k when a member runs alone: if member 1 of three does, members 0 and 2 take
        // positions 0 and 1.
        std::size_t count = 0;
        // A member's scales spread to its rows (a scale per block of rows).
        std::vector<float> scales[kLinearGroupMax], zeros[kLinearGroupMax];
        for (std::size_t k = 0; k < members_.size(); ++k) {
            const LinearKernel& l = *members_[k].linear;
            const Tensor& wt = ctx.in(l.weight);
            const Tensor* bt = l.bias >= 0 ? &ctx.in(l.bias) : nullptr;
            platform::accel::RowProduct& p = products[count];
            // The order of these tests matters: wt.stored is checked for null before it is
            // dereferenced. A weight without stored precision, or one that rowWeightsOf cannot
            // express as row weights, takes the member's own path.
            if (wt.rank() != 2 || wt.shape[1] != din || !wt.stored || (bt && bt->count() != wt.shape[0]) ||
                !rowWeightsOf(*wt.stored, static_cast<std::size_t>(din), 0, static_cast<std::size_t>(wt.shape[0]), p.w, scales[count],
                             zeros[count])) {
                // The member keeps output k although it takes no position in products, and the
                // next member reuses the entry.
                l.runInto(ctx, epilogueOf(k), static_cast<int>(k));
                continue;
            }
            Shape s = in.shape;
            s[s.rank - 1] = wt.shape[0];
            Tensor& out = ctx.out(static_cast<int>(k), s);
            // The empty output has been created by now, so nothing is left to do and no product is
            // queued.
            if (wt.shape[0] == 0) continue;
            if (bt) fillRows(out.f(), m, wt.shape[0], bt->f());
            // Output rows are packed, so the distance between them equals their length.
            p.N = p.ldo = static_cast<std::size_t>(wt.shape[0]);
            p.beta = bt ? 1.0f : 0.0f;
            p.out = out.f();
            // Advancing count here is what commits the entry. The flag is stored by product
            // position, not by member, because the epilogue loop below walks the products.
            silu[count++] = members_[k].silu;
        }
        if (count == 0) return;
        // The products share x, its row count and its row length, and differ in their weights and
        // widths. The rows of x are packed, so D_in serves as both the length and the distance
        // between rows.
        platform::accel::smallProductsParallel(products, count, in.f(), static_cast<std::size_t>(din), static_cast<std::size_t>(m),
                                               static_cast<std::size_t>(din));
        // Each row as the fused linear's epilogue runs it.
        for (std::size_t k = 0; k < count; ++k)
            if (silu[k]) runTail(RowTail{true, nullptr, products[k].N, false, 1.0f}, products[k].out, m, static_cast<std::int64_t>(products[k].N));
    }

private:
    // A group member can carry a SiLU but no residual or scale: slot -1 tells runInto that there
    // is no residual.
    LinearEpilogue epilogueOf(std::size_t k) const { return {members_[k].silu, -1, false, 1.0f}; }
    void runApart(ExecContext& ctx) const {
        for (std::size_t k = 0; k < members_.size(); ++k) members_[k].linear->runInto(ctx, epilogueOf(k), static_cast<int>(k));
    }
    // The order is part of the contract, since position k is also the output index.
    std::vector<GroupMember> members_;
};

}  // namespace

std::unique_ptr<Kernel> makeLinearGroup(std::vector<GroupMember> members) {
    // These bounds protect run(), which calls front() without a check and sizes its local arrays
    // by kLinearGroupMax.
    if (members.empty() || members.size() > kLinearGroupMax) throw std::invalid_argument("a linear group holds 1 to 8 members");
    return std::make_unique<LinearGroup>(std::move(members));
}

namespace {

// ---- matmul --------------------------------------------------------------------

void intGemm(const std::int32_t* a, std::int64_t sa0, std::int64_t sa1, const std::int32_t* b, std::int64_t sb0,
             std::int64_t sb1, std::int32_t* c, std::int64_t M, std::int64_t N, std::int64_t K) {
    for (std::int64_t i = 0; i < M; ++i)
        for (std::int64_t j = 0; j < N; ++j) {
            std::int64_t acc = 0;
            // Transposition is expressed by the strides alone: sa0 steps between result rows and
            // sa1 along the summed dimension. A matrix stored as [2, 3] uses strides 3 and 1 as it
            // stands, and 1 and 3 when transposed.
            for (std::int64_t k = 0; k < K; ++k) acc += static_cast<std::int64_t>(a[i * sa0 + k * sa1]) * b[k * sb0 + j * sb1];
            c[i * N + j] = static_cast<std::int32_t>(static_cast<std::uint32_t>(acc));
        }
}

// One row of x against the rows of y per batch (scores of one query over a
// cache): out[b, n] = x_b . y_b[n], fp32 or fp16 rows of y read where they
// lie. Runs of kScoreRun rows, set by the shape alone, split over the pool,
// so the bits never depend on the threads.
// Steps the batch index `idx` (row-major over `batch`) to the next batch,
// moving the operands' matrix offsets ox and oy along their strides.
void nextBatch(const Shape& batch, const Strides& sx, const Strides& sy, std::array<std::int64_t, kMaxRank>& idx, std::int64_t& ox,
               std::int64_t& oy) {
    // Works like an odometer from the last dimension. When an index reaches its limit, the
    // distance walked along that dimension is taken back and the next one out advances. With batch
    // [2, 3] and x strides {0, 1}, ox runs 0, 1, 2 and then returns to 0 for the second row, which
    // reuses the same x matrices. Stepping past the last batch brings everything back to 0.
    for (int d = batch.rank - 1; d >= 0; --d) {
        const auto du = static_cast<std::size_t>(d);
        ox += sx[du];
        oy += sy[du];
        if (++idx[du] < batch[d]) return;
        ox -= sx[du] * batch[d];
        oy -= sy[du] * batch[d];
        idx[du] = 0;
    }
}

void rowScores(const float* x, const void* y, bool half, const Shape& batch, const Strides& sx, const Strides& sy,
               std::int64_t xMat, std::int64_t yMat, std::size_t N, std::size_t K, float* out) {
    constexpr std::size_t kScoreRun = 256;
    const auto batches = static_cast<std::size_t>(batch.count());
    // Worked out in advance because nextBatch can only step in order, while the parallel runs
    // below start at arbitrary batches.
    std::vector<std::int64_t> at(2 * batches);  // per batch: x's and y's offsets
    std::array<std::int64_t, kMaxRank> idx{};
    std::int64_t ox = 0, oy = 0;
    for (std::size_t bi = 0; bi < batches; ++bi) {
        // nextBatch counts in whole matrices, so the element count of one matrix turns that into
        // an element offset.
        at[2 * bi] = ox * xMat;
        at[2 * bi + 1] = oy * yMat;
        nextBatch(batch, sx, sy, idx, ox, oy);
    }
    // Rounded up so that the tail gets its own run: N = 600 gives three runs of 256, 256 and 88
    // rows.
    const std::size_t runs = (N + kScoreRun - 1) / kScoreRun;
    const std::size_t element = half ? 2 : 4;
    // Batches and runs are flattened into one index, so many short batches and one long batch can
    // both be spread over the threads.
    platform::accel::parallelFor(batches * runs, platform::accel::grainFor(kScoreRun * K, std::size_t{1} << 16),
                                 [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            // Recovers batch and run from the flat index. With N = 600 and three runs per batch, i
            // = 5 is batch 1, first row 512, with 88 rows left.
            const std::size_t bi = i / runs, n0 = i % runs * kScoreRun, n = std::min(kScoreRun, N - n0);
            platform::accel::RowWeights w;
            w.codec = half ? platform::accel::RowWeights::Codec::f16 : platform::accel::RowWeights::Codec::f32;
            // y is untyped, so the offset is summed in elements and then turned into bytes: 2 for
            // a half, 4 for a float.
            w.data = static_cast<const char*>(y) + (static_cast<std::size_t>(at[2 * bi + 1]) + n0 * K) * element;
            w.ld = K;
            // Each run writes its own stretch of out, so the threads need no locking.
            platform::accel::rowDots(w, x + at[2 * bi], n, K, out + bi * N + n0);
        }
    });
}

std::unique_ptr<Kernel> prepareMatmul(OpBuilder& b) {
    // Either operand may be a constant kept in its stored precision.
    ValueRef x = b.storedInput("x");
    // Falls back to an ordinary input when there is no stored float operand, which is also how
    // integer operands arrive.
    if (!x || x.storage() != Storage::f32) x = b.input("x");
    const ValueRef y = x.storage() == Storage::f32 ? b.storedInput("y") : b.input("y");
    if (!y) b.fail("missing argument 'y'");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32, Storage::i32});
    b.expectStorage(y, "y", {Storage::f32, Storage::i32});
    if (x.storage() != y.storage() || b.outputStorage(0) != x.storage()) b.fail("x, y and the result must share a type");
    const bool tx = b.constBool("transpose_x", false);
    const bool ty = b.constBool("transpose_y", false);
    const bool isFloat = x.storage() == Storage::f32;
    // Captures slots and flags but no shapes: these are read on each run, so inputs may change
    // size between runs. The lambda tries the specialised products first and ends in a general
    // loop over the batches.
    auto k = makeKernel([xs = x.slot, ys = y.slot, tx, ty, isFloat](ExecContext& ctx) {
        const Tensor& a = ctx.in(xs);
        const Tensor& c = ctx.in(ys);
        if (a.rank() == 0 || c.rank() == 0) ctx.fail("matmul needs tensors of rank 1 or more");
        if ((a.rank() == 1 && tx) || (c.rank() == 1 && ty)) ctx.fail("a rank-1 operand cannot be transposed");
        // Shapes as [batch..., rows, cols] after promotion of rank-1 operands.
        const bool aVec = a.rank() == 1, cVec = c.rank() == 1;
        // A rank-1 x is treated as a single row [1, K], and a rank-1 y below as a single column
        // [K, 1].
        const std::int64_t aRows = aVec ? 1 : a.shape[a.rank() - 2], aCols = a.shape[a.rank() - 1];
        const std::int64_t cRows = cVec ? c.shape[0] : c.shape[c.rank() - 2], cCols = cVec ? 1 : c.shape[c.rank() - 1];
        // M, K and N describe the product after transposition, while aRows and aCols keep the
        // layout in memory. An x of [5, 3] with transpose_x gives M = 3 and K = 5.
        const std::int64_t M = tx ? aCols : aRows, K = tx ? aRows : aCols;
        const std::int64_t K2 = ty ? cCols : cRows, N = ty ? cRows : cCols;
        if (K != K2) ctx.fail("shapes " + a.shape.text() + " and " + c.shape.text() + " do not multiply");
        Shape ab, cb;
        for (int i = 0; i + 2 < a.rank(); ++i) ab.push(a.shape[i]);
        for (int i = 0; i + 2 < c.rank(); ++i) cb.push(c.shape[i]);
        auto batch = broadcastShapes(ab, cb);
        if (!batch) ctx.fail("batch dimensions of " + a.shape.text() + " and " + c.shape.text() + " do not broadcast");
        Shape s = *batch;
        // The dimension added to a rank-1 operand is dropped again, so [K] times [K, N] gives [N],
        // and two vectors give a scalar.
        if (!aVec) s.push(M);
        if (!cVec) s.push(N);
        Tensor& out = ctx.out(0, s);
        const std::int64_t batches = batch->count();
        if (out.count() == 0) return;
        const std::int64_t aMat = aRows * aCols, cMat = cRows * cCols;
        // A sum over no terms is zero. The output must be written explicitly, as no product would
        // touch it.
        if (K == 0) {
            std::memset(out.data, 0, static_cast<std::size_t>(out.count()) * 4);
            return;
        }
        // These strides count whole matrices, hence the later multiplication by aMat and cMat.
        const Strides sa = broadcastStrides(ab, *batch), sc = broadcastStrides(cb, *batch);
        const auto uM = static_cast<std::size_t>(M), uN = static_cast<std::size_t>(N), uK = static_cast<std::size_t>(K);
        // Leading dimensions follow the layout in memory, so they use the column counts from
        // before transposition.
        const std::size_t lda = static_cast<std::size_t>(aCols), ldc = static_cast<std::size_t>(cCols);
        // One shared right operand and a plain left operand: fold the batch into the rows.
        const bool cShared = cb.count() == 1;
        // y may be a key/value state's fp16 memory (see the planner). One row
        // of x per batch against y's rows (a query's scores over a cache):
        // one split of the one-row kernels over every batch, reading y as it lies.
        const bool cHalf = ctx.halfStateMemory(ys);
        // With transpose_y the rows of y are the K-long vectors to score against, and without
        // transpose_x the single row of x is contiguous. rowScores relies on both.
        if (isFloat && !a.stored && !c.stored && !cShared && !tx && ty && M == 1 && platform::accel::smallProductsActive()) {
            rowScores(a.f(), c.data, cHalf, *batch, sa, sc, aMat, cMat, uN, uK, out.f());
            return;
        }
        // Elsewhere halves go through float products.
        const float* cFloats = c.stored ? nullptr : cHalf ? ctx.widenedHalves(c) : c.f();
        // When x spans the full batch, its matrices lie one after another and can be taken as one
        // tall matrix: x [4, 10, 64] against y [64, 32] becomes a single product of 40 rows.
        if (c.stored && !a.stored && !tx && ab == *batch && c.rank() == 2) {
            // A stored constant right operand: y [K, N], or [N, K] transposed.
            const std::size_t rows = static_cast<std::size_t>(batches) * uM;
            // multiplyTransposed expects the weight as [N, K] rows, which is how a transposed y is
            // already laid out. The other orientation goes to multiplyStored.
            if (ty) multiplyTransposed(a.f(), rows, uK, WeightRows::of(c), uN, 0.0f, out.f(), uN);
            else multiplyStored(a.f(), lda, rows, *c.stored, out.f());
            return;
        }
        // Takes the shared stored y that could not be folded above, such as when x is transposed.
        // Each batch has its own x matrix and reads y from offset 0.
        if (c.stored && !a.stored && cShared && ab == *batch) {
            multiplyProducts(
                static_cast<std::size_t>(batches),
                [&](std::size_t i) {
                    return Product{MatrixOperand::of(a.f() + static_cast<std::int64_t>(i) * aMat, lda, tx),
                                   MatrixOperand::of(*c.stored, 0, ldc, ty), out.f() + static_cast<std::int64_t>(i) * M * N};
                },
                uM, uN, uK, 0.0f, uN);
            return;
        }
        // Because y spans the full batch, batch i starts at i * cMat. For a single column the
        // roles are swapped: A * y is computed as the row y^T times A^T, with the rows of A acting
        // as the weight rows.
        if (a.stored && !c.stored && ab.count() == 1 && cb == *batch) {
            // A stored constant left operand shared by every batch of y.
            if (a.rank() == 2 && !tx && N == 1) {
                // Matrix-vector products: y's single column is contiguous.
                for (std::int64_t bi = 0; bi < batches; ++bi)
                    multiplyTransposed(cFloats + bi * cMat, 1, uK, WeightRows::of(a), uM, 0.0f, out.f() + bi * M, 1);
                return;
            }
            multiplyProducts(
                static_cast<std::size_t>(batches),
                [&](std::size_t i) {
                    return Product{MatrixOperand::of(*a.stored, 0, lda, tx),
                                   MatrixOperand::of(cFloats + static_cast<std::int64_t>(i) * cMat, ldc, ty),
                                   out.f() + static_cast<std::int64_t>(i) * M * N};
                },
                uM, uN, uK, 0.0f, uN);
            return;
        }
        // The combinations left over, such as two stored operands or a stored one that broadcasts,
        // are expanded to floats for the BLAS calls below.
        const float* aData = a.stored ? denseWeight(ctx, a) : a.f();
        const float* cData = c.stored ? denseWeight(ctx, c) : cFloats;
        if (isFloat && cShared && !tx && ab == *batch) {
            const std::size_t rows = static_cast<std::size_t>(batches) * uM;
            if (rows == 1) {
                // sgemv multiplies a matrix by a column, so x * Y is computed as Y^T * x and the
                // flag is the reverse of transpose_y. The sizes passed are those of y in memory:
                // [N, K] if transposed, otherwise [K, N].
                platform::accel::sgemv(ty ? Transpose::no : Transpose::yes, ty ? uN : uK, ty ? uK : uN, 1.0f, cData,
                                       ldc, aData, 0.0f, out.f());
            } else {
                platform::accel::sgemm(Transpose::no, ty ? Transpose::yes : Transpose::no, rows, uN, uK, 1.0f, aData, lda,
                                       cData, ldc, 0.0f, out.f(), uN);
            }
            return;
        }
        // General path for integers, a transposed x and batches that broadcast: one product per
        // batch, with both operands' offsets moved by nextBatch.
        std::array<std::int64_t, kMaxRank> idx{};
        std::int64_t oa = 0, oc = 0;
        for (std::int64_t bi = 0; bi < batches; ++bi) {
            const std::int64_t ao = oa * aMat, co = oc * cMat;
            if (isFloat) {
                const float* A = aData + ao;
                const float* B = cData + co;
                float* C = out.f() + bi * M * N;
                if (M == 1 && !tx) {
                    platform::accel::sgemv(ty ? Transpose::no : Transpose::yes, ty ? uN : uK, ty ? uK : uN, 1.0f, B, ldc, A, 0.0f, C);
                } else {
                    platform::accel::sgemm(tx ? Transpose::yes : Transpose::no, ty ? Transpose::yes : Transpose::no, uM, uN,
                                           uK, 1.0f, A, lda, B, ldc, 0.0f, C, uN);
                }
            } else {
                // For x the summed index runs along a row, for y down a column. The plain strides
                // are therefore {aCols, 1} and {cCols, 1}, and a transpose swaps the pair.
                const std::int64_t a0 = tx ? 1 : aCols, a1 = tx ? aCols : 1;
                const std::int64_t b0 = ty ? 1 : cCols, b1 = ty ? cCols : 1;
                intGemm(a.i() + ao, a0, a1, c.i() + co, b0, b1, out.i() + bi * M * N, M, N, K);
            }
            nextBatch(*batch, sa, sc, idx, oa, oc);
        }
    });
    // Integer products and those with a constant operand return the bare kernel. The rest are
    // wrapped so that their operand slots and transpose flags stay visible to the attention
    // fusion.
    if (!isFloat || x.isConst() || y.isConst()) return k;
    // Attention written out as products sees the operands (mil/MatmulAttentionFusion.hpp).
    auto part = std::make_unique<AttentionPartKernel>(std::move(k), AttentionPartKernel::Kind::matmul);
    part->x = x.slot;
    part->y = y.slot;
    part->transposeX = tx;
    part->transposeY = ty;
    return part;
}

// ---- einsum --------------------------------------------------------------------
// The two families the format allows: "nchw,nwhu->nchu" and "chw,whr->chr"
// (up to renaming), with B and H broadcasting.

std::unique_ptr<Kernel> prepareEinsum(OpBuilder& b) {
    // Constant operands may stay in their stored precision.
    const auto values = b.storedTuple("values");
    if (values.size() != 2) b.fail("einsum takes two operands");
    b.expectOutputs(1);
    for (const auto& v : values) b.expectStorage(v, "values", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    std::string eq = b.constString("equation");
    std::string clean;
    // Spaces are removed first because the checks below compare letters by position.
    for (char ch : eq)
        if (ch != ' ') clean.push_back(ch);
    const auto comma = clean.find(','), arrow = clean.find("->");
    if (comma == std::string::npos || arrow == std::string::npos || arrow < comma) b.fail("malformed equation '" + eq + "'");
    // For "nchw,nwhu->nchu" the comma is at 4 and the arrow at 9, which gives "nchw", "nwhu" and,
    // past the two arrow characters, "nchu".
    const std::string l = clean.substr(0, comma), r = clean.substr(comma + 1, arrow - comma - 1), o = clean.substr(arrow + 2);
    bool rank4 = false;
    // Letters are compared with each other, not with fixed names, so a renamed equation such as
    // "abcd,adce->abce" is accepted too.
    if (l.size() == 4 && r.size() == 4 && o.size() == 4) {
        // n c h w , n w h u -> n c h u
        rank4 = l[0] == r[0] && l[0] == o[0] && l[3] == r[1] && l[2] == r[2] && o[1] == l[1] && o[2] == l[2] && o[3] == r[3];
        if (!rank4) b.fail("unsupported einsum equation '" + eq + "'");
    } else if (l.size() == 3 && r.size() == 3 && o.size() == 3) {
        // c h w , w h r -> c h r
        if (!(l[2] == r[0] && l[1] == r[1] && o[0] == l[0] && o[1] == l[1] && o[2] == r[2]))
            b.fail("unsupported einsum equation '" + eq + "'");
        rank4 = false;
    } else {
        b.fail("unsupported einsum equation '" + eq + "'");
    }
    return makeKernel([xs = values[0].slot, ys = values[1].slot, rank4](ExecContext& ctx) {
        const Tensor& x = ctx.in(xs);
        const Tensor& y = ctx.in(ys);
        const int R = rank4 ? 4 : 3;
        if (x.rank() != R || y.rank() != R) ctx.fail("operands must have rank " + std::to_string(R));
        // Index of the first dimension after the batch, so that both ranks share the code below.
        // Rank 3 acts as a batch of one.
        const int o = rank4 ? 1 : 0;
        const std::int64_t xb = rank4 ? x.shape[0] : 1, yb = rank4 ? y.shape[0] : 1;
        const std::int64_t C = x.shape[o], xh = x.shape[o + 1], W = x.shape[o + 2];
        const std::int64_t yw = y.shape[o], yh = y.shape[o + 1], U = y.shape[o + 2];
        if (W != yw) ctx.fail("contracted dimensions differ");
        if ((xb != yb && xb != 1 && yb != 1) || (xh != yh && xh != 1 && yh != 1)) ctx.fail("B or H do not broadcast");
        // After the check above, sizes that differ include a 1, so the larger one is the broadcast
        // size: 1 against 8 gives 8.
        const std::int64_t B = std::max(xb, yb), H = std::max(xh, yh);
        Shape s = rank4 ? Shape{B, C, H, U} : Shape{C, H, U};
        Tensor& out = ctx.out(0, s);
        if (out.count() == 0) return;
        if (W == 0) {
            std::memset(out.data, 0, static_cast<std::size_t>(out.count()) * 4);
            return;
        }
        // Per (b, h): out[b, :, h, :] = x[b, :, h, :] (C x W) * y[b, :, h, :] (W x U).
        const std::int64_t xOff = C * xh * W, yOff = W * yh * U;
        // Start of the C x W slice for one (b, h). A dimension of size 1 stays at index 0, which
        // is how it broadcasts. For x [2, 8, 4, 16], xOff is 512 and slice (1, 3) starts at 512 +
        // 48 = 560.
        const auto xAt = [&](std::int64_t bi, std::int64_t h) { return (xb == 1 ? 0 : bi) * xOff + (xh == 1 ? 0 : h) * W; };
        const auto yAt = [&](std::int64_t bi, std::int64_t h) { return (yb == 1 ? 0 : bi) * yOff + (yh == 1 ? 0 : h) * U; };
        // H lies between the slice's rows and its columns in memory, so neighbouring rows of a
        // slice are a full H block apart: 4 * 16 = 64 elements for that same x.
        const auto ldx = static_cast<std::size_t>(xh * W), ldy = static_cast<std::size_t>(yh * U);
        if (x.stored || y.stored) {
            // At most one operand of a product stays in stored form. If both are stored, x keeps
            // its form and y is expanded to floats.
            const float* yDense = x.stored && y.stored ? denseWeight(ctx, y) : y.f();
            // A null dense pointer selects the stored form. Both forms take the same element
            // offset and leading dimension.
            const auto operand = [](const Tensor& t, const float* dense, std::int64_t at, std::size_t ld) {
                return dense ? MatrixOperand::of(dense + at, ld) : MatrixOperand::of(*t.stored, at, ld);
            };
            const bool yStored = y.stored && !x.stored;
            multiplyProducts(
                static_cast<std::size_t>(B * H),
                [&](std::size_t i) {
                    // Splits the flat product index into batch and h: with H = 4, i = 6 is batch
                    // 1, h 2.
                    const auto bi = static_cast<std::int64_t>(i) / H, h = static_cast<std::int64_t>(i) % H;
                    return Product{operand(x, x.stored ? nullptr : x.f(), xAt(bi, h), ldx),
                                   operand(y, yStored ? nullptr : yDense, yAt(bi, h), ldy), out.f() + bi * C * H * U + h * U};
                },
                static_cast<std::size_t>(C), static_cast<std::size_t>(U), static_cast<std::size_t>(W), 0.0f,
                static_cast<std::size_t>(H * U));
            return;
        }
        for (std::int64_t bi = 0; bi < B; ++bi)
            for (std::int64_t h = 0; h < H; ++h) {
                const float* A = x.f() + xAt(bi, h);
                const float* Bm = y.f() + yAt(bi, h);
                // Output slices interleave like the inputs: slice h starts at h * U and its rows
                // are H * U apart, so the slices of one batch fill [C, H, U] without overlapping.
                float* Cm = out.f() + bi * C * H * U + h * U;
                platform::accel::sgemm(Transpose::no, Transpose::no, static_cast<std::size_t>(C), static_cast<std::size_t>(U),
                                       static_cast<std::size_t>(W), 1.0f, A, ldx, Bm, ldy, 0.0f, Cm,
                                       static_cast<std::size_t>(H * U));
            }
    });
}

}  // namespace

void registerLinearAlgebraOps(OpRegistry& r) {
    r.add("linear", 15, &prepareLinear);
    r.add("matmul", 15, &prepareMatmul);
    r.add("einsum", 15, &prepareEinsum);
}

}  // namespace ml::ops
