// Elementwise binary ops with broadcasting: arithmetic, comparison, logical,
// and select.
// The default -O2 cost model leaves the elementwise loops scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/ml/ops/AttentionPartKernel.hpp"
#include "platform/ml/ops/LinearKernel.hpp"
#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"
#include "platform/ml/ops/Workspace.hpp"

namespace ml::ops {

namespace {

// Enumerator order is load-bearing: isComparison, isLogical and runBinary test ranges, so eq to le
// must stay contiguous, land must open the logical group, and a new arithmetic op belongs before
// eq.
enum class Bin { add, sub, mul, div, floorDiv, mod, pow, max, min, eq, ne, gt, ge, lt, le, land, lor, lxor };

bool isComparison(Bin b) { return b >= Bin::eq && b <= Bin::le; }
bool isLogical(Bin b) { return b >= Bin::land; }

// Linear search over the op names. A name without a row here comes back as Bin::add, so any name
// registered for prepareBinary needs its own entry.
Bin binOf(const std::string& t) {
    static const std::pair<const char*, Bin> table[] = {
        {"add", Bin::add},         {"sub", Bin::sub},
        {"mul", Bin::mul},         {"real_div", Bin::div},
        {"floor_div", Bin::floorDiv}, {"mod", Bin::mod},
        {"pow", Bin::pow},         {"maximum", Bin::max},
        {"minimum", Bin::min},     {"equal", Bin::eq},
        {"not_equal", Bin::ne},    {"greater", Bin::gt},
        {"greater_equal", Bin::ge}, {"less", Bin::lt},
        {"less_equal", Bin::le},   {"logical_and", Bin::land},
        {"logical_or", Bin::lor},  {"logical_xor", Bin::lxor},
    };
    for (const auto& [n, b] : table)
        if (t == n) return b;
    return Bin::add;
}

// ---- scalar semantics ---------------------------------------------------------

template <Bin B>
struct FloatOp {
    // B is a template argument, so each instance compiles down to one expression and the loops in
    // broadcastRun carry no per-element dispatch. The final branch serves comparison and logical
    // values of B, which runBinary sends to CompareOp instead.
    static float apply(float a, float b) {
        if constexpr (B == Bin::add) return a + b;
        else if constexpr (B == Bin::sub) return a - b;
        else if constexpr (B == Bin::mul) return a * b;
        else if constexpr (B == Bin::div) return a / b;
        else if constexpr (B == Bin::floorDiv) return std::floor(a / b);
        else if constexpr (B == Bin::mod) {
            // fmod gives the remainder the sign of a; the next line moves it to the sign of b. For
            // a = -7, b = 3, fmod gives -1 and the result is 2; for 7 and -3 it gives 1, then -2.
            const float r = std::fmod(a, b);
            return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
        } else if constexpr (B == Bin::pow) return std::pow(a, b);
        else if constexpr (B == Bin::max) return (a != a || a > b) ? a : b;  // NaN propagates
        else if constexpr (B == Bin::min) return (a != a || a < b) ? a : b;
        else return 0;
    }
};

// Results are 0 or 1 in an int32, whatever the operand type, because that is how broadcastRun
// stores booleans here. The logical branches treat any nonzero operand as true, so 2 and 1 count
// as equal under lxor. With a NaN operand, ne gives 1 and the other comparisons give 0.
template <Bin B>
struct CompareOp {
    template <class T>
    static std::int32_t apply(T a, T b) {
        if constexpr (B == Bin::eq) return a == b;
        else if constexpr (B == Bin::ne) return a != b;
        else if constexpr (B == Bin::gt) return a > b;
        else if constexpr (B == Bin::ge) return a >= b;
        else if constexpr (B == Bin::lt) return a < b;
        else if constexpr (B == Bin::le) return a <= b;
        else if constexpr (B == Bin::land) return (a != 0) && (b != 0);
        else if constexpr (B == Bin::lor) return (a != 0) || (b != 0);
        else if constexpr (B == Bin::lxor) return (a != 0) != (b != 0);
        else return 0;
    }
};

// Keeps the low 32 bits, going through unsigned types so the narrowing is modular: 2147483647 + 1
// arrives as 2147483648 and leaves as -2147483648.
std::int32_t wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v))); }

template <Bin B>
struct IntOp {
    static std::int32_t apply(std::int32_t a, std::int32_t b) {
        // Widening first keeps the arithmetic below free of signed overflow: the product of two
        // int32 values fits in 64 bits, and INT32_MIN / -1 becomes 2147483648, which wrap turns
        // back into INT32_MIN instead of trapping.
        const std::int64_t x = a, y = b;
        if constexpr (B == Bin::add) return wrap(x + y);
        else if constexpr (B == Bin::sub) return wrap(x - y);
        else if constexpr (B == Bin::mul) return wrap(x * y);
        else if constexpr (B == Bin::div) return y == 0 ? 0 : wrap(x / y);  // truncating, as integer division does
        else if constexpr (B == Bin::floorDiv) {
            // Integer division by zero would be undefined, so a zero divisor yields 0, as in the
            // div and mod branches.
            if (y == 0) return 0;
            std::int64_t q = x / y;
            // C++ division truncates toward zero, so an inexact quotient of operands with opposite
            // signs is one too high: -7 / 2 gives -3 and is lowered to -4.
            if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
            return wrap(q);
        } else if constexpr (B == Bin::mod) {
            if (y == 0) return 0;
            std::int64_t r = x % y;
            // The remainder takes the divisor's sign, matching the float version: -7 mod 3 starts
            // as -1 and ends as 2.
            if (r != 0 && ((r < 0) != (y < 0))) r += y;
            return wrap(r);
        } else if constexpr (B == Bin::pow) {
            // With a negative exponent only the bases 1 and -1 have a nonzero integer result;
            // everything else, base 0 included, gives 0. The parity test works on negative y too,
            // so (-1) to the power -3 is -1.
            if (y < 0) return x == 1 ? 1 : (x == -1 ? ((y & 1) ? -1 : 1) : 0);
            // Square-and-multiply, at most 31 rounds for a positive int32 exponent. For 3 to the
            // power 5, r becomes 3, base goes 9 then 81, and the last set bit makes r = 3 * 81 =
            // 243. An exponent of 0 skips the loop and leaves 1.
            std::int64_t r = 1, base = x, e = y;
            while (e > 0) {
                // Large powers pass 64 bits, and signed overflow is undefined, so both products
                // are taken in unsigned arithmetic. They wrap modulo 2^64, which leaves the low 32
                // bits that wrap keeps exact.
                if (e & 1) r = static_cast<std::int64_t>(static_cast<std::uint64_t>(r) * static_cast<std::uint64_t>(base));
                base = static_cast<std::int64_t>(static_cast<std::uint64_t>(base) * static_cast<std::uint64_t>(base));
                e >>= 1;
            }
            return wrap(r);
        } else if constexpr (B == Bin::max) return a > b ? a : b;
        else if constexpr (B == Bin::min) return a < b ? a : b;
        else return 0;
    }
};

// ---- broadcasting loop ----------------------------------------------------------

// Work per element for the split: a vector loop over arrays that have left
// L1 streams at some 0.15 ns an element, so a [256, 256] sum (about 10 us
// alone) pays for spreading over the pool.
constexpr std::int64_t kElementCost = 4;

// Applies f to each element pair of x and y as stretched to out's shape, which must already be
// their broadcast shape. T is the operand type and R the stored result type. The cheap layouts are
// tried first as flat loops; the general case walks rows of the last dimension.
template <class T, class R, class F>
void broadcastRun(const Tensor& x, const Tensor& y, const Tensor& out, F f) {
    const T* px = static_cast<const T*>(x.data);
    const T* py = static_cast<const T*>(y.data);
    R* po = static_cast<R*>(out.data);
    const std::int64_t n = out.count();
    // An empty result must leave here: the code below divides by the last dimension and reads
    // element 0 of an operand.
    if (n == 0) return;
    if (x.shape == out.shape && y.shape == out.shape) {
        parallelRange(n, kElementCost, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) po[i] = f(px[i], py[i]);
        });
        return;
    }
    // Element counts are compared, not shapes, because extra dimensions of size 1 do not change
    // the flat order. x of shape [3] with y of shape [1, 1] gives [1, 3], and this loop still
    // fits.
    if (y.count() == 1 && x.count() == n) {
        const T v = py[0];
        parallelRange(n, kElementCost, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) po[i] = f(px[i], v);
        });
        return;
    }
    if (x.count() == 1 && y.count() == n) {
        const T v = px[0];
        parallelRange(n, kElementCost, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i) po[i] = f(v, py[i]);
        });
        return;
    }
    // A broadcast dimension has stride 0, so moving along it rereads the same operand element. The
    // rank is at least 1 here, since two rank 0 operands have equal shapes and took the first
    // path.
    const Strides sx = broadcastStrides(x.shape, out.shape), sy = broadcastStrides(y.shape, out.shape);
    const int r = out.shape.rank;
    const std::int64_t inner = out.shape[r - 1];
    const std::int64_t ix = sx[static_cast<std::size_t>(r - 1)], iy = sy[static_cast<std::size_t>(r - 1)];
    // A row is one run along the last dimension; the remaining dimensions together only count
    // rows.
    const std::int64_t rows = n / inner;
    // The split is over rows, so the cost handed over is that of a whole row.
    parallelRange(rows, inner * kElementCost, [&](std::int64_t rb, std::int64_t re) {
        // Offsets of the first row of this range.
        std::array<std::int64_t, kMaxRank> idx{};
        std::int64_t ox = 0, oy = 0, rem = rb;
        // Unravels row number rb into an index over the outer dimensions, last one fastest, so a
        // range can start anywhere. With outer dimensions [2, 3] and rb = 4, idx becomes [1, 1],
        // and ox and oy are the matching operand offsets.
        for (int d = r - 2; d >= 0; --d) {
            const auto du = static_cast<std::size_t>(d);
            idx[du] = rem % out.shape[d];
            rem /= out.shape[d];
            ox += idx[du] * sx[du];
            oy += idx[du] * sy[du];
        }
        for (std::int64_t row = rb; row < re; ++row) {
            R* o = po + row * inner;
            const T* a = px + ox;
            const T* b = py + oy;
            // The last-dimension strides are the same for all rows, and each common pair gets its
            // own loop with unit steps or a fixed scalar, a form the vectorizer can handle. Other
            // pairs use the strided loop at the end.
            if (ix == 1 && iy == 1) {
                for (std::int64_t j = 0; j < inner; ++j) o[j] = f(a[j], b[j]);
            } else if (ix == 1 && iy == 0) {
                const T bv = b[0];
                for (std::int64_t j = 0; j < inner; ++j) o[j] = f(a[j], bv);
            } else if (ix == 0 && iy == 1) {
                const T av = a[0];
                for (std::int64_t j = 0; j < inner; ++j) o[j] = f(av, b[j]);
            } else {
                for (std::int64_t j = 0; j < inner; ++j) o[j] = f(a[j * ix], b[j * iy]);
            }
            // Advances the row index like an odometer. A dimension that reaches its size takes
            // back its whole travel and carries into the one before it: with size 3 and stride 4
            // the offset goes 0, 4, 8, then 12 - 12 = 0.
            for (int d = r - 2; d >= 0; --d) {
                const auto du = static_cast<std::size_t>(d);
                ox += sx[du];
                oy += sy[du];
                if (++idx[du] < out.shape[d]) break;
                ox -= sx[du] * out.shape[d];
                oy -= sy[du] * out.shape[d];
                idx[du] = 0;
            }
        }
    });
}

// Shapes are resolved on each run rather than at prepare time. floatIn must agree with the storage
// of both operands, because it alone decides how their memory is read.
template <Bin B>
void runBinary(ExecContext& ctx, int xs, int ys, bool floatIn) {
    const Tensor& x = ctx.in(xs);
    const Tensor& y = ctx.in(ys);
    const auto shape = broadcastShapes(x.shape, y.shape);
    // The dereference of shape just below relies on fail not returning.
    if (!shape) ctx.fail("shapes " + x.shape.text() + " and " + y.shape.text() + " do not broadcast");
    Tensor& out = ctx.out(0, *shape);
    // Comparison and logical ops store int32 truth values even for float operands; arithmetic ops
    // store the operand type. The branch is resolved at compile time from the enumerator order.
    if constexpr (B >= Bin::eq) {
        if (floatIn) broadcastRun<float, std::int32_t>(x, y, out, [](float a, float b) { return CompareOp<B>::apply(a, b); });
        else broadcastRun<std::int32_t, std::int32_t>(x, y, out, [](std::int32_t a, std::int32_t b) { return CompareOp<B>::apply(a, b); });
    } else {
        if (floatIn) broadcastRun<float, float>(x, y, out, [](float a, float b) { return FloatOp<B>::apply(a, b); });
        else broadcastRun<std::int32_t, std::int32_t>(x, y, out, [](std::int32_t a, std::int32_t b) { return IntOp<B>::apply(a, b); });
    }
}

// Binds the op as a template argument and the slots by value, so the kernel holds no reference to
// the builder.
template <Bin B>
std::unique_ptr<Kernel> makeBinary(int xs, int ys, bool floatIn) {
    return makeKernel([=](ExecContext& ctx) { runBinary<B>(ctx, xs, ys, floatIn); });
}

// Does the type checks once, before any run, then turns the run-time op into a compile-time one
// through the switch.
std::unique_ptr<Kernel> prepareBinary(OpBuilder& b) {
    const Bin op = binOf(b.opType());
    const ValueRef x = b.input("x");
    const ValueRef y = b.input("y");
    b.expectOutputs(1);
    // Logical ops check the declared dtype, not just the storage, so integer operands are refused
    // even though the comparison itself would accept any 32-bit value.
    if (isLogical(op)) {
        if (x.dtype() != DType::boolean || y.dtype() != DType::boolean) b.fail("logical ops take booleans");
    } else {
        b.expectStorage(x, "x", {Storage::f32, Storage::i32});
        b.expectStorage(y, "y", {Storage::f32, Storage::i32});
    }
    // Storage is compared here, so two dtypes kept in the same storage may be mixed. The loops
    // read both operands with one element type.
    if (x.storage() != y.storage()) b.fail("x and y must have the same type");
    const bool floatIn = x.storage() == Storage::f32;
    // These ops write int32 truth values, so the output must be declared boolean; arithmetic
    // writes elements of the input's own storage.
    if (isComparison(op) || isLogical(op)) {
        if (b.outputType(0).dtype != DType::boolean) b.fail("the result must be bool");
    } else if (b.outputStorage(0) != x.storage()) {
        b.fail("the result type must match the inputs");
    }
    switch (op) {
        case Bin::add: return makeBinary<Bin::add>(x.slot, y.slot, floatIn);
        case Bin::sub: return makeBinary<Bin::sub>(x.slot, y.slot, floatIn);
        case Bin::mul: {
            auto k = makeBinary<Bin::mul>(x.slot, y.slot, floatIn);
            // A linear before a mul by a constant scalar can scale its result as it stores it.
            const ValueRef& c = x.constant ? x : y;
            const ValueRef& v = x.constant ? y : x;
            // Only a float product of a run-time value and a one-element constant is wrapped, such
            // as v * 0.5 with the constant on either side. If both operands are constant, v is
            // constant too and the plain kernel is returned. ScaleKernel takes over that plain
            // kernel along with v's slot and the factor.
            if (floatIn && !v.constant && c.constant && c.constant->f() && c.constant->count() == 1)
                return std::make_unique<ScaleKernel>(std::move(k), v.slot, c.constant->f()[0]);
            return k;
        }
        case Bin::div: return makeBinary<Bin::div>(x.slot, y.slot, floatIn);
        case Bin::floorDiv: return makeBinary<Bin::floorDiv>(x.slot, y.slot, floatIn);
        case Bin::mod: return makeBinary<Bin::mod>(x.slot, y.slot, floatIn);
        case Bin::pow: return makeBinary<Bin::pow>(x.slot, y.slot, floatIn);
        case Bin::max: return makeBinary<Bin::max>(x.slot, y.slot, floatIn);
        case Bin::min: return makeBinary<Bin::min>(x.slot, y.slot, floatIn);
        case Bin::eq: return makeBinary<Bin::eq>(x.slot, y.slot, floatIn);
        case Bin::ne: return makeBinary<Bin::ne>(x.slot, y.slot, floatIn);
        case Bin::gt: return makeBinary<Bin::gt>(x.slot, y.slot, floatIn);
        case Bin::ge: return makeBinary<Bin::ge>(x.slot, y.slot, floatIn);
        case Bin::lt: return makeBinary<Bin::lt>(x.slot, y.slot, floatIn);
        case Bin::le: return makeBinary<Bin::le>(x.slot, y.slot, floatIn);
        // The logical ops pass false for floatIn, so their operands are read as int32 truth
        // values.
        case Bin::land: return makeBinary<Bin::land>(x.slot, y.slot, false);
        case Bin::lor: return makeBinary<Bin::lor>(x.slot, y.slot, false);
        case Bin::lxor: return makeBinary<Bin::lxor>(x.slot, y.slot, false);
    }
    b.fail("unknown elementwise op");
}

// A select in a state chain (see the planner): the runs of trailing
// dimensions cond picks are all its write needs to store, the rest of the
// value being the state's. Anything else makes the write store it whole.
void recordPickedRows(ExecContext& ctx, const Tensor& ct, const Tensor& bt, const Shape& s, bool condFloat) {
    // The caller has checked that stateChain is not negative, so the index is valid as an unsigned
    // value.
    auto& chain = ctx.workspace().chains[static_cast<std::size_t>(ctx.step().stateChain)];
    const Strides sc = broadcastStrides(ct.shape, s);
    // Finds the trailing dimensions along which cond is constant. For s = [2, 8, 16] and cond [2,
    // 8, 1], tail ends at 2 and run at 16, so one cond value decides 16 consecutive elements.
    int tail = s.rank;
    std::int64_t run = 1;
    while (tail > 0 && sc[static_cast<std::size_t>(tail - 1)] == 0) run *= s[--tail];
    const std::int64_t n = s.count();
    // Slices only describe how the result differs from b, so b must have the full result shape and
    // the chain must still be open. Once whole is set, later selects in the chain also stop here
    // and add no slices.
    if (!chain.open || chain.whole || bt.shape != s || run < 2 || n <= 0) {
        chain.whole = true;
        return;
    }
    auto& slices = chain.slices;
    for (std::int64_t j = 0; j < n / run; ++j) {
        // Unravels run number j over the dimensions before tail to find the cond element that
        // governs it.
        std::int64_t rem = j, c = 0;
        for (int d = tail - 1; d >= 0; --d) {
            c += rem % s[d] * sc[static_cast<std::size_t>(d)];
            rem /= s[d];
        }
        // A zero cond picks b, whose elements are the state's own, so the run needs no store.
        if (condFloat ? ct.f()[c] == 0 : ct.i()[c] == 0) continue;
        // A run that starts where the last slice ends extends it instead of adding another: with
        // run = 16, a slice at 48 of length 16 meets run 4 at 64 and grows to 32.
        if (!slices.empty() && slices.back().offset + slices.back().shape[0] == j * run) {
            slices.back().shape[0] += run;
            continue;
        }
        Workspace::StateSlice slice;
        // Offsets count elements in the flat result, and the slice is one-dimensional with stride
        // 1.
        slice.offset = j * run;
        slice.strides[0] = 1;
        slice.shape = Shape{run};
        slices.push_back(slice);
    }
}

// select(cond, a, b): three-way broadcast.
std::unique_ptr<Kernel> prepareSelect(OpBuilder& b) {
    const ValueRef c = b.input("cond");
    const ValueRef x = b.input("a");
    const ValueRef y = b.input("b");
    b.expectOutputs(1);
    b.expectStorage(c, "cond", {Storage::i32, Storage::f32});
    b.expectStorage(x, "a", {Storage::f32, Storage::i32});
    // Values are moved as raw 32-bit words without conversion, so a, b and the result need the
    // same storage.
    if (x.storage() != y.storage() || b.outputStorage(0) != x.storage()) b.fail("a, b and the result must share a type");
    const bool condFloat = c.storage() == Storage::f32;
    auto k = makeKernel([cs = c.slot, xs = x.slot, ys = y.slot, condFloat](ExecContext& ctx) {
        const Tensor& ct = ctx.in(cs);
        const Tensor& at = ctx.in(xs);
        const Tensor& bt = ctx.in(ys);
        // Broadcasting is done in pairs, cond with a and then with b; the conditional keeps a
        // failed first step from being dereferenced.
        auto s1 = broadcastShapes(ct.shape, at.shape);
        auto s = s1 ? broadcastShapes(*s1, bt.shape) : std::nullopt;
        if (!s) ctx.fail("cond, a and b do not broadcast");
        if (ctx.step().stateChain >= 0) recordPickedRows(ctx, ct, bt, *s, condFloat);
        // A cache's row written into the cache itself (the planner proves
        // nothing else reads b's memory, or that b dies here and the buffer
        // count that no other value holds it): only the chosen elements change.
        const Step& step = ctx.step();
        // Writing over b needs b to match the result element for element, and neither a nor cond
        // may share its memory, or a store could change a value that is still to be read.
        const bool inPlace = (step.cacheUpdate || (step.inPlace && Workspace::solelyHeld(bt))) && bt.shape == *s && bt.data &&
                             !overlaps(bt, at) && !overlaps(bt, ct);
        Tensor* result = nullptr;
        // The output slot becomes a view of b's memory and result stays null, which is why po is
        // chosen by inPlace below.
        if (inPlace) ctx.alias(0, bt, *s);
        else result = &ctx.out(0, *s);
        const std::int64_t n = s->count();
        if (n <= 0) return;
        const auto* pa = static_cast<const std::int32_t*>(at.data);  // same width for float and int
        const auto* pb = static_cast<const std::int32_t*>(bt.data);
        auto* po = inPlace ? static_cast<std::int32_t*>(bt.data) : static_cast<std::int32_t*>(result->data);
        if (ct.shape == *s && at.shape == *s && bt.shape == *s) {
            // No broadcasting (a mask as large as the scores): a plain loop, split over the pool.
            parallelRange(n, kElementCost, [&](std::int64_t b, std::int64_t e) {
                // The storage test sits outside the loops so each one reads cond with a single
                // type.
                if (condFloat)
                    for (std::int64_t k = b; k < e; ++k) po[k] = ct.f()[k] != 0 ? pa[k] : pb[k];
                else
                    for (std::int64_t k = b; k < e; ++k) po[k] = ct.i()[k] != 0 ? pa[k] : pb[k];
            });
            return;
        }
        const Strides sc = broadcastStrides(ct.shape, *s), sa = broadcastStrides(at.shape, *s), sb = broadcastStrides(bt.shape, *s);
        const int r = s->rank;
        std::array<std::int64_t, kMaxRank> idx{};
        std::int64_t oc = 0, oa = 0, ob = 0;
        // The trailing dims along which cond does not change (a row of a
        // cache picked by a one-hot mask): each run of them is a's or b's,
        // copied whole where that operand lies dense there, the runs split
        // over the pool.
        int tail = r;
        // Same search as in recordPickedRows: run is the number of consecutive result elements
        // decided by one cond value.
        std::int64_t run = 1;
        while (tail > 0 && sc[static_cast<std::size_t>(tail - 1)] == 0) run *= (*s)[--tail];
        // Shorter runs go to the element-by-element walk at the end.
        if (run >= 64) {
            // True when the operand's strides over the tail dimensions are row-major, so a run is
            // contiguous. For tail dimensions [4, 16], strides [16, 1] pass and [0, 1] do not.
            // Dimensions of size 1 are skipped because their index stays 0.
            const auto denseRun = [&](const Strides& st) {
                std::int64_t want = 1;
                for (int d = r - 1; d >= tail; --d) {
                    if ((*s)[d] != 1 && st[static_cast<std::size_t>(d)] != want) return false;
                    want *= (*s)[d];
                }
                return true;
            };
            const bool aDense = denseRun(sa), bDense = denseRun(sb);
            const auto copyRun = [&](std::int32_t* dst, const std::int32_t* src, const Strides& st, bool dense) {
                if (dense) {
                    std::memcpy(dst, src, static_cast<std::size_t>(run) * 4);
                    return;
                }
                // A run broadcast inside the tail has no contiguous source, so each position k is
                // unravelled into an operand offset.
                for (std::int64_t k = 0; k < run; ++k) {
                    std::int64_t rem = k, o = 0;
                    for (int d = r - 1; d >= tail; --d) {
                        o += rem % (*s)[d] * st[static_cast<std::size_t>(d)];
                        rem /= (*s)[d];
                    }
                    dst[k] = src[o];
                }
            };
            parallelRange(n / run, run, [&](std::int64_t j0, std::int64_t j1) {
                for (std::int64_t j = j0; j < j1; ++j) {
                    // Offsets are rebuilt from j for each run, so the ranges given to the pool do
                    // not depend on one another.
                    std::int64_t rem = j, c = 0, ia = 0, ib = 0;
                    for (int d = tail - 1; d >= 0; --d) {
                        const std::int64_t pos = rem % (*s)[d];
                        rem /= (*s)[d];
                        c += pos * sc[static_cast<std::size_t>(d)];
                        ia += pos * sa[static_cast<std::size_t>(d)];
                        ib += pos * sb[static_cast<std::size_t>(d)];
                    }
                    const bool cv = condFloat ? ct.f()[c] != 0 : ct.i()[c] != 0;
                    // When writing in place, b's run is already at its destination. Skipping it
                    // saves the copy and avoids calling memcpy with source and destination the
                    // same.
                    if (cv) copyRun(po + j * run, pa + ia, sa, aDense);
                    else if (po + j * run != pb + ib) copyRun(po + j * run, pb + ib, sb, bDense);
                }
            });
            return;
        }
        // Fallback for short runs: one pass in result order, with a separate offset for each
        // operand.
        for (std::int64_t k = 0; k < n; ++k) {
            const bool cv = condFloat ? ct.f()[oc] != 0 : ct.i()[oc] != 0;
            if (cv) po[k] = pa[oa];
            else if (po + k != pb + ob) po[k] = pb[ob];
            // The odometer step of broadcastRun with three offsets, here including the last
            // dimension because the walk goes element by element.
            for (int d = r - 1; d >= 0; --d) {
                const auto du = static_cast<std::size_t>(d);
                oc += sc[du];
                oa += sa[du];
                ob += sb[du];
                if (++idx[du] < (*s)[d]) break;
                oc -= sc[du] * (*s)[d];
                oa -= sa[du] * (*s)[d];
                ob -= sb[du] * (*s)[d];
                idx[du] = 0;
            }
        }
    });
    // Only a select with an integer cond and float values is offered as an attention part; the
    // others return the plain kernel.
    if (condFloat || x.storage() != Storage::f32) return k;
    // The wrapper owns the plain kernel and also gets the three input slots, so it can identify
    // the operands itself.
    auto part = std::make_unique<AttentionPartKernel>(std::move(k), AttentionPartKernel::Kind::select);
    part->cond = c.slot;
    part->x = x.slot;
    part->y = y.slot;
    return part;
}

}  // namespace

// The binary ops share one prepare function, which recovers the op from its registered name; each
// name in this list therefore has to match a row in binOf.
void registerElementwiseOps(OpRegistry& r) {
    for (const char* n : {"add", "sub", "mul", "real_div", "floor_div", "mod", "pow", "maximum", "minimum", "equal",
                          "not_equal", "greater", "greater_equal", "less", "less_equal", "logical_and", "logical_or",
                          "logical_xor"})
        r.add(n, 15, &prepareBinary);
    r.add("select", 15, &prepareSelect);
}

}  // namespace ml::ops
