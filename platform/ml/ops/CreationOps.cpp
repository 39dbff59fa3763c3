// Value-producing ops: fill, fill_like, range_1d, cumsum, band_part, non_zero.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"

namespace ml::ops {

namespace {

// Both paths write 4-byte words, split over the pool: memory speed.
void fillWith(Tensor& out, double v) {
    // Fills out with one value, converted once to the output's 32-bit pattern, so float, integer
    // and boolean results share a single loop.
    const std::int64_t n = out.count();
    std::int32_t bits;
    if (out.storage() == Storage::f32) {
        // Copies the float's bits instead of converting its value: 1.0 must be stored as
        // 0x3F800000, not as the integer 1.
        const float f = static_cast<float>(v);
        std::memcpy(&bits, &f, 4);
    } else {
        // A float value past int32 (or NaN) must not reach the conversion, which would be undefined.
        const double c = v == v ? std::clamp(v, -2147483648.0, 2147483647.0) : 0.0;
        // A boolean is decided from the unclamped value, so 0.5 and NaN both give 1. Other
        // integers drop the fraction: 2.7 becomes 2 and -2.7 becomes -2.
        bits = out.dtype == DType::boolean ? (v != 0 ? 1 : 0) : static_cast<std::int32_t>(c);
    }
    auto* o = static_cast<std::int32_t*>(out.data);
    parallelRange(n, 1, [o, bits](std::int64_t b, std::int64_t e) { std::fill(o + b, o + e, bits); });
}

// Serves both fill and fill_like, told apart by the op type. They differ in where the shape comes
// from: the values of one input or the shape of the other.
std::unique_ptr<Kernel> prepareFill(OpBuilder& b) {
    const bool like = b.opType() == "fill_like";
    const ValueRef src = b.input(like ? "ref_tensor" : "shape");
    b.expectOutputs(1);
    b.expectOutputStorage(0, {Storage::f32, Storage::i32});
    const ValueRef value = b.optionalInput("value");
    // Stays 0 when the optional value is absent. The constant is read once here and captured, so a
    // run looks up no value tensor; a double holds any int32 or float exactly.
    double v = 0;
    if (value) {
        if (!value.constant) b.fail("value must be a constant");
        if (value.constant->count() != 1) b.fail("value must be a single value");
        v = value.constant->at(0);
    }
    return makeKernel([s = src.slot, like, v](ExecContext& ctx) {
        const Tensor& t = ctx.in(s);
        const Shape shape = like ? t.shape : shapeFromTensor(ctx, t);
        // The shape may come from run-time data, so its count is checked before the output is
        // requested.
        checkCount(ctx, shape);
        fillWith(ctx.out(0, shape), v);
    });
}

// Covers the half-open range from start up to but excluding end. The length is computed in double
// for both types; the elements then use double or wrapping 32-bit arithmetic.
std::unique_ptr<Kernel> prepareRange(OpBuilder& b) {
    const ValueRef start = b.input("start"), end = b.input("end"), step = b.input("step");
    b.expectOutputs(1);
    b.expectStorage(start, "start", {Storage::f32, Storage::i32});
    if (end.storage() != start.storage() || step.storage() != start.storage() || b.outputStorage(0) != start.storage())
        b.fail("start, end, step and the result must share a type");
    const bool isFloat = start.storage() == Storage::f32;
    return makeKernel([ss = start.slot, es = end.slot, ps = step.slot, isFloat](ExecContext& ctx) {
        const Tensor& st = ctx.in(ss);
        const Tensor& et = ctx.in(es);
        const Tensor& pt = ctx.in(ps);
        if (st.count() != 1 || et.count() != 1 || pt.count() != 1) ctx.fail("start, end and step must be scalars");
        const double a = st.at(0), e = et.at(0), s = pt.at(0);
        // A zero step would divide by zero below, and NaN or infinity would give a length that
        // cannot be converted to an integer.
        if (s == 0 || !std::isfinite(a) || !std::isfinite(e) || !std::isfinite(s)) ctx.fail("invalid range");
        // A length past any budget is clamped only to stay an integer; the
        // budget check of out() refuses it before anything is written.
        const double len = std::min(std::ceil((e - a) / s), 9.0e15);
        // 0 to 10 by 3 gives ceil(3.33) = 4 elements: 0, 3, 6, 9. 5 to 0 by -2 gives 3: 5, 3, 1. A
        // step pointing away from end gives a negative quotient and so an empty result.
        const auto n = static_cast<std::int64_t>(std::max(0.0, len));
        Tensor& out = ctx.out(0, Shape{n});
        // Indices fit 32 bits (the budget keeps n below 2^31), so the loops
        // vectorise; integers wrap as the int32 arithmetic of the model would.
        if (isFloat) {
            float* o = out.f();
            parallelRange(n, 1, [o, a, s](std::int64_t b, std::int64_t e) {
                // Each element is computed from its index, not from its neighbour, so rounding
                // errors do not build up and the split into blocks has no effect on the values.
                for (auto k = static_cast<std::int32_t>(b); k < static_cast<std::int32_t>(e); ++k)
                    o[k] = static_cast<float>(a + static_cast<double>(k) * s);
            });
        } else {
            std::int32_t* o = out.i();
            const auto a0 = static_cast<std::uint32_t>(st.i()[0]), s0 = static_cast<std::uint32_t>(pt.i()[0]);
            parallelRange(n, 1, [o, a0, s0](std::int64_t b, std::int64_t e) {
                // Each block works out its own first value, which lets blocks run independently.
                // Unsigned arithmetic makes the wrap defined where signed overflow would not be.
                std::uint32_t v = a0 + static_cast<std::uint32_t>(b) * s0;
                for (std::int64_t k = b; k < e; ++k, v += s0) o[k] = static_cast<std::int32_t>(v);
            });
        }
    });
}

// Running sum along one axis. exclusive leaves the current element out of its own sum, and reverse
// accumulates from the far end while results keep their positions.
std::unique_ptr<Kernel> prepareCumsum(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32, Storage::i32});
    if (b.outputStorage(0) != x.storage()) b.fail("the result type must match x");
    const std::int64_t axis = b.constInt("axis", 0);
    const bool exclusive = b.constBool("exclusive", false), reverse = b.constBool("reverse", false);
    const bool isFloat = x.storage() == Storage::f32;
    return makeKernel([xs = x.slot, axis, exclusive, reverse, isFloat](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        auto ax = normalizeAxis(axis, in.rank());
        if (!ax) ctx.fail("axis out of range");
        // The shape is viewed as [outer, R, inner] with the summed axis in the middle. Shape [2,
        // 3, 4] with axis 1 gives outer 2, R 3 and inner 4, and neighbours along the axis lie
        // inner elements apart.
        std::int64_t outer = 1, inner = 1;
        for (int i = 0; i < *ax; ++i) outer *= in.shape[i];
        for (int i = *ax + 1; i < in.rank(); ++i) inner *= in.shape[i];
        const std::int64_t R = in.shape[*ax];
        Tensor& out = ctx.out(0, in.shape);
        for (std::int64_t p = 0; p < outer; ++p)
            for (std::int64_t i = 0; i < inner; ++i) {
                // Both sums restart for each line along the axis. Floats accumulate in double and
                // are rounded on output, which limits the error on long lines.
                double acc = 0;
                std::int64_t iacc = 0;
                for (std::int64_t s = 0; s < R; ++s) {
                    const std::int64_t r = reverse ? R - 1 - s : s;
                    const std::int64_t q = (p * R + r) * inner + i;
                    if (isFloat) {
                        const float v = in.f()[q];
                        // Adding before or after the store is the whole difference: 1, 2, 3 gives
                        // 1, 3, 6 inclusive and 0, 1, 3 exclusive. Exclusive with reverse gives 5,
                        // 3, 0.
                        if (!exclusive) acc += v;
                        out.f()[q] = static_cast<float>(acc);
                        if (exclusive) acc += v;
                    } else {
                        const std::int32_t v = in.i()[q];
                        if (!exclusive) iacc += v;
                        // Keeps the low 32 bits of the 64-bit sum, so 2147483647 plus 1 is stored
                        // as -2147483648.
                        out.i()[q] = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(iacc)));
                        if (exclusive) iacc += v;
                    }
                }
            }
    });
}

std::unique_ptr<Kernel> prepareBandPart(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32, Storage::i32});
    if (b.outputStorage(0) != x.storage()) b.fail("the result type must match x");
    // A negative bound, the default, keeps that whole side of the diagonal.
    const std::int64_t lower = b.constInt("lower", -1), upper = b.constInt("upper", -1);
    return makeKernel([xs = x.slot, lower, upper](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        if (in.rank() < 2) ctx.fail("band_part needs rank 2 or more");
        const std::int64_t M = in.shape[in.rank() - 2], N = in.shape[in.rank() - 1];
        Tensor& out = ctx.out(0, in.shape);
        // Leading dims are treated as a stack of M by N matrices. The test avoids dividing by zero
        // when either side is empty.
        const std::int64_t mats = M * N == 0 ? 0 : in.count() / (M * N);
        // Elements are moved as 32-bit words, so kept floats are copied bit for bit.
        const auto* a = static_cast<const std::int32_t*>(in.data);
        auto* o = static_cast<std::int32_t*>(out.data);  // 0 is all-zero bits for float and int
        for (std::int64_t k = 0; k < mats; ++k)
            for (std::int64_t m = 0; m < M; ++m)
                for (std::int64_t n = 0; n < N; ++n) {
                    // m - n is the distance below the diagonal and n - m the distance above. With
                    // lower 1 and upper 0, element (1, 0) is kept, while (2, 0) and (0, 1) become
                    // 0.
                    const bool keep = (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
                    const std::int64_t q = (k * M + m) * N + n;
                    o[q] = keep ? a[q] : 0;
                }
    });
}

// Lists the coordinates of non-zero elements, one row each, in row-major order of the input.
std::unique_ptr<Kernel> prepareNonZero(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32, Storage::i32});
    b.expectOutputStorage(0, {Storage::i32});
    return makeKernel([xs = x.slot](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        std::int64_t count = 0;
        // A first pass counts, because the output's size depends on the data. The second pass must
        // apply the same test, or its rows would not match the space allocated. NaN counts as
        // non-zero.
        for (std::int64_t k = 0; k < in.count(); ++k) count += in.at(k) != 0;
        Tensor& out = ctx.out(0, Shape{count, in.rank()});
        const Strides st = denseStrides(in.shape);
        std::int64_t row = 0;
        for (std::int64_t k = 0; k < in.count(); ++k) {
            if (in.at(k) == 0) continue;
            std::int64_t rem = k;
            for (int d = 0; d < in.rank(); ++d) {
                // Splits the flat index by the strides, outermost dim first. For shape [2, 3] the
                // strides are 3 and 1, so index 5 gives 5 / 3 = 1, remainder 2, and the row (1,
                // 2).
                out.i()[row * in.rank() + d] = static_cast<std::int32_t>(rem / st[static_cast<std::size_t>(d)]);
                rem %= st[static_cast<std::size_t>(d)];
            }
            ++row;
        }
    });
}

}  // namespace

void registerCreationOps(OpRegistry& r) {
    r.add("fill", 15, &prepareFill);
    r.add("fill_like", 16, &prepareFill);
    r.add("range_1d", 15, &prepareRange);
    r.add("cumsum", 15, &prepareCumsum);
    r.add("band_part", 15, &prepareBandPart);
    r.add("non_zero", 15, &prepareNonZero);
}

}  // namespace ml::ops
