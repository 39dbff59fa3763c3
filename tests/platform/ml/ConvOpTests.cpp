// conv and pooling against a direct reference written out loop by loop.
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>
#include <random>

#include "platform/accel/MatrixParallel.hpp"

#include "tests/platform/ml/OpTestSupport.hpp"
#include "tests/support/EveryIsa.hpp"
#include "tests/support/RandomValues.hpp"

using optest::expectValues;
using optest::OneOp;
using testsupport::randomValues;

namespace {

// 1-D conv: x [N, Cin, T], w [Cout, Cin/g, K], explicit pads.
std::vector<float> conv1d(const std::vector<float>& x, int N, int Cin, int T, const std::vector<float>& w, int Cout, int K,
                          int groups, int stride, int dil, int pb, int pa, const std::vector<float>& bias, int& To) {
    // The filter spans (K - 1) * dil + 1 inputs, and the integer division drops a last step that
    // doesn't fit: T 9, pads 2 and 1, K 3, stride 2 gives (12 - 3) / 2 + 1 = 5. The length goes
    // back through To because the caller needs it for the op's declared output shape.
    To = (T + pb + pa - ((K - 1) * dil + 1)) / stride + 1;
    std::vector<float> y(static_cast<std::size_t>(N * Cout * To));
    // Channels per group on the input and output side. Both counts must be multiples of groups.
    // With 4 in, 6 out and 2 groups, Cg is 2 and Og is 3, so output channel 4 is in group 1 and
    // reads input channels 2 and 3.
    const int Cg = Cin / groups, Og = Cout / groups;
    for (int n = 0; n < N; ++n)
        for (int o = 0; o < Cout; ++o)
            for (int t = 0; t < To; ++t) {
                // An empty bias vector stands for a conv without bias. The sum runs in double and
                // is rounded to float once, when stored, so the reference carries far less
                // rounding than a float sum.
                double acc = bias.empty() ? 0 : bias[static_cast<std::size_t>(o)];
                const int g = o / Og;
                for (int c = 0; c < Cg; ++c)
                    for (int k = 0; k < K; ++k) {
                        // Position of the tap in the unpadded input. With pb 2, t 0 and k 1 it is
                        // -1, which is padding: the tap is skipped and counts as zero. When T is 0
                        // every tap is skipped and the output is the bias alone.
                        const int p = t * stride - pb + k * dil;
                        if (p < 0 || p >= T) continue;
                        // The weight index uses c within the group, since each filter stores only
                        // Cg channels, while the input index adds g * Cg to reach the group's own
                        // channels.
                        acc += double(w[static_cast<std::size_t>((o * Cg + c) * K + k)]) *
                               x[static_cast<std::size_t>((n * Cin + g * Cg + c) * T + p)];
                    }
                y[static_cast<std::size_t>((n * Cout + o) * To + t)] = static_cast<float>(acc);
            }
    return y;
}

// 2-D conv in double: x [1, Cin, H, W], w [Cout, Cin/g, Ky, Kx], symmetric pads, one stride both ways.
std::vector<double> conv2d(const std::vector<float>& x, int Cin, int H, int W, const std::vector<float>& w, int Cout, int Ky, int Kx,
                           int groups, int stride, int pad, const std::vector<float>& bias, int& Ho, int& Wo) {
    // There is no dilation here, so the filter spans Ky by Kx. Height 21 with pad 1, Ky 3 and
    // stride 2 gives (21 + 2 - 3) / 2 + 1 = 11 rows. Both sizes are handed back for the op's
    // output shape.
    Ho = (H + 2 * pad - Ky) / stride + 1;
    Wo = (W + 2 * pad - Kx) / stride + 1;
    std::vector<double> y(static_cast<std::size_t>(Cout * Ho * Wo));
    const int Cg = Cin / groups, Og = Cout / groups;
    for (int o = 0; o < Cout; ++o)
        for (int oy = 0; oy < Ho; ++oy)
            for (int ox = 0; ox < Wo; ++ox) {
                // Unlike conv1d, this reads the bias unconditionally, so callers must pass one
                // value per output channel.
                double acc = bias[static_cast<std::size_t>(o)];
                for (int c = 0; c < Cg; ++c)
                    for (int ky = 0; ky < Ky; ++ky)
                        for (int kx = 0; kx < Kx; ++kx) {
                            const int iy = oy * stride - pad + ky, ix = ox * stride - pad + kx;
                            if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                            // o / Og * Cg is evaluated left to right and must stay so: it is the
                            // first input channel of o's group. For 40 to 50 channels in two
                            // groups, o 30 gives 30 / 25 = 1, then 1 * 20 = 20.
                            acc += double(w[static_cast<std::size_t>(((o * Cg + c) * Ky + ky) * Kx + kx)]) *
                                   x[static_cast<std::size_t>(((o / Og * Cg + c) * H + iy) * W + ix)];
                        }
                // The result stays in double, so the tolerance check compares the op with an
                // unrounded sum.
                y[static_cast<std::size_t>((o * Ho + oy) * Wo + ox)] = acc;
            }
    return y;
}

// The values `run` gives with the pool held to `threads`.
std::vector<float> valuesAt(std::size_t threads, const std::function<ml::MLMultiArray()>& run) {
    // The cap has to be set before `run`, because the callbacks build their op and execute it
    // inside that call. The 0 afterwards is the same setting the pointwise test uses for its run
    // over many threads.
    platform::accel::setMaxParallelism(threads);
    const auto y = run();
    platform::accel::setMaxParallelism(0);
    // Copied element by element through the flat index into one contiguous vector, so that callers
    // can compare whole results with memcmp.
    std::vector<float> v(static_cast<std::size_t>(y.count()));
    for (std::int64_t i = 0; i < y.count(); ++i) v[static_cast<std::size_t>(i)] = y[i];
    return v;
}

// On every instruction set: within `tol` (relative) of `want` on one
// thread, and the same bits at every pool width.
void expectTheSameBitsAtEveryWidth(const std::string& what, const std::vector<double>& want, double tol,
                                   const std::function<ml::MLMultiArray()>& run) {
    // The one-thread result is taken afresh inside the callback, so bits are compared between pool
    // widths of one instruction set, not between instruction sets. Those only have to agree with
    // `want` within the tolerance.
    testsupport::forEachIsa([&](platform::accel::Isa isa) {
        const std::string where = what + " on " + platform::accel::isaName(isa);
        const auto one = valuesAt(1, run);
        // The loop below indexes `one` by want's size, so a length mismatch must stop here.
        // ASSERT_EQ returns from this lambda only, not from the whole test.
        ASSERT_EQ(one.size(), want.size()) << where;
        std::size_t bad = 0;
        // The bound is absolute near zero and relative for large values: with tol 1e-4 and a
        // wanted 3 it allows 4e-4. Writing it as a negated <= makes a NaN count as bad, since
        // every comparison with NaN is false.
        for (std::size_t i = 0; i < want.size(); ++i) bad += !(std::abs(one[i] - want[i]) <= tol * (1 + std::abs(want[i])));
        EXPECT_EQ(bad, 0u) << where;
        for (const std::size_t threads : testsupport::threadCounts()) {
            const auto split = valuesAt(threads, run);
            // memcmp is stricter than comparing floats: 0.0 and -0.0 differ, and NaNs match only
            // with equal bits. A split that merely changes the order of additions can therefore
            // fail here while still being within tolerance.
            EXPECT_EQ(std::memcmp(one.data(), split.data(), one.size() * sizeof(float)), 0) << where << " at " << threads << " threads";
        }
    });
}

}  // namespace

// Each row gets random input, weights and optional bias, goes through conv1d for the wanted values
// and length, and then through a one-op model with the same numbers. The reference takes explicit
// pads only, so the pads that the named padding types imply are worked out by hand.
TEST(ConvOps, Conv1dAgainstTheDirectSum) {
    // pb and pa serve twice: they are the op's `pad` parameter and, except where the loop below
    // overrides them, the pads of the reference. For a "same" row they must equal what the op
    // derives itself, such as (5 - 1) / 2 = 2 a side for an effective kernel of 5 at stride 1.
    struct Case {
        int N, Cin, T, Cout, K, groups, stride, dil;
        const char* padType;
        int pb, pa;
        bool bias;
    };
    // The edge rows still have output to check. Length 0 with pads of 20 and K 3 gives 40 - 3 + 1
    // = 38 columns of pure bias. Length 5 with K 9 dilated by 2 spans 17 and gives 45 - 17 + 1 =
    // 29.
    const Case cases[] = {
        {1, 3, 10, 4, 3, 1, 1, 1, "valid", 0, 0, false},
        {2, 4, 9, 6, 3, 2, 2, 1, "custom", 2, 1, true},
        {1, 2, 11, 2, 3, 1, 1, 2, "same", 2, 2, true},     // dilation 2: effective kernel 5
        {1, 4, 8, 4, 5, 4, 1, 1, "same", 2, 2, true},      // depthwise
        {1, 2, 7, 3, 1, 1, 1, 1, "valid", 0, 0, true},     // pointwise
        {1, 2, 8, 2, 4, 1, 3, 1, "same_lower", 2, 1, false},
        // Wide enough for the packed products: dilated, batched, grouped and strided, odd sizes.
        {2, 40, 50, 32, 3, 1, 1, 3, "custom", 3, 3, true},
        {1, 48, 70, 48, 4, 2, 2, 1, "custom", 1, 2, true},
        {1, 33, 45, 30, 7, 1, 1, 1, "same", 3, 3, false},
        // Edges on those kernels: a zero-length or one-column input inside wide padding, a filter longer
        // than the input, one shorter than the stride, and to one channel (the thin conv), batched.
        {1, 40, 0, 32, 3, 1, 1, 1, "custom", 20, 20, true},
        {1, 40, 1, 32, 3, 1, 1, 1, "custom", 20, 20, true},
        {1, 40, 5, 32, 9, 1, 1, 2, "custom", 30, 10, false},
        {1, 40, 200, 32, 2, 1, 3, 1, "valid", 0, 0, true},
        {2, 20, 90, 1, 5, 1, 1, 1, "custom", 2, 2, true},
        {1, 20, 0, 3, 5, 1, 1, 1, "custom", 40, 40, true},
    };
    for (const auto& c : cases) {
        const auto x = randomValues(static_cast<std::size_t>(c.N * c.Cin * c.T), 1);
        const auto w = randomValues(static_cast<std::size_t>(c.Cout * (c.Cin / c.groups) * c.K), 2);
        const auto bias = c.bias ? randomValues(static_cast<std::size_t>(c.Cout), 3) : std::vector<float>{};
        int To = 0;
        int pb = c.pb, pa = c.pa;
        // "valid" means no padding whatever the row lists, so the reference drops the listed pads.
        if (std::string(c.padType) == "valid") pb = pa = 0;
        if (std::string(c.padType) == "same_lower") {
            // total = (ceil(8/3)-1)*3 + 4 - 8 = 2: one before... lower gets the extra: 1 and 1.
            pb = 1;
            // The row lists 2 and 1, and those still go to the op as `pad`. Using them would also
            // give three columns, but with every window shifted by one, so the values show whether
            // the op derived its own padding.
            pa = 1;
        }
        // This call must come before the op is built, as it fills To, which the output shape below
        // uses.
        const auto want = conv1d(x, c.N, c.Cin, c.T, w, c.Cout, c.K, c.groups, c.stride, c.dil, pb, pa, bias, To);
        OneOp t;
        t.in("x", "fp32", {c.N, c.Cin, c.T}, x).cf("weight", "fp32", {c.Cout, c.Cin / c.groups, c.K}, w);
        if (c.bias) t.cf("bias", "fp32", {c.Cout}, bias);
        t.ci("strides", {c.stride}).ci("dilations", {c.dil}).cs("pad_type", c.padType).ci("pad", {c.pb, c.pa});
        t.ci("groups", {c.groups}, true);
        expectValues(t.run1("conv", {"fp32", {c.N, c.Cout, To}}), {c.N, c.Cout, To}, want, 1e-4);
    }
}

// Only the two runs are compared with each other. No reference sum is worked out, so this test
// says nothing about whether the values themselves are right.
TEST(ConvOps, PointwiseBitsDoNotDependOnTheThreadCount) {
    // Wide channels over few columns: split over many threads, each gets a
    // chunk narrower than the packed kernel's tile.
    const int C = 700, T = 40;
    const auto x = randomValues(static_cast<std::size_t>(C * T), 11), w = randomValues(static_cast<std::size_t>(C * C), 12);
    // The op is built inside the capped stretch, so whatever is prepared at load is prepared under
    // the same thread setting as the run. Nothing is carried over between the two calls.
    const auto run = [&](std::size_t threads) {
        platform::accel::setMaxParallelism(threads);
        OneOp t;
        t.in("x", "fp32", {1, C, T}, x).cf("weight", "fp32", {C, C, 1}, w);
        t.ci("strides", {1}).ci("dilations", {1}).cs("pad_type", "valid").ci("pad", {0, 0}).ci("groups", {1}, true);
        const auto y = t.run1("conv", {"fp32", {1, C, T}});
        platform::accel::setMaxParallelism(0);
        std::vector<float> v(static_cast<std::size_t>(y.count()));
        for (std::int64_t i = 0; i < y.count(); ++i) v[static_cast<std::size_t>(i)] = y[i];
        return v;
    };
    const auto one = run(1), all = run(0);
    // memcmp reads one.size() floats from both vectors, so equal lengths have to be established
    // first.
    ASSERT_EQ(one.size(), all.size());
    EXPECT_EQ(std::memcmp(one.data(), all.data(), one.size() * sizeof(float)), 0);
}

// Every kind of 2-D conv (the speaker embedder's 3x3 convs with few
// channels at stride 1 and 2, a first layer of one channel, depthwise,
// grouped, 1x1 over wide channels) on every instruction set: within fp32
// rounding of the double sum, and the same bits at every pool width.
TEST(ConvOps, Conv2dBitsDoNotDependOnTheThreadCountOnAnyInstructionSet) {
    // K is used for both filter sides, and stride and pad for both directions, with the same pad
    // on all four edges. That matches what conv2d can express.
    struct Case {
        const char* what;
        int Cin, H, W, Cout, K, groups, stride, pad;
    };
    // With padding 4 around a 3x3 filter the first window covers rows -4 to -2, so it holds no
    // input at all and its output must be exactly the bias. The unpadded row of width 11 leaves
    // only 9 output columns.
    const Case cases[] = {
        {"3x3 32 to 64 channels, stride 1", 32, 20, 37, 64, 3, 1, 1, 1},
        {"3x3 32 to 128 channels, stride 2", 32, 21, 40, 128, 3, 1, 2, 1},
        {"3x3 64 to 64 channels over a long map", 64, 10, 150, 64, 3, 1, 1, 1},
        {"3x3 first layer, one channel", 1, 40, 60, 32, 3, 1, 2, 1},
        {"3x3 depthwise", 24, 30, 33, 24, 3, 24, 1, 1},
        {"3x3 grouped, 8 channels a group", 32, 12, 30, 32, 3, 4, 1, 1},
        {"5x5 two groups of 20 to 25 channels, stride 2", 40, 17, 45, 50, 5, 2, 2, 2},
        {"3x3 20 to 17 channels, unpadded, narrower than a strip", 20, 9, 11, 17, 3, 1, 1, 0},
        {"3x3 24 to 32 channels, stride 2, padding wider than the filter", 24, 7, 9, 32, 3, 1, 2, 4},
        {"1x1 over wide channels", 300, 4, 15, 300, 1, 1, 1, 0},
    };
    for (const auto& c : cases) {
        const int Cg = c.Cin / c.groups;
        const auto x = randomValues(static_cast<std::size_t>(c.Cin * c.H * c.W), 31);
        const auto w = randomValues(static_cast<std::size_t>(c.Cout * Cg * c.K * c.K), 32);
        const auto bias = randomValues(static_cast<std::size_t>(c.Cout), 33);
        int Ho = 0, Wo = 0;
        const auto want = conv2d(x, c.Cin, c.H, c.W, w, c.Cout, c.K, c.K, c.groups, c.stride, c.pad, bias, Ho, Wo);
        // The tolerance grows with the number of terms in one output, since float rounding adds up
        // over the sum: 64 channels of 3x3 give 577 with the bias, so about 5.8e-3. The depthwise
        // row has 10 terms and is held to 1e-4.
        expectTheSameBitsAtEveryWidth(c.what, want, 1e-5 * (Cg * c.K * c.K + 1), [&] {
            OneOp t;
            t.in("x", "fp32", {1, c.Cin, c.H, c.W}, x).cf("weight", "fp32", {c.Cout, Cg, c.K, c.K}, w).cf("bias", "fp32", {c.Cout}, bias);
            t.ci("strides", {c.stride, c.stride}).ci("dilations", {1, 1}).cs("pad_type", "custom");
            t.ci("pad", {c.pad, c.pad, c.pad, c.pad}).ci("groups", {c.groups}, true);
            return t.run1("conv", {"fp32", {1, c.Cout, Ho, Wo}});
        });
    }
}

// conv_transpose, 1-D (the packed phases where they serve, else one product
// and a scatter) and 2-D, on every instruction set: within fp32 rounding of
// the scattered double sum, and the same bits at every pool width.
TEST(ConvOps, ConvTransposeBitsDoNotDependOnTheThreadCountOnAnyInstructionSet) {
    // D holds the spatial sizes, and its length decides between 1-D and 2-D. Kernel, stride and
    // crop apply alike to each spatial dimension. The crop is what gets cut from both ends of the
    // full output.
    struct Case {
        const char* what;
        std::vector<int> D;
        int Cin, Cout, K, stride, crop;
    };
    const Case cases[] = {
        {"1-D x8, kernel 16, 128 to 64 channels", {60}, 128, 64, 16, 8, 4},
        {"1-D x2, kernel 3, 40 to 300 channels", {90}, 40, 300, 3, 2, 1},
        {"1-D x2, kernel 4, 256 to 256 channels over 188 frames", {188}, 256, 256, 4, 2, 1},
        {"2-D x2, kernel 4, 32 to 48 channels", {9, 30}, 32, 48, 4, 2, 1},
    };
    for (const auto& c : cases) {
        const int S = static_cast<int>(c.D.size());
        int plane = 1, taps = 1, outPlane = 1;
        std::vector<int> O;
        for (const int d : c.D) {
            // The last input starts at (d - 1) * stride and reaches K further, less the crop at
            // both ends. For 60 frames, stride 8, K 16, crop 4 this is 472 + 16 - 8 = 480, exactly
            // eight times the input.
            O.push_back((d - 1) * c.stride + c.K - 2 * c.crop);
            plane *= d;
            taps *= c.K;
            outPlane *= O.back();
        }
        const auto x = randomValues(static_cast<std::size_t>(c.Cin * plane), 41);
        const auto w = randomValues(static_cast<std::size_t>(c.Cin * c.Cout * taps), 42);
        const auto bias = randomValues(static_cast<std::size_t>(c.Cout), 43);
        // Every output starts at its channel's bias, and the loops below add to it. The bias has
        // to be laid down beforehand because several inputs land on one output whenever the kernel
        // is longer than the stride.
        std::vector<double> want(static_cast<std::size_t>(c.Cout * outPlane));
        for (int o = 0; o < c.Cout; ++o)
            for (int j = 0; j < outPlane; ++j) want[static_cast<std::size_t>(o * outPlane + j)] = bias[static_cast<std::size_t>(o)];
        for (int ci = 0; ci < c.Cin; ++ci)
            for (int i = 0; i < plane; ++i)
                for (int o = 0; o < c.Cout; ++o)
                    for (int k = 0; k < taps; ++k) {
                        // Spatial coordinates of input i and tap k, last dim fastest.
                        int at = 0, ri = i, rk = k, scale = 1;
                        bool inside = true;
                        std::vector<int> pos(static_cast<std::size_t>(S));
                        for (int d = S - 1; d >= 0; --d) {
                            const auto u = static_cast<std::size_t>(d);
                            // Peels off one coordinate per dimension, the last first. For D {9,
                            // 30}, O {18, 60}, K 4, stride 2, crop 1, input 31 and tap 6 give
                            // column 1 * 2 + 2 - 1 = 3, then row 1 * 2 + 1 - 1 = 2, so `at` is 3 +
                            // 2 * 60 = 123.
                            const int p = ri % c.D[u] * c.stride + rk % c.K - c.crop;
                            ri /= c.D[u];
                            rk /= c.K;
                            inside = inside && p >= 0 && p < O[u];
                            at += p * scale;
                            scale *= O[u];
                        }
                        // A range check on `at` alone would not do: column -1 of row 1 in a
                        // 60-wide output gives 59, a valid index that belongs to the end of row 0.
                        // Hence `inside` tests each coordinate separately.
                        if (inside)
                            want[static_cast<std::size_t>(o * outPlane + at)] +=
                                double(w[static_cast<std::size_t>((ci * c.Cout + o) * taps + k)]) * x[static_cast<std::size_t>(ci * plane + i)];
                    }
        // The weight has the input channels first, [Cin, Cout, K...], the reverse of conv, and the
        // index in the sum above follows that order.
        std::vector<int> xs{1, c.Cin}, ws{c.Cin, c.Cout}, ys{1, c.Cout}, ones, pads;
        for (int d = 0; d < S; ++d) {
            xs.push_back(c.D[static_cast<std::size_t>(d)]);
            ws.push_back(c.K);
            ys.push_back(O[static_cast<std::size_t>(d)]);
            ones.push_back(1);
            // One before and after pair per spatial dimension, so `pads` ends up twice as long as
            // `ones`.
            pads.insert(pads.end(), {c.crop, c.crop});
        }
        expectTheSameBitsAtEveryWidth(c.what, want, 1e-4, [&] {
            OneOp t;
            t.in("x", "fp32", {xs.begin(), xs.end()}, x).cf("weight", "fp32", {ws.begin(), ws.end()}, w).cf("bias", "fp32", {c.Cout}, bias);
            t.ci("strides", std::vector<int>(static_cast<std::size_t>(S), c.stride)).ci("dilations", ones).cs("pad_type", "custom");
            t.ci("pad", pads).ci("groups", {1}, true);
            return t.run1("conv_transpose", {"fp32", {ys.begin(), ys.end()}});
        });
    }
}

// 1-D convs on the im2col products (the packed ones where they serve): a
// long filter over few frames (bands of output channels over one block of
// columns), a long dilated one, and a strided one, on every instruction set.
TEST(ConvOps, Conv1dBitsDoNotDependOnTheThreadCountOnAnyInstructionSet) {
    // Stride, dilation and padding vary here, but groups and batch are fixed at 1, and the one pad
    // is used on both ends.
    struct Case {
        const char* what;
        int Cin, T, Cout, K, stride, dil, pad;
    };
    // The first two rows keep their length, as the pad is half of the effective kernel less one: K
    // 3 dilated by 3 spans 7, so pad 3 maps 3000 frames to 3000. The strided row gives (301 + 4 -
    // 5) / 2 + 1 = 151.
    const Case cases[] = {
        {"k7 128 to 512 channels over 50 frames", 128, 50, 512, 7, 1, 1, 3},
        {"k3 dilated 3, 64 channels over 3000 frames", 64, 3000, 64, 3, 1, 3, 3},
        {"k5 stride 2, 40 to 48 channels", 40, 301, 48, 5, 2, 1, 2},
    };
    for (const auto& c : cases) {
        const auto x = randomValues(static_cast<std::size_t>(c.Cin * c.T), 51);
        const auto w = randomValues(static_cast<std::size_t>(c.Cout * c.Cin * c.K), 52);
        const auto bias = randomValues(static_cast<std::size_t>(c.Cout), 53);
        int To = 0;
        const auto ref = conv1d(x, 1, c.Cin, c.T, w, c.Cout, c.K, 1, c.stride, c.dil, c.pad, c.pad, bias, To);
        // conv1d has already rounded to float, so widening brings back no precision. The rounding
        // lost is tiny beside the tolerance, which for 128 channels and K 7 is 897 * 1e-5.
        const std::vector<double> want(ref.begin(), ref.end());
        expectTheSameBitsAtEveryWidth(c.what, want, 1e-5 * (c.Cin * c.K + 1), [&] {
            OneOp t;
            t.in("x", "fp32", {1, c.Cin, c.T}, x).cf("weight", "fp32", {c.Cout, c.Cin, c.K}, w).cf("bias", "fp32", {c.Cout}, bias);
            t.ci("strides", {c.stride}).ci("dilations", {c.dil}).cs("pad_type", "custom").ci("pad", {c.pad, c.pad}).ci("groups", {1}, true);
            return t.run1("conv", {"fp32", {1, c.Cout, To}});
        });
    }
}

// Small enough to check on paper, and chosen so that a wrong orientation or padding side changes
// the numbers.
TEST(ConvOps, Conv2dByHand) {
    // x [1, 1, 3, 3] = 1..9, w [1, 1, 2, 2] = [[1, 0], [0, -1]], valid, stride 1.
    OneOp t;
    // Each output is a value minus its lower right neighbour, as in 1 - 5 = -4. A kernel flipped
    // in both directions would give +4 instead, so this pins down that conv does not flip.
    t.in("x", "fp32", {1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}).cf("weight", "fp32", {1, 1, 2, 2}, {1, 0, 0, -1});
    t.ci("strides", {1, 1}).ci("dilations", {1, 1}).cs("pad_type", "valid").ci("pad", {0, 0, 0, 0}).ci("groups", {1}, true);
    expectValues(t.run1("conv", {"fp32", {1, 1, 2, 2}}), {1, 1, 2, 2}, {-4, -4, -4, -4});
    // Same padding with stride 2 on a 2x2 image of ones and a 3x3 kernel of ones: 2x... -> [1, 1, 1, 1].
    OneOp s;
    // With all ones, each output counts the taps that hit the image. The second window in each
    // direction reaches one past the edge, giving 3 * 2 = 6 and 2 * 2 = 4. Were the extra pad put
    // before the image, the 9 and the 4 would swap places.
    s.in("x", "fp32", {1, 1, 4, 4}, std::vector<float>(16, 1)).cf("weight", "fp32", {1, 1, 3, 3}, std::vector<float>(9, 1));
    s.ci("strides", {2, 2}).ci("dilations", {1, 1}).cs("pad_type", "same").ci("pad", {0, 0, 0, 0}).ci("groups", {1}, true);
    // total pad 1 per dim, all after: windows at 0 and 2 cover 3x3 and 2x... rows 0-2 and 2-3(+pad).
    expectValues(s.run1("conv", {"fp32", {1, 1, 2, 2}}), {1, 1, 2, 2}, {9, 6, 6, 4});
}

// Covers plain max pooling, both ways of averaging over padding, and the rounding up of the output
// length.
TEST(ConvOps, PoolingByHand) {
    const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};  // [1, 1, 4, 4]
    OneOp m;
    m.in("x", "fp32", {1, 1, 4, 4}, x).ci("kernel_sizes", {2, 2}).ci("strides", {2, 2}).cs("pad_type", "valid");
    m.ci("pad", {0, 0, 0, 0}).cb("ceil_mode", false);
    // Windows of 2x2 at stride 2 don't overlap, so each output is the largest value of one
    // quadrant: 1, 2, 5, 6 gives 6.
    expectValues(m.run1("max_pool", {"fp32", {1, 1, 2, 2}}), {1, 1, 2, 2}, {6, 8, 14, 16});
    OneOp a;
    a.in("x", "fp32", {1, 1, 4}, {1, 2, 3, 4}).ci("kernel_sizes", {2}).ci("strides", {2}).cs("pad_type", "custom").ci("pad", {1, 1});
    a.cb("exclude_padding_from_average", true).cb("ceil_mode", false);
    // The windows are (pad, 1), (2, 3) and (4, pad). With padding excluded the outer ones divide
    // by 1, giving 1 and 4.
    expectValues(a.run1("avg_pool", {"fp32", {1, 1, 3}}), {1, 1, 3}, {1, 2.5f, 4});
    OneOp b;
    b.in("x", "fp32", {1, 1, 4}, {1, 2, 3, 4}).ci("kernel_sizes", {2}).ci("strides", {2}).cs("pad_type", "custom").ci("pad", {1, 1});
    b.cb("exclude_padding_from_average", false).cb("ceil_mode", false);
    // Same windows, but the pads now count in the divisor: 1 / 2 = 0.5 and 4 / 2 = 2. The middle
    // window has no padding and stays at 2.5.
    expectValues(b.run1("avg_pool", {"fp32", {1, 1, 3}}), {1, 1, 3}, {0.5f, 2.5f, 2});
    OneOp c;
    c.in("x", "fp32", {1, 1, 5}, {1, 2, 3, 4, 5}).ci("kernel_sizes", {2}).ci("strides", {2}).cs("pad_type", "valid").ci("pad", {0, 0});
    c.cb("ceil_mode", true);
    // (5 - 2) / 2 is 1.5; rounded up it gives three windows instead of two. The last one hangs
    // over the end and sees only the 5.
    expectValues(c.run1("max_pool", {"fp32", {1, 1, 3}}), {1, 1, 3}, {2, 4, 5});
}

namespace {

// Pooling by walking every tap of every window, as the op's definition reads.
std::vector<float> poolByEveryTap(const std::string& op, const std::vector<float>& x, std::int64_t H, std::int64_t W,
                                  std::array<std::int64_t, 2> K, std::array<std::int64_t, 2> S, std::array<std::int64_t, 4> pad,
                                  std::int64_t Ho, std::int64_t Wo, bool exclude) {
    // Handles a single plane. `pad` runs top, bottom, left, right, and the caller supplies the
    // output size.
    std::vector<float> out;
    for (std::int64_t oh = 0; oh < Ho; ++oh)
        for (std::int64_t ow = 0; ow < Wo; ++ow) {
            // The maximum starts at minus infinity, not 0, so that a window of negative values
            // keeps its own largest value and padding never wins.
            double acc = op == "max_pool" ? -INFINITY : 0.0;
            std::int64_t counted = 0, window = 0;
            for (std::int64_t kh = 0; kh < K[0]; ++kh)
                for (std::int64_t kw = 0; kw < K[1]; ++kw) {
                    const std::int64_t h = oh * S[0] - pad[0] + kh, w = ow * S[1] - pad[2] + kw;
                    // `window` counts taps within the padded input and `counted` those on real
                    // input. A tap beyond the padding belongs to neither, so it would not enlarge
                    // the divisor.
                    if (h >= -pad[0] && h < H + pad[1] && w >= -pad[2] && w < W + pad[3]) ++window;
                    if (h < 0 || h >= H || w < 0 || w >= W) continue;
                    ++counted;
                    const double v = x[static_cast<std::size_t>(h * W + w)];
                    acc = op == "max_pool" ? std::max(acc, v) : acc + v;
                }
            // Excluding padding needs at least one real tap per window, or this would be 0 / 0.
            // The shapes used below satisfy that.
            if (op == "avg_pool") acc /= static_cast<double>(exclude ? counted : window);
            out.push_back(static_cast<float>(acc));
        }
    return out;
}

}  // namespace

// A window's cost is the taps inside the input, and windows no input can
// fill are refused at load (a clamped 1e999 is 2^31 - 1).
TEST(ConvOps, PoolingWindowsCostOnlyTheirTapsInsideTheInput) {
    using Kind = MLModelError::Kind;
    using optest::expectError;
    // Fills in a pooling op over 8 values at stride 1. The input data is left empty because these
    // ops are only loaded, never run.
    const auto pool = [](OneOp& t, std::int32_t kernel, const std::string& padType, std::vector<std::int32_t> pad) {
        t.in("x", "fp32", {1, 1, 8}, {}).ci("kernel_sizes", {kernel}).ci("strides", {1}).cs("pad_type", padType);
        t.ci("pad", std::move(pad)).cb("ceil_mode", false);
    };
    OneOp huge, wide, padded;
    // This window is refused even with "same", where the padding would otherwise grow to fit it.
    pool(huge, 2147483647, "same", {0, 0});
    expectError([&] { huge.load("max_pool", {{"fp32", {1, 1, 8}}}); }, Kind::malformedModel, {"max_pool", "larger than any input"});
    // Without padding the limit is the input length itself, 8, so 9 is the smallest window that
    // must fail.
    pool(wide, 9, "valid", {0, 0});
    expectError([&] { wide.load("max_pool", {{"fp32", {1, 1, 8}}}); }, Kind::malformedModel,
                {"max_pool", "window 9 is larger than its padded input 8"});
    // Explicit pads raise the limit to 8 + 1 + 1 = 10, and a window of 11 is just past it.
    pool(padded, 11, "custom", {1, 1});
    expectError([&] { padded.load("avg_pool", {{"fp32", {1, 1, 8}}}); }, Kind::malformedModel, {"padded input 10"});

    // "same" padding grows with the window: every window of 2^24 taps holds all five values.
    const std::vector<float> five = {3, -1, 4, 1, 5};
    // The five values sum to 12, so the averages are 12 / 5 = 2.4 without padding and 12 / 2^24
    // with it. Walking all taps would take 2^24 steps for each of the three outputs.
    for (const auto& [op, exclude, want] : std::vector<std::tuple<std::string, bool, float>>{
             {"max_pool", false, 5.0f}, {"avg_pool", true, 2.4f}, {"avg_pool", false, static_cast<float>(12.0 / 16777216.0)}}) {
        SCOPED_TRACE(op + (exclude ? " excluding" : " including") + " padding");
        OneOp big;
        big.in("x", "fp32", {1, 1, 5}, five).ci("kernel_sizes", {16777216}).ci("strides", {2}).cs("pad_type", "same");
        big.ci("pad", {0, 0}).cb("ceil_mode", false);
        if (op == "avg_pool") big.cb("exclude_padding_from_average", exclude);
        // The tolerance scales with the wanted value, because 12 / 2^24 is about 7e-7 and a fixed
        // bound such as 1e-4 would accept 0 in its place.
        expectValues(big.run1(op, {"fp32", {1, 1, 3}}), {1, 1, 3}, {want, want, want}, std::abs(want) * 1e-6);
    }

    // Windows clipped on every side agree with a walk over every tap.
    std::vector<float> x(5 * 6);
    // Gives values from -4.5 to 5.5 in a scrambled order, so both signs occur and none is 0, the
    // value padding would have. All of them are exact in float.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7) % 11) - 4.5f;
    for (const auto& op : {std::string("max_pool"), std::string("avg_pool")})
        for (bool exclude : {false, true}) {
            SCOPED_TRACE(op + (exclude ? " excluding" : " including") + " padding");
            OneOp t;
            t.in("x", "fp32", {1, 1, 5, 6}, x).ci("kernel_sizes", {3, 4}).ci("strides", {2, 1}).cs("pad_type", "custom");
            // Uneven pads, 1 above, 2 below, 0 left and 3 right, so that mixing up sides or
            // dimensions changes the result.
            t.ci("pad", {1, 2, 0, 3}).cb("ceil_mode", false);
            if (op == "avg_pool") t.cb("exclude_padding_from_average", exclude);
            // Heights (5 + 3 - 3) / 2 + 1 = 3, widths (6 + 3 - 4) + 1 = 6.
            expectValues(t.run1(op, {"fp32", {1, 1, 3, 6}}), {1, 1, 3, 6},
                         poolByEveryTap(op, x, 5, 6, {3, 4}, {2, 1}, {1, 2, 0, 3}, 3, 6, exclude), 1e-6);
        }
}
