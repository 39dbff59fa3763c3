// gather, gather_along_axis, gather_nd, scatter, scatter_along_axis,
// scatter_nd and one_hot. Indices outside the data are never read: a
// gathered slice is zero-filled and a scattered one skipped.
#include <cstring>

#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"
#include "platform/ml/ops/StoredWeight.hpp"

namespace ml::ops {

namespace {

// Views f32 and i32 data alike as 32-bit words, which is enough for copying without conversion.
// The pointer is null for a table that exists only in stored form, so prepareGather tests it
// before use.
const std::int32_t* raw(const Tensor& t) { return static_cast<const std::int32_t*>(t.data); }
std::int32_t* raw(Tensor& t) { return static_cast<std::int32_t*>(t.data); }

// Index k of `idx` wrapped into [0, dim), or -1 when out of range.
std::int64_t wrapIndex(const Tensor& idx, std::int64_t k, std::int64_t dim) {
    // Negative indices count from the end: with dim = 5, -1 becomes 4, while -6 and 5 both give
    // -1. The single addition is deliberate in effect: an index below -dim stays negative and is
    // rejected.
    std::int64_t v = idx.intAt(k);
    if (v < 0) v += dim;
    return (v < 0 || v >= dim) ? -1 : v;
}

// Shared by the gather, scatter and one_hot ops, which read their indices as 32-bit integers.
void checkIndices(OpBuilder& b, const ValueRef& v, const char* name) {
    b.expectStorage(v, name, {Storage::i32});
}

// Callers unpack this with structured bindings, so the member order is part of its contract.
struct GatherValues {
    ValueRef x, indices;
};

// x (f32 or i32) and its i32 indices, for one result of x's type.
GatherValues gatherValues(OpBuilder& b, ValueRef x = {}) {
    // A caller that has already resolved x passes it in; an empty reference means it is fetched
    // here as an ordinary input.
    GatherValues v{x ? x : b.input("x"), b.input("indices")};
    b.expectOutputs(1);
    b.expectStorage(v.x, "x", {Storage::f32, Storage::i32});
    checkIndices(b, v.indices, "indices");
    // Gathers copy bit patterns, so a result of another storage type would hold reinterpreted
    // values.
    if (b.outputStorage(0) != v.x.storage()) b.fail("the result type must match x");
    return v;
}

std::unique_ptr<Kernel> prepareGather(OpBuilder& b) {
    // Embedding tables may stay in their stored precision: gathered rows are
    // expanded as they are copied out.
    const ValueRef table = b.storedInput("x");
    // A stored table is expanded by decodeRange, which writes floats, so integer tables cannot
    // take that path. The call is made for its effect on the builder; its return value is dropped
    // and table is still the reference passed on.
    if (table && table.constant && table.constant->stored && table.constant->data == nullptr &&
        table.constant->stored->integerStorage())
        (void)b.input("x");  // integer tables are read dense
    const auto [x, ind] = gatherValues(b, table);
    const std::int64_t axis = b.constInt("axis", 0);
    const std::int64_t batchDims = b.constInt("batch_dims", 0);
    return makeKernel([xs = x.slot, is = ind.slot, axis, batchDims](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const Tensor& idx = ctx.in(is);
        // The axis is resolved on each run because the rank comes from the actual tensor; a
        // negative axis is normalized there too.
        auto ax = normalizeAxis(axis, in.rank());
        if (!ax) ctx.fail("axis out of range");
        // A negative batch_dims counts from the rank of indices: -1 with rank 3 means 2. The batch
        // dimensions must also lie before the axis, which the next check enforces.
        const int bd = static_cast<int>(batchDims < 0 ? batchDims + idx.rank() : batchDims);
        if (bd < 0 || bd > *ax || bd > idx.rank()) ctx.fail("invalid batch_dims");
        for (int i = 0; i < bd; ++i)
            if (in.shape[i] != idx.shape[i]) ctx.fail("batch dimensions of x and indices differ");
        // The result shape is x up to the axis, then indices without its batch dimensions, then
        // the rest of x. With x [2, 5, 8], indices [2, 3], axis 1 and one batch dimension, it is
        // [2, 3, 8].
        Shape s;
        for (int i = 0; i < *ax; ++i) s.push(in.shape[i]);
        for (int i = bd; i < idx.rank(); ++i) s.push(idx.shape[i]);
        for (int i = *ax + 1; i < in.rank(); ++i) s.push(in.shape[i]);
        Tensor& out = ctx.out(0, s);
        if (out.count() == 0) return;
        // Flattens the work: B batches, O positions between the batch dimensions and the axis, K
        // indices per batch, and inner elements per copied slice. In the example above these are
        // 2, 1, 3 and 8, with D = 5.
        std::int64_t B = 1, O = 1, K = 1, inner = 1;
        for (int i = 0; i < bd; ++i) B *= in.shape[i];
        for (int i = bd; i < *ax; ++i) O *= in.shape[i];
        for (int i = bd; i < idx.rank(); ++i) K *= idx.shape[i];
        for (int i = *ax + 1; i < in.rank(); ++i) inner *= in.shape[i];
        const std::int64_t D = in.shape[*ax];
        const auto* a = raw(in);
        auto* o = raw(out);
        // Both permitted storages are 4 bytes wide.
        const auto bytes = static_cast<std::size_t>(inner) * 4;
        for (std::int64_t bi = 0; bi < B; ++bi)
            for (std::int64_t p = 0; p < O; ++p)
                for (std::int64_t k = 0; k < K; ++k) {
                    // The index position leaves out p, since each of the O positions in a batch
                    // uses the same K indices.
                    const std::int64_t v = wrapIndex(idx, bi * K + k, D);
                    std::int32_t* dst = o + ((bi * O + p) * K + k) * inner;
                    // When v is -1 this offset is meaningless, so the test for v < 0 has to come
                    // before any read. For batch 1, p = 0 and v = 4 in the example, it is (1 * 5 +
                    // 4) * 8 = 72.
                    const std::int64_t from = ((bi * O + p) * D + v) * inner;
                    // All-zero bytes are 0 for both float and int. A table without dense data has
                    // only the wanted slice decoded, straight into the result.
                    if (v < 0) std::memset(dst, 0, bytes);
                    else if (in.stored && !a) in.stored->decodeRange(from, inner, reinterpret_cast<float*>(dst));
                    else std::memcpy(dst, a + from, bytes);
                }
    });
}

// Here each result element has its own index, unlike gather, where one index selects a whole
// slice.
std::unique_ptr<Kernel> prepareGatherAlongAxis(OpBuilder& b) {
    const auto [x, ind] = gatherValues(b);
    const std::int64_t axis = b.constInt("axis", 0);
    return makeKernel([xs = x.slot, is = ind.slot, axis](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const Tensor& idx = ctx.in(is);
        if (idx.rank() != in.rank()) ctx.fail("indices must have the rank of x");
        auto ax = normalizeAxis(axis, in.rank());
        if (!ax) ctx.fail("axis out of range");
        // Sizes must agree exactly outside the axis; nothing is broadcast. Along the axis indices
        // may be longer or shorter than x.
        for (int i = 0; i < in.rank(); ++i)
            if (i != *ax && idx.shape[i] != in.shape[i]) ctx.fail("indices and x differ outside the axis");
        Tensor& out = ctx.out(0, idx.shape);
        std::int64_t outer = 1, inner = 1;
        for (int i = 0; i < *ax; ++i) outer *= in.shape[i];
        for (int i = *ax + 1; i < in.rank(); ++i) inner *= in.shape[i];
        const std::int64_t D = in.shape[*ax], K = idx.shape[*ax];
        for (std::int64_t p = 0; p < outer; ++p)
            for (std::int64_t k = 0; k < K; ++k)
                for (std::int64_t i = 0; i < inner; ++i) {
                    // q addresses both the index and the result, as they share a shape. With x [2,
                    // 4], indices [2, 3] and axis 1, p = 1 and k = 2 give q = 5, and an index of 3
                    // reads x at 1 * 4 + 3 = 7.
                    const std::int64_t q = (p * K + k) * inner + i;
                    const std::int64_t v = wrapIndex(idx, q, D);
                    raw(out)[q] = v < 0 ? 0 : raw(in)[(p * D + v) * inner + i];
                }
    });
}

std::unique_ptr<Kernel> prepareGatherNd(OpBuilder& b) {
    const auto [x, ind] = gatherValues(b);
    const std::int64_t batchDims = b.constInt("batch_dims", 0);
    return makeKernel([xs = x.slot, is = ind.slot, batchDims](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const Tensor& idx = ctx.in(is);
        if (idx.rank() < 1) ctx.fail("indices must have rank 1 or more");
        // Unlike in gather, a negative batch_dims is not wrapped and fails the check below.
        const int bd = static_cast<int>(batchDims);
        // The last dimension of indices holds coordinate tuples of length k, which address the k
        // dimensions of x after the batch ones. bd must stay below the rank of indices so that
        // this dimension is never a batch one.
        const std::int64_t k = idx.shape[idx.rank() - 1];
        if (bd < 0 || bd >= idx.rank() || bd + k > in.rank()) ctx.fail("indices address more dimensions than x has");
        for (int i = 0; i < bd; ++i)
            if (in.shape[i] != idx.shape[i]) ctx.fail("batch dimensions differ");
        // One slice per tuple: x [4, 5, 6] with indices [7, 2] gives [7, 6].
        Shape s;
        for (int i = 0; i < idx.rank() - 1; ++i) s.push(idx.shape[i]);
        for (int i = bd + static_cast<int>(k); i < in.rank(); ++i) s.push(in.shape[i]);
        Tensor& out = ctx.out(0, s);
        if (out.count() == 0) return;
        std::int64_t B = 1, inner = 1, per = 1;
        for (int i = 0; i < bd; ++i) B *= in.shape[i];
        for (int i = bd + static_cast<int>(k); i < in.rank(); ++i) inner *= in.shape[i];
        for (int i = bd; i < idx.rank() - 1; ++i) per *= idx.shape[i];
        const Strides dense = denseStrides(in.shape);
        // bi counts batches flat across all batch dimensions, so the stride of the last one is
        // enough. For x [2, 3, 4, 5] with two batch dimensions it is 20, and batch 4 starts at
        // element 80.
        const std::int64_t batchStride = bd > 0 ? dense[static_cast<std::size_t>(bd - 1)] : 0;
        const auto bytes = static_cast<std::size_t>(inner) * 4;
        for (std::int64_t bi = 0; bi < B; ++bi)
            for (std::int64_t q = 0; q < per; ++q) {
                const std::int64_t row = bi * per + q;
                std::int64_t off = bi * batchStride;
                bool ok = true;
                // One coordinate out of range spoils the whole tuple, and off is then unused. With
                // k = 0 the loop does not run and the entire batch entry is copied.
                for (std::int64_t j = 0; j < k; ++j) {
                    const int d = bd + static_cast<int>(j);
                    const std::int64_t v = wrapIndex(idx, row * k + j, in.shape[d]);
                    if (v < 0) ok = false;
                    else off += v * dense[static_cast<std::size_t>(d)];
                }
                std::int32_t* dst = raw(out) + row * inner;
                if (!ok) std::memset(dst, 0, bytes);
                else std::memcpy(dst, raw(in) + off, bytes);
            }
    });
}

// ---- scatter -------------------------------------------------------------------

enum class Mode { update, add, sub, mul, div, max, min };

// Without a mode the updates are added. The function ends in fail and has no return after it, so
// fail must not come back.
Mode modeOf(OpBuilder& b) {
    const std::string m = b.constString("mode", std::string("add"));
    if (m == "update") return Mode::update;
    if (m == "add") return Mode::add;
    if (m == "sub") return Mode::sub;
    if (m == "mul") return Mode::mul;
    if (m == "div") return Mode::div;
    if (m == "max") return Mode::max;
    if (m == "min") return Mode::min;
    b.fail("unknown scatter mode '" + m + "'");
}

// a is the current element and u the update, which matters for sub and div. For max and min a NaN
// on either side makes the comparison false, so the update is kept.
template <class T>
T combine(Mode m, T a, T u) {
    switch (m) {
        case Mode::update: return u;
        case Mode::add: return a + u;
        case Mode::sub: return a - u;
        case Mode::mul: return a * u;
        // Integer division by zero would be undefined and gives 0 instead; float division follows
        // the usual infinity and NaN rules.
        case Mode::div:
            if constexpr (std::is_integral_v<T>) return u == 0 ? 0 : a / u;
            else return a / u;
        case Mode::max: return a > u ? a : u;
        case Mode::min: return a < u ? a : u;
    }
    return u;
}

// Reads the element from the output rather than the original data, so repeated indices build on
// each other: 1 with additions of 2 and 3 ends as 6, and in update mode the last one wins.
// Integers are combined in 64 bits and narrowed afterwards, which keeps sums, products and
// INT32_MIN / -1 from overflowing.
void combineAt(const Tensor& out, std::int64_t dst, const Tensor& upd, std::int64_t src, Mode m, bool isFloat) {
    if (isFloat) out.f()[dst] = combine(m, out.f()[dst], upd.f()[src]);
    else out.i()[dst] = static_cast<std::int32_t>(combine<std::int64_t>(m, out.i()[dst], upd.i()[src]));
}

// Unpacked by position through structured bindings, so the order must stay data, indices, updates.
struct ScatterValues {
    ValueRef data, indices, updates;
};

// data (f32 or i32), its i32 indices and updates of data's type, for one
// result of that type.
ScatterValues scatterValues(OpBuilder& b) {
    ScatterValues v{b.input("data"), b.input("indices"), b.input("updates")};
    b.expectOutputs(1);
    b.expectStorage(v.data, "data", {Storage::f32, Storage::i32});
    checkIndices(b, v.indices, "indices");
    // combineAt reads data and updates through one type chosen by a single flag, so their storages
    // have to match.
    if (v.updates.storage() != v.data.storage() || b.outputStorage(0) != v.data.storage())
        b.fail("data, updates and the result must share a type");
    return v;
}

// Serves both scatter and scatter_along_axis; the op name, read once at prepare time, picks the
// branch taken at run time.
std::unique_ptr<Kernel> prepareScatter(OpBuilder& b) {
    const auto [data, ind, upd] = scatterValues(b);
    const std::int64_t axis = b.constInt("axis", 0);
    const Mode mode = modeOf(b);
    const bool alongAxis = b.opType() == "scatter_along_axis";
    const bool isFloat = data.storage() == Storage::f32;
    return makeKernel([ds = data.slot, is = ind.slot, us = upd.slot, axis, mode, alongAxis, isFloat](ExecContext& ctx) {
        const Tensor& d = ctx.in(ds);
        const Tensor& idx = ctx.in(is);
        const Tensor& u = ctx.in(us);
        auto ax = normalizeAxis(axis, d.rank());
        if (!ax) ctx.fail("axis out of range");
        Tensor& out = ctx.out(0, d.shape);
        // The output has to start as a full copy of data, both because untouched elements keep
        // their value and because combineAt reads its left operand from there.
        if (d.count() > 0) std::memcpy(out.data, d.data, static_cast<std::size_t>(d.count()) * 4);
        std::int64_t outer = 1, inner = 1;
        for (int i = 0; i < *ax; ++i) outer *= d.shape[i];
        for (int i = *ax + 1; i < d.rank(); ++i) inner *= d.shape[i];
        const std::int64_t D = d.shape[*ax];
        if (alongAxis) {
            // In this form indices and updates pair up element by element, so their shapes must be
            // identical.
            if (idx.shape != u.shape || idx.rank() != d.rank()) ctx.fail("indices and updates must match and have the rank of data");
            for (int i = 0; i < d.rank(); ++i)
                if (i != *ax && idx.shape[i] != d.shape[i]) ctx.fail("indices and data differ outside the axis");
            const std::int64_t K = idx.shape[*ax];
            for (std::int64_t p = 0; p < outer; ++p)
                for (std::int64_t k = 0; k < K; ++k)
                    for (std::int64_t i = 0; i < inner; ++i) {
                        // q is the flat position shared by indices and updates; only the
                        // coordinate along the axis is replaced by v when writing.
                        const std::int64_t q = (p * K + k) * inner + i;
                        const std::int64_t v = wrapIndex(idx, q, D);
                        if (v >= 0) combineAt(out, (p * D + v) * inner + i, u, q, mode, isFloat);
                    }
            return;
        }
        if (idx.rank() != 1) ctx.fail("indices must be a vector");
        const std::int64_t C = idx.shape[0];
        // Each index owns one slice of updates, so the expected shape is data's with the axis
        // resized to the number of indices: data [2, 5, 3], axis 1 and 4 indices need [2, 4, 3].
        Shape want = d.shape;
        want[*ax] = C;
        if (u.shape != want) ctx.fail("updates must have shape " + want.text());
        for (std::int64_t p = 0; p < outer; ++p)
            for (std::int64_t c = 0; c < C; ++c) {
                // The same index vector applies to each outer position, and an invalid entry skips
                // its whole slice of inner elements.
                const std::int64_t v = wrapIndex(idx, c, D);
                if (v < 0) continue;
                for (std::int64_t i = 0; i < inner; ++i)
                    combineAt(out, (p * D + v) * inner + i, u, (p * C + c) * inner + i, mode, isFloat);
            }
    });
}

std::unique_ptr<Kernel> prepareScatterNd(OpBuilder& b) {
    const auto [data, ind, upd] = scatterValues(b);
    const Mode mode = modeOf(b);
    const bool isFloat = data.storage() == Storage::f32;
    return makeKernel([ds = data.slot, is = ind.slot, us = upd.slot, mode, isFloat](ExecContext& ctx) {
        const Tensor& d = ctx.in(ds);
        const Tensor& idx = ctx.in(is);
        const Tensor& u = ctx.in(us);
        if (idx.rank() < 1) ctx.fail("indices must have rank 1 or more");
        // Each index row names k leading coordinates of data, and the remaining dimensions form
        // the slice that is updated. There are no batch dimensions in this op.
        const std::int64_t k = idx.shape[idx.rank() - 1];
        if (k > d.rank()) ctx.fail("indices address more dimensions than data has");
        Tensor& out = ctx.out(0, d.shape);
        if (d.count() > 0) std::memcpy(out.data, d.data, static_cast<std::size_t>(d.count()) * 4);
        std::int64_t rows = 1, inner = 1;
        for (int i = 0; i < idx.rank() - 1; ++i) rows *= idx.shape[i];
        for (int i = static_cast<int>(k); i < d.rank(); ++i) inner *= d.shape[i];
        // Only the element count is compared, so updates may have any shape with the right total;
        // it is read in flat order.
        if (u.count() != rows * inner) ctx.fail("updates do not match indices and data");
        const Strides dense = denseStrides(d.shape);
        for (std::int64_t r = 0; r < rows; ++r) {
            std::int64_t off = 0;
            bool ok = true;
            // Turns a coordinate row into a flat offset: in data of shape [4, 5] the row (2, 3)
            // gives 2 * 5 + 3 = 13.
            for (std::int64_t j = 0; j < k; ++j) {
                const std::int64_t v = wrapIndex(idx, r * k + j, d.shape[static_cast<int>(j)]);
                if (v < 0) ok = false;
                else off += v * dense[static_cast<std::size_t>(j)];
            }
            // A row with any invalid coordinate changes nothing, and the other rows still apply.
            if (!ok) continue;
            for (std::int64_t i = 0; i < inner; ++i) combineAt(out, off + i, u, r * inner + i, mode, isFloat);
        }
    });
}

// The vector size is an ordinary input read on each run, so the result shape can change between
// runs; axis and the two fill values are fixed at prepare time.
std::unique_ptr<Kernel> prepareOneHot(OpBuilder& b) {
    const ValueRef ind = b.input("indices");
    const ValueRef size = b.input("one_hot_vector_size");
    b.expectOutputs(1);
    checkIndices(b, ind, "indices");
    b.expectOutputStorage(0, {Storage::f32, Storage::i32});
    const std::int64_t axis = b.constInt("axis", -1);
    const double on = b.constFloat("on_value", 1.0), off = b.constFloat("off_value", 0.0);
    const bool isFloat = b.outputStorage(0) == Storage::f32;
    return makeKernel([is = ind.slot, zs = size.slot, axis, on, off, isFloat](ExecContext& ctx) {
        const Tensor& idx = ctx.in(is);
        const Tensor& zt = ctx.in(zs);
        if (zt.count() != 1) ctx.fail("one_hot_vector_size must be a single value");
        const std::int64_t depth = zt.intAt(0);
        // Bounds the depth before it enters the shape, ahead of the count check on the complete
        // shape.
        if (depth < 0 || depth > kMaxTensorBytes) ctx.fail("invalid one_hot_vector_size");
        // The result has one dimension more than indices, so the axis is resolved against that
        // rank and the default -1 puts the new dimension last.
        auto ax = normalizeAxis(axis, idx.rank() + 1);
        if (!ax) ctx.fail("axis out of range");
        Shape s;
        // Inserts depth at the axis, with k advancing only over the dimensions of indices. Indices
        // [2, 3] and depth 5 give [2, 3, 5] for axis -1 and [5, 2, 3] for axis 0.
        for (int i = 0, k = 0; i <= idx.rank(); ++i) s.push(i == *ax ? depth : idx.shape[k++]);
        checkCount(ctx, s);
        Tensor& out = ctx.out(0, s);
        std::int64_t outer = 1, inner = 1;
        // Splits the dimensions of indices around the inserted one; the second loop starts at the
        // axis itself, since indices has no dimension there to skip.
        for (int i = 0; i < *ax; ++i) outer *= idx.shape[i];
        for (int i = *ax; i < idx.rank(); ++i) inner *= idx.shape[i];
        for (std::int64_t p = 0; p < outer; ++p)
            for (std::int64_t d = 0; d < depth; ++d)
                for (std::int64_t i = 0; i < inner; ++i) {
                    // The index is compared as it stands, without the wrapping used by the other
                    // ops, so a negative value or one at or beyond depth matches no d and its
                    // whole vector holds the off value.
                    const bool hit = idx.intAt(p * inner + i) == d;
                    const std::int64_t q = (p * depth + d) * inner + i;
                    // The fill values are kept as doubles and converted here, so for an integer
                    // result a fractional value is truncated toward zero.
                    if (isFloat) out.f()[q] = static_cast<float>(hit ? on : off);
                    else out.i()[q] = static_cast<std::int32_t>(hit ? on : off);
                }
    });
}

}  // namespace

// The two scatter names on the same prepare function are told apart inside it by op name, so
// renaming scatter_along_axis here means changing that comparison too.
void registerGatherOps(OpRegistry& r) {
    r.add("gather", 15, &prepareGather);
    r.add("gather_along_axis", 15, &prepareGatherAlongAxis);
    r.add("gather_nd", 15, &prepareGatherNd);
    r.add("scatter", 15, &prepareScatter);
    r.add("scatter_along_axis", 15, &prepareScatter);
    r.add("scatter_nd", 15, &prepareScatterNd);
    r.add("one_hot", 15, &prepareOneHot);
}

}  // namespace ml::ops
