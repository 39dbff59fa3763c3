// Ops whose layout comes from other values: reverse_sequence (per-batch
// lengths) and reshape_like (the shape assembled from reference tensors).
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"

namespace ml::ops {

namespace {

// Builds two kernels that move 4-byte elements without changing their values. The prepare
// functions check storages and constant arguments, while everything that depends on actual shapes
// or lengths is checked at execution, before the output is created. reverse_sequence then computes
// a source offset for each output element. reshape_like gathers dims from its reference tensors
// through sliceBounds and copies the data as one block.
std::string num(std::int64_t v) { return std::to_string(v); }

// Limiting x to these two storages is what allows the kernels to copy through int32 pointers or as
// count * 4 bytes. A storage of another width would need changes there first.
void expectSameStorage(OpBuilder& b, const ValueRef& x) {
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32, Storage::i32});
    if (b.outputStorage(0) != x.storage()) b.fail("the result type must match x");
}

// For each batch index b, reverses the first lengths[b] elements along seq_axis.
std::unique_ptr<Kernel> prepareReverseSequence(OpBuilder& b) {
    const ValueRef x = b.input("x");
    const ValueRef lengths = b.input("lengths");
    expectSameStorage(b, x);
    b.expectStorage(lengths, "lengths", {Storage::i32});
    // Both axes default to 0, so a model that sets neither ends in the "must differ" failure
    // below.
    const std::int64_t seqAxis = b.constInt("seq_axis", 0), batchAxis = b.constInt("batch_axis", 0);
    return makeKernel([xs = x.slot, ls = lengths.slot, seqAxis, batchAxis](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const Tensor& len = ctx.in(ls);
        const auto sa = normalizeAxis(seqAxis, in.rank()), ba = normalizeAxis(batchAxis, in.rank());
        if (!sa || !ba) ctx.fail("seq_axis or batch_axis is out of range for rank " + num(in.rank()));
        // Compared after normalization, so that -1 and 2 count as the same axis at rank 3.
        if (*sa == *ba) ctx.fail("seq_axis and batch_axis must differ");
        const std::int64_t B = in.shape[*ba], T = in.shape[*sa];
        if (len.count() != B) ctx.fail("lengths has " + num(len.count()) + " values for a batch of " + num(B));
        // All lengths are checked up front because the copy loop uses them unchecked: L <= T is
        // what keeps its source offset inside the tensor.
        for (std::int64_t k = 0; k < B; ++k) {
            const std::int64_t L = len.intAt(k);
            if (L < 0 || L > T) ctx.fail("length " + num(L) + " of batch " + num(k) + " is beyond the sequence axis of size " + num(T));
        }
        Tensor& out = ctx.out(0, in.shape);
        const std::int64_t n = in.count();
        if (n <= 0) return;
        const auto* src = static_cast<const std::int32_t*>(in.data);
        auto* dst = static_cast<std::int32_t*>(out.data);
        const Strides st = denseStrides(in.shape);
        const std::int64_t sStride = st[static_cast<std::size_t>(*sa)];
        // Coordinates of element k, advanced like an odometer in step with k, which spares a
        // division per dim.
        std::array<std::int64_t, kMaxRank> idx{};
        for (std::int64_t k = 0; k < n; ++k) {
            const std::int64_t t = idx[static_cast<std::size_t>(*sa)];
            const std::int64_t L = len.intAt(idx[static_cast<std::size_t>(*ba)]);
            // Position t takes its value from L - 1 - t, a move of L - 1 - 2t steps along the
            // sequence axis. For L = 3 the moves are +2, 0 and -2; positions from L on are copied
            // in place.
            dst[k] = t < L ? src[k + (L - 1 - 2 * t) * sStride] : src[k];
            for (int d = in.rank() - 1; d >= 0; --d) {
                // Stops at the first dim that does not wrap; a dim that wraps returns to 0 and
                // carries into the one before it.
                if (++idx[static_cast<std::size_t>(d)] < in.shape[d]) break;
                idx[static_cast<std::size_t>(d)] = 0;
            }
        }
    });
}

// Integers of a tuple of constant scalars (a constant vector is taken too).
std::vector<std::int64_t> constantInts(OpBuilder& b, const char* arg) {
    std::vector<std::int64_t> out;
    for (const ValueRef& v : b.tuple(arg)) {
        if (!v.isConst() || v.constant->storage() == Storage::str) b.fail(std::string(arg) + " must hold constant integers");
        for (std::int64_t k = 0; k < v.constant->count(); ++k) out.push_back(v.constant->intAt(k));
    }
    return out;
}

// Python-style bounds of [begin, end) over a dim list of length r.
std::pair<int, int> sliceBounds(std::int64_t begin, std::int64_t end, bool toEnd, int r) {
    auto clamp = [r](std::int64_t i) {
        if (i < 0) i += r;
        return static_cast<int>(std::clamp<std::int64_t>(i, 0, r));
    };
    const int lo = clamp(begin), hi = toEnd ? r : clamp(end);
    return {lo, std::max(lo, hi)};
}

// The result's shape is the concatenation over i of
// ref_tensors[i].shape[begins[i]:ends[i]] (to the end where end_masks[i]).
std::unique_ptr<Kernel> prepareReshapeLike(OpBuilder& b) {
    const ValueRef x = b.input("x");
    expectSameStorage(b, x);
    std::vector<int> refs;
    for (const ValueRef& v : b.tuple("ref_tensors")) refs.push_back(v.slot);
    if (refs.empty()) b.fail("ref_tensors must not be empty");
    const auto begins = constantInts(b, "begins"), ends = constantInts(b, "ends"), masks = constantInts(b, "end_masks");
    if (begins.size() != refs.size() || ends.size() != refs.size() || masks.size() != refs.size())
        b.fail("begins, ends and end_masks need one entry per reference tensor (" + num(static_cast<std::int64_t>(refs.size())) + ")");
    return makeKernel([xs = x.slot, refs, begins, ends, masks](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        Shape s;
        for (std::size_t i = 0; i < refs.size(); ++i) {
            // Only the shape of a reference is used, not its data. Refs [2, 3, 4] sliced 0:2 and
            // [5, 4] sliced from 1 to the end assemble [2, 3, 4], so x must hold 24 elements.
            const Tensor& r = ctx.in(refs[i]);
            const auto [lo, hi] = sliceBounds(begins[i], ends[i], masks[i] != 0, r.rank());
            for (int d = lo; d < hi; ++d) {
                // Tested before the push, so that s does not grow past kMaxRank dims.
                if (s.rank >= kMaxRank) ctx.fail("the assembled shape exceeds rank " + num(kMaxRank));
                s.push(r.shape[d]);
            }
        }
        // This equality is what makes the block copy below fit the output.
        if (s.count() != in.count()) ctx.fail("cannot reshape " + in.shape.text() + " to " + s.text());
        Tensor& out = ctx.out(0, s);
        if (in.count() > 0) std::memcpy(out.data, in.data, static_cast<std::size_t>(in.count()) * 4);
    });
}

}  // namespace

void registerSequenceOps(OpRegistry& r) {
    r.add("reverse_sequence", 15, &prepareReverseSequence);
    r.add("reverse_sequence", 17, &prepareReverseSequence);
    r.add("reshape_like", 16, &prepareReshapeLike);
    r.add("reshape_like", 17, &prepareReshapeLike);
}

}  // namespace ml::ops
