// Weight decompression: the constexpr_* ops of iOS16-iOS18 (affine
// dequantisation, palettisation, sparsity masks, cast, blockwise shift-scale
// and their sparse/lookup combinations). Their inputs are constants, so the
// planner runs each once at load and keeps the dense result in the layout the
// consuming kernels read (float32 for float tables); nothing of this runs per
// prediction. Every size is checked against the data actually present.
#include <cstring>

#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"

namespace ml::ops {

namespace {

// Row-major walk over a shape that keeps the coordinates.
struct Odometer {
    const Shape& shape;
    std::array<std::int64_t, kMaxRank> c{};
    explicit Odometer(const Shape& s) : shape(s) {}
    void next() {
        for (int d = shape.rank - 1; d >= 0; --d) {
            const auto du = static_cast<std::size_t>(d);
            if (++c[du] < shape[d]) return;
            c[du] = 0;
        }
    }
};

std::int64_t linearOf(const std::array<std::int64_t, kMaxRank>& c, const Shape& s) {
    std::int64_t k = 0;
    for (int d = 0; d < s.rank; ++d) k = k * s[d] + c[static_cast<std::size_t>(d)];
    return k;
}

// A shape given as a constant vector (the iOS16 ops' "shape").
Shape shapeParam(ExecContext& ctx, const Tensor& t) {
    if (t.rank() > 1) ctx.fail("'shape' must be a vector");
    Shape s;
    if (t.count() > kMaxRank) ctx.fail("rank exceeds " + std::to_string(kMaxRank));
    for (std::int64_t k = 0; k < t.count(); ++k) {
        const std::int64_t d = t.intAt(k);
        if (d < 0) ctx.fail("negative dimension in 'shape'");
        s.push(d);
    }
    if (s.count() < 0) ctx.fail("'shape' is too large");
    return s;
}

void copyElement(const Tensor& src, std::int64_t from, Tensor& dst, std::int64_t to) {
    static_cast<std::int32_t*>(dst.data)[to] = static_cast<const std::int32_t*>(src.data)[from];
}

// Bits per index of an iOS16 lookup table of n entries; 0 when n is not allowed.
int lutBits(std::int64_t n) {
    switch (n) {
        case 2: return 1;
        case 4: return 2;
        case 16: return 4;
        case 64: return 6;
        case 256: return 8;
        default: return 0;
    }
}

std::int64_t bitAt(const Tensor& bytes, std::int64_t bit) {
    const std::int64_t v = bytes.intAt(bit / 8);
    return (v >> (bit % 8)) & 1;
}

// ---- constexpr_affine_dequantize ---------------------------------------------------

std::unique_ptr<Kernel> prepareAffineDequantize(OpBuilder& b) {
    const ValueRef q = b.input("quantized_data");
    const ValueRef zp = b.input("zero_point");
    const ValueRef scale = b.input("scale");
    b.expectOutputs(1);
    b.expectStorage(q, "quantized_data", {Storage::i32});
    b.expectStorage(zp, "zero_point", {Storage::i32, Storage::f32});
    b.expectStorage(scale, "scale", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    const std::int64_t axis = b.constInt("axis", 0);
    return makeKernel([qs = q.slot, zs = zp.slot, ss = scale.slot, axis](ExecContext& ctx) {
        const Tensor& data = ctx.in(qs);
        const Tensor& z = ctx.in(zs);
        const Tensor& sc = ctx.in(ss);
        std::int64_t channels = 1, inner = 1;
        if (z.count() > 1 || sc.count() > 1) {
            const auto ax = normalizeAxis(axis, data.rank());
            if (!ax) ctx.fail("axis out of range");
            channels = data.shape[*ax];
            for (int d = *ax + 1; d < data.rank(); ++d) inner *= data.shape[d];
        }
        if ((z.count() != 1 && z.count() != channels) || (sc.count() != 1 && sc.count() != channels))
            ctx.fail("scale and zero_point must be scalars or have one value per channel of the axis");
        Tensor& out = ctx.out(0, data.shape);
        const std::int64_t n = data.count();
        if (n == 0) return;
        if (channels == 1) inner = n;  // one scale for everything
        const std::int64_t outer = n / (channels * inner);
        const bool zv = z.count() > 1, sv = sc.count() > 1;
        parallelRange(outer * channels, inner, [&](std::int64_t b0, std::int64_t b1) {
            for (std::int64_t blk = b0; blk < b1; ++blk) {
                const std::int64_t c = blk % channels;
                const float s = sc.f()[sv ? c : 0];
                const float o = static_cast<float>(z.at(zv ? c : 0));
                const std::int32_t* q = data.i() + blk * inner;
                float* y = out.f() + blk * inner;
                for (std::int64_t j = 0; j < inner; ++j) y[j] = s * (static_cast<float>(q[j]) - o);
            }
        });
    });
}

// ---- constexpr_cast --------------------------------------------------------------------

std::unique_ptr<Kernel> prepareConstexprCast(OpBuilder& b) {
    const ValueRef src = b.input("source_val");
    b.expectOutputs(1);
    b.expectStorage(src, "source_val", {Storage::f32});
    const std::string to = b.constString("output_dtype");
    if (to != "fp32" && to != "fp16") b.fail("output_dtype must be \"fp32\"");
    b.expectOutputStorage(0, {Storage::f32});
    // fp16 values are held as float already; the copy only changes the declared type.
    return makeKernel([ss = src.slot](ExecContext& ctx) {
        const Tensor& s = ctx.in(ss);
        Tensor& out = ctx.out(0, s.shape);
        if (s.count() > 0) std::memcpy(out.data, s.data, static_cast<std::size_t>(s.count()) * 4);
    });
}

// ---- constexpr_lut_to_dense, iOS16 (packed byte indices, flat table) ----------------

std::unique_ptr<Kernel> prepareLutToDense16(OpBuilder& b) {
    const ValueRef indices = b.input("indices");
    const ValueRef lut = b.input("lut");
    const ValueRef shape = b.input("shape");
    b.expectOutputs(1);
    b.expectStorage(indices, "indices", {Storage::i32});
    b.expectStorage(lut, "lut", {Storage::f32, Storage::i32});
    if (b.outputStorage(0) != lut.storage()) b.fail("the result type must match the table");
    return makeKernel([is = indices.slot, ls = lut.slot, ss = shape.slot](ExecContext& ctx) {
        const Tensor& idx = ctx.in(is);
        const Tensor& table = ctx.in(ls);
        const Shape s = shapeParam(ctx, ctx.in(ss));
        const int bits = lutBits(table.count());
        if (bits == 0) ctx.fail("a lookup table must have 2, 4, 16, 64 or 256 entries");
        const std::int64_t n = s.count();
        if (idx.count() * 8 < n * bits || idx.count() != (n * bits + 7) / 8)
            ctx.fail("indices hold " + std::to_string(idx.count()) + " bytes, " + s.text() + " needs " +
                     std::to_string((n * bits + 7) / 8));
        Tensor& out = ctx.out(0, s);
        for (std::int64_t k = 0; k < n; ++k) {
            std::int64_t v = 0;
            for (int j = 0; j < bits; ++j) v |= bitAt(idx, k * bits + j) << j;
            copyElement(table, v, out, k);
        }
    });
}

// ---- constexpr_sparse_to_dense, iOS16 (packed byte mask) ----------------------------

std::unique_ptr<Kernel> prepareSparseToDense16(OpBuilder& b) {
    const ValueRef values = b.input("nonzero_data");
    const ValueRef mask = b.input("mask");
    const ValueRef shape = b.input("shape");
    b.expectOutputs(1);
    b.expectStorage(values, "nonzero_data", {Storage::f32, Storage::i32});
    b.expectStorage(mask, "mask", {Storage::i32});
    if (b.outputStorage(0) != values.storage()) b.fail("the result type must match nonzero_data");
    return makeKernel([vs = values.slot, ms = mask.slot, ss = shape.slot](ExecContext& ctx) {
        const Tensor& v = ctx.in(vs);
        const Tensor& m = ctx.in(ms);
        const Shape s = shapeParam(ctx, ctx.in(ss));
        const std::int64_t n = s.count();
        if (m.count() != (n + 7) / 8) ctx.fail("the mask must hold one bit per element of " + s.text());
        Tensor& out = ctx.out(0, s);
        std::memset(out.data, 0, static_cast<std::size_t>(n) * 4);
        std::int64_t next = 0;
        for (std::int64_t k = 0; k < n; ++k) {
            if (!bitAt(m, k)) continue;
            if (next >= v.count()) ctx.fail("the mask has more set bits than nonzero_data has values");
            copyElement(v, next++, out, k);
        }
        if (next != v.count()) ctx.fail("nonzero_data has more values than the mask has set bits");
    });
}

// ---- iOS18 forms ---------------------------------------------------------------------

// Group (palette or block) of a position: per dim, coordinate / (dim / groups).
struct Blocks {
    Shape groups;                               // per dim of the dense shape
    std::array<std::int64_t, kMaxRank> size{};  // dense elements per group along each dim
    bool init(const Shape& dense, const Shape& g) {
        if (g.rank != dense.rank) return false;
        groups = g;
        for (int d = 0; d < dense.rank; ++d) {
            if (g[d] <= 0 || dense[d] % g[d] != 0) return false;
            size[static_cast<std::size_t>(d)] = dense[d] / g[d];
        }
        return true;
    }
    std::int64_t of(const std::array<std::int64_t, kMaxRank>& c) const {
        std::int64_t k = 0;
        for (int d = 0; d < groups.rank; ++d) {
            const auto du = static_cast<std::size_t>(d);
            k = k * groups[d] + (size[du] ? c[du] / size[du] : 0);
        }
        return k;
    }
};

// A palettised lookup: lut [g_0 .. g_{K-1}, P, V] for indices of shape `dense`.
struct Palette {
    Blocks blocks;
    std::int64_t palettes = 0, vector = 1;
    int vectorAxis = -1;
    void init(ExecContext& ctx, const Tensor& lut, const Shape& dense, int indexBits, std::int64_t axisArg, bool hasAxis) {
        if (lut.rank() != dense.rank + 2) ctx.fail("lut must have the rank of the indices plus 2");
        Shape g;
        for (int d = 0; d < dense.rank; ++d) g.push(lut.shape[d]);
        if (!blocks.init(dense, g)) ctx.fail("lut groups must divide the indices' dimensions");
        palettes = lut.shape[dense.rank];
        vector = lut.shape[dense.rank + 1];
        if (indexBits > 0 && indexBits <= 16 && palettes != (std::int64_t{1} << indexBits))
            ctx.fail("a table of " + std::to_string(palettes) + " entries does not fit " + std::to_string(indexBits) +
                     "-bit indices");
        if (vector < 1) ctx.fail("lut has an empty vector dimension");
        if (vector > 1) {
            if (!hasAxis) ctx.fail("vector palettisation needs vector_axis");
            const auto ax = normalizeAxis(axisArg, dense.rank);
            if (!ax) ctx.fail("vector_axis out of range");
            vectorAxis = *ax;
        }
    }
    std::int64_t entry(std::int64_t group, std::int64_t index, std::int64_t v) const {
        return (group * palettes + index) * vector + v;
    }
    Shape expanded(const Shape& dense) const {
        Shape s = dense;
        if (vector > 1) s[vectorAxis] *= vector;
        return s;
    }
};

int indexBitsOf(const ValueRef& v) {
    const int bits = mil::bitWidth(v.dtype());
    return bits <= 8 ? bits : 0;
}

std::unique_ptr<Kernel> prepareLutToDense18(OpBuilder& b) {
    const ValueRef indices = b.input("indices");
    const ValueRef lut = b.input("lut");
    b.expectOutputs(1);
    b.expectStorage(indices, "indices", {Storage::i32});
    b.expectStorage(lut, "lut", {Storage::f32, Storage::i32});
    if (b.outputStorage(0) != lut.storage()) b.fail("the result type must match the table");
    const bool hasAxis = b.has("vector_axis");
    const std::int64_t axis = hasAxis ? b.constInt("vector_axis") : 0;
    const int bits = indexBitsOf(indices);
    return makeKernel([is = indices.slot, ls = lut.slot, hasAxis, axis, bits](ExecContext& ctx) {
        const Tensor& idx = ctx.in(is);
        const Tensor& table = ctx.in(ls);
        Palette p;
        p.init(ctx, table, idx.shape, bits, axis, hasAxis);
        const Shape outShape = p.expanded(idx.shape);
        if (outShape.count() < 0) ctx.fail("result too large");
        Tensor& out = ctx.out(0, outShape);
        Odometer od(idx.shape);
        const std::int64_t n = idx.count();
        for (std::int64_t k = 0; k < n; ++k, od.next()) {
            const std::int64_t i = idx.i()[k];
            if (i < 0 || i >= p.palettes) ctx.fail("index " + std::to_string(i) + " is outside the table");
            const std::int64_t g = p.blocks.of(od.c);
            if (p.vector == 1) {
                copyElement(table, p.entry(g, i, 0), out, k);
                continue;
            }
            auto c = od.c;
            const auto ax = static_cast<std::size_t>(p.vectorAxis);
            for (std::int64_t v = 0; v < p.vector; ++v) {
                c[ax] = od.c[ax] * p.vector + v;
                copyElement(table, p.entry(g, i, v), out, linearOf(c, outShape));
            }
        }
    });
}

std::unique_ptr<Kernel> prepareSparseToDense18(OpBuilder& b) {
    const ValueRef values = b.input("nonzero_data");
    const ValueRef mask = b.input("mask");
    b.expectOutputs(1);
    b.expectStorage(values, "nonzero_data", {Storage::f32, Storage::i32});
    b.expectStorage(mask, "mask", {Storage::i32});
    if (b.outputStorage(0) != values.storage()) b.fail("the result type must match nonzero_data");
    return makeKernel([vs = values.slot, ms = mask.slot](ExecContext& ctx) {
        const Tensor& v = ctx.in(vs);
        const Tensor& m = ctx.in(ms);
        Tensor& out = ctx.out(0, m.shape);
        const std::int64_t n = m.count();
        if (n > 0) std::memset(out.data, 0, static_cast<std::size_t>(n) * 4);
        std::int64_t next = 0;
        for (std::int64_t k = 0; k < n; ++k) {
            if (m.i()[k] == 0) continue;
            if (next >= v.count()) ctx.fail("the mask has more set bits than nonzero_data has values");
            copyElement(v, next++, out, k);
        }
        if (next != v.count()) ctx.fail("nonzero_data has more values than the mask has set bits");
    });
}

// scale[block] * (x - offset[block]) for the block of dense coordinates c.
struct ShiftScale {
    Blocks blocks;
    const Tensor* scale = nullptr;
    const Tensor* offset = nullptr;
    void init(ExecContext& ctx, const Shape& dense, const Tensor& s, const Tensor* o) {
        if (!blocks.init(dense, s.shape)) ctx.fail("scale must have the data's rank and divide its dimensions");
        if (o && o->shape != s.shape) ctx.fail("offset must have the shape of scale");
        scale = &s;
        offset = o;
    }
    double apply(double x, const std::array<std::int64_t, kMaxRank>& c) const {
        const std::int64_t g = blocks.of(c);
        const double o = offset ? offset->at(g) : 0.0;
        return scale->at(g) * (x - o);
    }
};

std::unique_ptr<Kernel> prepareBlockwiseShiftScale(OpBuilder& b) {
    const ValueRef data = b.input("data");
    const ValueRef scale = b.input("scale");
    const ValueRef offset = b.optionalInput("offset");
    b.expectOutputs(1);
    b.expectStorage(data, "data", {Storage::f32, Storage::i32});
    b.expectStorage(scale, "scale", {Storage::f32});
    if (offset) b.expectStorage(offset, "offset", {Storage::f32, Storage::i32});
    b.expectOutputStorage(0, {Storage::f32});
    return makeKernel([ds = data.slot, ss = scale.slot, os = offset.slot](ExecContext& ctx) {
        const Tensor& d = ctx.in(ds);
        if (d.rank() < 1) ctx.fail("data must have rank 1 or more");
        ShiftScale q;
        q.init(ctx, d.shape, ctx.in(ss), os >= 0 ? &ctx.in(os) : nullptr);
        Tensor& out = ctx.out(0, d.shape);
        Odometer od(d.shape);
        const std::int64_t n = d.count();
        for (std::int64_t k = 0; k < n; ++k, od.next()) out.f()[k] = static_cast<float>(q.apply(d.at(k), od.c));
    });
}

std::unique_ptr<Kernel> prepareLutToSparse(OpBuilder& b) {
    const ValueRef mask = b.input("indices_mask");
    const ValueRef indices = b.input("indices_nonzero_data");
    const ValueRef lut = b.input("lut");
    b.expectOutputs(2);
    b.expectStorage(mask, "indices_mask", {Storage::i32});
    b.expectStorage(indices, "indices_nonzero_data", {Storage::i32});
    b.expectStorage(lut, "lut", {Storage::f32, Storage::i32});
    b.expectOutputStorage(0, {Storage::i32});
    if (b.outputStorage(1) != lut.storage()) b.fail("the values' type must match the table");
    const bool hasAxis = b.has("vector_axis");
    const std::int64_t axis = hasAxis ? b.constInt("vector_axis") : 0;
    const int bits = indexBitsOf(indices);
    return makeKernel([ms = mask.slot, is = indices.slot, ls = lut.slot, hasAxis, axis, bits](ExecContext& ctx) {
        const Tensor& m = ctx.in(ms);
        const Tensor& idx = ctx.in(is);
        const Tensor& table = ctx.in(ls);
        Palette p;
        p.init(ctx, table, m.shape, bits, axis, hasAxis);
        const std::int64_t n = m.count();
        // Rank of each set position among the set positions (its index entry).
        std::vector<std::int64_t> rank(static_cast<std::size_t>(n), -1);
        std::int64_t set = 0;
        for (std::int64_t k = 0; k < n; ++k)
            if (m.i()[k] != 0) rank[static_cast<std::size_t>(k)] = set++;
        if (set != idx.count()) ctx.fail("the mask's set bits and indices_nonzero_data differ in number");
        const Shape outShape = p.expanded(m.shape);
        Tensor& outMask = ctx.out(0, outShape);
        Tensor& values = ctx.out(1, Shape{set * p.vector});
        // Walk the output mask in row-major order; each set position takes the
        // vector element of its source position.
        Odometer od(outShape);
        const std::int64_t total = outShape.count();
        std::int64_t next = 0;
        for (std::int64_t q = 0; q < total; ++q, od.next()) {
            auto c = od.c;
            std::int64_t v = 0;
            if (p.vector > 1) {
                const auto ax = static_cast<std::size_t>(p.vectorAxis);
                v = c[ax] % p.vector;
                c[ax] /= p.vector;
            }
            const std::int64_t src = linearOf(c, m.shape);
            const std::int64_t r = rank[static_cast<std::size_t>(src)];
            outMask.i()[q] = r >= 0 ? 1 : 0;
            if (r < 0) continue;
            const std::int64_t i = idx.i()[r];
            if (i < 0 || i >= p.palettes) ctx.fail("index " + std::to_string(i) + " is outside the table");
            copyElement(table, p.entry(p.blocks.of(c), i, v), values, next++);
        }
    });
}

std::unique_ptr<Kernel> prepareSparseBlockwiseShiftScale(OpBuilder& b) {
    const ValueRef mask = b.input("data_mask");
    const ValueRef data = b.input("nonzero_data");
    const ValueRef scale = b.input("scale");
    const ValueRef offset = b.optionalInput("offset");
    b.expectOutputs(2);
    b.expectStorage(mask, "data_mask", {Storage::i32});
    b.expectStorage(data, "nonzero_data", {Storage::f32, Storage::i32});
    b.expectStorage(scale, "scale", {Storage::f32});
    if (offset) b.expectStorage(offset, "offset", {Storage::f32, Storage::i32});
    b.expectOutputStorage(0, {Storage::i32});
    b.expectOutputStorage(1, {Storage::f32});
    return makeKernel([ms = mask.slot, ds = data.slot, ss = scale.slot, os = offset.slot](ExecContext& ctx) {
        const Tensor& m = ctx.in(ms);
        const Tensor& d = ctx.in(ds);
        ShiftScale q;
        q.init(ctx, m.shape, ctx.in(ss), os >= 0 ? &ctx.in(os) : nullptr);
        Tensor& outMask = ctx.out(0, m.shape);
        Tensor& values = ctx.out(1, Shape{d.count()});
        Odometer od(m.shape);
        const std::int64_t n = m.count();
        std::int64_t next = 0;
        for (std::int64_t k = 0; k < n; ++k, od.next()) {
            outMask.i()[k] = m.i()[k] != 0 ? 1 : 0;
            if (!outMask.i()[k]) continue;
            if (next >= d.count()) ctx.fail("the mask has more set bits than nonzero_data has values");
            values.f()[next] = static_cast<float>(q.apply(d.at(next), od.c));
            ++next;
        }
        if (next != d.count()) ctx.fail("nonzero_data has more values than the mask has set bits");
    });
}

}  // namespace

void registerConstexprOps(OpRegistry& r) {
    r.add("constexpr_affine_dequantize", 16, &prepareAffineDequantize);
    r.add("constexpr_cast", 16, &prepareConstexprCast);
    r.add("constexpr_lut_to_dense", 16, &prepareLutToDense16);
    r.add("constexpr_lut_to_dense", 18, &prepareLutToDense18);
    r.add("constexpr_sparse_to_dense", 16, &prepareSparseToDense16);
    r.add("constexpr_sparse_to_dense", 18, &prepareSparseToDense18);
    r.add("constexpr_blockwise_shift_scale", 18, &prepareBlockwiseShiftScale);
    r.add("constexpr_lut_to_sparse", 18, &prepareLutToSparse);
    r.add("constexpr_sparse_blockwise_shift_scale", 18, &prepareSparseBlockwiseShiftScale);
}

}  // namespace ml::ops
