// Elementwise unary math, activations, clip and cast.
// The default -O2 cost model leaves the elementwise loops scalar.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/accel/Half.hpp"
#include "platform/accel/VectorMath.hpp"
#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/ConvChain.hpp"
#include "platform/ml/ops/OpRegistry.hpp"
#include "platform/ml/ops/Workspace.hpp"

namespace ml::ops {

namespace {

// Enumerators run from 0 without gaps, and dispatch walks them as template arguments up to
// logicalNot. So logicalNot must stay last: one added after it would never be matched, and
// dispatch would return null for it. geluTanh and geluSigmoid have no row in kUnary, since
// prepareUnary picks them from gelu's mode.
enum class Un {
    abs, acos, asin, atan, atanh, cos, sin, tan, cosh, sinh, tanh, ceil, floor, round, sign, erf, exp, exp2, sqrt,
    square, inverse, log, rsqrt, relu, relu6, sigmoid, silu, softplus, softsign, geluExact, geluTanh, geluSigmoid,
    elu, leakyRelu, clampedRelu, linearActivation, scaledTanh, sigmoidHard, thresholdedRelu, threshold, clip,
    logicalNot
};

// One set of constants serves the whole family; prepareUnary fills it and the kernel keeps a copy.
// The meaning depends on the function: clip takes alpha as its lower bound and beta as its upper,
// elu scales by alpha, log adds eps to its argument. Fields a function does not read stay 0.
struct Params {
    float alpha = 0, beta = 0, eps = 0;
};

// For a large negative v the exponential overflows to infinity and the quotient becomes 0, which
// is the right limit: at v = -100, exp(100) is beyond float range and 1 / inf gives 0.
inline float sigmoidf(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// Rounds half to even, as the reference does.
inline float roundEven(float v) { return std::nearbyint(v); }

// U is fixed at compile time, so each instantiation keeps a single branch and the loop in
// makeUnary makes no choice per element. A function without a branch falls to the last else and
// returns v unchanged, with no error, so a new enumerator needs its own line here.
template <Un U>
inline float applyF(float v, const Params& p) {
    // Several forms are chosen for their edges. sign hands NaN back, while relu turns NaN into 0
    // because the comparison is false. softplus avoids the overflow of log(1 + exp(v)): at v = 100
    // it computes log1p(exp(-100)) + 100 = 100 instead of infinity. clip lets NaN through, and
    // gives beta if alpha is above beta.
    if constexpr (U == Un::abs) return std::fabs(v);
    else if constexpr (U == Un::acos) return std::acos(v);
    else if constexpr (U == Un::asin) return std::asin(v);
    else if constexpr (U == Un::atan) return std::atan(v);
    else if constexpr (U == Un::atanh) return std::atanh(v);
    else if constexpr (U == Un::cos) return std::cos(v);
    else if constexpr (U == Un::sin) return std::sin(v);
    else if constexpr (U == Un::tan) return std::tan(v);
    else if constexpr (U == Un::cosh) return std::cosh(v);
    else if constexpr (U == Un::sinh) return std::sinh(v);
    else if constexpr (U == Un::tanh) return std::tanh(v);
    else if constexpr (U == Un::ceil) return std::ceil(v);
    else if constexpr (U == Un::floor) return std::floor(v);
    else if constexpr (U == Un::round) return roundEven(v);
    else if constexpr (U == Un::sign) return v > 0 ? 1.0f : (v < 0 ? -1.0f : (v == v ? 0.0f : v));
    else if constexpr (U == Un::erf) return std::erf(v);
    else if constexpr (U == Un::exp) return std::exp(v);
    else if constexpr (U == Un::exp2) return std::exp2(v);
    else if constexpr (U == Un::sqrt) return std::sqrt(v);
    else if constexpr (U == Un::square) return v * v;
    else if constexpr (U == Un::inverse) return 1.0f / (v + p.eps);
    else if constexpr (U == Un::log) return std::log(v + p.eps);
    else if constexpr (U == Un::rsqrt) return 1.0f / std::sqrt(v + p.eps);
    else if constexpr (U == Un::relu) return v > 0 ? v : 0.0f;
    else if constexpr (U == Un::relu6) return v > 0 ? (v < 6 ? v : 6.0f) : 0.0f;
    else if constexpr (U == Un::sigmoid) return sigmoidf(v);
    else if constexpr (U == Un::silu) return v * sigmoidf(v);
    else if constexpr (U == Un::softplus) return std::log1p(std::exp(-std::fabs(v))) + (v > 0 ? v : 0.0f);
    else if constexpr (U == Un::softsign) return v / (1.0f + std::fabs(v));
    else if constexpr (U == Un::geluExact) return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f));
    else if constexpr (U == Un::geluTanh)
        return 0.5f * v * (1.0f + std::tanh(0.79788456080286536f * (v + 0.044715f * v * v * v)));
    else if constexpr (U == Un::geluSigmoid) return v * sigmoidf(1.702f * v);
    else if constexpr (U == Un::elu) return v > 0 ? v : p.alpha * (std::exp(v) - 1.0f);
    else if constexpr (U == Un::leakyRelu) return v >= 0 ? v : p.alpha * v;
    else if constexpr (U == Un::clampedRelu) return v >= 0 ? std::min(v, p.beta) : std::min(p.alpha * v, p.beta);
    else if constexpr (U == Un::linearActivation) return p.alpha * v + p.beta;
    else if constexpr (U == Un::scaledTanh) return p.alpha * std::tanh(p.beta * v);
    else if constexpr (U == Un::sigmoidHard) return std::min(std::max(p.alpha * v + p.beta, 0.0f), 1.0f);
    else if constexpr (U == Un::thresholdedRelu) return v >= p.alpha ? v : 0.0f;
    else if constexpr (U == Un::threshold) return v > p.alpha ? v : p.alpha;
    else if constexpr (U == Un::clip) return std::min(std::max(v, p.alpha), p.beta);
    else return v;
}

// Integer counterpart of applyF, used when x is held as int32. A function marked as defined on
// integers in kUnary needs a branch here, otherwise the last else copies its input unchanged.
template <Un U>
inline std::int32_t applyI(std::int32_t v, const Params& p) {
    // The edge cases avoid signed overflow. abs returns the smallest int32 as it is, since its
    // negation does not fit. square multiplies in 64 bits and keeps the low 32, so 65536 squared
    // gives 0. exp2 gives 0 for negative v, 1 << 30 = 1073741824 for 30, and the int32 maximum
    // from 31 up.
    if constexpr (U == Un::abs) return v == std::numeric_limits<std::int32_t>::min() ? v : (v < 0 ? -v : v);
    else if constexpr (U == Un::sign) return v > 0 ? 1 : (v < 0 ? -1 : 0);
    else if constexpr (U == Un::square) return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(v) * v));
    else if constexpr (U == Un::exp2) return v < 0 ? 0 : (v > 30 ? std::numeric_limits<std::int32_t>::max() : (1 << v));
    else if constexpr (U == Un::threshold) return v > static_cast<std::int32_t>(p.alpha) ? v : static_cast<std::int32_t>(p.alpha);
    else if constexpr (U == Un::relu) return v > 0 ? v : 0;
    else if constexpr (U == Un::clip) {
        const float f = std::min(std::max(static_cast<float>(v), p.alpha), p.beta);
        return static_cast<std::int32_t>(f);
    } else if constexpr (U == Un::logicalNot) return v == 0 ? 1 : 0;
    else return v;
}

// Work per element for the split (units of about 1/32 ns). The library's
// trigonometric and hyperbolic functions one value at a time cost some
// four nanoseconds; the vector functions a nanosecond or less.
template <Un U>
constexpr std::int64_t floatCost() {
    // The first two tiers hold exactly the functions that vectorForm knows, and the tier of 64
    // holds functions that go through applyF one value at a time. Moving a function into or out of
    // vectorForm therefore calls for another look at its figure here. The figure affects only how
    // the range is split, not the results.
    if constexpr (U == Un::geluExact || U == Un::erf || U == Un::geluTanh || U == Un::geluSigmoid) return 32;
    else if constexpr (U == Un::exp || U == Un::tanh || U == Un::sigmoid || U == Un::silu || U == Un::elu) return 16;
    else if constexpr (U == Un::acos || U == Un::asin || U == Un::atan || U == Un::atanh || U == Un::cos || U == Un::sin ||
                       U == Un::tan || U == Un::cosh || U == Un::sinh || U == Un::softplus || U == Un::log ||
                       U == Un::scaledTanh)
        return 64;
    else return 8;
}

// The functions with vector forms (the library's, one value at a time,
// cost more than the products around them).
template <Un U>
constexpr std::optional<platform::accel::VectorFunction> vectorForm() {
    using platform::accel::VectorFunction;
    // An empty result sends makeUnary to the applyF loop. The vector call receives alpha as its
    // only constant, so a function that needs beta or eps cannot be listed here without changing
    // that call.
    if constexpr (U == Un::exp) return VectorFunction::exp;
    else if constexpr (U == Un::erf) return VectorFunction::erf;
    else if constexpr (U == Un::tanh) return VectorFunction::tanh;
    else if constexpr (U == Un::sigmoid) return VectorFunction::sigmoid;
    else if constexpr (U == Un::silu) return VectorFunction::silu;
    else if constexpr (U == Un::geluExact) return VectorFunction::geluExact;
    else if constexpr (U == Un::geluTanh) return VectorFunction::geluTanh;
    else if constexpr (U == Un::geluSigmoid) return VectorFunction::geluSigmoid;
    else if constexpr (U == Un::elu) return VectorFunction::elu;
    else return std::nullopt;
}

// Builds the kernel for one function. The slot, the storage flag and the constants are captured by
// value, because the kernel runs long after prepareUnary has returned. The storage is decided at
// preparation, so a run does not look at the tensor's type again.
template <Un U>
std::unique_ptr<Kernel> makeUnary(int xs, bool isFloat, Params p) {
    return makeKernel([=](ExecContext& ctx) {
        const Tensor& x = ctx.in(xs);
        // x is a reference into the workspace's slots, and out clears the result's slot before
        // filling it. The input and the result must therefore be different slots, or x would be
        // emptied before it is read.
        Tensor& out = ctx.out(0, x.shape);
        const std::int64_t n = x.count();
        if (isFloat) {
            const float* a = x.f();
            float* o = out.f();
            if constexpr (constexpr auto form = vectorForm<U>(); form.has_value()) {
                // Each piece covers the half-open range from b to e, so both pointers move by b
                // and the length is e - b. Pieces write disjoint parts of the result and need no
                // locking.
                parallelRange(n, floatCost<U>(), [&](std::int64_t b, std::int64_t e) {
                    platform::accel::applyFunction(*form, a + b, o + b, static_cast<std::size_t>(e - b), p.alpha);
                });
                return;
            }
            parallelRange(n, floatCost<U>(), [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t i = b; i < e; ++i) o[i] = applyF<U>(a[i], p);
            });
        } else {
            // Reached only by the functions prepareUnary lets through on integers, including
            // logical_not, whose booleans are held as int32 values.
            const std::int32_t* a = x.i();
            std::int32_t* o = out.i();
            parallelRange(n, 2, [&](std::int64_t b, std::int64_t e) {
                for (std::int64_t i = b; i < e; ++i) o[i] = applyI<U>(a[i], p);
            });
        }
    });
}

struct UnaryDef {
    const char* name;
    Un op;
    bool ints;  // also defined on integers
};

// The operation names and their functions; registerUnaryOps registers each row and prepareUnary
// searches the same table, so a new row is enough for both. The flag decides which storages
// prepareUnary accepts. gelu starts as the exact form and may be switched by its mode.
constexpr UnaryDef kUnary[] = {
    {"abs", Un::abs, true},         {"acos", Un::acos, false},       {"asin", Un::asin, false},
    {"atan", Un::atan, false},      {"atanh", Un::atanh, false},     {"cos", Un::cos, false},
    {"sin", Un::sin, false},        {"tan", Un::tan, false},         {"cosh", Un::cosh, false},
    {"sinh", Un::sinh, false},      {"tanh", Un::tanh, false},       {"ceil", Un::ceil, false},
    {"floor", Un::floor, false},    {"round", Un::round, false},     {"sign", Un::sign, true},
    {"erf", Un::erf, false},        {"exp", Un::exp, false},         {"exp2", Un::exp2, true},
    {"sqrt", Un::sqrt, false},      {"square", Un::square, true},    {"inverse", Un::inverse, false},
    {"log", Un::log, false},        {"rsqrt", Un::rsqrt, false},     {"relu", Un::relu, false},
    {"relu6", Un::relu6, false},    {"sigmoid", Un::sigmoid, false}, {"silu", Un::silu, false},
    {"softplus", Un::softplus, false}, {"softsign", Un::softsign, false}, {"gelu", Un::geluExact, false},
    {"elu", Un::elu, false},        {"leaky_relu", Un::leakyRelu, false}, {"clamped_relu", Un::clampedRelu, false},
    {"linear_activation", Un::linearActivation, false}, {"scaled_tanh", Un::scaledTanh, false},
    {"sigmoid_hard", Un::sigmoidHard, false}, {"thresholded_relu", Un::thresholdedRelu, false},
    {"threshold", Un::threshold, true}, {"clip", Un::clip, false}, {"logical_not", Un::logicalNot, true},
};

// Turns the run-time op into a template argument by trying I = 0, 1, 2 and so on until one
// matches. asin, for example, is enumerator 2 and is found at the third level. Each level
// instantiates makeUnary for its function, and the end of the recursion returns null.
template <int I = 0>
std::unique_ptr<Kernel> dispatch(Un op, int xs, bool isFloat, const Params& p) {
    constexpr int N = static_cast<int>(Un::logicalNot) + 1;
    if constexpr (I >= N) {
        return nullptr;
    } else {
        if (op == static_cast<Un>(I)) return makeUnary<static_cast<Un>(I)>(xs, isFloat, p);
        return dispatch<I + 1>(op, xs, isFloat, p);
    }
}

// Checks one operation against its row in kUnary, gathers its constants, and hands both to
// dispatch. Everything that can be refused is refused here, so the kernel itself makes no checks
// on types or parameters.
std::unique_ptr<Kernel> prepareUnary(OpBuilder& b) {
    const UnaryDef* def = nullptr;
    for (const auto& d : kUnary)
        if (b.opType() == d.name) def = &d;
    if (!def) b.fail("unknown unary op");
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    // A copy, because gelu's mode may replace the function below while the table row stays
    // constant.
    Un op = def->op;
    if (op == Un::logicalNot) {
        // The dtype is tested and not the storage: booleans share int32 storage with the integers,
        // so a storage check would let integers in too.
        if (x.dtype() != DType::boolean) b.fail("logical_not takes booleans");
    } else if (def->ints) {
        b.expectStorage(x, "x", {Storage::f32, Storage::i32});
    } else {
        b.expectStorage(x, "x", {Storage::f32});
    }
    // Only the storage has to agree. fp16 and fp32 are both held as 32-bit floats, so a result
    // declared with the other of the two passes.
    if (b.outputStorage(0) != x.storage()) b.fail("the result type must match x");
    Params p;
    switch (op) {
        case Un::inverse: p.eps = static_cast<float>(b.constFloat("epsilon", 1e-4)); break;
        // As a float this default rounds to the smallest positive subnormal, about 1.4e-45, so the
        // log of 0 comes out near -103.3 and not as minus infinity.
        case Un::log: p.eps = static_cast<float>(b.constFloat("epsilon", 1e-45)); break;
        case Un::rsqrt: p.eps = static_cast<float>(b.constFloat("epsilon", 1e-12)); break;
        case Un::elu: p.alpha = static_cast<float>(b.constFloat("alpha", 1.0)); break;
        case Un::leakyRelu: p.alpha = static_cast<float>(b.constFloat("alpha", 0.01)); break;
        case Un::thresholdedRelu: p.alpha = static_cast<float>(b.constFloat("alpha", 1.0)); break;
        // No default is passed for threshold's alpha, nor for clip's two bounds below, unlike the
        // other parameters here.
        case Un::threshold: p.alpha = static_cast<float>(b.constFloat("alpha")); break;
        case Un::clampedRelu:
        case Un::linearActivation:
        case Un::scaledTanh:
        case Un::sigmoidHard:
            // Four functions share this case and differ only in defaults: 0.2 and 0.5 for
            // sigmoid_hard, 1 and 0 for linear_activation, 1 and 1 for the other two. With its
            // defaults sigmoid_hard maps 1 to 0.7, and 3 to 1.1, which is cut to 1.
            p.alpha = static_cast<float>(b.constFloat("alpha", op == Un::sigmoidHard ? 0.2 : 1.0));
            p.beta = static_cast<float>(b.constFloat("beta", op == Un::sigmoidHard ? 0.5 : (op == Un::linearActivation ? 0.0 : 1.0)));
            break;
        case Un::clip:
            p.alpha = static_cast<float>(b.constFloat("alpha"));
            p.beta = static_cast<float>(b.constFloat("beta"));
            break;
        case Un::geluExact: {
            const std::string mode = b.constString("mode", std::string("EXACT"));
            if (mode == "TANH_APPROXIMATION") op = Un::geluTanh;
            else if (mode == "SIGMOID_APPROXIMATION") op = Un::geluSigmoid;
            else if (mode != "EXACT") b.fail("unknown gelu mode '" + mode + "'");
            break;
        }
        default: break;
    }
    // The float epsilon of log is below fp16's range: in fp16 programs it is 0.
    if (op == Un::log && x.dtype() == DType::fp16) p.eps = platform::accel::halfToFloat(platform::accel::floatToHalf(p.eps));
    // op must be read after the switch, since gelu may have changed it, and p after the epsilon
    // adjustment; the kernel takes its own copy of both.
    auto k = dispatch(op, x.slot, x.storage() == Storage::f32, p);
    // A conv after a leaky relu can apply it as it reads its input.
    if (op == Un::leakyRelu && x.storage() == Storage::f32) return std::make_unique<SlopeKernel>(std::move(k), x.slot, p.alpha);
    return k;
}

// ---- cast ----------------------------------------------------------------------

std::unique_ptr<Kernel> prepareCast(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32, Storage::i32});
    const std::string dtypeName = b.constString("dtype");
    const auto target = mil::dtypeFromToken(dtypeName);
    if (!target || storageOf(*target) == Storage::str || storageOf(*target) == Storage::none)
        b.fail("cannot cast to '" + dtypeName + "'");
    // Compares storages only, so the declared result may be another type of the same storage. The
    // conversion itself follows the dtype parameter.
    if (storageOf(b.outputType(0).dtype) != storageOf(*target)) b.fail("the result type does not match dtype");
    const DType to = *target;
    const bool fromFloat = x.storage() == Storage::f32;
    return makeKernel([xs = x.slot, to, fromFloat](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        if (fromFloat && to != DType::fp16 && storageOf(to) == Storage::f32) {
            ctx.alias(0, in, in.shape);  // floats are held as fp32 already: nothing to convert
            return;
        }
        // Sharing the input is allowed only while the chain is open, not whole, and rounds by
        // itself. If one of these fails, control falls through to the rounding below, so the
        // result still has fp16 precision.
        if (to == DType::fp16 && fromFloat && ctx.step().stateChain >= 0) {
            // Only a state chain's write reads the result, and it rounds the
            // rows it stores as this cast would (see the planner).
            const auto& chain = ctx.workspace().chains[static_cast<std::size_t>(ctx.step().stateChain)];
            if (chain.open && !chain.whole && chain.rounds) {
                ctx.alias(0, in, in.shape);
                return;
            }
        }
        Tensor& out = ctx.out(0, in.shape);
        const std::int64_t n = in.count();
        if (storageOf(to) == Storage::f32) {
            float* o = out.f();
            if (fromFloat) {
                // The result keeps 32-bit storage; only the values are rounded to what fp16 can
                // represent.
                platform::accel::roundToHalf(in.f(), o, static_cast<std::size_t>(n));
            } else {
                // Integers beyond 2^24 may lose their low bits in a float: 16777217 becomes
                // 16777216.
                for (std::int64_t k = 0; k < n; ++k) o[k] = static_cast<float>(in.i()[k]);
            }
            return;
        }
        std::int32_t* o = out.i();
        for (std::int64_t k = 0; k < n; ++k) {
            std::int64_t v;
            if (fromFloat) {
                const float f = in.f()[k];
                if (to == DType::boolean) {
                    // Booleans are settled before the truncation below, which would turn 0.5 into
                    // 0. Here any nonzero value gives 1, and so does NaN, because NaN != 0 is
                    // true.
                    o[k] = f != 0 ? 1 : 0;
                    continue;
                }
                // Truncate toward zero; NaN gives 0 and out-of-range values saturate.
                v = !(f == f) ? 0 : f >= 2147483647.0f ? 2147483647 : f <= -2147483648.0f ? INT32_MIN : static_cast<std::int64_t>(f);
            } else {
                v = in.i()[k];
            }
            // Narrow types wrap modulo their width and are stored back as int32: 300 becomes 44 as
            // uint8, and 200 becomes -56 as int8. For floats the saturation above is to the int32
            // range, so 300.0 also wraps to 44.
            switch (to) {
                case DType::boolean: o[k] = v != 0 ? 1 : 0; break;
                case DType::int8: o[k] = static_cast<std::int8_t>(static_cast<std::uint8_t>(v)); break;
                case DType::uint8: o[k] = static_cast<std::uint8_t>(v); break;
                case DType::int16: o[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); break;
                case DType::uint16: o[k] = static_cast<std::uint16_t>(v); break;
                default: o[k] = static_cast<std::int32_t>(v); break;
            }
        }
    });
}

}  // namespace

// All table names share one prepare function, which finds its row again through the operation's
// type name.
void registerUnaryOps(OpRegistry& r) {
    for (const auto& d : kUnary) r.add(d.name, 15, &prepareUnary);
    r.add("cast", 15, &prepareCast);
}

}  // namespace ml::ops
