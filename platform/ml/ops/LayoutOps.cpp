// Shape and layout ops: reshape, transpose, squeeze, expand_dims, concat,
// split, stack, tile, pad, slices, reverse, sliding windows, shape, identity.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/accel/Half.hpp"
#include "platform/accel/VectorOps.hpp"
#include "platform/ml/ops/LayoutKernel.hpp"
#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"
#include "platform/ml/ops/SplitHalves.hpp"
#include "platform/ml/ops/TransposeKernel.hpp"
#include "platform/ml/ops/Workspace.hpp"

namespace ml::ops {

namespace {

// The kernels here move 32-bit elements as plain bits, so one int32 pointer serves both f32 and
// i32 storage. Values are not converted on the way, which keeps NaN payloads and negative zeros
// intact. Use these only on tensors whose elements are four bytes wide.
const std::int32_t* raw(const Tensor& t) { return static_cast<const std::int32_t*>(t.data); }
std::int32_t* raw(Tensor& t) { return static_cast<std::int32_t*>(t.data); }

// True when every element of a float tensor survives a trip through fp16
// (NaN counts: it stays NaN).
bool fitsHalf(const Tensor& t) {
    // Integer tensors answer false here, while an empty float tensor skips the loop below and
    // answers true.
    if (t.storage() != Storage::f32) return false;
    const float* p = t.f();
    // Rounding goes through a fixed stack block of 256 elements, so the test needs no scratch
    // memory and can stop at the first block that holds a misfit.
    float rounded[256];
    for (std::int64_t k0 = 0, n = t.count(); k0 < n; k0 += 256) {
        const auto m = static_cast<std::size_t>(std::min<std::int64_t>(256, n - k0));
        platform::accel::roundToHalf(p + k0, rounded, m);
        // The second comparison exempts NaN, the one value that differs from itself. A value such
        // as 2049 has no exact fp16 form, comes back changed and ends the test with false, while
        // 0.5 comes back equal and passes.
        for (std::size_t k = 0; k < m; ++k)
            if (rounded[k] != p[k0 + k] && p[k0 + k] == p[k0 + k]) return false;
    }
    return true;
}

// The kernel, carrying x and a constant integer parameter for the fusion
// passes when the values are floats (as it is otherwise).
std::unique_ptr<Kernel> layoutKernel(std::unique_ptr<Kernel> k, LayoutKernel::Kind kind, const ValueRef& x, const ValueRef& param) {
    // The parameter's values must be known at load and form a scalar or a list. Otherwise k is
    // returned unwrapped, which costs only the chance of fusion, since the wrapper's run just
    // forwards to the kernel inside.
    const Tensor* t = param.constant;
    if (x.storage() != Storage::f32 || !t || !t->data || t->storage() != Storage::i32 || t->rank() > 1) return k;
    std::vector<std::int64_t> values;
    for (std::int64_t i = 0; i < t->count(); ++i) values.push_back(t->intAt(i));
    return std::make_unique<LayoutKernel>(std::move(k), kind, x.slot, std::move(values));
}

// Copying or aliasing raw 32-bit elements is right only when both sides have the same storage, so
// a mismatch is refused at load. It is the storage that is compared, not the declared element
// type.
void expectSameStorage(OpBuilder& b, const ValueRef& x) {
    b.expectStorage(x, "x", {Storage::f32, Storage::i32});
    if (b.outputStorage(0) != x.storage()) b.fail("the result type must match x");
}

// ---- reshape family (zero-copy) ------------------------------------------------------

std::unique_ptr<Kernel> prepareReshape(OpBuilder& b) {
    // The target shape may be computed at run time, so zeros, the -1 and the element count are
    // resolved on each call. The elements stay where they are and the result is an alias of x.
    const ValueRef x = b.input("x");
    const ValueRef shape = b.input("shape");
    b.expectOutputs(1);
    expectSameStorage(b, x);
    // From opset 17 on, a 0 in the shape copies the input dimension counted from the right instead
    // of the left. For an input [2, 3, 4] and shape [-1, 0], the 0 then means 4 and the result is
    // [6, 4]; aligned left it means 3, giving [8, 3].
    const bool alignRight = b.opset() >= 17;
    auto k = makeKernel([xs = x.slot, ss = shape.slot, alignRight](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        Shape want = shapeFromTensor(ctx, ctx.in(ss));
        int infer = -1;
        std::int64_t known = 1;
        for (int i = 0; i < want.rank; ++i) {
            // d refers into want, so a resolved 0 replaces the entry itself and later checks and
            // messages see the real size. A 0 with no matching input dimension becomes 1.
            std::int64_t& d = want[i];
            if (d == 0) {
                const int src = alignRight ? in.rank() - (want.rank - i) : i;
                d = (src >= 0 && src < in.rank()) ? in.shape[src] : 1;
            }
            // The inferred dimension is left out of `known`, which must hold the product of the
            // other dimensions only when the division below runs.
            if (d == -1) {
                if (infer >= 0) ctx.fail("more than one -1 in the shape");
                infer = i;
                continue;
            }
            if (d < 0) ctx.fail("invalid dimension in shape " + want.text());
            known *= d;
            if (known > kMaxTensorBytes) ctx.fail("shape too large");
        }
        const std::int64_t n = in.count();
        if (infer >= 0) {
            // Testing for zero first guards the remainder from a division by zero. It also refuses
            // an empty remainder of the shape, where no single size could be inferred.
            if (known == 0 || n % known != 0) ctx.fail("cannot infer -1 for " + in.shape.text() + " -> " + want.text());
            want[infer] = n / known;
        }
        // This check covers shapes without a -1, whose sizes nothing has compared with the input
        // so far. An alias with a larger count would let readers run past x's elements.
        if (want.count() != n) ctx.fail("cannot reshape " + in.shape.text() + " to " + want.text());
        ctx.alias(0, in, want);
    });
    return layoutKernel(std::move(k), LayoutKernel::Kind::reshape, x, shape);
}

std::unique_ptr<Kernel> prepareSqueeze(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    expectSameStorage(b, x);
    const bool all = !b.has("axes");
    // constInts fails when the argument is missing, so it is asked only when axes are given.
    // Without axes, the kernel drops each dimension of size 1.
    const auto axes = all ? std::vector<std::int64_t>{} : b.constInts("axes");
    return makeKernel([xs = x.slot, all, axes](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        std::array<bool, kMaxRank> drop{};
        if (all) {
            for (int i = 0; i < in.rank(); ++i) drop[static_cast<std::size_t>(i)] = in.shape[i] == 1;
        } else {
            for (auto a : axes) {
                auto ax = normalizeAxis(a, in.rank());
                if (!ax) ctx.fail("axis out of range");
                // A named axis whose size is not 1 is kept without an error, so squeezing axis 1
                // of [1, 3, 1] returns the shape unchanged.
                drop[static_cast<std::size_t>(*ax)] = in.shape[*ax] == 1;  // only size-1 dims go
            }
        }
        Shape s;
        // Dropping every dimension leaves rank 0: [1, 1] becomes a scalar that still has its one
        // element.
        for (int i = 0; i < in.rank(); ++i)
            if (!drop[static_cast<std::size_t>(i)]) s.push(in.shape[i]);
        ctx.alias(0, in, s);
    });
}

std::unique_ptr<Kernel> prepareExpandDims(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    expectSameStorage(b, x);
    const auto axes = b.constInts("axes");
    if (axes.empty()) b.fail("axes must not be empty");
    auto k = makeKernel([xs = x.slot, axes](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        // Axes count positions in the result, not in the input. For x of shape [3, 4] and axes [0,
        // -1] the result rank is 4, -1 means position 3, and the result is [1, 3, 4, 1].
        const int outRank = in.rank() + static_cast<int>(axes.size());
        if (outRank > kMaxRank) ctx.fail("rank too large");
        std::array<bool, kMaxRank> inserted{};
        for (auto a : axes) {
            auto ax = normalizeAxis(a, outRank);
            // Duplicates must be refused, including pairs such as 3 and -1 at rank 4. With fewer
            // distinct positions than axes, the loop below would take more dimensions from x than
            // it has.
            if (!ax || inserted[static_cast<std::size_t>(*ax)]) ctx.fail("invalid axes");
            inserted[static_cast<std::size_t>(*ax)] = true;
        }
        Shape s;
        int k = 0;
        // k advances only at positions that were not inserted. Since the inserted ones are
        // distinct and number axes.size(), it consumes exactly the input's dimensions in their
        // order.
        for (int i = 0; i < outRank; ++i) s.push(inserted[static_cast<std::size_t>(i)] ? 1 : in.shape[k++]);
        ctx.alias(0, in, s);
    });
    if (x.storage() != Storage::f32) return k;
    // The axes are recorded as the model gives them, so a fusion pass that reads them may meet
    // negative ones and has to normalise them against the result's rank.
    return std::make_unique<LayoutKernel>(std::move(k), LayoutKernel::Kind::expandDims, x.slot, axes);
}

std::unique_ptr<Kernel> prepareFlatten2d(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    expectSameStorage(b, x);
    const std::int64_t axis = b.constInt("axis", 1);
    return makeKernel([xs = x.slot, axis](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        // The axis is a split point between dimensions, so it may equal the rank, which
        // normalizeAxis is not used for here. With x of [2, 3, 4], axis 1 gives [2, 12], axis -1
        // gives [6, 4], axis 3 gives [24, 1] and axis 0 gives [1, 24].
        std::int64_t a = axis < 0 ? axis + in.rank() : axis;
        if (a < 0 || a > in.rank()) ctx.fail("axis out of range");
        std::int64_t outer = 1, inner = 1;
        for (int i = 0; i < in.rank(); ++i) (i < a ? outer : inner) *= in.shape[i];
        ctx.alias(0, in, Shape{outer, inner});
    });
}

std::unique_ptr<Kernel> prepareIdentity(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    expectSameStorage(b, x);
    // The result shares x's elements, so the kernel costs the same for a tensor of any size.
    return makeKernel([xs = x.slot](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        ctx.alias(0, in, in.shape);
    });
}

std::unique_ptr<Kernel> prepareShape(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    // Only the result's storage is checked, because the kernel reads x's shape and never its
    // elements. The assignment below caps a dimension at the largest int32 instead of letting it
    // wrap to a negative size.
    b.expectOutputStorage(0, {Storage::i32});
    return makeKernel([xs = x.slot](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        Tensor& out = ctx.out(0, Shape{in.rank()});
        for (int i = 0; i < in.rank(); ++i)
            out.i()[i] = static_cast<std::int32_t>(std::min<std::int64_t>(in.shape[i], 2147483647));
    });
}

// ---- transpose / reverse / slices (strided copies) ----------------------------------

std::unique_ptr<Kernel> prepareTranspose(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    expectSameStorage(b, x);
    // perm has to be constant at load, since constInts fails otherwise. The work is in
    // TransposeKernel::run further down, where a permutation that keeps the element order costs no
    // copy.
    return std::make_unique<TransposeKernel>(x.slot, b.constInts("perm"));
}

std::unique_ptr<Kernel> prepareReverse(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    expectSameStorage(b, x);
    const bool all = !b.has("axes");
    const auto axes = all ? std::vector<std::int64_t>{} : b.constInts("axes");
    return makeKernel([xs = x.slot, all, axes](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        // Reversal is a strided copy that starts at the far end of each flipped dimension and
        // walks back. For shape [2, 3] flipped on axis 1, the offset is 2 and the strides are 3
        // and -1, so elements are read as 2, 1, 0, 5, 4, 3.
        Strides st = denseStrides(in.shape);
        std::array<bool, kMaxRank> flip{};
        if (all) flip.fill(true);
        // With `all` set the list is empty and this loop does nothing. A repeated axis sets the
        // same flag again, so it flips once and does not cancel itself out.
        for (auto a : axes) {
            auto ax = normalizeAxis(a, in.rank());
            if (!ax) ctx.fail("axis out of range");
            flip[static_cast<std::size_t>(*ax)] = true;
        }
        std::int64_t off = 0;
        for (int i = 0; i < in.rank(); ++i) {
            const auto iu = static_cast<std::size_t>(i);
            // An empty dimension has no last element: including it would add -1 times its stride
            // and move the offset in front of the data.
            if (flip[iu] && in.shape[i] > 0) {
                off += (in.shape[i] - 1) * st[iu];
                st[iu] = -st[iu];
            }
        }
        Tensor& out = ctx.out(0, in.shape);
        stridedCopy(raw(in), off, st, in.shape, raw(out));
    });
}

// An absent mask becomes an empty vector, which sliceRegion reads as false for every dimension, so
// callers need no separate case for it.
std::vector<bool> maskOr(OpBuilder& b, const char* name) {
    return b.has(name) ? b.constBools(name) : std::vector<bool>{};
}

// The region of a slice_by_index / slice_update: per dimension a Python-style
// slice (negative indices wrap; out-of-range bounds clamp, or with `strict`
// are refused), masks honoured. `full` keeps squeezed dimensions (as 1).
struct SliceRegion {
    // full goes with strides and squeezed with squeezedStrides. Both pairs visit the same elements
    // in the same order, because a squeezed dimension has one element and its stride is never
    // stepped.
    Shape full;
    Strides strides{};
    Shape squeezed;
    Strides squeezedStrides{};
    // Counted in elements from the start of the tensor's data, and meaningful only while `empty`
    // is false.
    std::int64_t offset = 0;
    bool empty = false;
};

struct SliceMasks {
    // Each list is read at load and may be shorter than the rank, with missing entries counting as
    // false. A begin or end flag ignores that bound and uses the dimension's edge; a squeeze flag
    // takes the single element at begin, ignores end and removes the dimension.
    std::vector<bool> begin, end, squeeze;
};

// Turns bounds, steps and masks into an offset and strides over the dense tensor, without touching
// its elements. Each dimension yields a start and a count; the starts add up to the offset, and
// each step scales that dimension's dense stride. Slice reads pass strict as false, slice_update
// passes true.
SliceRegion sliceRegion(ExecContext& ctx, const Shape& shape, const Tensor& bt, const Tensor& et, const Tensor* st,
                        const SliceMasks& masks, bool strict) {
    const int r = shape.rank;
    if (bt.count() != r || et.count() != r) ctx.fail("begin and end must have one entry per dimension");
    if (st && st->count() != r) ctx.fail("stride must have one entry per dimension");
    auto flag = [](const std::vector<bool>& m, int i) { return static_cast<std::size_t>(i) < m.size() && m[static_cast<std::size_t>(i)]; };
    const Strides dense = denseStrides(shape);
    SliceRegion region;
    for (int i = 0; i < r; ++i) {
        const std::int64_t dim = shape[i];
        const std::int64_t step = st ? st->intAt(i) : 1;
        // The count below divides by the step, and its sign decides which end the defaults and
        // clamps refer to.
        if (step == 0) ctx.fail("stride must not be 0");
        std::int64_t lo = bt.intAt(i), hi = et.intAt(i);
        if (strict) {
            // A masked bound is not used, so its value is not checked, and a squeezed dimension
            // ignores its end. An end of -dim - 1 is allowed because a backward slice needs it to
            // include element 0: with size 8 and step -1, -9 becomes -1, one place before the
            // start.
            const bool loFree = flag(masks.begin, i), hiFree = flag(masks.end, i) || flag(masks.squeeze, i);
            if ((!loFree && (lo < -dim || lo > dim)) || (!hiFree && (hi < -dim - 1 || hi > dim)))
                ctx.fail("slice bounds outside dimension " + std::to_string(i) + " of size " + std::to_string(dim));
        }
        std::int64_t count, start;
        if (flag(masks.squeeze, i)) {
            // A squeezed index is checked against the dimension even when strict is false.
            // Clamping it would quietly return a different element.
            if (lo < 0) lo += dim;
            if (lo < 0 || lo >= dim) ctx.fail("squeezed index out of range");
            start = lo;
            count = 1;
        } else if (step > 0) {
            // Bounds wrap once and then clamp to 0..dim. For size 10, begin 1, end 8 and step 3,
            // the count is (7 + 2) / 3 = 3, for elements 1, 4 and 7.
            if (flag(masks.begin, i)) lo = 0;
            else lo = lo < 0 ? std::max<std::int64_t>(lo + dim, 0) : std::min(lo, dim);
            if (flag(masks.end, i)) hi = dim;
            else hi = hi < 0 ? std::max<std::int64_t>(hi + dim, 0) : std::min(hi, dim);
            start = lo;
            count = hi > lo ? (hi - lo + step - 1) / step : 0;
        } else {
            // Going backward the range is dim - 1 down to -1, where -1 is the exclusive end that
            // still takes in element 0. For size 10 with both masks and step -4, the count is (9 +
            // 1 + 3) / 4 = 3, for elements 9, 5 and 1.
            if (flag(masks.begin, i)) lo = dim - 1;
            else lo = lo < 0 ? std::max<std::int64_t>(lo + dim, -1) : std::min(lo, dim - 1);
            if (flag(masks.end, i)) hi = -1;
            else hi = hi < 0 ? std::max<std::int64_t>(hi + dim, -1) : std::min(hi, dim - 1);
            start = lo;
            count = lo > hi ? (lo - hi + (-step) - 1) / (-step) : 0;
        }
        // The start of an empty dimension can lie one past the last element, so it is kept out of
        // the offset. Callers must look at `empty` before they use the offset to reach memory.
        if (count == 0) region.empty = true;
        else region.offset += start * dense[static_cast<std::size_t>(i)];
        region.full.push(count);
        region.strides[static_cast<std::size_t>(i)] = step * dense[static_cast<std::size_t>(i)];
    }
    int k = 0;
    // k counts only the dimensions that stay, which packs their strides to line up with the shape
    // being pushed beside them.
    for (int i = 0; i < r; ++i) {
        if (flag(masks.squeeze, i)) continue;
        region.squeezed.push(region.full[i]);
        region.squeezedStrides[static_cast<std::size_t>(k++)] = region.strides[static_cast<std::size_t>(i)];
    }
    return region;
}

// True when the elements of a slice (per dimension: `count` elements from
// its start, `step` apart) lie together in the dense input of shape `in`, in
// order: dims of one element, then one run, then whole dims.
bool sliceIsContiguous(const Shape& in, const Shape& count, const std::int64_t* step) {
    // The loop passes over trailing dimensions taken whole and stops at the first partial one.
    // That one may be a run with step 1, and all dimensions before it must have a single element.
    // From [2, 4, 8], counts [1, 2, 8] with steps of 1 are one run of 16 elements, while [2, 2, 8]
    // has a gap between its halves.
    int i = in.rank - 1;
    while (i >= 0 && count[i] == in[i] && (count[i] <= 1 || step[i] == 1)) --i;
    if (i >= 0 && count[i] > 1 && step[i] != 1) return false;
    for (int j = i - 1; j >= 0; --j)
        if (count[j] != 1) return false;
    return true;
}

// The result of a slice as a view of x's elements at `offset`.
void aliasSlice(ExecContext& ctx, const Tensor& in, std::int64_t offset, const Shape& shape) {
    // A view carries a data pointer and a shape but no strides, so the caller must first have
    // shown with sliceIsContiguous that the elements form one dense run. The offset counts 32-bit
    // elements, which the int32 pointer scales to bytes.
    Tensor view = in;
    view.data = static_cast<std::int32_t*>(in.data) + offset;
    view.shape = shape;
    ctx.alias(0, view, shape);
}

SliceMasks sliceMasks(OpBuilder& b) { return {maskOr(b, "begin_mask"), maskOr(b, "end_mask"), maskOr(b, "squeeze_mask")}; }

std::unique_ptr<Kernel> prepareSliceByIndex(OpBuilder& b) {
    const ValueRef x = b.input("x");
    const ValueRef begin = b.input("begin");
    const ValueRef end = b.input("end");
    const ValueRef stride = b.optionalInput("stride");
    b.expectOutputs(1);
    expectSameStorage(b, x);
    // Bounds are read from slots on every call, so they may be computed at run time, while the
    // masks are fixed at load. An absent stride has slot -1 and is passed as null, which
    // sliceRegion takes as a step of 1.
    return makeKernel([xs = x.slot, bs = begin.slot, es = end.slot, ss = stride.slot, masks = sliceMasks(b)](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const SliceRegion region =
            sliceRegion(ctx, in.shape, ctx.in(bs), ctx.in(es), ss >= 0 ? &ctx.in(ss) : nullptr, masks, false);
        // A slice that lies together in x is x's memory (a cache's half, a head).
        std::int64_t steps[kMaxRank];
        const Strides dense = denseStrides(in.shape);
        // sliceRegion returns strides in elements, so dividing by the dense stride gives back the
        // step per dimension. A dense stride of 0 would divide by zero, so such a dimension gets
        // step 1.
        for (int i = 0; i < in.rank(); ++i)
            steps[i] = dense[static_cast<std::size_t>(i)] ? region.strides[static_cast<std::size_t>(i)] / dense[static_cast<std::size_t>(i)] : 1;
        if (!region.empty && in.data && sliceIsContiguous(in.shape, region.full, steps)) {
            aliasSlice(ctx, in, region.offset, region.squeezed);
            return;
        }
        // An output is made even for an empty region, because later ops read its shape. Only the
        // copy is skipped.
        Tensor& out = ctx.out(0, region.squeezed);
        if (!region.empty) stridedCopy(raw(in), region.offset, region.squeezedStrides, region.squeezed, raw(out));
    });
}

// slice_update: a copy of x whose slice is replaced by `update`, which must
// have the slice's shape (with or without its squeezed dimensions). Bounds
// outside a dimension are refused rather than clamped: a key/value row
// written at a run-time position must land exactly where it was asked to.
std::unique_ptr<Kernel> prepareSliceUpdate(OpBuilder& b) {
    const ValueRef x = b.input("x");
    const ValueRef update = b.input("update");
    const ValueRef begin = b.input("begin");
    const ValueRef end = b.input("end");
    const ValueRef stride = b.optionalInput("stride");
    b.expectOutputs(1);
    expectSameStorage(b, x);
    if (update.storage() != x.storage()) b.fail("update must have the type of x");
    // A scalar update is refused at load instead of being spread over the slice; the kernel writes
    // one update element for each slice element.
    if (update.rank() == 0) b.fail("update must not be a scalar");
    return makeKernel([xs = x.slot, us = update.slot, bs = begin.slot, es = end.slot, ss = stride.slot,
                       masks = sliceMasks(b)](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const Tensor& up = ctx.in(us);
        const SliceRegion region =
            sliceRegion(ctx, in.shape, ctx.in(bs), ctx.in(es), ss >= 0 ? &ctx.in(ss) : nullptr, masks, true);
        // The update may keep squeezed dimensions as 1 or leave them out. For a slice [1, 8] of a
        // matrix with the first dimension squeezed, both [8] and [1, 8] are accepted.
        if (up.shape != region.squeezed && up.shape != region.full)
            ctx.fail("update of shape " + up.shape.text() + " does not fit the slice of shape " + region.squeezed.text());
        const Step& step = ctx.step();
        // A chain's record lives in the workspace and is shared with the other steps of the same
        // state. What this step adds to it decides what the chain's write stores later, so both
        // the values and the slices must be recorded before returning.
        if (step.stateChain >= 0) {
            auto& chain = ctx.workspace().chains[static_cast<std::size_t>(step.stateChain)];
            if (step.stateElide && chain.elided && step.stateShared && chain.half && !fitsHalf(up)) {
                // Attention reads the result as the state's memory after the
                // write, and the state would round this update: make the
                // value itself, and the chain stores its slices from it.
                chain.elided = chain.half = false;
                Tensor& out = ctx.out(0, in.shape);
                // While the chain is elided with half set, x's slot holds the state's own float16
                // elements. They are widened into the new output first, and the update's slice is
                // then written over them.
                platform::accel::halfToFloat(static_cast<const std::uint16_t*>(in.data), out.f(), static_cast<std::size_t>(in.count()));
                if (!region.empty) {
                    stridedMove<true>(raw(out), region.offset, region.strides, region.full, const_cast<std::int32_t*>(raw(up)));
                    chain.slices.push_back({region.offset, region.strides, region.full});
                }
                return;
            }
            if (step.stateElide && chain.elided) {
                // Only the chain's write (and, for a shared chain, attention
                // after it) reads the result: keep the update for the write
                // and pass x's placeholder on.
                if (!region.empty) {
                    // `at` is where this update starts in chain.values, so it has to be taken
                    // before the insert. If earlier updates left 64 elements there, this one is
                    // recorded at 64, and the write can find each slice's values by its offset.
                    const auto at = static_cast<std::int64_t>(chain.values.size());
                    chain.values.insert(chain.values.end(), raw(up), raw(up) + up.count());
                    chain.slices.push_back({region.offset, region.strides, region.full, at});
                }
                ctx.alias(0, in, in.shape);
                return;
            }
            // A chain that is not elided makes its tensor below but still notes the changed slice
            // here, so that the write can store that part alone. An empty region changes nothing
            // and is not recorded.
            if (!region.empty) chain.slices.push_back({region.offset, region.strides, region.full});
        }
        // In place when x dies here and no other value holds its buffer
        // (the planner proves the first, the buffer's count the second), or
        // when x is a view of a cache the prediction updates in place.
        if (((step.inPlace && Workspace::solelyHeld(in) && in.buffer != up.buffer) || step.cacheUpdate) && in.data &&
            !overlaps(in, up)) {
            // A second handle on x's memory gives the mutable pointer the write needs. Overlap
            // with the update was excluded above, since writing the slice would otherwise change
            // update elements that have not been read yet.
            Tensor self = in;
            if (!region.empty)
                stridedMove<true>(raw(self), region.offset, region.strides, region.full, const_cast<std::int32_t*>(raw(up)));
            ctx.alias(0, self, self.shape);
            return;
        }
        Tensor& out = ctx.out(0, in.shape);
        const std::int64_t n = in.count();
        // The whole of x is copied first and the slice then replaces part of it, so the order of
        // the two steps matters. The pointer test skips copying a block onto itself.
        if (n > 0 && out.data != in.data) copyElements(raw(out), raw(in), n);
        // The update is packed in element order, and dimensions of size 1 do not alter that order,
        // so region.full with its strides fits both accepted update shapes.
        if (!region.empty)
            stridedMove<true>(raw(out), region.offset, region.strides, region.full, const_cast<std::int32_t*>(raw(up)));
    });
}

std::unique_ptr<Kernel> prepareSliceBySize(OpBuilder& b) {
    const ValueRef x = b.input("x");
    const ValueRef begin = b.input("begin");
    const ValueRef size = b.input("size");
    b.expectOutputs(1);
    expectSameStorage(b, x);
    return makeKernel([xs = x.slot, bs = begin.slot, zs = size.slot](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const int r = in.rank();
        const Tensor& bt = ctx.in(bs);
        const Tensor& zt = ctx.in(zs);
        if (bt.count() != r || zt.count() != r) ctx.fail("begin and size must have one entry per dimension");
        const Strides dense = denseStrides(in.shape);
        Shape s;
        std::int64_t offset = 0;
        for (int i = 0; i < r; ++i) {
            std::int64_t lo = bt.intAt(i);
            // A negative begin wraps once, and a size of -1 means the rest of the dimension: for
            // size 10, begin -4 and size -1 select 4 elements from 6. Unlike slice_by_index,
            // nothing is clamped.
            if (lo < 0) lo += in.shape[i];
            std::int64_t n = zt.intAt(i);
            if (n == -1) n = in.shape[i] - lo;
            // Checking after both values are settled catches a bad begin whichever way the size
            // was given. The length is compared with what remains after lo, so no sum of two
            // run-time values is needed. A begin equal to the dimension passes only with size 0.
            if (lo < 0 || n < 0 || lo > in.shape[i] || n > in.shape[i] - lo) ctx.fail("slice outside the tensor");
            offset += lo * dense[static_cast<std::size_t>(i)];
            s.push(n);
        }
        std::array<std::int64_t, kMaxRank> ones;
        // This op has no stride, so each dimension steps by 1, and contiguity depends on the
        // counts alone.
        ones.fill(1);
        if (s.count() > 0 && in.data && sliceIsContiguous(in.shape, s, ones.data())) {
            aliasSlice(ctx, in, offset, s);
            return;
        }
        Tensor& out = ctx.out(0, s);
        if (s.count() > 0) stridedCopy(raw(in), offset, dense, s, raw(out));
    });
}

std::unique_ptr<Kernel> prepareSlidingWindows(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    expectSameStorage(b, x);
    const std::int64_t axis = b.constInt("axis");
    const std::int64_t size = b.constInt("size");
    const std::int64_t stride = b.constInt("stride", 1);
    if (size <= 0 || stride <= 0) b.fail("size and stride must be positive");
    return makeKernel([xs = x.slot, axis, size, stride](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        auto ax = normalizeAxis(axis, in.rank());
        if (!ax) ctx.fail("axis out of range");
        if (in.rank() + 1 > kMaxRank) ctx.fail("rank too large");
        const std::int64_t dim = in.shape[*ax];
        // The size test is needed because integer division rounds toward zero: size 4 on a
        // dimension of 3 with stride 3 would give -1 / 3 + 1 = 1 window that does not exist. A
        // dimension of 10 gives 6 / 3 + 1 = 3 windows, starting at 0, 3 and 6.
        const std::int64_t windows = dim >= size ? (dim - size) / stride + 1 : 0;
        const Strides dense = denseStrides(in.shape);
        Shape s;
        Strides st{};
        int k = 0;
        for (int i = 0; i < in.rank(); ++i) {
            const auto iu = static_cast<std::size_t>(i);
            // The axis turns into two dimensions over the same elements, one stepping from window
            // to window and one inside a window. With size 4 and stride 3 on axis 1, [2, 10]
            // becomes [2, 3, 4] with strides 10, 3 and 1.
            if (i == *ax) {
                s.push(windows);
                st[static_cast<std::size_t>(k++)] = dense[iu] * stride;
                s.push(size);
                st[static_cast<std::size_t>(k++)] = dense[iu];
            } else {
                s.push(in.shape[i]);
                st[static_cast<std::size_t>(k++)] = dense[iu];
            }
        }
        Tensor& out = ctx.out(0, s);
        // Windows can overlap, so elements may be written several times into the result. A view
        // could not express that without strides, which is why this op always copies.
        stridedCopy(raw(in), 0, st, s, raw(out));
    });
}

// ---- concat / stack / split / tile / pad ------------------------------------------------

std::unique_ptr<Kernel> prepareConcat(OpBuilder& b) {
    const auto values = b.tuple("values");
    if (values.empty()) b.fail("values must not be empty");
    b.expectOutputs(1);
    std::vector<int> slots;
    for (const auto& v : values) {
        b.expectStorage(v, "values", {Storage::f32, Storage::i32});
        if (v.storage() != b.outputStorage(0)) b.fail("values and the result must share a type");
        slots.push_back(v.slot);
    }
    const std::int64_t axis = b.constInt("axis");
    const bool interleave = b.constBool("interleave", false);
    // stack is prepared here too, and only this flag tells the two ops apart. Its axis is a new
    // dimension, to which each value contributes one entry.
    const bool stack = b.opType() == "stack";
    return makeKernel([slots, axis, interleave, stack](ExecContext& ctx) {
        const Tensor& first = ctx.in(slots[0]);
        const int r = first.rank();
        const int outRank = stack ? r + 1 : r;
        if (outRank > kMaxRank) ctx.fail("rank too large");
        // The axis is normalised against the result's rank, so stacking may append a last
        // dimension: for values of rank 2, both 2 and -1 put it there.
        auto ax = normalizeAxis(axis, outRank);
        if (!ax) ctx.fail("axis out of range");
        const int a = *ax;
        Shape s = first.shape;
        std::int64_t total = 0;
        for (int slot : slots) {
            const Tensor& t = ctx.in(slot);
            if (t.rank() != r) ctx.fail("values differ in rank");
            // Concatenated values may differ along the axis alone. Interleaving and stacking need
            // equal shapes throughout, since both index every value with the first one's sizes.
            for (int i = 0; i < r; ++i)
                if ((stack || i != a || interleave) && t.shape[i] != first.shape[i]) ctx.fail("values differ in shape");
            total += stack ? 1 : t.shape[a];
        }
        if (stack) {
            Shape t;
            // The number of values goes in at position a and later dimensions move up by one, so
            // two values of [3, 4] stacked on axis 1 give [3, 2, 4].
            for (int i = 0; i < outRank; ++i) t.push(i == a ? static_cast<std::int64_t>(slots.size()) : s[i < a ? i : i - 1]);
            s = t;
        } else {
            s[a] = total;
        }
        Tensor& out = ctx.out(0, s);
        std::int64_t outer = 1;
        for (int i = 0; i < a; ++i) outer *= s[i];
        std::int64_t inner = 1;  // elements after the axis, per value
        // When stacking, the values have no dimension for the axis, so their own dimension a
        // already belongs to the inner block. Starting at a + 1 would lose it.
        for (int i = stack ? a : a + 1; i < r; ++i) inner *= first.shape[i];
        auto* o = raw(out);
        // A value already where it goes (a cache updated in place) is not
        // copied; one lying elsewhere in the result is read from a copy
        // made before anything is written.
        const auto lengthOf = [&](const Tensor& t) { return (stack ? 1 : t.shape[a]) * inner; };
        // A value can already be in its place only when it fills one unbroken run of the result.
        // With outer rows or interleaving its elements are spread out, so a matching start address
        // would prove nothing.
        const auto placed = [&](const Tensor& t, std::int64_t at) { return outer == 1 && !interleave && raw(t) == o + at; };
        bool stage = false;
        // `at` follows the same running offset as the copy loop at the end, so each value is
        // compared with the exact place it is due to go.
        for (std::int64_t k = 0, at = 0; k < static_cast<std::int64_t>(slots.size()); ++k) {
            const Tensor& t = ctx.in(slots[static_cast<std::size_t>(k)]);
            if (overlaps(t, out) && !placed(t, at)) stage = true;
            at += lengthOf(t);
        }
        // The list stays empty when nothing needs staging, so the common case allocates nothing.
        // All copies are finished before the first write, because writing one value could destroy
        // another that has not been moved yet.
        std::vector<std::vector<std::int32_t>> staged(stage ? slots.size() : 0);
        for (std::int64_t k = 0, at = 0; k < static_cast<std::int64_t>(staged.size()); ++k) {
            const Tensor& t = ctx.in(slots[static_cast<std::size_t>(k)]);
            if (overlaps(t, out) && !placed(t, at)) staged[static_cast<std::size_t>(k)].assign(raw(t), raw(t) + t.count());
            at += lengthOf(t);
        }
        // Reads the staged copy of value k if one was made, else the value where it lies. The copy
        // loops must take their source from here and not from the slot directly.
        const auto from = [&](std::size_t k) {
            return k < staged.size() && !staged[k].empty() ? staged[k].data() : raw(ctx.in(slots[k]));
        };
        const std::int64_t outRow = (stack ? static_cast<std::int64_t>(slots.size()) : total) * inner;
        if (interleave && !stack) {
            // out[k * n + j] = values[j][k] along the axis.
            const std::int64_t d = first.shape[a], nv = static_cast<std::int64_t>(slots.size());
            for (std::int64_t p = 0; p < outer; ++p)
                for (std::int64_t k = 0; k < d; ++k)
                    for (std::int64_t j = 0; j < nv; ++j) {
                        // Entries of the values alternate along the axis. Two values with d = 2
                        // and inner = 1 fill a row as v0[0], v1[0], v0[1], v1[1]: the last has k =
                        // 1 and j = 1, hence position 1 * 2 + 1 = 3.
                        std::memcpy(o + p * outRow + (k * nv + j) * inner, from(static_cast<std::size_t>(j)) + (p * d + k) * inner,
                                    static_cast<std::size_t>(inner) * 4);
                    }
            return;
        }
        std::int64_t at = 0;
        for (std::size_t k = 0; k < slots.size(); ++k) {
            const Tensor& t = ctx.in(slots[k]);
            const std::int64_t len = lengthOf(t);
            if (len > 0 && placed(t, at)) {
                // already there
            } else if (len > 0 && outer == 1) {
                copyElements(o + at, from(k), len);
            } else if (len > 0) {
                // Each value fills a band of len elements in every output row. For [2, 1] and [2,
                // 2] joined on axis 1, outRow is 3, and the second value, with at = 1 and len = 2,
                // writes its rows at 1 and 4.
                for (std::int64_t p = 0; p < outer; ++p)
                    std::memcpy(o + p * outRow + at, from(k) + p * len, static_cast<std::size_t>(len) * 4);
            }
            at += len;
        }
    });
}

std::unique_ptr<Kernel> prepareSplit(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectStorage(x, "x", {Storage::f32, Storage::i32});
    const std::int64_t axis = b.constInt("axis");
    const bool haveSizes = b.has("split_sizes");
    const auto sizes = haveSizes ? b.constInts("split_sizes") : std::vector<std::int64_t>{};
    // The count comes from num_splits when present and else from the number of sizes. With neither
    // it is 0 and is refused below; with both they must agree, because each part fills one
    // declared output.
    const std::int64_t numSplits = b.has("num_splits") ? b.constInt("num_splits") : static_cast<std::int64_t>(sizes.size());
    if (numSplits <= 0) b.fail("num_splits or split_sizes is required");
    if (haveSizes && static_cast<std::int64_t>(sizes.size()) != numSplits) b.fail("split_sizes does not match num_splits");
    b.expectOutputs(static_cast<std::size_t>(numSplits));
    for (std::size_t i = 0; i < b.outputCount(); ++i)
        if (b.outputStorage(i) != x.storage()) b.fail("results must match x");
    auto k = makeKernel([xs = x.slot, axis, sizes, numSplits](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        auto ax = normalizeAxis(axis, in.rank());
        if (!ax) ctx.fail("axis out of range");
        const std::int64_t dim = in.shape[*ax];
        // The sizes are copied on each call because even parts depend on the dimension seen at run
        // time, and the kernel's captured list must not change between runs.
        std::vector<std::int64_t> parts = sizes;
        if (parts.empty()) {
            if (dim % numSplits != 0) ctx.fail("dimension does not split evenly");
            parts.assign(static_cast<std::size_t>(numSplits), dim / numSplits);
        }
        std::int64_t sum = 0;
        for (auto p : parts) {
            if (p < 0) ctx.fail("negative split size");
            sum += p;
        }
        // The sum must match exactly. A larger one would read past the end of each row, and a
        // smaller one would leave input elements in no output.
        if (sum != dim) ctx.fail("split sizes do not sum to the dimension");
        std::int64_t outer = 1, inner = 1;
        for (int i = 0; i < *ax; ++i) outer *= in.shape[i];
        for (int i = *ax + 1; i < in.rank(); ++i) inner *= in.shape[i];
        std::int64_t at = 0;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            Shape s = in.shape;
            s[*ax] = parts[k];
            // A part of size 0 still gets its output, with nothing copied into it.
            Tensor& out = ctx.out(static_cast<int>(k), s);
            const std::int64_t len = parts[k] * inner;
            if (len > 0 && outer == 1) copyElements(raw(out), raw(in) + at, len);
            else if (len > 0)
                parallelRange(outer, len * 4, [&](std::int64_t pb, std::int64_t pe) {
                    // Rows write separate parts of the output, so the ranges can run in parallel.
                    // For [2, 6] split into 2 and 4 on axis 1, the second part has at = 2 and len
                    // = 4 and reads its rows from elements 2 and 8.
                    for (std::int64_t p = pb; p < pe; ++p)
                        std::memcpy(raw(out) + p * len, raw(in) + p * dim * inner + at, static_cast<std::size_t>(len) * 4);
                });
            at += len;
        }
    });
    // Two equal halves of a float value: a gated unit after them can read x itself.
    if (numSplits == 2 && x.storage() == Storage::f32 && (sizes.empty() || sizes[0] == sizes[1]))
        return std::make_unique<SplitHalves>(std::move(k), x.slot, axis, sizes.empty() ? -1 : sizes[0]);
    return k;
}

// Writes the tiling of the input block at `src` (input dims d and on) to
// `dst`: the block's rows, then the block repeated by doubling copies, so
// the output is written at memory speed whatever its shape.
void tileInto(const std::int32_t* src, std::int32_t* dst, int d, const Shape& in, const Shape& out, const Strides& inSt,
              const Strides& outSt) {
    const auto du = static_cast<std::size_t>(d);
    // At the last dimension the input row is one dense run. The caller must pass rank 1 or more,
    // or this end of the recursion is never met.
    if (d == in.rank - 1) {
        std::memcpy(dst, src, static_cast<std::size_t>(in[d]) * 4);
    } else {
        // Each call fills the complete inner output of its row, repeats included. The first in[d]
        // rows at this level are therefore finished before the loop below duplicates them.
        for (std::int64_t i = 0; i < in[d]; ++i) tileInto(src + i * inSt[du], dst + i * outSt[du], d + 1, in, out, inSt, outSt);
    }
    const std::int64_t total = out[d] * outSt[du];
    // Every pass copies what is already written, so the finished part doubles. A row of 2 elements
    // tiled 5 times grows 2, 4, 8, 10; the min cuts the last copy to 2. As n never exceeds `have`,
    // source and target do not overlap. An empty block would never advance, so the caller must
    // rule it out.
    for (std::int64_t have = in[d] * outSt[du]; have < total;) {
        const std::int64_t n = std::min(have, total - have);
        std::memcpy(dst + have, dst, static_cast<std::size_t>(n) * 4);
        have += n;
    }
}

std::unique_ptr<Kernel> prepareTile(OpBuilder& b) {
    const ValueRef x = b.input("x");
    const ValueRef reps = b.input("reps");
    b.expectOutputs(1);
    expectSameStorage(b, x);
    auto k = makeKernel([xs = x.slot, rs = reps.slot](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const Tensor& rt = ctx.in(rs);
        if (rt.count() != in.rank()) ctx.fail("reps must have one entry per dimension");
        Shape s;
        for (int i = 0; i < in.rank(); ++i) {
            const std::int64_t rep = rt.intAt(i);
            if (rep < 0) ctx.fail("reps must not be negative");
            // The division tests the product before it is formed, since signed overflow is
            // undefined in C++. A count of 0 is excluded from the division and gives an empty
            // dimension.
            if (rep > 0 && in.shape[i] > INT64_MAX / rep) ctx.fail("result too large");
            s.push(in.shape[i] * rep);
        }
        checkCount(ctx, s);
        Tensor& out = ctx.out(0, s);
        // Returning here keeps empty shapes away from tileInto, whose doubling loop needs at least
        // one element to make progress.
        if (s.count() == 0) return;
        // A scalar has no last dimension for tileInto to stop at, so its single element is copied
        // here.
        if (s.rank == 0) {
            raw(out)[0] = raw(in)[0];
            return;
        }
        tileInto(raw(in), raw(out), 0, in.shape, s, denseStrides(in.shape), denseStrides(s));
    });
    return layoutKernel(std::move(k), LayoutKernel::Kind::tile, x, reps);
}

std::unique_ptr<Kernel> preparePad(OpBuilder& b) {
    const ValueRef x = b.input("x");
    const ValueRef pad = b.input("pad");
    b.expectOutputs(1);
    expectSameStorage(b, x);
    const std::string mode = b.constString("mode", std::string("constant"));
    if (mode != "constant" && mode != "reflect" && mode != "replicate") b.fail("unknown pad mode '" + mode + "'");
    const double cval = b.constFloat("constant_val", 0.0);
    const bool isFloat = x.storage() == Storage::f32;
    return makeKernel([xs = x.slot, ps = pad.slot, mode, cval, isFloat](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const Tensor& pt = ctx.in(ps);
        if (pt.count() % 2 != 0 || pt.count() / 2 > in.rank()) ctx.fail("pad must hold before/after pairs for the last dims");
        // The pairs belong to the last dimensions. For rank 4 and four entries, padded is 2: the
        // first pair pads dimension 2 and the second pads dimension 3, while dimensions 0 and 1
        // keep zero padding.
        const int padded = static_cast<int>(pt.count() / 2);
        std::array<std::int64_t, kMaxRank> before{}, after{};
        Shape s = in.shape;
        for (int j = 0; j < padded; ++j) {
            const int d = in.rank() - padded + j;
            const auto du = static_cast<std::size_t>(d);
            before[du] = pt.intAt(2 * j);
            after[du] = pt.intAt(2 * j + 1);
            if (before[du] < 0 || after[du] < 0 || before[du] > kMaxTensorBytes || after[du] > kMaxTensorBytes)
                ctx.fail("invalid padding");
            // Reflection mirrors around the edge element without repeating it, so a dimension of
            // size 4 can supply at most 3 elements per side. The limit also means that one
            // reflection below always lands inside the input.
            if (mode == "reflect" && (before[du] > in.shape[d] - 1 || after[du] > in.shape[d] - 1))
                ctx.fail("reflect padding must be smaller than the dimension");
            if (mode == "replicate" && in.shape[d] == 0 && before[du] + after[du] > 0)
                ctx.fail("cannot replicate an empty dimension");
            s[d] = in.shape[d] + before[du] + after[du];
        }
        checkCount(ctx, s);
        Tensor& out = ctx.out(0, s);
        const std::int64_t n = s.count();
        if (n == 0) return;
        const Strides src = denseStrides(in.shape);
        const int r = s.rank;
        // The fill is stored as the bits of the result's type, because the loop copies elements as
        // int32. Floats need their bit pattern taken over, while for integers the constant is
        // converted and loses any fraction.
        std::int32_t fill;
        if (isFloat) {
            const float f = static_cast<float>(cval);
            std::memcpy(&fill, &f, 4);
        } else {
            fill = static_cast<std::int32_t>(cval);
        }
        const auto* a = raw(in);
        auto* o = raw(out);
        // Holds the output position per dimension and advances with k, which avoids dividing k by
        // the strides for every element.
        std::array<std::int64_t, kMaxRank> idx{};
        for (std::int64_t k = 0; k < n; ++k) {
            std::int64_t off = 0;
            bool outside = false;
            for (int d = 0; d < r; ++d) {
                const auto du = static_cast<std::size_t>(d);
                // The output position is shifted back by the leading padding to give the input
                // position; anything outside 0..dim - 1 lies in the padding.
                std::int64_t p = idx[du] - before[du];
                const std::int64_t dim = in.shape[d];
                if (p < 0 || p >= dim) {
                    if (mode == "constant") {
                        outside = true;
                        break;
                    }
                    // For size 4, position -1 maps to 1, and position 4 maps to 6 - 4 = 2. Padding
                    // a b c d by 2 on both sides gives c b a b c d c b. Replicate instead takes
                    // the nearest edge element.
                    if (mode == "reflect") p = p < 0 ? -p : 2 * (dim - 1) - p;
                    else p = p < 0 ? 0 : dim - 1;
                }
                off += p * src[du];
            }
            // When `outside` is set, the loop over dimensions stopped early and off is only partly
            // summed, so the input must not be read in that case.
            o[k] = outside ? fill : a[off];
            // Counts up like an odometer: the last dimension moves first, and one that reaches its
            // size returns to 0 and carries into the dimension before it.
            for (int d = r - 1; d >= 0; --d) {
                if (++idx[static_cast<std::size_t>(d)] < s[d]) break;
                idx[static_cast<std::size_t>(d)] = 0;
            }
        }
    });
}

}  // namespace

void TransposeKernel::run(ExecContext& ctx) const {
    const Tensor& in = ctx.in(x);
    Strides st{};
    Shape s;
    // permutedView fills the result's shape and strides, or returns a message when perm does not
    // fit. It has to come first, because the loop below dereferences normalizeAxis's result
    // without checking it.
    if (const char* fault = permutedView(in.shape, perm, s, st)) ctx.fail(fault);
    // Moving only dims of size 1 (a decode step's [1, 1, H, E] -> [1, H, 1, E])
    // keeps the elements in order: the result is the input itself.
    bool inOrder = true;
    // Only dimensions larger than 1 affect the memory order, and they must appear in rising order.
    // For [1, 1, 8, 64] and perm [0, 2, 1, 3] the relevant ones are 2 then 3, so x is aliased; for
    // [1, 2, 8, 64] they are 2 then 1, and the elements must be copied.
    for (std::size_t i = 0, last = 0, any = 0; i < perm.size() && inOrder; ++i) {
        const auto p = static_cast<std::size_t>(*normalizeAxis(perm[i], in.rank()));
        if (in.shape[static_cast<int>(p)] == 1) continue;
        inOrder = !any || p > last;
        last = p;
        any = 1;
    }
    if (inOrder) {
        ctx.alias(0, in, s);
        return;
    }
    Tensor& out = ctx.out(0, s);
    stridedCopy(raw(in), 0, st, s, raw(out));
}

// Does the work of a split into two halves, a sigmoid on the second and their product in one pass,
// reading x directly and allocating only the result. The kernel holds a reference to `split`, so
// that object must outlive it.
std::unique_ptr<Kernel> makeGatedHalves(const SplitHalves& split) {
    return makeKernel([&split](ExecContext& ctx) {
        const Tensor& in = ctx.in(split.x);
        const auto ax = normalizeAxis(split.axis, in.rank());
        if (!ax) ctx.fail("axis out of range");
        const std::int64_t dim = in.shape[*ax];
        if (dim % 2 != 0) ctx.fail("dimension does not split evenly");
        // half is -1 when the model gave no sizes, and then an even dimension is enough. Given
        // sizes must still add up to the dimension, as the split kernel would require.
        if (split.half >= 0 && split.half * 2 != dim) ctx.fail("split sizes do not sum to the dimension");
        Shape s = in.shape;
        s[*ax] = dim / 2;
        Tensor& out = ctx.out(0, s);
        // len is one result row: half the axis times everything after it. An input row is
        // therefore 2 * len long, with the first half in front and the gate len elements later.
        std::int64_t outer = 1, len = dim / 2;
        for (int i = 0; i < *ax; ++i) outer *= in.shape[i];
        for (int i = *ax + 1; i < in.rank(); ++i) len *= in.shape[i];
        if (outer == 0 || len == 0) return;
        const float* a = in.f();
        float* y = out.f();
        // Over the result's elements, one row of halves at a time: the gate goes
        // into the result, then the first half multiplies it, as the mul of the two would.
        parallelRange(outer * len, 8, [&](std::int64_t b, std::int64_t e) {
            // A parallel range may start and end inside a row, so each pass stops at the row's
            // end. With len 4 and range 3 to 9, the passes cover 3, then 4 to 7, then 8. For the
            // second, row is 1 and k is 0, so first is at element 8 and its gate at 12.
            for (std::int64_t i = b; i < e;) {
                const std::int64_t row = i / len, k = i % len, n = std::min(e - i, len - k);
                const float* first = a + row * 2 * len + k;
                float* o = y + i;
                platform::accel::sigmoid(first + len, o, static_cast<std::size_t>(n));
                for (std::int64_t j = 0; j < n; ++j) o[j] = first[j] * o[j];
                i += n;
            }
        });
    });
}

// Of these, reshape, squeeze, expand_dims, flatten2d, identity, transpose, the two slice reads and
// slice_update can return their input's memory through ctx.alias. An op that starts or stops doing
// so needs the planner's list of aliasing ops changed along with it.
void registerLayoutOps(OpRegistry& r) {
    r.add("reshape", 15, &prepareReshape);
    r.add("squeeze", 15, &prepareSqueeze);
    r.add("expand_dims", 15, &prepareExpandDims);
    r.add("flatten2d", 15, &prepareFlatten2d);
    r.add("identity", 15, &prepareIdentity);
    r.add("shape", 15, &prepareShape);
    r.add("transpose", 15, &prepareTranspose);
    r.add("reverse", 15, &prepareReverse);
    r.add("slice_by_index", 15, &prepareSliceByIndex);
    r.add("slice_by_size", 15, &prepareSliceBySize);
    r.add("slice_update", 18, &prepareSliceUpdate);
    r.add("sliding_windows", 15, &prepareSlidingWindows);
    r.add("concat", 15, &prepareConcat);
    r.add("stack", 15, &prepareConcat);
    r.add("split", 15, &prepareSplit);
    r.add("tile", 15, &prepareTile);
    r.add("pad", 15, &preparePad);
}

}  // namespace ml::ops
