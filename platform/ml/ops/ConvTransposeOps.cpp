// conv_transpose with 1 to 3 spatial dims, groups, strides, dilations and the
// pad types valid, same and custom, or an explicit output_shape. Per group,
// one sgemm gives every kernel tap's contribution (W^T X), then a
// column-to-image pass adds them into the output; long inputs are processed
// in chunks so the column buffer stays small. One spatial dim goes to the
// packed products by phases where they serve (PackedConv.hpp).
//
// Weights kept in their stored precision (fp16, int8, palettes) are expanded
// in panels for each product rather than copied to fp32 at load.
//
// Crop placement for "same" and for output_shape: the larger half of the
// surplus goes at the end, as padding does for a "same" convolution.
#include <algorithm>
#include <cstring>

#include "platform/accel/Blas.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/PackedConv.hpp"
#include "platform/ml/ops/ConvChain.hpp"
#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/StoredWeight.hpp"
#include "platform/ml/ops/OpRegistry.hpp"

namespace ml::ops {

namespace {

using platform::accel::Transpose;

// Caps the scratch matrix at 4,194,304 floats (16 MiB). With 4096 rows a chunk covers 1024 input
// positions; when one position alone needs more rows than the budget, the chunk is still one
// position wide.
constexpr std::int64_t kColumnBudget = std::int64_t{1} << 22;  // floats per column chunk

enum class PadType { valid, same, custom };

// Empty strides or dilations mean 1 in every dim. pad holds a begin and an end value per spatial
// dim, and a non-empty outputShape sets the result's length whatever the pad type.
struct Params {
    PadType padType = PadType::valid;
    std::vector<std::int64_t> pad, strides, dilations, outputShape;
    std::int64_t groups = 1;
};

std::int64_t at(const std::vector<std::int64_t>& v, int i, std::int64_t fallback) {
    return static_cast<std::size_t>(i) < v.size() ? v[static_cast<std::size_t>(i)] : fallback;
}

// Weights are laid out [input channels, output channels per group, kernel dims...], so the first
// dim spans all groups and the second just one. The object holds parameters alone; sizes are
// worked out from the tensors on each run.
class ConvTranspose final : public FusableConv {
public:
    explicit ConvTranspose(Params p) : p_(std::move(p)) {}

    // Checks shapes, derives each spatial dim's length and crop, then takes one of two routes. The
    // packed route applies slope, bias and residual itself and returns; the general one applies
    // the slope to the input first and adds bias and residual after the column pass.
    void runFused(ExecContext& ctx, const ConvFusion& f) const override {
        const Tensor& in = ctx.in(f.x);
        const Tensor& wt = ctx.in(weight);
        const Tensor* bt = bias >= 0 ? &ctx.in(bias) : nullptr;
        const int S = in.rank() - 2;
        if (S < 1 || S > 3) ctx.fail("x must be [N, C, spatial...] with 1 to 3 spatial dims");
        if (wt.rank() != S + 2) ctx.fail("weight " + wt.shape.text() + " does not match x " + in.shape.text());
        const std::int64_t N = in.shape[0], Cin = in.shape[1], G = p_.groups;
        // With 8 input channels, 2 groups and weight dim 1 equal to 3, each group maps 4 channels
        // to 3 and the output has 6. prepareConvTranspose refuses groups below 1, so the remainder
        // and division here are defined.
        if (wt.shape[0] != Cin || Cin % G != 0) ctx.fail("weight " + wt.shape.text() + " does not fit " + std::to_string(Cin) + " input channels in " + std::to_string(G) + " groups");
        const std::int64_t Cig = Cin / G, Cog = wt.shape[1], Cout = Cog * G;
        if (bt && bt->count() != Cout) ctx.fail("bias must have " + std::to_string(Cout) + " values");
        if ((!p_.strides.empty() && static_cast<int>(p_.strides.size()) != S) ||
            (!p_.dilations.empty() && static_cast<int>(p_.dilations.size()) != S) ||
            (p_.padType == PadType::custom && static_cast<int>(p_.pad.size()) != 2 * S))
            ctx.fail("strides, dilations and pad must match the spatial rank");
        std::array<std::int64_t, 3> D{}, K{}, st{}, dil{}, out{}, before{};
        std::int64_t L = 1, Kp = 1;
        Shape os{N, Cout};
        for (int i = 0; i < S; ++i) {
            const auto u = static_cast<std::size_t>(i);
            D[u] = in.shape[2 + i];
            K[u] = wt.shape[2 + i];
            st[u] = at(p_.strides, i, 1);
            dil[u] = at(p_.dilations, i, 1);
            if (K[u] < 1) ctx.fail("empty kernel");
            // Strides and dilations come from the file: a full length past int64 is refused.
            std::int64_t full = 0, span = 0, same = 0;
            // full is (D-1)*stride + (K-1)*dilation + 1, the length before any crop. D=4, stride
            // 2, K=3, dilation 1 gives 6+2+1 = 9, while same is 4*2 = 8.
            if (__builtin_mul_overflow(std::max<std::int64_t>(D[u] - 1, 0), st[u], &full) ||
                __builtin_mul_overflow(K[u] - 1, dil[u], &span) || __builtin_add_overflow(full, span, &full) ||
                __builtin_add_overflow(full, std::int64_t{1}, &full) ||
                __builtin_mul_overflow(D[u], st[u], &same))
                ctx.fail("output too large");
            // An empty input has no positions to spread, yet the formula above would still give
            // the kernel's span.
            if (D[u] == 0) full = 0;
            std::int64_t o = full;
            if (!p_.outputShape.empty()) {
                if (static_cast<int>(p_.outputShape.size()) != S + 2 && static_cast<int>(p_.outputShape.size()) != S)
                    ctx.fail("output_shape must give the full output shape");
                // Indexed from the end, so a list with or without the leading N and C entries
                // yields the same spatial length.
                o = p_.outputShape[p_.outputShape.size() - static_cast<std::size_t>(S) + u];
                // With custom padding the front pad fixes the crop and the end follows from the
                // requested length. Otherwise full 10 cut to 8 drops 1 at each end, and 9 cut to 8
                // drops 0 in front and 1 at the end. A request longer than full gives a crop of 0
                // and leaves the extra positions at the end.
                before[u] = p_.padType == PadType::custom ? p_.pad[2 * u] : std::max<std::int64_t>(0, (full - o) / 2);
            } else if (p_.padType == PadType::custom) {
                // Written as a subtraction because the sum of two large pads could overflow. The
                // first test has to come first: it keeps full - pad from going negative.
                if (p_.pad[2 * u] > full || p_.pad[2 * u + 1] > full - p_.pad[2 * u]) ctx.fail("the padding removes more than the whole output");
                o = full - p_.pad[2 * u] - p_.pad[2 * u + 1];
                before[u] = p_.pad[2 * u];
            } else if (p_.padType == PadType::same) {
                o = same;
                // full falls below D*stride when the kernel's span is shorter than the stride.
                // D=4, stride 3, K=1 gives full 10 against 12, so the crop is clamped to 0 and the
                // last two positions receive no tap.
                before[u] = std::max<std::int64_t>(0, (full - o) / 2);
            }
            // Reached with a negative length just through output_shape, since the other branches
            // yield zero or more.
            if (o < 0) ctx.fail("the padding removes more than the whole output");
            // A crop past the full result leaves only zeros, as a crop to its end does.
            before[u] = std::min(before[u], full);
            out[u] = o;
            L *= D[u];
            Kp *= K[u];
            os.push(o);
        }
        if (os.count() < 0) ctx.fail("output too large");
        Tensor& y = ctx.out(0, os);
        // Number of output positions per channel. The max keeps the division defined when N or the
        // channel count is 0.
        const std::int64_t outPlane = os.count() / std::max<std::int64_t>(1, N * Cout);
        if (S == 1 && y.count() > 0) {
            const platform::accel::Conv1dGeometry g1{Cin, Cout, G, D[0], out[0], K[0], st[0], dil[0], before[0]};
            // The geometry carries the front crop and the output length, which together imply the
            // crop at the end. Returning from this branch matters: falling through would add bias
            // and residual a second time.
            if (platform::accel::packedConvTranspose1dServes(g1)) {
                const auto w = convWeightOf(wt);
                const float* res = residualOf(ctx, f, y.shape);
                for (std::int64_t n = 0; n < N; ++n)
                    platform::accel::packedConvTranspose1d(g1, in.f() + n * Cin * D[0], w, bt ? bt->f() : nullptr,
                                                           y.f() + n * Cout * out[0],
                                                           {f.slope, res ? res + n * Cout * out[0] : nullptr});
                return;
            }
        }
        // The column pass adds into y with +=, and several taps can land on one output position,
        // so y must start at zero. It also supplies the result where no tap lands or the input is
        // empty.
        if (y.count() > 0) std::memset(y.data, 0, static_cast<std::size_t>(y.count()) * 4);
        // The column matrix has one row per pair of output channel and kernel tap, and one column
        // per input position in the chunk.
        const std::int64_t rowsCol = Cog * Kp;
        const float* xin = fusedInput(ctx, in, f.slope);
        if (L > 0 && Cig > 0 && rowsCol > 0) {
            const std::int64_t chunk = std::max<std::int64_t>(1, std::min(L, kColumnBudget / rowsCol));
            // One buffer serves all batch items, groups and chunks in turn, which works because
            // each chunk is fully added into y before the next product overwrites it.
            float* col = ctx.scratchFloats(static_cast<std::size_t>(rowsCol * chunk) + 1);
            // Input-position coordinates and kernel-tap offsets, per spatial dim.
            for (std::int64_t n = 0; n < N; ++n)
                for (std::int64_t g = 0; g < G; ++g) {
                    // X is this group's [Cig, L] block, W its [Cig, rowsCol] weights and Y its
                    // first output plane. Stored weights have no float pointer to take here, so W
                    // stays null and the product below finds the group by element offset.
                    const float* X = xin + (n * Cin + g * Cig) * L;
                    const float* W = wt.stored ? nullptr : wt.f() + g * Cig * rowsCol;
                    float* Y = y.f() + (n * Cout + g * Cog) * outPlane;
                    // Adding p0 to X while keeping the row stride L selects a range of columns, so
                    // no input is copied to form a chunk.
                    for (std::int64_t p0 = 0; p0 < L; p0 += chunk) {
                        const std::int64_t len = std::min(chunk, L - p0);
                        if (wt.stored) {
                            // The group's weights [Cig, rowsCol], transposed.
                            const Product prod{MatrixOperand::of(*wt.stored, g * Cig * rowsCol, static_cast<std::size_t>(rowsCol), true),
                                               MatrixOperand::of(X + p0, static_cast<std::size_t>(L)), col};
                            multiplyProducts(
                                1, [&](std::size_t) { return prod; }, static_cast<std::size_t>(rowsCol),
                                static_cast<std::size_t>(len), static_cast<std::size_t>(Cig), 0.0f, static_cast<std::size_t>(len));
                        } else {
                            // Bands of rows set by the shape, each one product on one thread: the bits
                            // never depend on how many threads share them.
                            const std::int64_t band = std::max<std::int64_t>(64, (rowsCol / 16 + 15) / 16 * 16);
                            const std::int64_t bands = (rowsCol + band - 1) / band;
                            // Computed in double so the product of three sizes cannot overflow.
                            // Below 2,097,152 multiply-adds the same bands run on the calling
                            // thread, so the choice does not alter the result.
                            const bool split = double(rowsCol) * double(len) * double(Cig) >= double(1 << 21);
                            const auto product = [&](std::size_t bb, std::size_t be) {
                                for (std::size_t bi = bb; bi < be; ++bi) {
                                    const std::int64_t r0 = static_cast<std::int64_t>(bi) * band, rows = std::min(band, rowsCol - r0);
                                    // Rows r0 onward of the transposed weights are columns r0
                                    // onward of W, hence the plain offset. Beta 0 discards what
                                    // the previous chunk left in col.
                                    platform::accel::sgemmSerial(Transpose::yes, Transpose::no, static_cast<std::size_t>(rows),
                                                                 static_cast<std::size_t>(len), static_cast<std::size_t>(Cig), 1.0f, W + r0,
                                                                 static_cast<std::size_t>(rowsCol), X + p0, static_cast<std::size_t>(L),
                                                                 0.0f, col + r0 * len, static_cast<std::size_t>(len));
                                }
                            };
                            if (split) platform::accel::parallelFor(static_cast<std::size_t>(bands), 1, product);
                            else product(0, static_cast<std::size_t>(bands));
                        }
                        // Work is split by output channel because each channel adds into its own
                        // plane. Splitting by tap or input position would let two threads add to
                        // the same float.
                        parallelRange(Cog, Kp * len, [&](std::int64_t c0, std::int64_t c1) {
                            for (std::int64_t co = c0; co < c1; ++co) {
                                float* plane = Y + co * outPlane;
                                for (std::int64_t kp = 0; kp < Kp; ++kp) {
                                    // Tap coordinates (row-major over K).
                                    std::array<std::int64_t, 3> kc{};
                                    // Peels coordinates off from the last dim. For K = {2, 3} and
                                    // kp = 5: 5 % 3 = 2, then 5 / 3 = 1, giving tap (1, 2). The
                                    // order must match the weight layout, as kp also picks the row
                                    // of col.
                                    std::int64_t rem = kp;
                                    for (int d = S - 1; d >= 0; --d) {
                                        const auto u = static_cast<std::size_t>(d);
                                        kc[u] = rem % K[u];
                                        rem /= K[u];
                                    }
                                    const float* src = col + (co * Kp + kp) * len;
                                    std::array<std::int64_t, 3> ic{};
                                    // A chunk can begin in the middle of a row, so the input
                                    // coordinates are derived from p0. With D = {4, 6} and p0 = 10
                                    // the start is (1, 4).
                                    std::int64_t r2 = p0;
                                    for (int d = S - 1; d >= 0; --d) {
                                        const auto u = static_cast<std::size_t>(d);
                                        ic[u] = r2 % D[u];
                                        r2 /= D[u];
                                    }
                                    const auto last = static_cast<std::size_t>(S - 1);
                                    for (std::int64_t q = 0; q < len;) {
                                        // Position in the output of all dims but the last.
                                        std::int64_t base = 0;
                                        bool inside = true;
                                        for (int d = 0; d + 1 < S; ++d) {
                                            const auto u = static_cast<std::size_t>(d);
                                            // Input position times stride plus tap times dilation,
                                            // less the front crop: position 2, stride 2, tap 1,
                                            // dilation 1 and crop 1 land on 4. With one spatial
                                            // dim this loop is skipped and base stays 0.
                                            const std::int64_t o = ic[u] * st[u] + kc[u] * dil[u] - before[u];
                                            // base goes on being updated with an out-of-range
                                            // coordinate, but it is used just when inside still
                                            // holds.
                                            if (o < 0 || o >= out[u]) inside = false;
                                            base = base * out[u] + o;
                                        }
                                        // A run along the last dim up to its end or the chunk's.
                                        const std::int64_t run = std::min(len - q, D[last] - ic[last]);
                                        if (inside) {
                                            const std::int64_t s = st[last];
                                            const std::int64_t off = kc[last] * dil[last] - before[last];
                                            float* row = plane + base * out[last];
                                            for (std::int64_t j = 0; j < run; ++j) {
                                                const std::int64_t o = (ic[last] + j) * s + off;
                                                // Crops the last dim element by element; positions
                                                // before the front crop or past the output's end are
                                                // dropped.
                                                if (o >= 0 && o < out[last]) row[o] += src[q + j];
                                            }
                                        }
                                        q += run;
                                        ic[last] += run;
                                        // Carries a finished row into the dim before it, like an
                                        // odometer. ic[0] is not wrapped; it can reach D[0] just
                                        // as the last chunk ends, when q equals len and the loop
                                        // stops.
                                        for (int d = S - 1; d > 0; --d) {
                                            const auto u = static_cast<std::size_t>(d);
                                            if (ic[u] < D[u]) break;
                                            ic[u] = 0;
                                            ++ic[u - 1];
                                        }
                                    }
                                }
                            }
                        });
                    }
                }
        }
        // Added once per output position after all chunks, so overlapping taps do not multiply it.
        // Positions that no tap reached get the bias too.
        if (bt)
            for (std::int64_t n = 0; n < N; ++n)
                for (std::int64_t c = 0; c < Cout; ++c) {
                    float* plane = y.f() + (n * Cout + c) * outPlane;
                    const float v = bt->f()[c];
                    for (std::int64_t j = 0; j < outPlane; ++j) plane[j] += v;
                }
        // Must follow the zeroing and all accumulation above, since it works on the finished y.
        addResidual(ctx, f, y);
    }

private:
    Params p_;
};

// Reads the constant attributes and checks their signs here; list lengths are checked in runFused
// against the actual input rank.
std::unique_ptr<Kernel> prepareConvTranspose(OpBuilder& b) {
    const auto [x, w, bias] = prepareConvInputs(b);
    Params p;
    const std::string pt = b.constString("pad_type", std::string("valid"));
    if (pt == "valid") p.padType = PadType::valid;
    else if (pt == "same") p.padType = PadType::same;
    else if (pt == "custom") p.padType = PadType::custom;
    else b.fail("unsupported pad_type '" + pt + "'");
    p.pad = b.constInts("pad", std::vector<std::int64_t>{});
    p.strides = b.constInts("strides", std::vector<std::int64_t>{});
    p.dilations = b.constInts("dilations", std::vector<std::int64_t>{});
    p.outputShape = b.constInts("output_shape", std::vector<std::int64_t>{});
    p.groups = b.constInt("groups", 1);
    if (p.groups < 1) b.fail("groups must be positive");
    for (auto v : p.strides)
        if (v < 1) b.fail("strides must be positive");
    for (auto v : p.dilations)
        if (v < 1) b.fail("dilations must be positive");
    // runFused relies on this: its check of the pads against the full length assumes neither is
    // negative.
    for (auto v : p.pad)
        if (v < 0) b.fail("pad must not be negative");
    auto k = std::make_unique<ConvTranspose>(std::move(p));
    k->x = x.slot;
    k->weight = w.slot;
    // runFused takes a negative slot to mean that there is no bias.
    k->bias = bias.slot;
    k->spatial = x.rank() >= 3 ? x.rank() - 2 : 0;
    return k;
}

}  // namespace

void registerConvTransposeOps(OpRegistry& r) { r.add("conv_transpose", 15, &prepareConvTranspose); }

}  // namespace ml::ops
