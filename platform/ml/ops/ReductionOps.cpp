// Reductions (reduce_*), arg-reductions and softmax.
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/accel/VectorMath.hpp"
#include "platform/accel/VectorOps.hpp"
#include "platform/ml/ops/AttentionPartKernel.hpp"
#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"

namespace ml::ops {

namespace {

// The op a kernel runs, resolved once from its name when the kernel is prepared. Integer tensors
// get only the values before l2, apart from the two log forms; those and l2 are accepted for
// floats alone.
enum class Red { sum, mean, max, min, prod, sumSquare, l1, l2, logSum, logSumExp };

// Anything not matched above the last line becomes logSumExp, so the names registered for
// prepareReduce and the tests here must stay in step.
Red redOf(const std::string& t) {
    if (t == "reduce_sum") return Red::sum;
    if (t == "reduce_mean") return Red::mean;
    if (t == "reduce_max") return Red::max;
    if (t == "reduce_min") return Red::min;
    if (t == "reduce_prod") return Red::prod;
    if (t == "reduce_sum_square") return Red::sumSquare;
    if (t == "reduce_l1_norm") return Red::l1;
    if (t == "reduce_l2_norm") return Red::l2;
    if (t == "reduce_log_sum") return Red::logSum;
    return Red::logSumExp;
}

// The reduced axes as a sorted mask; nullopt when an axis is out of range.
std::optional<std::array<bool, kMaxRank>> axesMask(const std::vector<std::int64_t>& axes, bool all, int rank) {
    std::array<bool, kMaxRank> m{};
    if (all) {
        for (int i = 0; i < rank; ++i) m[static_cast<std::size_t>(i)] = true;
        return m;
    }
    // Negative axes are resolved by normalizeAxis against the actual rank. A repeated axis just
    // sets the same flag twice, so it counts once, and an explicit empty list leaves the mask
    // empty: nothing is reduced.
    for (auto a : axes) {
        auto ax = normalizeAxis(a, rank);
        if (!ax) return std::nullopt;
        m[static_cast<std::size_t>(*ax)] = true;
    }
    return m;
}

// Reduction over one contiguous range of axes: [outer, R, inner]. With a
// `combine`, rows (inner 1) go in 8 lanes by position, combined in lane
// order: the order is fixed by R alone, and the sums no longer wait on each
// other.
template <class Acc, class Init, class Step, class Fin, class Combine = std::nullptr_t>
void reduce3(const float* x, float* o, std::int64_t outer, std::int64_t R, std::int64_t inner, Init init, Step step, Fin fin,
             Combine combine = nullptr) {
    // Ops that pass no combine, here max and min, skip this branch at compile time and use the
    // column loop below even when inner is 1.
    if constexpr (!std::is_same_v<Combine, std::nullptr_t>) {
        if (inner == 1) {
            parallelRange(outer, R, [&](std::int64_t ob, std::int64_t oe) {
                constexpr std::int64_t kLanes = 8;
                for (std::int64_t p = ob; p < oe; ++p) {
                    Acc lanes[kLanes];
                    // Each lane starts from init, and with R below 8 some lanes receive no element
                    // at all. init must therefore be neutral under combine, such as 0 for sums and
                    // 1 for products.
                    for (auto& a : lanes) a = init();
                    const float* row = x + p * R;
                    std::int64_t r = 0;
                    for (; r + kLanes <= R; r += kLanes)
                        for (std::int64_t j = 0; j < kLanes; ++j) lanes[j] = step(lanes[j], row[r + j]);
                    // The tail keeps the lane-by-position rule. With R = 11, elements 0 to 7 fill
                    // the eight lanes once, then 8, 9 and 10 go to lanes 0, 1 and 2.
                    for (std::int64_t j = 0; r + j < R; ++j) lanes[j] = step(lanes[j], row[r + j]);
                    Acc a = lanes[0];
                    for (std::int64_t j = 1; j < kLanes; ++j) a = combine(a, lanes[j]);
                    // fin runs once, after the lanes are merged. Applying it per lane would break
                    // ops such as the L2 norm, where the root must be taken of the whole sum.
                    o[p] = fin(a);
                }
            });
            return;
        }
    }
    // General layout: one accumulator per column, with the rows read in memory order instead of
    // jumping down each column. The element at (p, r, i) sits at (p * R + r) * inner + i, and its
    // result goes to p * inner + i.
    parallelRange(outer, R * inner, [&](std::int64_t ob, std::int64_t oe) {
        // Allocated inside the lambda so that each range handed out has its own accumulators; they
        // are reset for every p.
        std::vector<Acc> acc(static_cast<std::size_t>(inner));
        for (std::int64_t p = ob; p < oe; ++p) {
            for (auto& a : acc) a = init();
            const float* base = x + p * R * inner;
            for (std::int64_t r = 0; r < R; ++r) {
                const float* row = base + r * inner;
                for (std::int64_t i = 0; i < inner; ++i) acc[static_cast<std::size_t>(i)] = step(acc[static_cast<std::size_t>(i)], row[i]);
            }
            for (std::int64_t i = 0; i < inner; ++i) o[p * inner + i] = fin(acc[static_cast<std::size_t>(i)]);
        }
    });
}

// Sums and products accumulate in double and are narrowed to float only in the final step. Callers
// deal with R = 0 beforehand.
void reduceFloat(Red op, const float* x, float* o, std::int64_t outer, std::int64_t R, std::int64_t inner) {
    const float n = static_cast<float>(R);
    constexpr float inf = std::numeric_limits<float>::infinity();
    auto id = [](double a) { return static_cast<float>(a); };
    const auto plus = [](double a, double b) { return a + b; };
    switch (op) {
        case Red::sum: return reduce3<double>(x, o, outer, R, inner, [] { return 0.0; }, [](double a, float v) { return a + v; }, id, plus);
        case Red::mean:
            return reduce3<double>(x, o, outer, R, inner, [] { return 0.0; }, [](double a, float v) { return a + v; },
                                   [n](double a) { return static_cast<float>(a / n); }, plus);
        case Red::max:
            // The v != v test lets a NaN in, and after that v > a is false for every ordinary
            // value, so the NaN stays to the end. The min below works the same way, and logSumExp
            // relies on this to see NaN through its maximum.
            return reduce3<float>(x, o, outer, R, inner, [] { return -inf; }, [](float a, float v) { return (v > a || v != v) ? v : a; }, [](float a) { return a; });
        case Red::min:
            return reduce3<float>(x, o, outer, R, inner, [] { return inf; }, [](float a, float v) { return (v < a || v != v) ? v : a; }, [](float a) { return a; });
        case Red::prod:
            return reduce3<double>(x, o, outer, R, inner, [] { return 1.0; }, [](double a, float v) { return a * v; }, id,
                                   [](double a, double b) { return a * b; });
        case Red::sumSquare:
            // One factor is widened before multiplying, so the square is formed in double. For
            // 1e30 the square is 1e60, beyond float range; the l2 case can still take the root and
            // return 1e30.
            return reduce3<double>(x, o, outer, R, inner, [] { return 0.0; }, [](double a, float v) { return a + double(v) * v; }, id, plus);
        case Red::l1:
            return reduce3<double>(x, o, outer, R, inner, [] { return 0.0; }, [](double a, float v) { return a + std::fabs(v); }, id, plus);
        case Red::l2:
            return reduce3<double>(x, o, outer, R, inner, [] { return 0.0; }, [](double a, float v) { return a + double(v) * v; },
                                   [](double a) { return static_cast<float>(std::sqrt(a)); }, plus);
        case Red::logSum:
            return reduce3<double>(x, o, outer, R, inner, [] { return 0.0; }, [](double a, float v) { return a + v; },
                                   [](double a) { return static_cast<float>(std::log(a)); }, plus);
        // Subtracting the maximum keeps every exponent at or below zero, so no term exceeds 1. For
        // the inputs 1000 and 1000, exp(1000) would overflow even a double, while the shifted sum
        // is 2 and the result is 1000 + log(2), about 1000.693.
        case Red::logSumExp: {
            // max first, then the shifted sum.
            std::vector<float> mx(static_cast<std::size_t>(outer * inner));
            reduceFloat(Red::max, x, mx.data(), outer, R, inner);
            for (std::int64_t p = 0; p < outer; ++p)
                for (std::int64_t i = 0; i < inner; ++i) {
                    const float m = mx[static_cast<std::size_t>(p * inner + i)];
                    // A maximum of infinity, minus infinity or NaN is already the answer. Going on
                    // would compute infinity minus infinity and turn an infinite result into NaN.
                    if (!std::isfinite(m)) {
                        o[p * inner + i] = m;
                        continue;
                    }
                    // The maximum itself contributes exp(0) = 1, so the sum is at least 1 and its
                    // logarithm is never negative.
                    double s = 0;
                    for (std::int64_t r = 0; r < R; ++r) s += std::exp(static_cast<double>(x[(p * R + r) * inner + i]) - m);
                    o[p * inner + i] = static_cast<float>(m + std::log(s));
                }
            return;
        }
    }
}

// Works in 64 bits and narrows once at the end. The default branch serves both sum and mean, which
// differ only in the division after the loop.
void reduceInt(Red op, const std::int32_t* x, std::int32_t* o, std::int64_t outer, std::int64_t R, std::int64_t inner) {
    for (std::int64_t p = 0; p < outer; ++p)
        for (std::int64_t i = 0; i < inner; ++i) {
            std::int64_t acc = op == Red::prod ? 1 : (op == Red::max ? INT32_MIN : (op == Red::min ? INT32_MAX : 0));
            for (std::int64_t r = 0; r < R; ++r) {
                const std::int64_t v = x[(p * R + r) * inner + i];
                switch (op) {
                    case Red::max: acc = std::max(acc, v); break;
                    case Red::min: acc = std::min(acc, v); break;
                    // Multiplying as unsigned makes a long product wrap modulo 2^64, where signed
                    // overflow would be undefined. The low 32 bits, the only ones kept, are still
                    // those of the exact product.
                    case Red::prod: acc = static_cast<std::int64_t>(static_cast<std::uint64_t>(acc) * static_cast<std::uint64_t>(v)); break;
                    case Red::sumSquare: acc += v * v; break;
                    // v is already 64-bit here, so negating -2147483648 gives 2147483648 without
                    // overflow.
                    case Red::l1: acc += v < 0 ? -v : v; break;
                    default: acc += v; break;
                }
            }
            // Integer division truncates toward zero: a sum of -7 over 2 elements gives -3, not
            // -4.
            if (op == Red::mean) acc = R ? acc / R : 0;
            // Keeps the low 32 bits rather than saturating, so 2147483647 + 1 is stored as
            // -2147483648.
            o[p * inner + i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(acc)));
        }
}

// Moves the reduced axes last (a copy) when they are not one contiguous range.
struct Arranged {
    std::int64_t outer = 1, R = 1, inner = 1;
    bool copied = false;
};

// Checks types and reads the constant attributes once; everything that depends on the shape is
// worked out by the kernel on each run.
std::unique_ptr<Kernel> prepareReduce(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    const Red op = redOf(b.opType());
    const bool intOk = op == Red::sum || op == Red::mean || op == Red::max || op == Red::min || op == Red::prod ||
                       op == Red::sumSquare || op == Red::l1;
    if (intOk) b.expectStorage(x, "x", {Storage::f32, Storage::i32});
    else b.expectStorage(x, "x", {Storage::f32});
    // The kernel picks the float or integer view of the output from the type of x alone, so the
    // two must agree.
    if (b.outputStorage(0) != x.storage()) b.fail("the result type must match x");
    // A missing axes input means reduce everything, which is not the same as an empty list, where
    // each element is its own group.
    const bool all = !b.has("axes");
    const auto axes = all ? std::vector<std::int64_t>{} : b.constInts("axes");
    const bool keep = b.constBool("keep_dims", false);
    const bool isFloat = x.storage() == Storage::f32;
    // Captures plain values and a copy of axes, nothing from the builder, so the kernel does not
    // depend on b staying alive.
    return makeKernel([xs = x.slot, all, axes, keep, op, isFloat](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const int r = in.rank();
        auto mask = axesMask(axes, all, r);
        if (!mask) ctx.fail("axis out of range");
        Shape outShape, kept, moved;
        std::int64_t R = 1;
        for (int i = 0; i < r; ++i) {
            if ((*mask)[static_cast<std::size_t>(i)]) {
                R *= in.shape[i];
                if (keep) outShape.push(1);
            } else {
                outShape.push(in.shape[i]);
            }
        }
        Tensor& out = ctx.out(0, outShape);
        const std::int64_t n = out.count();
        // Tested before R, because an empty output needs no values at all. Shape [0, 3] over axis
        // 1 stops here, whereas [3, 0] over axis 1 has three outputs and goes on to the
        // empty-reduction branch.
        if (n == 0) return;
        // Contiguous range of reduced axes?
        int first = -1, last = -1;
        bool contiguous = true;
        // The range is broken when a reduced axis does not directly follow the previous one. Axes
        // 1 and 2 pass; axes 0 and 2 fail at i = 2, since last is still 0.
        for (int i = 0; i < r; ++i)
            if ((*mask)[static_cast<std::size_t>(i)]) {
                if (first < 0) first = i;
                else if (last != i - 1) contiguous = false;
                last = i;
            }
        std::int64_t outer = 1, inner = 1;
        const void* src = in.data;
        // With nothing reduced, each element forms a group of one. The op still runs, so a sum of
        // squares squares each element and an L1 norm takes its absolute value.
        if (first < 0) {
            R = 1;
            outer = n;
        } else if (contiguous) {
            // Shape [2, 3, 4, 5] over axes 1 and 2 gives outer 2, R 12 and inner 5, and the input
            // is read in place.
            for (int i = 0; i < first; ++i) outer *= in.shape[i];
            for (int i = last + 1; i < r; ++i) inner *= in.shape[i];
        } else {
            // Gather kept dims first, reduced dims last.
            const Strides dense = denseStrides(in.shape);
            Shape perm;
            Strides st{};
            int k = 0;
            // Pass 0 collects the kept axes and pass 1 the reduced ones, each in original order,
            // so groups come out in output order. Shape [2, 3, 4] over axes 0 and 2 becomes perm
            // [3, 2, 4] with strides [4, 12, 1], giving 3 groups of R = 8.
            for (int pass = 0; pass < 2; ++pass)
                for (int i = 0; i < r; ++i)
                    if ((*mask)[static_cast<std::size_t>(i)] == (pass == 1)) {
                        perm.push(in.shape[i]);
                        st[static_cast<std::size_t>(k++)] = dense[static_cast<std::size_t>(i)];
                    }
            // Elements move as 32-bit words with no numeric conversion, so this one copy loop
            // serves both storage types.
            auto* tmp = ctx.scratchInts(static_cast<std::size_t>(in.count()));
            const auto* a = static_cast<const std::int32_t*>(in.data);
            std::array<std::int64_t, kMaxRank> idx{};
            std::int64_t off = 0;
            for (std::int64_t q = 0; q < in.count(); ++q) {
                tmp[q] = a[off];
                // Counts like an odometer, last axis fastest, keeping off in step with idx. In the
                // [3, 2, 4] example, after offset 3 the last axis reaches 4 and is rewound to 0,
                // then the middle axis adds 12, so the next read is at offset 12.
                for (int d = r - 1; d >= 0; --d) {
                    const auto du = static_cast<std::size_t>(d);
                    off += st[du];
                    if (++idx[du] < perm[d]) break;
                    off -= st[du] * perm[d];
                    idx[du] = 0;
                }
            }
            src = tmp;
            outer = n;
        }
        // Must come before the reducers, which assume at least one element per group.
        if (R == 0) {
            // Empty reduction: the identity of the op.
            for (std::int64_t q = 0; q < n; ++q) {
                // For floats, max and both log forms yield minus infinity, min yields infinity,
                // mean yields NaN, product 1 and the rest 0. Integer outputs cannot hold
                // infinities or NaN; they get 1 for product and 0 otherwise.
                const double v = op == Red::prod ? 1.0 : (op == Red::max ? -INFINITY : (op == Red::min ? INFINITY : (op == Red::logSum || op == Red::logSumExp ? -INFINITY : (op == Red::mean ? NAN : 0.0))));
                if (isFloat) out.f()[q] = static_cast<float>(v);
                else out.i()[q] = op == Red::prod ? 1 : 0;
            }
            return;
        }
        if (isFloat) reduceFloat(op, static_cast<const float*>(src), out.f(), outer, R, inner);
        else reduceInt(op, static_cast<const std::int32_t*>(src), out.i(), outer, R, inner);
    });
}

// Serves both argmax and argmin, writing the position along the axis, not the offset into the
// tensor, as a 32-bit integer.
std::unique_ptr<Kernel> prepareArg(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32, Storage::i32});
    b.expectOutputStorage(0, {Storage::i32});
    const std::int64_t axis = b.constInt("axis", -1);
    const bool keep = b.constBool("keep_dims", false);
    const bool isMax = b.opType() == "reduce_argmax";
    const bool isFloat = x.storage() == Storage::f32;
    return makeKernel([xs = x.slot, axis, keep, isMax, isFloat](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        auto ax = normalizeAxis(axis, in.rank());
        if (!ax) ctx.fail("axis out of range");
        Shape s;
        std::int64_t outer = 1, inner = 1;
        for (int i = 0; i < in.rank(); ++i) {
            if (i == *ax) {
                if (keep) s.push(1);
            } else {
                s.push(in.shape[i]);
            }
            // The reduced axis enters neither product; its size is R, and inner is the step
            // between neighbours along it.
            if (i < *ax) outer *= in.shape[i];
            if (i > *ax) inner *= in.shape[i];
        }
        const std::int64_t R = in.shape[*ax];
        Tensor& out = ctx.out(0, s);
        if (out.count() == 0) return;
        // An empty axis has no position to return, so it fails, but only when some output is
        // expected; an empty output has already returned above.
        if (R == 0) ctx.fail("arg-reduction over an empty axis");
        for (std::int64_t p = 0; p < outer; ++p)
            for (std::int64_t i = 0; i < inner; ++i) {
                std::int64_t best = 0;
                // First element of the group. For shape [2, 3, 4] on axis 1 with p = 1 and i = 2
                // it is 14, and the group lies at 14, 18 and 22.
                const std::int64_t base = p * R * inner + i;
                if (isFloat) {
                    const float* v = in.f() + base;
                    float bv = v[0];
                    // bv == bv turns false once bv is NaN, ending the scan, so the first NaN keeps
                    // its index. If element 0 is NaN the loop never starts and the answer is 0.
                    for (std::int64_t r = 1; r < R && bv == bv; ++r) {
                        const float c = v[r * inner];
                        // First occurrence wins; a NaN counts as the extreme, as in NumPy.
                        if (c != c || (isMax ? c > bv : c < bv)) {
                            bv = c;
                            best = r;
                        }
                    }
                } else {
                    const std::int32_t* v = in.i() + base;
                    std::int32_t bv = v[0];
                    // The strict comparison keeps the earliest of equal values: argmax of 3, 7, 7
                    // is 1.
                    for (std::int64_t r = 1; r < R; ++r)
                        if (isMax ? v[r * inner] > bv : v[r * inner] < bv) {
                            bv = v[r * inner];
                            best = r;
                        }
                }
                out.i()[p * inner + i] = static_cast<std::int32_t>(best);
            }
    });
}

// Normalises exponentials along one axis, with one path for a contiguous axis and another for a
// strided one. Both subtract the maximum first, which leaves the ratios unchanged but prevents
// overflow.
std::unique_ptr<Kernel> prepareSoftmax(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    const std::int64_t axis = b.constInt("axis", -1);
    auto k = makeKernel([xs = x.slot, axis](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        auto ax = normalizeAxis(axis, in.rank());
        if (!ax) ctx.fail("axis out of range");
        std::int64_t outer = 1, inner = 1;
        for (int i = 0; i < *ax; ++i) outer *= in.shape[i];
        for (int i = *ax + 1; i < in.rank(); ++i) inner *= in.shape[i];
        const std::int64_t R = in.shape[*ax];
        Tensor& out = ctx.out(0, in.shape);
        if (out.count() == 0) return;
        const float* a = in.f();
        float* o = out.f();
        // Exponentials at vector speed, summed in double; each row (or
        // block of columns) on one thread, so the split never moves a sum.
        if (inner == 1) {
            parallelRange(outer, R * 24, [&](std::int64_t qb, std::int64_t qe) {
                for (std::int64_t q = qb; q < qe; ++q) {
                    const float* v = a + q * R;
                    float* w = o + q * R;
                    const auto n = static_cast<std::size_t>(R);
                    const float m = platform::accel::maxValue(v, n);
                    // The row 1, 2, 3 has maximum 3, so the shifted exponentials are about 0.135,
                    // 0.368 and 1, summing to 1.503. Scaling by the reciprocal gives about 0.090,
                    // 0.245 and 0.665.
                    const float inv = static_cast<float>(1.0 / platform::accel::exponentialsShifted(v, m, w, n));
                    for (std::size_t r = 0; r < n; ++r) w[r] *= inv;
                }
            });
            return;
        }
        // Along a strided axis: blocks of contiguous columns, each row of a
        // block one vector call.
        constexpr std::int64_t kBlock = 256;
        // Rounds up so that a partial block is counted: inner = 600 gives 3 blocks, of 256, 256
        // and 88 columns.
        const std::int64_t blocks = (inner + kBlock - 1) / kBlock;
        parallelRange(outer * blocks, R * std::min(inner, kBlock) * 24, [&](std::int64_t qb, std::int64_t qe) {
            // Local to the lambda, so ranges running at once share no scratch; kBlock bounds len,
            // so these fixed arrays suffice.
            float top[kBlock], inv[kBlock];
            double sums[kBlock];
            for (std::int64_t q = qb; q < qe; ++q) {
                // One index covers both the outer position and the block. With 3 blocks and inner
                // = 600, q = 5 means p = 1, c0 = 512 and len = 88.
                const std::int64_t p = q / blocks, c0 = q % blocks * kBlock, len = std::min(kBlock, inner - c0);
                const float* v = a + p * R * inner + c0;
                float* w = o + p * R * inner + c0;
                for (std::int64_t j = 0; j < len; ++j) {
                    // Reset for every block, since the arrays are reused and sums is built up
                    // across all R rows. The three passes below cannot be merged: shifting needs
                    // the final maxima, and scaling needs the final sums.
                    top[j] = -INFINITY;
                    sums[j] = 0;
                }
                for (std::int64_t r = 0; r < R; ++r)
                    for (std::int64_t j = 0; j < len; ++j) top[j] = v[r * inner + j] > top[j] ? v[r * inner + j] : top[j];  // NaN skipped
                for (std::int64_t r = 0; r < R; ++r)
                    platform::accel::exponentialsShiftedBy(v + r * inner, top, w + r * inner, sums, static_cast<std::size_t>(len));
                for (std::int64_t j = 0; j < len; ++j) inv[j] = static_cast<float>(1.0 / sums[j]);
                for (std::int64_t r = 0; r < R; ++r)
                    for (std::int64_t j = 0; j < len; ++j) w[r * inner + j] *= inv[j];
            }
        });
    });
    auto part = std::make_unique<AttentionPartKernel>(std::move(k), AttentionPartKernel::Kind::softmax);
    part->x = x.slot;
    // Stored as given, possibly negative, because the rank is known only when the kernel runs; the
    // kernel above normalises its own captured copy.
    part->axis = axis;
    return part;
}

}  // namespace

void registerReductionOps(OpRegistry& r) {
    // Each of these names except the last has its own test in redOf; reduce_log_sum_exp is reached
    // through the fallback there.
    for (const char* n : {"reduce_sum", "reduce_mean", "reduce_max", "reduce_min", "reduce_prod", "reduce_sum_square",
                          "reduce_l1_norm", "reduce_l2_norm", "reduce_log_sum", "reduce_log_sum_exp"})
        r.add(n, 15, &prepareReduce);
    r.add("reduce_argmax", 15, &prepareArg);
    r.add("reduce_argmin", 15, &prepareArg);
    r.add("softmax", 15, &prepareSoftmax);
}

}  // namespace ml::ops
