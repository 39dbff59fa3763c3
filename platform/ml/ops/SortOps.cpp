// topk and argsort along one axis. Ties keep the lower index first.
#include <algorithm>
#include <numeric>
#include <vector>

#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"

namespace ml::ops {

namespace {

// Orders the elements along one axis of a tensor and returns either the first k values with their
// positions or the full ordering. Both kernels split the shape around the axis into outer and
// inner counts and visit the lanes one at a time. For a lane they pass orderLane its first element
// and stride, then read positions back from the order vector and turn them into output offsets.
// That vector is refilled for every lane, so nothing carries over between calls.
struct Lane {
    std::int64_t outer, inner, R;
};

// Orders lane positions by value (NaN counts as the largest, as in NumPy).
void orderLane(const Tensor& in, std::int64_t base, std::int64_t inner, std::int64_t R, bool ascending,
               std::vector<std::int64_t>& order, std::int64_t keep) {
    order.resize(static_cast<std::size_t>(R));
    std::iota(order.begin(), order.end(), 0);
    auto val = [&](std::int64_t r) { return in.at(base + r * inner); };
    auto less = [&](std::int64_t a, std::int64_t c) {
        // A double holds every int32 and every float exactly, so comparing this way merges no
        // distinct values.
        const double va = val(a), vc = val(c);
        // NaN needs its own branch: plain < is false both ways against any number, which would
        // break the strict weak ordering that the sort requires.
        const bool na = va != va, nc = vc != vc;
        if (na || nc) {
            if (na && nc) return a < c;
            return ascending ? nc : na;  // NaN last when ascending, first when descending
        }
        if (va != vc) return ascending ? va < vc : va > vc;
        // Neither sort used below is stable, so the index decides ties. It also makes the order
        // total, so a partial sort agrees with the start of a full one.
        return a < c;
    };
    if (keep < R) std::partial_sort(order.begin(), order.begin() + keep, order.end(), less);
    else std::sort(order.begin(), order.end(), less);
}

std::unique_ptr<Kernel> prepareTopk(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectStorage(x, "x", {Storage::f32, Storage::i32});
    const std::int64_t k = b.constInt("k", 1);
    const std::int64_t axis = b.constInt("axis", -1);
    const bool ascending = b.constBool("ascending", false);
    const bool returnIndices = b.constBool("return_indices", true);
    // The output count depends on return_indices, so that flag has to be read first.
    b.expectOutputs(returnIndices ? 2 : 1);
    if (b.outputStorage(0) != x.storage()) b.fail("values must match x");
    if (returnIndices) b.expectOutputStorage(1, {Storage::i32});
    if (k < -1 || k == 0) b.fail("k must be positive or -1");
    return makeKernel([xs = x.slot, k, axis, ascending, returnIndices](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        auto ax = normalizeAxis(axis, in.rank());
        if (!ax) ctx.fail("axis out of range");
        const std::int64_t R = in.shape[*ax];
        // -1 keeps the whole axis, which makes the op a full sort. Other values are compared with
        // R only here, since the dim is read at execution.
        const std::int64_t kk = k == -1 ? R : k;
        if (kk > R) ctx.fail("k exceeds the dimension");
        std::int64_t outer = 1, inner = 1;
        for (int i = 0; i < *ax; ++i) outer *= in.shape[i];
        for (int i = *ax + 1; i < in.rank(); ++i) inner *= in.shape[i];
        Shape s = in.shape;
        s[*ax] = kk;
        Tensor& vals = ctx.out(0, s);
        // Output 1 is requested only when declared; a null idx skips the index writes below.
        Tensor* idx = returnIndices ? &ctx.out(1, s) : nullptr;
        // Kept per thread: the decoder runs top-k once per token.
        thread_local std::vector<std::int64_t> order;
        for (std::int64_t p = 0; p < outer; ++p)
            for (std::int64_t i = 0; i < inner; ++i) {
                // First element of the lane. For shape [2, 3, 4] on axis 1, inner is 4 and R is 3,
                // so p = 1, i = 2 gives base 14 and the lane is elements 14, 18 and 22.
                const std::int64_t base = p * R * inner + i;
                orderLane(in, base, inner, R, ascending, order, kk);
                for (std::int64_t j = 0; j < kk; ++j) {
                    const std::int64_t src = base + order[static_cast<std::size_t>(j)] * inner;
                    // The output has kk positions on the axis instead of R, so base cannot be
                    // reused. In the same example with kk = 2, j = 1 writes to (1 * 2 + 1) * 4 + 2
                    // = 14.
                    const std::int64_t dst = (p * kk + j) * inner + i;
                    // Copies the raw 4 bytes, which serves both storages and keeps the bits of a
                    // float as they are.
                    static_cast<std::int32_t*>(vals.data)[dst] = static_cast<const std::int32_t*>(in.data)[src];
                    if (idx) idx->i()[dst] = static_cast<std::int32_t>(order[static_cast<std::size_t>(j)]);
                }
            }
    });
}

std::unique_ptr<Kernel> prepareArgsort(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32, Storage::i32});
    b.expectOutputStorage(0, {Storage::i32});
    const std::int64_t axis = b.constInt("axis", -1);
    const bool ascending = b.constBool("ascending", false);
    // Works like topk with every position kept, but writes positions only. The output has the
    // shape of x, so base and inner address both tensors.
    return makeKernel([xs = x.slot, axis, ascending](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        auto ax = normalizeAxis(axis, in.rank());
        if (!ax) ctx.fail("axis out of range");
        const std::int64_t R = in.shape[*ax];
        std::int64_t outer = 1, inner = 1;
        for (int i = 0; i < *ax; ++i) outer *= in.shape[i];
        for (int i = *ax + 1; i < in.rank(); ++i) inner *= in.shape[i];
        Tensor& out = ctx.out(0, in.shape);
        std::vector<std::int64_t> order;
        for (std::int64_t p = 0; p < outer; ++p)
            for (std::int64_t i = 0; i < inner; ++i) {
                const std::int64_t base = p * R * inner + i;
                // Passing R as keep selects the full sort, as all R positions are written out.
                orderLane(in, base, inner, R, ascending, order, R);
                for (std::int64_t j = 0; j < R; ++j)
                    out.i()[base + j * inner] = static_cast<std::int32_t>(order[static_cast<std::size_t>(j)]);
            }
    });
}

}  // namespace

void registerSortOps(OpRegistry& r) {
    r.add("topk", 15, &prepareTopk);
    r.add("argsort", 15, &prepareArgsort);
}

}  // namespace ml::ops
