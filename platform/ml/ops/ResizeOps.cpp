// Resampling of the trailing dims: upsample_nearest_neighbor,
// upsample_bilinear, resize_nearest_neighbor, resize_bilinear, resize (iOS17)
// and crop. Bilinear and nearest resampling are separable, so every op is a
// pass per resized axis over a table of source positions and weights.
//
// Nearest-neighbour index for the asymmetric grid: floor(i * in / out); for
// the other grids the nearest source position, rounded half up.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"

namespace ml::ops {

namespace {

// Builds the kernels that resize or crop the trailing dims of a tensor. The prepare functions read
// and check the constant arguments, choose a grid and an interpolation, and capture them in a
// lambda that does the work at execution. The resize kernels turn their arguments into target
// sizes for resizeTrailing, which checks them, creates output 0 and calls resampleAxis for the
// axes whose size changes. resampleAxis takes its positions from taps, which clamps what sourceOf
// computes. Crop uses none of this and copies rows directly.
enum class Grid { strictAlignCorners, alignCorners, asymmetric, offsetCorners, halfPixel };
enum class Interp { nearest, linear };

// One output position is (1 - w) * src[i0] + w * src[i1]. Nearest sampling leaves w at 0 and sets
// both indices to the same position.
struct Tap {
    std::int64_t i0 = 0, i1 = 0;
    float w = 0;  // weight of i1
};

// Maps output position i to a fractional source position. The result is not clamped: the
// half-pixel grid from 2 to 4 positions gives -0.25 for i = 0 and 1.25 for i = 3, so callers must
// bring it into [0, in - 1].
double sourceOf(Grid g, std::int64_t i, std::int64_t in, std::int64_t out) {
    const double di = static_cast<double>(i), n = static_cast<double>(in), m = static_cast<double>(out);
    switch (g) {
        case Grid::strictAlignCorners: return out > 1 ? di * (n - 1) / (m - 1) : 0.0;
        // Differs from the strict grid only when out is 1: the single sample comes from the centre
        // instead of the start, position 2 rather than 0 for in = 5. The test on out also avoids
        // dividing by m - 1 = 0.
        case Grid::alignCorners: return out > 1 ? di * (n - 1) / (m - 1) : (n - 1) / 2;
        case Grid::asymmetric: return di * n / m;
        case Grid::offsetCorners: {
            const double delta = std::max(1.0, n - 1) / m;
            return 0.5 * delta + di * delta;
        }
        case Grid::halfPixel: return (di + 0.5) * n / m - 0.5;
    }
    return 0;
}

// Computes the table once per axis so that the sample loops need no grid arithmetic. Needs in >=
// 1, since the clamps to in - 1 have no valid range otherwise; resizeTrailing ensures this before
// any pass.
std::vector<Tap> taps(Grid g, Interp mode, std::int64_t in, std::int64_t out) {
    std::vector<Tap> t(static_cast<std::size_t>(out));
    for (std::int64_t i = 0; i < out; ++i) {
        Tap& tp = t[static_cast<std::size_t>(i)];
        if (mode == Interp::nearest) {
            std::int64_t s;
            // Integer arithmetic keeps the floor exact, where a rounded quotient could land just
            // below a whole number. From 3 to 5 positions it yields 0, 0, 1, 1, 2.
            if (g == Grid::asymmetric) s = (i * in) / out;
            else s = static_cast<std::int64_t>(std::floor(sourceOf(g, i, in, out) + 0.5));
            tp.i0 = tp.i1 = std::clamp<std::int64_t>(s, 0, in - 1);
            continue;
        }
        // Clamping before the split into index and weight repeats the edge sample instead of
        // extrapolating. Half-pixel from 2 to 4 gives s = 0, 0.25, 0.75, 1.
        double s = std::clamp(sourceOf(g, i, in, out), 0.0, static_cast<double>(in - 1));
        tp.i0 = static_cast<std::int64_t>(std::floor(s));
        // At the last source position i1 would be one past the end; it falls back to i0, where w
        // is 0 anyway.
        tp.i1 = std::min(tp.i0 + 1, in - 1);
        tp.w = static_cast<float>(s - static_cast<double>(tp.i0));
    }
    return t;
}

// Resamples axis `axis` of src (dense, shape `s`) to `out` positions into dst.
void resampleAxis(const float* src, const Shape& s, int axis, std::int64_t out, Grid g, Interp mode, float* dst) {
    std::int64_t outer = 1, inner = 1;
    for (int d = 0; d < axis; ++d) outer *= s[d];
    for (int d = axis + 1; d < s.rank; ++d) inner *= s[d];
    const std::int64_t in = s[axis];
    const auto t = taps(g, mode, in, out);
    // An outer index writes only its own out * inner floats of dst, and the tap table is only
    // read, so ranges can run in parallel without locking.
    parallelRange(outer, out * inner, [&](std::int64_t o0, std::int64_t o1) {
        for (std::int64_t o = o0; o < o1; ++o) {
            const float* a = src + o * in * inner;
            float* b = dst + o * out * inner;
            for (std::int64_t i = 0; i < out; ++i) {
                const Tap& tp = t[static_cast<std::size_t>(i)];
                const float* r0 = a + tp.i0 * inner;
                const float* r1 = a + tp.i1 * inner;
                float* w = b + i * inner;
                // Besides being faster, the plain copy keeps an infinity or NaN in the r1 row out
                // of the result, since 0 * inf is NaN. Every nearest tap takes this branch.
                if (tp.w == 0.0f) {
                    std::memcpy(w, r0, static_cast<std::size_t>(inner) * 4);
                } else {
                    const float w1 = tp.w, w0 = 1.0f - tp.w;
                    for (std::int64_t j = 0; j < inner; ++j) w[j] = w0 * r0[j] + w1 * r1[j];
                }
            }
        }
    });
}

// Resizes the trailing dims of x to `sizes` (one per trailing dim).
void resizeTrailing(ExecContext& ctx, const Tensor& x, const std::vector<std::int64_t>& sizes, Grid g, Interp mode) {
    const int n = static_cast<int>(sizes.size());
    if (x.rank() < n) ctx.fail("x has fewer dims than are resized");
    Shape cur = x.shape, final = x.shape;
    for (int k = 0; k < n; ++k) {
        if (sizes[static_cast<std::size_t>(k)] < 0) ctx.fail("negative output size");
        final[x.rank() - n + k] = sizes[static_cast<std::size_t>(k)];
    }
    // A negative count is taken to mean that the product of the dims does not fit.
    if (final.count() < 0) ctx.fail("output too large");
    for (int k = 0; k < n; ++k)
        if (x.shape[x.rank() - n + k] == 0 && sizes[static_cast<std::size_t>(k)] > 0) ctx.fail("cannot resize an empty dim");
    Tensor& y = ctx.out(0, final);
    if (final.count() == 0) return;
    // Axis by axis, from the last, through two scratch buffers.
    const float* src = x.f();
    // An intermediate can be larger than both input and output, so probe replays the passes in the
    // same last-to-first order. Resizing 100 x 10 to 10 x 100 passes through 100 x 100, which
    // needs 10000 floats although both ends hold 1000. Changing the pass order below means
    // changing it here too.
    std::int64_t biggest = std::max(x.count(), final.count());
    Shape probe = x.shape;
    for (int k = n - 1; k >= 0; --k) {
        probe[x.rank() - n + k] = sizes[static_cast<std::size_t>(k)];
        biggest = std::max(biggest, probe.count());
    }
    float* bufs[2] = {nullptr, nullptr};
    int pending = 0;
    for (int k = n - 1; k >= 0; --k)
        if (sizes[static_cast<std::size_t>(k)] != x.shape[x.rank() - n + k]) ++pending;
    // With no axis to change, the pass loop would skip everything and leave y unwritten.
    if (pending == 0) {
        std::memcpy(y.f(), x.f(), static_cast<std::size_t>(x.count()) * 4);
        return;
    }
    int which = 0;
    for (int k = n - 1; k >= 0; --k) {
        const int axis = x.rank() - n + k;
        const std::int64_t target = sizes[static_cast<std::size_t>(k)];
        if (cur[axis] == target) continue;
        float* dst;
        // The last pass that changes a size writes straight into the output, so a single changed
        // axis needs no scratch at all.
        if (--pending == 0) {
            dst = y.f();
        } else {
            // Buffers are requested on first use and alternate, so a pass does not read the one it
            // writes. Three changed axes run x to bufs[0], bufs[0] to bufs[1], bufs[1] to y.
            if (!bufs[which]) bufs[which] = ctx.scratchFloats(static_cast<std::size_t>(biggest));
            dst = bufs[which];
            which ^= 1;
        }
        resampleAxis(src, cur, axis, target, g, mode, dst);
        cur[axis] = target;
        src = dst;
    }
}

// Rounds down, so 3 * 1.5 gives 4, and a factor below 1 can give 0, which leads to an empty
// output.
std::int64_t scaled(std::int64_t in, double factor) { return static_cast<std::int64_t>(std::floor(static_cast<double>(in) * factor)); }

std::unique_ptr<Kernel> prepareUpsampleNearest(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    const double fh = b.constFloat("scale_factor_height", 1.0), fw = b.constFloat("scale_factor_width", 1.0);
    // Written as !(f > 0) so that NaN is refused as well; f <= 0 would let it through.
    if (!(fh > 0) || !(fw > 0) || fh > 4096 || fw > 4096) b.fail("scale factors must be positive");
    return makeKernel([xs = x.slot, fh, fw](ExecContext& ctx) {
        const Tensor& t = ctx.in(xs);
        if (t.rank() < 3) ctx.fail("x must have rank 3 or more");
        // Only the rounded sizes are passed on, so the grid follows in / out and not the factor: 3
        // positions scaled by 1.5 are sampled with a step of 3/4, not 2/3.
        resizeTrailing(ctx, t, {scaled(t.shape[t.rank() - 2], fh), scaled(t.shape[t.rank() - 1], fw)}, Grid::asymmetric,
                       Interp::nearest);
    });
}

std::unique_ptr<Kernel> prepareResizeNearest(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    const std::int64_t h = b.constInt("target_size_height"), w = b.constInt("target_size_width");
    if (h < 1 || w < 1) b.fail("target sizes must be positive");
    return makeKernel([xs = x.slot, h, w](ExecContext& ctx) {
        const Tensor& t = ctx.in(xs);
        if (t.rank() < 3) ctx.fail("x must have rank 3 or more");
        resizeTrailing(ctx, t, {h, w}, Grid::asymmetric, Interp::nearest);
    });
}

std::unique_ptr<Kernel> prepareUpsampleBilinear(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    const double fh = b.constFloat("scale_factor_height", 1.0), fw = b.constFloat("scale_factor_width", 1.0);
    if (!(fh > 0) || !(fw > 0) || fh > 4096 || fw > 4096) b.fail("scale factors must be positive");
    const bool align = b.constBool("align_corners", true);
    Grid g = align ? Grid::strictAlignCorners : Grid::halfPixel;
    // half_pixel_centers is consulted only from opset 16 and without align_corners. Its default is
    // true at this point, so leaving it out keeps the half-pixel grid.
    if (b.opset() >= 16 && !align && !b.constBool("half_pixel_centers", !align)) g = Grid::asymmetric;
    return makeKernel([xs = x.slot, fh, fw, g](ExecContext& ctx) {
        const Tensor& t = ctx.in(xs);
        if (t.rank() < 3) ctx.fail("x must have rank 3 or more");
        resizeTrailing(ctx, t, {scaled(t.shape[t.rank() - 2], fh), scaled(t.shape[t.rank() - 1], fw)}, g, Interp::linear);
    });
}

// Shared by resize_bilinear and resize. There is no return after the final fail, so this relies on
// fail not returning.
Grid samplingMode(OpBuilder& b) {
    const std::string m = b.constString("sampling_mode", std::string("DEFAULT"));
    if (m == "DEFAULT") return Grid::asymmetric;
    if (m == "STRICT_ALIGN_CORNERS") return Grid::strictAlignCorners;
    if (m == "ALIGN_CORNERS") return Grid::alignCorners;
    if (m == "OFFSET_CORNERS") return Grid::offsetCorners;
    if (m == "UNALIGN_CORNERS") return Grid::halfPixel;
    b.fail("unknown sampling_mode '" + m + "'");
}

std::unique_ptr<Kernel> prepareResizeBilinear(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    const std::int64_t h = b.constInt("target_size_height", 1), w = b.constInt("target_size_width", 1);
    if (h < 1 || w < 1) b.fail("target sizes must be positive");
    const Grid g = samplingMode(b);
    return makeKernel([xs = x.slot, h, w, g](ExecContext& ctx) {
        const Tensor& t = ctx.in(xs);
        if (t.rank() < 3) ctx.fail("x must have rank 3 or more");
        resizeTrailing(ctx, t, {h, w}, g, Interp::linear);
    });
}

std::unique_ptr<Kernel> prepareResize(OpBuilder& b) {
    const ValueRef x = b.input("x");
    const ValueRef shape = b.input("shape");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    const std::int64_t dims = b.constInt("resized_dims");
    if (dims < 1 || dims > kMaxRank) b.fail("invalid resized_dims");
    const std::string im = b.constString("interpolation_mode", std::string("LINEAR"));
    Interp mode;
    if (im == "LINEAR") mode = Interp::linear;
    else if (im == "NEAREST_NEIGHBOR") mode = Interp::nearest;
    else b.fail("unknown interpolation_mode '" + im + "'");
    const Grid g = samplingMode(b);
    return makeKernel([xs = x.slot, ss = shape.slot, dims, mode, g](ExecContext& ctx) {
        const Tensor& t = ctx.in(xs);
        const Tensor& s = ctx.in(ss);
        // shape may hold more sizes than are resized; only its last resized_dims entries are read.
        if (s.rank() > 1 || s.count() < dims) ctx.fail("shape must hold at least resized_dims sizes");
        if (t.rank() < dims) ctx.fail("x has fewer dims than resized_dims");
        std::vector<std::int64_t> sizes;
        // k walks the tail of shape while axis walks the matching tail of x. For x [1, 3, 4, 4],
        // shape [1, 3, 0, 8] and dims = 2, k = 2 reads 0 and keeps the 4 of axis 2, and k = 3 sets
        // axis 3 to 8. Negative entries are refused later by resizeTrailing.
        for (std::int64_t k = s.count() - dims; k < s.count(); ++k) {
            const std::int64_t v = s.intAt(k);
            const int axis = t.rank() - static_cast<int>(dims) + static_cast<int>(k - (s.count() - dims));
            sizes.push_back(v == 0 ? t.shape[axis] : v);
        }
        resizeTrailing(ctx, t, sizes, g, mode);
    });
}

// The first value of a crop pair is cut from the start of the dim and the second from its end.
std::unique_ptr<Kernel> prepareCrop(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32, Storage::i32});
    if (b.outputStorage(0) != x.storage()) b.fail("the result type must match x");
    const auto ch = b.constInts("crop_height"), cw = b.constInts("crop_width");
    if (ch.size() != 2 || cw.size() != 2) b.fail("crop_height and crop_width take two values");
    for (auto v : {ch[0], ch[1], cw[0], cw[1]})
        if (v < 0) b.fail("crops must not be negative");
    return makeKernel([xs = x.slot, ch, cw](ExecContext& ctx) {
        const Tensor& t = ctx.in(xs);
        if (t.rank() < 2) ctx.fail("x must have rank 2 or more");
        const int r = t.rank();
        const std::int64_t H = t.shape[r - 2], W = t.shape[r - 1];
        const std::int64_t oh = H - ch[0] - ch[1], ow = W - cw[0] - cw[1];
        if (oh < 0 || ow < 0) ctx.fail("the crop is larger than the input");
        Shape s = t.shape;
        s[r - 2] = oh;
        s[r - 1] = ow;
        Tensor& y = ctx.out(0, s);
        // Folds all leading dims into one plane count; the test avoids dividing by zero when H or
        // W is 0.
        const std::int64_t planes = H * W == 0 ? 0 : t.count() / (H * W);
        // Both accepted storages are 4 bytes wide, so int32 pointers move float bits unchanged.
        // With H = 4, W = 5, crop_height {1, 1} and crop_width {2, 0}, the first row of plane 1 is
        // read from (4 + 0 + 1) * 5 + 2 = 27 and written to 2 * 3 = 6.
        const auto* src = static_cast<const std::int32_t*>(t.data);
        auto* dst = static_cast<std::int32_t*>(y.data);
        for (std::int64_t p = 0; p < planes; ++p)
            for (std::int64_t i = 0; i < oh; ++i)
                std::memcpy(dst + (p * oh + i) * ow, src + (p * H + i + ch[0]) * W + cw[0], static_cast<std::size_t>(ow) * 4);
    });
}

}  // namespace

void registerResizeOps(OpRegistry& r) {
    r.add("upsample_nearest_neighbor", 15, &prepareUpsampleNearest);
    r.add("resize_nearest_neighbor", 15, &prepareResizeNearest);
    // Has a single entry at 15, which is why its prepare function checks opset() itself.
    r.add("upsample_bilinear", 15, &prepareUpsampleBilinear);
    r.add("resize_bilinear", 15, &prepareResizeBilinear);
    r.add("resize", 17, &prepareResize);
    r.add("crop", 15, &prepareCrop);
}

}  // namespace ml::ops
