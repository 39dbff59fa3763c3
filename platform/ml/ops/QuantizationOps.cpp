// Activation quantisation: quantize (float -> int8/uint8) and dequantize
// (int8/uint8 -> float), with a per-tensor or per-axis scale and an
// optional zero point. Converted W8A8 models place such pairs around their
// products; integer values are held as int32 like every integer tensor.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"

namespace ml::ops {

namespace {

struct Range {
    float lo, hi;
};

std::optional<Range> rangeOf(DType t) {
    if (t == DType::int8) return Range{-128.0f, 127.0f};
    if (t == DType::uint8) return Range{0.0f, 255.0f};
    return std::nullopt;
}

// Scale and zero point per channel of `axis` (one entry: per tensor).
struct Params {
    std::vector<float> scale, zero;
    std::int64_t axis = 0;
    bool perAxis = false;
};

// `integer` is the quantised side's type (the result of quantize, the input
// of dequantize); a zero point must be of that type.
Params readParams(OpBuilder& b, bool quantizing, DType integer) {
    Params p;
    const ValueRef scale = b.input("scale");
    if (!scale.isConst()) b.fail("scale must be a constant");
    b.expectStorage(scale, "scale", {Storage::f32});
    const Tensor& s = *scale.constant;
    if (s.rank() > 1 || s.count() < 1) b.fail("scale must be a scalar or a vector, not of shape " + s.shape.text());
    for (std::int64_t k = 0; k < s.count(); ++k) {
        const auto v = static_cast<float>(s.at(k));
        if (!std::isfinite(v) || (quantizing && v == 0)) b.fail("scale " + std::to_string(v) + " is not usable");
        p.scale.push_back(v);
    }
    p.perAxis = s.count() > 1;
    if (p.perAxis) {
        if (!b.has("axis")) b.fail("a vector scale needs axis");
        p.axis = b.constInt("axis");
    }
    const ValueRef zp = b.optionalInput("zero_point");
    if (zp) {
        if (!zp.isConst()) b.fail("zero_point must be a constant");
        const auto r = rangeOf(zp.dtype());
        if (!r) b.fail("zero_point must be int8 or uint8");
        if (zp.dtype() != integer)
            b.fail(std::string("zero_point must have the type of the ") + (quantizing ? "result" : "input"));
        const Tensor& z = *zp.constant;
        if (z.count() != s.count()) b.fail("zero_point must have the shape of scale");
        for (std::int64_t k = 0; k < z.count(); ++k) {
            const auto v = static_cast<float>(z.at(k));
            if (v < r->lo || v > r->hi) b.fail("zero_point " + std::to_string(v) + " is outside its type");
            p.zero.push_back(v);
        }
    } else {
        p.zero.assign(p.scale.size(), 0.0f);
    }
    return p;
}

// Channels of the run: outer x channels x inner, with the channel count checked.
struct Layout {
    std::int64_t outer = 1, channels = 1, inner = 1;
};

// `fail` reports a mismatch (ExecContext::fail at run time, OpBuilder::fail at load).
template <class Fail>
Layout layoutOf(const Params& p, const Shape& shape, Fail&& fail) {
    Layout l;
    if (!p.perAxis) {
        l.inner = shape.count();
        return l;
    }
    const auto ax = normalizeAxis(p.axis, shape.rank);
    if (!ax) {
        fail("axis " + std::to_string(p.axis) + " is out of range for rank " + std::to_string(shape.rank));
        return l;
    }
    if (shape[*ax] != static_cast<std::int64_t>(p.scale.size()))
        fail("scale has " + std::to_string(p.scale.size()) + " values for axis " + std::to_string(*ax) + " of size " +
             std::to_string(shape[*ax]));
    l.channels = shape[*ax];
    // An empty tensor's other dims may be of any size: their product is not formed.
    if (shape.count() == 0) {
        l.outer = 0;
        return l;
    }
    for (int i = 0; i < *ax; ++i) l.outer *= shape[i];
    for (int i = *ax + 1; i < shape.rank; ++i) l.inner *= shape[i];
    return l;
}

Layout layoutOf(ExecContext& ctx, const Params& p, const Tensor& in) {
    return layoutOf(p, in.shape, [&ctx](const std::string& why) { ctx.fail(why); });
}

// Calls f(scale, zero, begin, end) for each run of elements that share a
// channel, split over the pool.
template <class F>
void forEachRun(const Params& p, const Layout& l, F&& f) {
    const std::int64_t n = l.outer * l.channels * l.inner;
    parallelRange(n, 1, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t k = b; k < e;) {
            const std::int64_t block = k / l.inner;
            const auto c = static_cast<std::size_t>(block % l.channels);
            const std::int64_t stop = std::min(e, (block + 1) * l.inner);
            f(p.scale[c], p.zero[c], k, stop);
            k = stop;
        }
    });
}

void dequantizeInto(const Params& p, const Layout& l, const std::int32_t* src, float* dst) {
    forEachRun(p, l, [src, dst](float s, float z, std::int64_t b, std::int64_t e) {
        for (std::int64_t k = b; k < e; ++k) dst[k] = s * (static_cast<float>(src[k]) - z);
    });
}

// round(x / scale) with ties to even, plus the zero point, clipped to the
// type. Adding 2^23 rounds a float of smaller magnitude to an integer under
// the default rounding mode, ties to even, as the reference does; the loop
// stays branch-free. NaN stands for 0.
inline float quantizeOne(float x, float scale, float zero, Range r) {
    float q = x / scale;
    q = q == q ? q : 0.0f;
    const float a = std::fabs(q);
    const float rounded = a < 8388608.0f ? (a + 8388608.0f) - 8388608.0f : a;
    float v = std::copysign(rounded, q) + zero;
    v = v < r.lo ? r.lo : v;
    return v > r.hi ? r.hi : v;
}

std::unique_ptr<Kernel> prepareQuantize(OpBuilder& b) {
    const ValueRef x = b.input("input");
    b.expectOutputs(1);
    b.expectStorage(x, "input", {Storage::f32});
    const DType outType = b.outputType(0).dtype;
    const auto range = rangeOf(outType);
    if (!range) b.fail("the result must be int8 or uint8");
    if (b.has("output_dtype")) {
        const std::string want = b.constString("output_dtype");
        if (want != "int8" && want != "uint8") b.fail("output_dtype must be \"int8\" or \"uint8\", not \"" + want + "\"");
        if (mil::dtypeFromToken(want) != outType) b.fail("output_dtype \"" + want + "\" does not match the result's type");
    }
    Params p = readParams(b, true, outType);
    const Range r = *range;
    return makeKernel([xs = x.slot, p = std::move(p), r](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const Layout l = layoutOf(ctx, p, in);
        Tensor& out = ctx.out(0, in.shape);
        const float* src = in.f();
        std::int32_t* dst = out.i();
        forEachRun(p, l, [src, dst, r](float s, float z, std::int64_t b, std::int64_t e) {
            for (std::int64_t k = b; k < e; ++k) dst[k] = static_cast<std::int32_t>(quantizeOne(src[k], s, z, r));
        });
    });
}

std::unique_ptr<Kernel> prepareDequantize(OpBuilder& b) {
    const ValueRef x = b.input("input");
    b.expectOutputs(1);
    if (!rangeOf(x.dtype())) b.fail("input must be int8 or uint8");
    b.expectOutputStorage(0, {Storage::f32});
    Params p = readParams(b, false, x.dtype());
    if (x.isConst()) {
        // Weights stored as int8 behind a dequantize: made dense once, at load.
        const Tensor& q = *x.constant;
        const Layout l = layoutOf(p, q.shape, [&b](const std::string& why) { b.fail(why); });
        auto t = OwnedTensor::make(b.outputType(0).dtype, q.shape);
        if (q.count() > 0) dequantizeInto(p, l, q.i(), t->tensor.f());
        b.provideConstant(0, std::move(t));
    }
    return makeKernel([xs = x.slot, p = std::move(p)](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const Layout l = layoutOf(ctx, p, in);
        Tensor& out = ctx.out(0, in.shape);
        dequantizeInto(p, l, in.i(), out.f());
    });
}

}  // namespace

void registerQuantizationOps(OpRegistry& r) {
    r.add("quantize", 17, &prepareQuantize);
    r.add("dequantize", 17, &prepareDequantize);
}

}  // namespace ml::ops
