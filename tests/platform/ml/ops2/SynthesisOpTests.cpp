// conv_transpose, the upsample/resize family and crop: hand-derived cases,
// and a direct scatter-add reference for the transposed convolution.
#include <cmath>
#include <cstring>

#include "platform/accel/MatrixParallel.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"

using optest::expectValues;
using optest::OneOp;

namespace {

// Computes each value from its index instead of adding step repeatedly, so rounding does not build
// up along long ramps. For example, n = 3, step 0.25 and start -1 give -1, -0.75, -0.5.
std::vector<float> ramp(std::size_t n, float step = 1, float start = 1) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
    return v;
}

// Sizes are std::size_t here while shapes hold std::int64_t, and a braced list does not accept
// that conversion without a cast.
std::int64_t i64(std::size_t v) { return static_cast<std::int64_t>(v); }

// y[n, g*Cog+co, i*s + k*d - before] += x[n, g*Cig+ci, i] * w[g*Cig+ci, co, k], for 2-D.
struct ConvT2 {
    // The cases fill this struct by position, so the order of the fields is part of their meaning.
    // OH and OW have no default and must be given.
    std::size_t N, Cin, H, W, Cog, KH, KW, groups = 1, sh = 1, sw = 1, dh = 1, dw = 1;
    // bh and bw are what is cropped at the start of each axis. The crop at the end has no field:
    // it follows from OH and OW.
    long bh = 0, bw = 0;
    std::size_t OH, OW;
    // Scatters every input sample over the outputs its kernel taps reach. Sums are kept in double,
    // so the reference's own rounding stays far below the tolerance of the comparison. The first
    // weight axis runs over the input channels of all groups, the second over the output channels
    // of one group.
    std::vector<float> run(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& bias) const {
        const std::size_t Cig = Cin / groups, Cout = Cog * groups;
        std::vector<double> y(N * Cout * OH * OW, 0.0);
        for (std::size_t n = 0; n < N; ++n)
            for (std::size_t ci = 0; ci < Cin; ++ci) {
                // With 4 input channels in 2 groups, Cig is 2, so channels 2 and 3 belong to group
                // 1 and write only to that group's outputs.
                const std::size_t g = ci / Cig;
                for (std::size_t co = 0; co < Cog; ++co)
                    for (std::size_t i = 0; i < H; ++i)
                        for (std::size_t j = 0; j < W; ++j)
                            for (std::size_t a = 0; a < KH; ++a)
                                for (std::size_t c = 0; c < KW; ++c) {
                                    // The crop is subtracted after the cast to a signed type; in
                                    // std::size_t a tap before the window would wrap to a huge
                                    // index instead of going negative.
                                    const long oi = static_cast<long>(i * sh + a * dh) - bh;
                                    const long oj = static_cast<long>(j * sw + c * dw) - bw;
                                    // Dropping taps outside the window is what performs the crop
                                    // at both ends. Outputs beyond the full result are simply
                                    // never hit and stay at zero until the bias is added.
                                    if (oi < 0 || oj < 0 || oi >= static_cast<long>(OH) || oj >= static_cast<long>(OW)) continue;
                                    y[((n * Cout + g * Cog + co) * OH + static_cast<std::size_t>(oi)) * OW + static_cast<std::size_t>(oj)] +=
                                        x[((n * Cin + ci) * H + i) * W + j] * w[((ci * Cog + co) * KH + a) * KW + c];
                                }
            }
        std::vector<float> out(y.size());
        // Bias is added once per output, after scattering, so positions without a tap hold it too.
        // The channel comes from the flat index: with OH * OW = 24, k = 50 lies in plane 2, and
        // the modulo starts the count again for the next image.
        for (std::size_t k = 0; k < y.size(); ++k)
            out[k] = static_cast<float>(y[k] + (bias.empty() ? 0.0 : bias[(k / (OH * OW)) % Cout]));
        return out;
    }
};

}  // namespace

TEST(ConvTransposeOps, OneDimensionalStrideTwoByHand) {
    // Each input sample spreads over two outputs: [1, 2, 3] * [1, 10] at stride 2.
    OneOp t;
    // The full length is (3 - 1) * 2 + 2 = 6. A kernel as long as the stride leaves no overlap, so
    // sample 2 lands as 2 and 20 at positions 2 and 3.
    t.in("x", "fp32", {1, 1, 3}, {1, 2, 3}).cf("weight", "fp32", {1, 1, 2}, {1, 10}).ci("strides", {2}).cs("pad_type", "valid");
    expectValues(t.run1("conv_transpose", {"fp32", {1, 1, 6}}), {1, 1, 6}, {1, 10, 2, 20, 3, 30});
    // Kernel 3 at stride 2 overlaps: taps add up; custom pad crops 1 at each end; bias added.
    OneOp o;
    // The full length is (3 - 1) * 2 + 3 = 7. Neighbouring samples share one position, for example
    // 1 + 2 = 3 at index 2, and the pad leaves 5 values.
    o.in("x", "fp32", {1, 1, 3}, {1, 2, 3})
        .cf("weight", "fp32", {1, 1, 3}, {1, 1, 1})
        .cf("bias", "fp32", {1}, {0.5f})
        .ci("strides", {2})
        .cs("pad_type", "custom")
        .ci("pad", {1, 1});
    // Full output [1, 1, 3, 2, 5, 3, 3] cropped to [1, 3, 2, 5, 3].
    expectValues(o.run1("conv_transpose", {"fp32", {1, 1, 5}}), {1, 1, 5}, {1.5f, 3.5f, 2.5f, 5.5f, 3.5f});
}

TEST(ConvTransposeOps, TwoDimensionalCasesMatchScatterReference) {
    struct Case {
        ConvT2 c;
        std::string padType;
        std::vector<std::int32_t> pad, outputShape;
        bool bias;
    };
    std::vector<Case> cases;
    // N Cin H W Cog KH KW groups sh sw dh dw bh bw OH OW
    cases.push_back({{1, 2, 3, 4, 3, 2, 3, 1, 1, 1, 1, 1, 0, 0, 4, 6}, "valid", {}, {}, true});
    // The full size is (3 - 1) * 2 + 3 = 7 per axis, and cropping 1 at each end leaves 5. The
    // reference's bh and bw must repeat the leading pads.
    cases.push_back({{2, 2, 3, 3, 2, 3, 3, 1, 2, 2, 1, 1, 1, 1, 5, 5}, "custom", {1, 1, 1, 1}, {}, false});
    // Height is (2 - 1) * 2 + 1 + 1 = 4, and width is (3 - 1) * 1 + (2 - 1) * 2 + 1 = 5. Different
    // strides and dilations per axis would expose swapped axes.
    cases.push_back({{1, 4, 2, 3, 1, 2, 2, 2, 2, 1, 1, 2, 0, 0, 4, 5}, "valid", {}, {}, true});  // groups, dilation
    cases.push_back({{1, 1, 3, 3, 2, 3, 3, 1, 2, 2, 1, 1, 0, 0, 6, 6}, "same", {}, {}, false});  // full 7x7, crop 1 at the end
    // The full size is (2 - 1) * 2 + 4 = 6, and asking for 4 removes 2, split evenly. That is why
    // bh and bw are 1 although the pad type is "valid".
    cases.push_back({{1, 1, 2, 2, 1, 4, 4, 1, 2, 2, 1, 1, 1, 1, 4, 4}, "valid", {}, {1, 1, 4, 4}, true});  // output_shape
    for (const auto& k : cases) {
        const ConvT2& c = k.c;
        SCOPED_TRACE(k.padType + " groups " + std::to_string(c.groups));
        const auto x = ramp(c.N * c.Cin * c.H * c.W, 0.25f, -1);
        const auto w = ramp(c.Cin * c.Cog * c.KH * c.KW, -0.125f, 2);
        const auto bias = k.bias ? ramp(c.Cog * c.groups, 0.5f, 0.1f) : std::vector<float>{};
        OneOp t;
        t.in("x", "fp32", {i64(c.N), i64(c.Cin), i64(c.H), i64(c.W)}, x)
            .cf("weight", "fp32", {i64(c.Cin), i64(c.Cog), i64(c.KH), i64(c.KW)}, w)
            .ci("strides", {static_cast<std::int32_t>(c.sh), static_cast<std::int32_t>(c.sw)})
            .ci("dilations", {static_cast<std::int32_t>(c.dh), static_cast<std::int32_t>(c.dw)})
            .ci("groups", {static_cast<std::int32_t>(c.groups)}, true)
            .cs("pad_type", k.padType);
        // pad and output_shape are set only where a case supplies them, so the other cases run
        // with the attributes absent.
        if (!k.pad.empty()) t.ci("pad", k.pad);
        if (!k.outputShape.empty()) t.ci("output_shape", k.outputShape);
        if (k.bias) t.cf("bias", "fp32", {i64(c.Cog * c.groups)}, bias);
        const std::vector<std::int64_t> shape{i64(c.N), i64(c.Cog * c.groups), i64(c.OH), i64(c.OW)};
        expectValues(t.run1("conv_transpose", {"fp32", shape}), shape, c.run(x, w, bias), 1e-4);
    }
}

TEST(ConvTransposeOps, RejectsWeightsThatDoNotFitTheInput) {
    OneOp t;
    // The input has 3 channels but the weight's first axis is 2. The declared length 5 = (4 - 1) +
    // 2 is otherwise right, so the channel mismatch is the fault being tested.
    t.in("x", "fp32", {1, 3, 4}, ramp(12)).cf("weight", "fp32", {2, 1, 2}, {1, 1, 1, 1});
    EXPECT_THROW(t.run1("conv_transpose", {"fp32", {1, 1, 5}}), ml::MLModelError);
}

// One spatial dim with channels wide enough for the phase products: every pad
// type, output_shape, groups, one column and none, against the 2-D reference
// with a one-row image.
TEST(ConvTransposeOps, OneDimensionalPackedSizesMatchScatterReference) {
    // before and out are worked out by hand for the reference, while the op derives its own crop
    // from padType, pad and outputShape. A new case must keep the two descriptions in step.
    struct Case {
        const char* what;
        std::size_t N, Cin, T, Cog, K, groups, stride, dil;
        long before;
        std::size_t out;
        std::string padType;
        std::vector<std::int32_t> pad, outputShape;
    };
    // The full length is (T - 1) * stride + (K - 1) * dil + 1. In the first case that is 19 * 4 +
    // 8 = 84; "same" keeps 20 * 4 = 80 and crops 2 at each end. In the fourth it is 11 * 3 + 7 =
    // 40, so the last 10 of 50 outputs hold only bias, as do all 12 outputs of the case without
    // columns.
    const std::vector<Case> cases = {
        {"same, x4 kernel 8", 1, 32, 20, 24, 8, 1, 4, 1, 2, 80, "same", {}, {}},
        {"valid, x2 kernel 5 dilated 2", 2, 20, 33, 16, 5, 1, 2, 2, 0, 73, "valid", {}, {}},
        {"custom, asymmetric, two groups", 1, 32, 17, 24, 7, 2, 3, 1, 4, 49, "custom", {4, 2}, {}},
        {"output_shape past the full result", 1, 16, 12, 24, 7, 1, 3, 1, 0, 50, "valid", {}, {1, 24, 50}},
        {"one column", 1, 16, 1, 32, 16, 1, 8, 1, 0, 16, "valid", {}, {}},
        {"no columns, output_shape", 1, 16, 0, 24, 8, 1, 4, 1, 0, 12, "valid", {}, {1, 24, 12}},
        {"x4, 25 channels, custom crop 3 and 2", 1, 32, 61, 25, 8, 1, 4, 1, 3, 243, "custom", {3, 2}, {}},
        {"x16 kernel 32, two groups, crop 8", 1, 32, 9, 16, 32, 2, 16, 1, 8, 144, "custom", {8, 8}, {}},
        {"stride 1, kernel 5, same", 1, 16, 40, 24, 5, 1, 1, 1, 2, 40, "same", {}, {}},
        {"x8 kernel 16, two images, long", 2, 16, 300, 24, 16, 1, 8, 1, 4, 2400, "custom", {4, 4}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Time takes the width axis. Height, kernel height and output height are all 1 with no
        // crop, so the row index is always 0 and the 2-D loops reduce to one dimension.
        const ConvT2 ref{c.N, c.Cin, 1, c.T, c.Cog, 1, c.K, c.groups, 1, c.stride, 1, c.dil, 0, c.before, 1, c.out};
        // Small values: sums of a few hundred terms stay near 1, within the absolute tolerance.
        const auto x = ramp(c.N * c.Cin * c.T, 0.0007f, -0.4f);
        const auto w = ramp(c.Cin * c.Cog * c.K, -0.00003f, 0.1f);
        const auto bias = ramp(c.Cog * c.groups, 0.5f, 0.1f);
        OneOp t;
        t.in("x", "fp32", {i64(c.N), i64(c.Cin), i64(c.T)}, x)
            .cf("weight", "fp32", {i64(c.Cin), i64(c.Cog), i64(c.K)}, w)
            .cf("bias", "fp32", {i64(c.Cog * c.groups)}, bias)
            .ci("strides", {static_cast<std::int32_t>(c.stride)})
            .ci("dilations", {static_cast<std::int32_t>(c.dil)})
            .ci("groups", {static_cast<std::int32_t>(c.groups)}, true)
            .cs("pad_type", c.padType);
        if (!c.pad.empty()) t.ci("pad", c.pad);
        if (!c.outputShape.empty()) t.ci("output_shape", c.outputShape);
        const std::vector<std::int64_t> shape{i64(c.N), i64(c.Cog * c.groups), i64(c.out)};
        expectValues(t.run1("conv_transpose", {"fp32", shape}), shape, ref.run(x, w, bias), 1e-4);
    }
}

// The packed products split over the pool by bands of frames and of output
// channels; each output's sum is the same whichever thread makes it.
TEST(ConvTransposeOps, OneDimensionalPackedSameBitsOnOneThreadAndThePool) {
    struct Case {
        const char* what;
        std::int64_t Cin, T, Cout, K, stride, before;
    };
    const std::vector<Case> cases = {
        {"x8 kernel 16, 128 to 64 channels", 128, 40, 64, 16, 8, 4},
        {"x4 kernel 8, 25 channels, long", 32, 900, 25, 8, 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both ends are cropped by the same amount: the first case gives 39 * 8 + 16 - 8 = 320 and
        // the second 899 * 4 + 8 - 6 = 3598.
        const std::int64_t out = (c.T - 1) * c.stride + c.K - 2 * c.before;
        const auto run = [&](std::size_t threads) {
            // Ties the thread limit to this scope. The destructor puts the setting back to 0 even
            // when the op throws, so a limit of one thread cannot leak into later tests.
            struct Width {
                explicit Width(std::size_t n) { platform::accel::setMaxParallelism(n); }
                ~Width() { platform::accel::setMaxParallelism(0); }
            } width(threads);
            OneOp t;
            t.in("x", "fp32", {1, c.Cin, c.T}, ramp(static_cast<std::size_t>(c.Cin * c.T), 0.0007f, -0.4f))
                .cf("weight", "fp32", {c.Cin, c.Cout, c.K}, ramp(static_cast<std::size_t>(c.Cin * c.Cout * c.K), -0.00003f, 0.1f))
                .cf("bias", "fp32", {c.Cout}, ramp(static_cast<std::size_t>(c.Cout), 0.5f, 0.1f))
                .ci("strides", {static_cast<std::int32_t>(c.stride)})
                .cs("pad_type", "custom")
                .ci("pad", {static_cast<std::int32_t>(c.before), static_cast<std::int32_t>(c.before)});
            const auto y = t.run1("conv_transpose", {"fp32", {1, c.Cout, out}});
            std::vector<float> v(static_cast<std::size_t>(y.count()));
            // Copies the result into plain contiguous floats, so that both runs can be compared
            // byte by byte.
            for (std::int64_t i = 0; i < y.count(); ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(y[i]);
            return v;
        };
        const auto one = run(1), all = run(0);
        // The sizes must match before memcmp, which reads the same number of bytes from both
        // vectors.
        ASSERT_EQ(one.size(), all.size());
        // Bits are compared, not values within a tolerance: adding the same terms in another order
        // could change the last bit, and this would catch it.
        EXPECT_EQ(std::memcmp(one.data(), all.data(), one.size() * sizeof(float)), 0);
    }
}

// Channels wide enough for the packed products, with a stride and dilation
// far past any model's: the taps land 2^30 apart, of which output_shape keeps
// ten outputs around the middle tap (the full result is 2^31 + 1 long).
TEST(ConvTransposeOps, FarApartTapsCroppedByOutputShape) {
    const std::int64_t Cin = 16, Cout = 24, K = 3;
    const auto x = ramp(static_cast<std::size_t>(Cin), 0.25f, -1);
    const auto w = ramp(static_cast<std::size_t>(Cin * Cout * K), -0.01f, 2);
    const auto bias = ramp(static_cast<std::size_t>(Cout), 0.5f, 0.1f);
    OneOp t;
    // With a single input column the huge stride never moves anything; the spread comes from the
    // dilation alone. Taps sit at 0, 2^30 and 2^31, and the last is already one past the largest
    // int32, so positions need a wider type.
    t.in("x", "fp32", {1, Cin, 1}, x)
        .cf("weight", "fp32", {Cin, Cout, K}, w)
        .cf("bias", "fp32", {Cout}, bias)
        .ci("strides", {2147483647})
        .ci("dilations", {1 << 30})
        .cs("pad_type", "valid")
        .ci("output_shape", {1, static_cast<std::int32_t>(Cout), 10});
    // before = (2^31 + 1 - 10) / 2, so tap 1 (at 2^30) is output 5.
    std::vector<float> want(static_cast<std::size_t>(Cout * 10));
    // The expected values are built directly, because the scatter reference would be given a crop
    // and positions of this size only to find one tap per channel pair.
    for (std::int64_t o = 0; o < Cout; ++o)
        for (std::int64_t q = 0; q < 10; ++q) {
            double v = bias[static_cast<std::size_t>(o)];
            // before is 1073741819, so tap 1 at 1073741824 falls on output 5, while taps 0 and 2
            // miss the window. The + 1 in the weight index selects that middle tap: for c = 1 and
            // o = 0 it is (1 * 24 + 0) * 3 + 1 = 73.
            if (q == 5)
                for (std::int64_t c = 0; c < Cin; ++c) v += double(x[static_cast<std::size_t>(c)]) * w[static_cast<std::size_t>((c * Cout + o) * K + 1)];
            want[static_cast<std::size_t>(o * 10 + q)] = static_cast<float>(v);
        }
    expectValues(t.run1("conv_transpose", {"fp32", {1, Cout, 10}}), {1, Cout, 10}, want, 1e-4);
}

// A custom crop that starts past the full result leaves the bias alone.
TEST(ConvTransposeOps, CropPastTheFullResultHoldsTheBias) {
    const std::int64_t Cin = 16, Cout = 24, K = 8;
    OneOp t;
    // The full result is 29 * 4 + 8 = 124 long, while the crop starts at 2147483647, so no tap can
    // reach the 40 requested outputs.
    t.in("x", "fp32", {1, Cin, 30}, ramp(static_cast<std::size_t>(Cin * 30), 0.01f, -1))
        .cf("weight", "fp32", {Cin, Cout, K}, ramp(static_cast<std::size_t>(Cin * Cout * K), -0.001f, 1))
        .cf("bias", "fp32", {Cout}, ramp(static_cast<std::size_t>(Cout), 0.5f, 0.1f))
        .ci("strides", {4})
        .cs("pad_type", "custom")
        .ci("pad", {2147483647, 0})
        .ci("output_shape", {1, static_cast<std::int32_t>(Cout), 40});
    std::vector<float> want;
    // The layout is channel by channel: 40 copies of 0.1, then 40 of 0.6, and so on. With no
    // products to sum, the tolerance can be much tighter than in the other cases.
    for (float b : ramp(static_cast<std::size_t>(Cout), 0.5f, 0.1f)) want.insert(want.end(), 40, b);
    expectValues(t.run1("conv_transpose", {"fp32", {1, Cout, 40}}), {1, Cout, 40}, want, 1e-6);
}

TEST(ResizeOps, NearestNeighbourUpsampleAndResize) {
    OneOp u;
    // Only the last two axes are scaled. Every value becomes a block 2 rows high and 3 columns
    // wide, so 2x2 grows to 4x6.
    u.in("x", "fp32", {1, 2, 2}, {1, 2, 3, 4}).ci("scale_factor_height", {2}, true).ci("scale_factor_width", {3}, true);
    expectValues(u.run1("upsample_nearest_neighbor", {"fp32", {1, 4, 6}}), {1, 4, 6},
                 {1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 3, 3, 3, 4, 4, 4});
    // 3 -> 2 columns: floor(i * 3 / 2) picks 0 and 1.
    OneOp r;
    // The single row is repeated to give two, while column 7 is never sampled.
    r.in("x", "fp32", {1, 1, 1, 3}, {5, 6, 7}).ci("target_size_height", {2}, true).ci("target_size_width", {2}, true);
    expectValues(r.run1("resize_nearest_neighbor", {"fp32", {1, 1, 2, 2}}), {1, 1, 2, 2}, {5, 6, 5, 6});
}

TEST(ResizeOps, BilinearSamplingGrids) {
    // One row of [0, 3] resized to 4 columns under each grid.
    struct Case {
        std::string mode;
        std::vector<float> want;
    };
    // On the row [0, 3] the expected value is 3 times the source position. DEFAULT at i = 3 gives
    // 1.5, past the last index 1, and clamps to 3. UNALIGN_CORNERS at i = 0 gives -0.25 and clamps
    // to 0. OFFSET_CORNERS starts half a delta in, at 0.125, and moves by 0.25.
    const Case cases[] = {
        {"STRICT_ALIGN_CORNERS", {0, 1, 2, 3}},
        {"ALIGN_CORNERS", {0, 1, 2, 3}},
        {"DEFAULT", {0, 1.5f, 3, 3}},                  // src = i * 2 / 4
        {"UNALIGN_CORNERS", {0, 0.75f, 2.25f, 3}},     // (i + .5) * 2 / 4 - .5, clamped
        {"OFFSET_CORNERS", {0.375f, 1.125f, 1.875f, 2.625f}},  // delta = 1/4 of the span
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        OneOp t;
        // The height stays at one row, so only the column grid influences the result.
        t.in("x", "fp32", {1, 1, 2}, {0, 3}).ci("target_size_height", {1}, true).ci("target_size_width", {4}, true).cs("sampling_mode", c.mode);
        expectValues(t.run1("resize_bilinear", {"fp32", {1, 1, 4}}), {1, 1, 4}, c.want);
    }
    // A 2x2 patch doubled with aligned corners interpolates in both axes.
    OneOp u;
    // Aligned corners put 4 samples over a span of 1, a step of 1/3. Columns then rise by 1 and
    // rows by 2, so the output is 2 * row + column.
    u.in("x", "fp32", {1, 2, 2}, {0, 3, 6, 9}).ci("scale_factor_height", {2}, true).ci("scale_factor_width", {2}, true).cb("align_corners", true);
    expectValues(u.run1("upsample_bilinear", {"fp32", {1, 4, 4}}), {1, 4, 4},
                 {0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7, 8, 9});
    // Half-pixel centres (ios16 default when corners are not aligned).
    OneOp h("ios16");
    // Source positions are (i + 0.5) / 2 - 0.5, that is -0.25, 0.25, 0.75 and 1.25. The outer two
    // clamp to the ends, giving 0, 1, 3, 4.
    h.in("x", "fp32", {1, 1, 2}, {0, 4}).ci("scale_factor_height", {1}, true).ci("scale_factor_width", {2}, true).cb("align_corners", false);
    expectValues(h.run1("upsample_bilinear", {"fp32", {1, 1, 4}}), {1, 1, 4}, {0, 1, 3, 4});
}

TEST(ResizeOps, ResizeKeepsZeroSizedEntriesAndCropTrims) {
    OneOp t;
    // A 0 in shape keeps the input's size on that axis, so only the width changes, from 2 to 3.
    // The new middle column samples halfway: 1 between 0 and 2, and 5 between 4 and 6.
    t.in("x", "fp32", {1, 2, 2}, {0, 2, 4, 6})
        .ci("shape", {0, 0, 3})
        .ci("resized_dims", {2}, true)
        .cs("interpolation_mode", "LINEAR")
        .cs("sampling_mode", "STRICT_ALIGN_CORNERS");
    expectValues(t.run1("resize", {"fp32", {1, 2, 3}}), {1, 2, 3}, {0, 1, 2, 4, 5, 6});
    OneOp c;
    // The pairs are amounts removed at the start and the end. Dropping the top row, the first
    // column and the last two leaves column 1 of rows 1 and 2, which are 1 * 4 + 1 = 5 and 2 * 4 +
    // 1 = 9.
    c.in("x", "fp32", {1, 3, 4}, ramp(12, 1, 0)).ci("crop_height", {1, 0}).ci("crop_width", {1, 2});
    expectValues(c.run1("crop", {"fp32", {1, 2, 1}}), {1, 2, 1}, {5, 9});
}
