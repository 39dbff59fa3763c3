// Rearrangements between space and depth or batch on [N, C, H, W]:
// depth_to_space, space_to_depth, pixel_shuffle, pixel_unshuffle,
// space_to_batch, batch_to_space. Each is one strided gather: the output,
// viewed with the block offsets as extra dims, reads the input through
// permuted strides.
#include <cstring>
#include <string>

#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"

namespace ml::ops {

namespace {

enum class Move { depthToSpace, spaceToDepth, pixelShuffle, pixelUnshuffle };

const std::int32_t* raw(const Tensor& t) { return static_cast<const std::int32_t*>(t.data); }
std::int32_t* raw(Tensor& t) { return static_cast<std::int32_t*>(t.data); }

void expectFloatRank4(OpBuilder& b, const ValueRef& x) {
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
    if (x.rank() >= 0 && x.rank() != 4) b.fail("x must have rank 4 ([N, C, H, W]), not " + std::to_string(x.rank()));
}

std::string num(std::int64_t v) { return std::to_string(v); }

// The dims of an empty tensor may be of any size, so output dims are formed
// with overflow checks; once the result is known to be non-empty every
// product of input dims is bounded by the input's element count.
std::int64_t times(ExecContext& ctx, std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) ctx.fail("a dimension of " + num(a) + " times " + num(b) + " is too large");
    return r;
}

std::int64_t plus(ExecContext& ctx, std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) ctx.fail("a dimension of " + num(a) + " plus " + num(b) + " is too large");
    return r;
}

std::unique_ptr<Kernel> prepareDepthMove(OpBuilder& b) {
    const std::string& op = b.opType();
    const Move move = op == "depth_to_space"   ? Move::depthToSpace
                      : op == "space_to_depth" ? Move::spaceToDepth
                      : op == "pixel_shuffle"  ? Move::pixelShuffle
                                               : Move::pixelUnshuffle;
    const char* arg = move == Move::pixelShuffle     ? "upscale_factor"
                      : move == Move::pixelUnshuffle ? "downscale_factor"
                                                     : "block_size";
    const ValueRef x = b.input("x");
    expectFloatRank4(b, x);
    const std::int64_t f = b.constInt(arg);
    // pixel_unshuffle's factor is a uint32: a value past 2^31 reads negative here.
    if (f <= 0 || f > 65535) b.fail(std::string(arg) + " must be a positive integer, not " + num(f));
    return makeKernel([xs = x.slot, move, f, arg](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        if (in.rank() != 4) ctx.fail("x must have rank 4, not " + num(in.rank()));
        const std::int64_t N = in.shape[0], C = in.shape[1], H = in.shape[2], W = in.shape[3];
        const std::int64_t f2 = f * f;
        const bool toSpace = move == Move::depthToSpace || move == Move::pixelShuffle;
        Shape out;
        if (toSpace) {
            if (C % f2 != 0)
                ctx.fail("channels (" + num(C) + ") are not divisible by " + arg + "\u00b2 (" + num(f2) + ")");
            out = Shape{N, C / f2, times(ctx, H, f), times(ctx, W, f)};
        } else {
            if (H % f != 0 || W % f != 0)
                ctx.fail("height and width (" + num(H) + ", " + num(W) + ") are not divisible by " + arg + " " + num(f));
            out = Shape{N, times(ctx, C, f2), H / f, W / f};
        }
        checkCount(ctx, out);
        Tensor& o = ctx.out(0, out);
        if (out.count() == 0) return;
        const std::int64_t HW = H * W, CHW = C * HW;
        Shape view;
        Strides st{};
        auto set = [&](std::initializer_list<std::int64_t> dims, std::initializer_list<std::int64_t> strides) {
            view = Shape(dims);
            std::size_t k = 0;
            for (auto s : strides) st[k++] = s;
        };
        if (toSpace) {
            const std::int64_t Co = C / f2;
            if (move == Move::depthToSpace)
                // DCR: out[n, c, h·b+i, w·b+j] = x[n, (i·b + j)·(C/b²) + c, h, w]
                set({N, Co, H, f, W, f}, {CHW, HW, W, f * Co * HW, 1, Co * HW});
            else
                // CRD: out[n, c, h·f+i, w·f+j] = x[n, c·f² + i·f + j, h, w]
                set({N, Co, H, f, W, f}, {CHW, f2 * HW, W, f * HW, 1, HW});
        } else {
            const std::int64_t Ho = H / f, Wo = W / f;
            if (move == Move::spaceToDepth)
                // out[n, (i·b + j)·C + c, h, w] = x[n, c, h·b+i, w·b+j]
                set({N, f, f, C, Ho, Wo}, {CHW, W, 1, HW, f * W, f});
            else
                // out[n, c·f² + i·f + j, h, w] = x[n, c, h·f+i, w·f+j]
                set({N, C, f, f, Ho, Wo}, {CHW, HW, W, 1, f * W, f});
        }
        stridedCopy(raw(in), 0, st, view, raw(o));
    });
}

// The batch index of a block element follows the mainstream frameworks'
// space_to_batch (the converter maps theirs one to one): block offset major,
// original batch minor, out batch = (i·bw + j)·N + n. The format's own
// description of these two ops gives no order: unconfirmed.
std::unique_ptr<Kernel> prepareBatchMove(OpBuilder& b) {
    const bool toBatch = b.opType() == "space_to_batch";
    const ValueRef x = b.input("x");
    expectFloatRank4(b, x);
    const auto block = b.constInts("block_shape");
    if (block.size() != 2 || block[0] <= 0 || block[1] <= 0 || block[0] > 65535 || block[1] > 65535)
        b.fail("block_shape must hold two positive sizes");
    const char* edgeArg = toBatch ? "paddings" : "crops";
    const auto edges = b.constInts(edgeArg);
    if (edges.size() != 4) b.fail(std::string(edgeArg) + " must have shape [2, 2]");
    for (auto e : edges)
        if (e < 0 || e > (std::int64_t{1} << 31))
            b.fail(std::string(edgeArg) + " must hold sizes from 0 to 2^31, not " + num(e));
    const std::int64_t bh = block[0], bw = block[1];
    const std::int64_t top = edges[0], bottom = edges[1], left = edges[2], right = edges[3];
    const bool anyEdge = top || bottom || left || right;
    return makeKernel([xs = x.slot, toBatch, bh, bw, top, bottom, left, right, anyEdge](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        if (in.rank() != 4) ctx.fail("x must have rank 4, not " + num(in.rank()));
        const std::int64_t N = in.shape[0], C = in.shape[1], H = in.shape[2], W = in.shape[3];
        if (toBatch) {
            const std::int64_t Hp = plus(ctx, H, top + bottom), Wp = plus(ctx, W, left + right);
            if (Hp % bh != 0 || Wp % bw != 0)
                ctx.fail("padded height and width (" + num(Hp) + ", " + num(Wp) + ") are not divisible by block_shape (" +
                         num(bh) + ", " + num(bw) + ")");
            const Shape out{times(ctx, N, bh * bw), C, Hp / bh, Wp / bw};
            const Shape padded{N, C, Hp, Wp};
            checkCount(ctx, out);
            Tensor& o = ctx.out(0, out);
            if (out.count() == 0) return;
            const std::int32_t* src = raw(in);
            if (anyEdge) {
                auto* p = ctx.scratchInts(static_cast<std::size_t>(padded.count()));
                std::memset(p, 0, static_cast<std::size_t>(padded.count()) * 4);
                for (std::int64_t r = 0; r < N * C; ++r)
                    for (std::int64_t h = 0; h < H; ++h)
                        std::memcpy(p + (r * Hp + h + top) * Wp + left, src + (r * H + h) * W, static_cast<std::size_t>(W) * 4);
                src = p;
            }
            const std::int64_t plane = Hp * Wp;
            const Shape view{bh, bw, N, C, Hp / bh, Wp / bw};
            const Strides st{Wp, 1, C * plane, plane, bh * Wp, bw};
            stridedCopy(src, 0, st, view, raw(o));
            return;
        }
        if (N % (bh * bw) != 0)
            ctx.fail("batch (" + num(N) + ") is not divisible by the block size " + num(bh) + "\u00b7" + num(bw));
        const std::int64_t No = N / (bh * bw), Hf = times(ctx, H, bh), Wf = times(ctx, W, bw);
        if (top + bottom > Hf || left + right > Wf)
            ctx.fail("crops exceed the rearranged height and width (" + num(Hf) + ", " + num(Wf) + ")");
        const Shape full{No, C, Hf, Wf};
        const Shape out{No, C, Hf - top - bottom, Wf - left - right};
        checkCount(ctx, full);
        Tensor& o = ctx.out(0, out);
        if (full.count() == 0) return;
        // full[n, c, h·bh+i, w·bw+j] = x[(i·bw + j)·N + n, c, h, w]
        const std::int64_t HW = H * W, NCHW = No * C * HW;
        const Shape view{No, C, H, bh, W, bw};
        const Strides st{C * HW, HW, W, bw * NCHW, 1, NCHW};
        if (!anyEdge) {
            stridedCopy(raw(in), 0, st, view, raw(o));
            return;
        }
        auto* f = ctx.scratchInts(static_cast<std::size_t>(full.count()));
        stridedCopy(raw(in), 0, st, view, f);
        if (out.count() > 0) stridedCopy(f, top * Wf + left, denseStrides(full), out, raw(o));
    });
}

}  // namespace

void registerSpaceDepthOps(OpRegistry& r) {
    r.add("depth_to_space", 15, &prepareDepthMove);
    r.add("space_to_depth", 15, &prepareDepthMove);
    r.add("pixel_shuffle", 15, &prepareDepthMove);
    r.add("pixel_unshuffle", 16, &prepareDepthMove);
    r.add("space_to_batch", 15, &prepareBatchMove);
    r.add("batch_to_space", 15, &prepareBatchMove);
}

}  // namespace ml::ops
