// The direct convolution kernels against sums in double written out here, on
// the best instruction set of the CPU and on the portable loops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/accel/DirectConv.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "tests/support/EveryIsa.hpp"

using platform::accel::ConvShape;
using platform::accel::Isa;

namespace {

// The generator is seeded on each call, so the same n and seed give the same values on every run,
// and a longer vector with the same seed starts with the values of a shorter one. A failure can
// therefore be reproduced, and runs on different instruction sets can be compared bit for bit.
std::vector<float> directConvRandom(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// One depthwise plane. Each vector has one entry per spatial axis, rows before columns, so a 1-D
// case holds one entry and a 2-D case two. All six must have the same length, as planeShape
// indexes them by the length of D.
struct PlaneCase {
    const char* what;
    std::vector<std::int64_t> D, K, stride, dil, before, after;
};

// Stride 2 across takes the half-row kernel: bands of 16 output rows, rows of
// 16 outputs; one-row planes with stride 1, runs of 64 outputs inside the row
// and single registers at its ends; the cases sit on and beside those edges.
const std::vector<PlaneCase>& planeCases() {
    // Built once on the first call and handed out by reference. Each row lists the plane, filter,
    // strides, dilations, padding before and padding after.
    static const std::vector<PlaneCase> cases = {
        {"3x3 s2 pad 1, front-end plane", {751, 64}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {"3x3 s2 pad 1, one band and one row over", {35, 34}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {"3x3 s2, output rows of 16 and 32", {33, 63}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {"3x3 s2, narrower than a register", {7, 9}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {"3x3 s2, one output row and column", {1, 1}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
        {"5x5 s2 dilated 2 across", {20, 41}, {5, 5}, {2, 2}, {1, 2}, {2, 4}, {2, 4}},
        {"4x2 s2 even filters, no padding", {19, 50}, {4, 2}, {2, 2}, {1, 1}, {0, 0}, {0, 0}},
        {"3x3 s2 across, s1 down, padding wider than the filter", {10, 21}, {3, 3}, {1, 2}, {1, 1}, {4, 5}, {3, 4}},
        {"3x3 s3 down, s2 across, asymmetric padding", {40, 70}, {3, 3}, {3, 2}, {1, 1}, {0, 2}, {2, 0}},
        {"3x7 s2 dilated down", {30, 100}, {3, 7}, {2, 2}, {3, 1}, {3, 3}, {3, 3}},
        {"1-D kernel 9 s2", {301}, {9}, {2}, {1}, {4}, {4}},
        {"1-D kernel 2 s2 dilated 3", {64}, {2}, {2}, {3}, {0}, {1}},
        {"3x3 s1 pad 1 (the stride-1 rows)", {23, 37}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {"3x3 s2 down, s1 across", {17, 40}, {3, 3}, {2, 1}, {1, 1}, {1, 1}, {1, 1}},
        {"1-D kernel 9 s1 pad 4, a conformer's 188 frames", {188}, {9}, {1}, {1}, {4}, {4}},
        {"1-D kernel 5 s1 unpadded, runs of 64 to the end", {260}, {5}, {1}, {1}, {0}, {0}},
        {"1-D kernel 3 s1 dilated 2, shorter than a register", {11}, {3}, {1}, {2}, {2}, {2}},
        {"1-D kernel 3 s1, padding wider than the filter", {90}, {3}, {1}, {1}, {5}, {6}},
        {"1-D kernel 31 s1, more taps than a 2-D row takes", {700}, {31}, {1}, {1}, {15}, {15}},
    };
    return cases;
}

// Turns a case into the kernel's shape, filling the first S entries of each array. The output size
// is derived here, so a case cannot disagree with its own geometry.
ConvShape planeShape(const PlaneCase& c) {
    ConvShape g;
    g.S = static_cast<int>(c.D.size());
    for (std::size_t i = 0; i < c.D.size(); ++i) {
        g.D[i] = c.D[i];
        g.K[i] = c.K[i];
        g.stride[i] = c.stride[i];
        g.dil[i] = c.dil[i];
        g.before[i] = c.before[i];
        g.after[i] = c.after[i];
        // (K - 1) * dil + 1 is the span of the dilated filter. For 751 rows with padding 1 and 1,
        // 3 taps and stride 2 this gives (751 + 2 - 3) / 2 + 1 = 376; for 64 columns, 63 / 2 + 1 =
        // 32, the division rounding down. The span must fit in the padded extent, or the truncated
        // quotient is no longer a count of positions.
        g.Do[i] = (c.D[i] + c.before[i] + c.after[i] - ((c.K[i] - 1) * c.dil[i] + 1)) / c.stride[i] + 1;
    }
    return g;
}

// Values of one plane off by more than fp32 rounding of a sum of <= 49 terms
// of magnitude <= 1; the plane, filter and output `offset` floats into their
// buffers (0: as allocated), the output's bits to `bits` if asked.
int planeMismatches(const PlaneCase& c, std::string& failure, std::size_t offset = 0, std::vector<float>* bits = nullptr) {
    const ConvShape g = planeShape(c);
    const bool two = g.S == 2;
    // A 1-D case is treated as a plane of one row: height, vertical taps, stride and dilation
    // become 1 and the padding above 0. The last axis always runs across, so one reference loop
    // serves both kinds.
    const std::int64_t H = two ? g.D[0] : 1, W = g.D[g.S - 1], Ho = two ? g.Do[0] : 1, Wo = g.Do[g.S - 1];
    const std::int64_t Ky = two ? g.K[0] : 1, Kx = g.K[g.S - 1];
    const std::int64_t sy = two ? g.stride[0] : 1, sx = g.stride[g.S - 1], dy = two ? g.dil[0] : 1, dx = g.dil[g.S - 1];
    const std::int64_t py = two ? g.before[0] : 0, px = g.before[g.S - 1];
    // The buffers are longer by `offset`, so the full plane and filter still fit behind the
    // shifted pointers. Since the random sequence starts at the buffer and not at the pointer, a
    // different offset also means different input values: bits can be compared between runs of the
    // same offset, not across offsets.
    const auto xs = directConvRandom(static_cast<std::size_t>(g.inCount()) + offset, 3);
    const auto ws = directConvRandom(static_cast<std::size_t>(g.kCount()) + offset, 4);
    const float* x = xs.data() + offset;
    const float* w = ws.data() + offset;
    const float bias = 0.375f;
    // Filled with NaN so that an output the kernel leaves unwritten cannot pass for a computed
    // value in the comparison below.
    std::vector<float> ys(static_cast<std::size_t>(g.outCount()) + offset + 1, std::nanf(""));
    float* y = ys.data() + offset;
    platform::accel::depthwisePlane(g, x, w, bias, y);
    if (!std::isnan(y[g.outCount()]) && failure.empty()) failure = "written past the plane";
    // Copies the outputs without the leading offset, so the vector holds exactly outCount()
    // floats.
    if (bits) bits->assign(y, y + g.outCount());
    int bad = 0;
    for (std::int64_t oy = 0; oy < Ho; ++oy)
        for (std::int64_t ox = 0; ox < Wo; ++ox) {
            // The reference starts from the bias and adds up in double, which keeps its own
            // rounding far below the tolerance. The bias of 0.375 is exact in binary, so it brings
            // no error of its own.
            double want = bias;
            for (std::int64_t ky = 0; ky < Ky; ++ky)
                for (std::int64_t kx = 0; kx < Kx; ++kx) {
                    // Maps an output position and a tap to the input. With stride 2 and padding 1,
                    // output column 0 and tap 0 give column -1, which lies in the padding, while
                    // output column 5 and tap 2 give 10 - 1 + 2 = 11. Taps outside the plane are
                    // skipped, which is the same as padding with zeros; an output wholly in the
                    // padding equals the bias.
                    const std::int64_t iy = oy * sy - py + ky * dy, ix = ox * sx - px + kx * dx;
                    if (iy >= 0 && iy < H && ix >= 0 && ix < W) want += double(w[ky * Kx + kx]) * x[iy * W + ix];
                }
            const float got = y[oy * Wo + ox];
            // Written as a negated <= because comparisons with NaN are false: a NaN output counts
            // as a mismatch here, while a plain > would let it through. The bound is absolute near
            // zero and grows with the size of the expected value.
            if (!(std::fabs(got - want) <= 1e-5 * (1 + std::fabs(want)))) {
                // The first mismatch is the one described; later ones just raise the count.
                if (bad++ == 0) failure = "at " + std::to_string(oy) + "," + std::to_string(ox) + ": " + std::to_string(got) + " vs " + std::to_string(want);
            }
        }
    return bad;
}

// A product of an M x K by a K x N matrix. `pad` is added to the row strides of B and C, `bias`
// adds one value per row of C, and `stream` asks for the streamed stores.
struct ThinCase {
    std::size_t M, N, K, pad;
    bool bias, stream;
};

// Thin products: edges of the 8 x 32 (then 4 and 1 row) tiles and of the
// nine-deep ones (12, 4 and 1 rows), row strides
// above the minimum, and the streamed stores (which need whole aligned
// 32-column runs; the rest of the row is stored normally).
void checkThinProducts(const std::string& isa) {
    const ThinCase cases[] = {
        {1, 1, 1, 0, false, false},   {8, 32, 9, 0, true, false},   {13, 33, 9, 3, true, false},
        {5, 15, 18, 0, false, false}, {17, 100, 4, 1, true, false}, {256, 96, 9, 0, true, true},
        {12, 70, 9, 10, true, true},  {3, 31, 2, 0, false, true},  {9, 40, 64, 2, true, false},
        {19, 47, 9, 5, false, false},
    };
    for (const auto& c : cases) {
        // For streamed stores the stride is rounded up to 16 floats, 64 bytes, so that every row
        // is aligned once the first one is. With 31 columns and no padding it becomes 46 / 16 * 16
        // = 32; with 70 columns and padding 10 it stays at 80.
        const std::size_t ldb = c.N + c.pad, ldc = c.stream ? (c.N + c.pad + 15) / 16 * 16 : c.N + c.pad;
        const auto A = directConvRandom(c.M * c.K, 5), B = directConvRandom(c.K * ldb, 6), bias = directConvRandom(c.M, 7);
        // 64-byte aligned C, so the streamed stores take their aligned path.
        std::vector<float> store(c.M * ldc + 16, std::nanf(""));
        // Reaching a 64-byte boundary takes at most 15 steps of one float, which the 16 spare
        // floats of the buffer cover.
        float* C = store.data();
        while (reinterpret_cast<std::uintptr_t>(C) % 64 != 0) ++C;
        platform::accel::smallKProduct(c.M, c.N, c.K, A.data(), B.data(), ldb, c.bias ? bias.data() : nullptr, C, ldc, c.stream);
        // A has no row padding, so its stride is K, whereas B and C are read with their own
        // strides. The assertions return from this function, so the first failure ends the
        // remaining cases for this instruction set.
        for (std::size_t m = 0; m < c.M; ++m) {
            for (std::size_t n = 0; n < c.N; ++n) {
                double want = c.bias ? bias[m] : 0.0;
                for (std::size_t k = 0; k < c.K; ++k) want += double(A[m * c.K + k]) * B[k * ldb + n];
                ASSERT_NEAR(C[m * ldc + n], want, 1e-5 * (1 + std::fabs(want)))
                    << isa << " " << c.M << "x" << c.N << "x" << c.K << " at " << m << "," << n;
            }
            // The floats between the last column and the next row must still hold the NaN they
            // were filled with, so a tile that stores a full register over a partial column tail
            // is caught.
            for (std::size_t n = c.N; n < ldc; ++n) ASSERT_TRUE(std::isnan(C[m * ldc + n])) << "padding written at " << m << "," << n;
        }
    }
}

void checkPlanes(const std::string& isa) {
    for (const auto& c : planeCases()) {
        std::string failure;
        EXPECT_EQ(planeMismatches(c, failure), 0) << isa << ": " << c.what << " " << failure;
    }
}

}  // namespace

TEST(DirectConvKernels, DepthwisePlanesMatchTheDirectSum) {
    // The callback ignores its argument and labels failures with what directConvIsa() reports, so
    // a message names the kernels' own choice.
    testsupport::forEachIsa([](Isa) { checkPlanes(platform::accel::directConvIsa()); });
}

TEST(DirectConvKernels, ThinProductsMatchTheDirectSum) {
    testsupport::forEachIsa([](Isa) { checkThinProducts(platform::accel::directConvIsa()); });
}

namespace {

// Planes of every width about the registers (4, 16 and 32 columns), both
// strides across, filters of 1 to 9 taps, dilated and padded, 1-D and 2-D.
std::vector<PlaneCase> everyWidthCases() {
    std::vector<PlaneCase> cases;
    for (std::int64_t W = 1; W <= 41; ++W)
        for (std::int64_t s : {1, 2})
            for (std::int64_t K : {1, 2, 3, 5, 9}) {
                // Every third width dilates the 3-tap filter by 2, and odd widths get one column
                // of padding more than half the span. For W = 9 and K = 3 that is d = 2 and pad =
                // 2 + 1 = 3, so the outermost outputs see nothing but padding.
                const std::int64_t d = K == 3 && W % 3 == 0 ? 2 : 1, pad = (K - 1) * d / 2 + (W % 2);
                if (W + 2 * pad < (K - 1) * d + 1) continue;
                cases.push_back({"1-D", {W}, {K}, {s}, {d}, {pad}, {pad}});
                // The height cycles through 1 to 7 with the width and the stride down alternates
                // between 1 and 2: W = 9 gives 3 rows with stride 2. The filter is cut to 3 taps
                // down, which fits even a single row with its padding of 1 on both sides.
                cases.push_back({"2-D", {W % 7 + 1, W}, {std::min<std::int64_t>(K, 3), K}, {W % 2 + 1, s}, {1, d},
                                 {1, pad}, {1, pad}});
            }
    return cases;
}

}  // namespace

// Every width and tail, from unaligned addresses, against the double sums;
// where the CPU has NEON its kernels give the portable loops' bits (both
// fuse each multiply-add, in one order).
TEST(DirectConvKernels, DepthwisePlanesOfEveryWidthAndAlignment) {
    for (const auto& c : everyWidthCases()) {
        const std::string what = std::string(c.what) + " width " + std::to_string(c.D.back()) + " taps " +
                                 std::to_string(c.K.back()) + " stride " + std::to_string(c.stride.back());
        std::vector<float> portable;
        {
            // The reference bits come from the portable loops at offset 3. The override is lifted
            // again before the loop over the instruction sets.
            platform::accel::overrideIsa(Isa::generic);
            std::string failure;
            EXPECT_EQ(planeMismatches(c, failure, 3, &portable), 0) << "generic " << what << ": " << failure;
            platform::accel::overrideIsa(std::nullopt);
        }
        testsupport::forEachIsa([&](Isa isa) {
            // Offset 3 puts the plane, filter and output 12 bytes past the start of their
            // allocations, so a kernel that assumed register-aligned addresses would show up here.
            for (std::size_t offset : {0u, 3u}) {
                std::string failure;
                std::vector<float> got;
                EXPECT_EQ(planeMismatches(c, failure, offset, &got), 0) << isaName(isa) << " " << what << ": " << failure;
                // Restricted to offset 3 because the portable run used that offset; at offset 0
                // the kernels see other input values, and the bits would differ for that reason
                // alone.
                if (isa == Isa::neon && offset == 3) {
                    EXPECT_EQ(std::memcmp(got.data(), portable.data(), got.size() * sizeof(float)), 0) << what;
                }
            }
        });
    }
}

// Thin products of every row count about the tiles (8, 6, 4, 3, 1 rows) and
// every column tail (12, 16 and 32 columns), unaligned operands; NEON gives
// the portable bits.
TEST(DirectConvKernels, ThinProductsOfEveryEdgeAndAlignment) {
    for (std::size_t K : {1u, 3u, 9u, 27u, 70u})
        for (std::size_t M = 1; M <= 17; ++M)
            for (std::size_t N = 1; N <= 37; N += (K == 9 ? 1 : 3)) {
                // B gets 0 to 2 spare floats per row depending on M, and C one, so strides equal
                // to the width and above it both occur for B, and each row of C is followed by a
                // float that must stay untouched.
                const std::size_t ldb = N + M % 3, ldc = N + 1;
                const auto A = directConvRandom(M * K + 1, 15), B = directConvRandom(K * ldb + 3, 16), bias = directConvRandom(M, 17);
                // Odd widths pass a bias and even ones a null pointer, which stands for a bias of
                // zero in the expected sum.
                const float* bp = N % 2 ? bias.data() : nullptr;
                // Refills C with NaN before each run, so no result of an earlier instruction set
                // can hide an entry that was not written. The operands start 1, 3 and 1 floats
                // into their buffers, and the checks below add the same shifts.
                auto product = [&](std::vector<float>& C) {
                    C.assign(M * ldc + 2, std::nanf(""));
                    platform::accel::smallKProduct(M, N, K, A.data() + 1, B.data() + 3, ldb, bp, C.data() + 1, ldc);
                };
                std::vector<float> portable;
                platform::accel::overrideIsa(Isa::generic);
                product(portable);
                platform::accel::overrideIsa(std::nullopt);
                testsupport::forEachIsa([&](Isa isa) {
                    std::vector<float> C;
                    product(C);
                    for (std::size_t m = 0; m < M; ++m) {
                        for (std::size_t n = 0; n < N; ++n) {
                            double want = bp ? bp[m] : 0.0;
                            for (std::size_t k = 0; k < K; ++k) want += double(A[1 + m * K + k]) * B[3 + k * ldb + n];
                            ASSERT_NEAR(C[1 + m * ldc + n], want, 1e-5 * (1 + std::fabs(want)))
                                << isaName(isa) << " " << M << "x" << N << "x" << K << " at " << m << "," << n;
                        }
                        for (std::size_t n = N; n < ldc && 1 + m * ldc + n < C.size(); ++n)
                            ASSERT_TRUE(std::isnan(C[1 + m * ldc + n])) << "padding written at " << m << "," << n;
                    }
                    // The float just before the first row.
                    ASSERT_TRUE(std::isnan(C[0]));
                    if (isa == Isa::neon) {
                        // Compares the whole buffer, untouched floats included. That works because
                        // memcmp looks at bits: both buffers were filled with the same NaN, which
                        // would never compare equal as a float.
                        ASSERT_EQ(std::memcmp(C.data(), portable.data(), C.size() * sizeof(float)), 0) << M << "x" << N << "x" << K;
                    }
                });
            }
}

namespace {

// A 2-D convolution with a bias per output channel; y is down and x across. The padding is the
// same on both sides of an axis, and directShape sets the dilation to 1.
struct DirectCase {
    std::int64_t channels, outChannels, H, W, Ky, Kx, sy, sx, py, px;
};

ConvShape directShape(const DirectCase& c) {
    ConvShape g;
    g.S = 2;
    g.D = {c.H, c.W, 0};
    g.K = {c.Ky, c.Kx, 0};
    g.stride = {c.sy, c.sx, 0};
    g.dil = {1, 1, 0};
    g.before = {c.py, c.px, 0};
    g.after = {c.py, c.px, 0};
    // Twice `before` stands for both paddings, as they are equal here. For 10 rows, 3 taps, stride
    // 2 and padding 1 this gives (10 + 2 - 3) / 2 + 1 = 5, and for 40 columns, 1 tap, stride 2 and
    // no padding 39 / 2 + 1 = 20.
    for (std::size_t d = 0; d < 2; ++d) g.Do[d] = (g.D[d] + 2 * g.before[d] - g.K[d]) / g.stride[d] + 1;
    return g;
}

// The conv's output with its strips cut into `pieces` runs (as a pool of
// that many threads would take them).
std::vector<float> directRun(const DirectCase& c, const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& bias,
                             std::int64_t pieces) {
    const ConvShape g = directShape(c);
    // The caller supplies the padded buffer, sized by paddedFloats. It is declared before the conv
    // so that it outlives it.
    std::vector<float> padded(platform::accel::DirectConv2d::paddedFloats(g, c.channels));
    platform::accel::DirectConv2d conv(g, c.channels, c.outChannels, w.data(), bias.data(), padded.data());
    // All channels are prepared before the first strip is run; keep this order.
    conv.prepare(x.data(), 0, c.channels);
    std::vector<float> y(static_cast<std::size_t>(c.outChannels * g.outCount()), std::nanf(""));
    // Rounds up so that the runs cover every strip: 10 strips in 3 pieces give runs of 4, 4 and 2.
    // With more pieces than strips each run is one strip, and there are fewer runs than pieces.
    // The runs follow one another on this thread, so this checks the cutting and not concurrent
    // use.
    const std::int64_t strips = conv.strips(), per = (strips + pieces - 1) / pieces;
    for (std::int64_t s = 0; s < strips; s += per) conv.run(s, std::min(strips, s + per), y.data());
    return y;
}

}  // namespace

// The direct 2-D conv against double sums: both strides, filters of 1 to 7
// taps, depths over one block (256), channel counts off the 6-row tiles,
// output planes whose strips run over row ends; the same bits however the
// strips are cut (1, 2, 3, 7, 15 pieces), and on NEON the portable bits.
TEST(DirectConvKernels, DirectConv2dMatchesTheDirectSumAndItsBitsDoNotDependOnTheSplit) {
    // The second case is the one whose depth passes 256: 32 channels times 3 x 3 taps make 288.
    // Its 17 output channels leave 5 rows after two tiles of 6.
    const DirectCase cases[] = {
        {8, 16, 9, 13, 3, 3, 1, 1, 1, 1},  {32, 17, 7, 20, 3, 3, 2, 2, 1, 1}, {5, 23, 11, 9, 5, 5, 1, 2, 2, 2},
        {3, 16, 6, 31, 7, 7, 2, 1, 3, 3},  {12, 18, 4, 4, 1, 3, 1, 1, 0, 1},  {20, 19, 10, 40, 3, 1, 2, 2, 1, 0},
    };
    for (const auto& c : cases) {
        const ConvShape g = directShape(c);
        // A shape the conv does not serve ends the test as a failure instead of being passed over.
        ASSERT_TRUE(platform::accel::DirectConv2d::serves(g, c.channels, c.outChannels));
        const auto x = directConvRandom(static_cast<std::size_t>(c.channels * c.H * c.W), 21);
        const auto w = directConvRandom(static_cast<std::size_t>(c.outChannels * c.channels * c.Ky * c.Kx), 22);
        const auto bias = directConvRandom(static_cast<std::size_t>(c.outChannels), 23);
        const std::string what = std::to_string(c.channels) + "->" + std::to_string(c.outChannels) + " " + std::to_string(c.Ky) + "x" +
                                 std::to_string(c.Kx) + " s" + std::to_string(c.sy) + std::to_string(c.sx);
        platform::accel::overrideIsa(Isa::generic);
        const auto portable = directRun(c, x, w, bias, 1);
        platform::accel::overrideIsa(std::nullopt);
        testsupport::forEachIsa([&](Isa isa) {
            // The uncut run on this instruction set is checked against the double sums first, then
            // serves as the reference for the cut runs. Those are compared with it and not with
            // `portable`, since equal bits across instruction sets are expected just for NEON.
            const auto one = directRun(c, x, w, bias, 1);
            const std::int64_t Ho = g.Do[0], Wo = g.Do[1];
            for (std::int64_t o = 0; o < c.outChannels; ++o)
                for (std::int64_t oy = 0; oy < Ho; ++oy)
                    for (std::int64_t ox = 0; ox < Wo; ++ox) {
                        double want = bias[static_cast<std::size_t>(o)];
                        for (std::int64_t ch = 0; ch < c.channels; ++ch)
                            for (std::int64_t ky = 0; ky < c.Ky; ++ky)
                                for (std::int64_t kx = 0; kx < c.Kx; ++kx) {
                                    const std::int64_t iy = oy * c.sy - c.py + ky, ix = ox * c.sx - c.px + kx;
                                    if (iy < 0 || iy >= c.H || ix < 0 || ix >= c.W) continue;
                                    // Weights are laid out by output channel, input channel,
                                    // filter row and filter column, and the input by channel, row
                                    // and column.
                                    want += double(w[static_cast<std::size_t>(((o * c.channels + ch) * c.Ky + ky) * c.Kx + kx)]) *
                                            x[static_cast<std::size_t>((ch * c.H + iy) * c.W + ix)];
                                }
                        ASSERT_NEAR(one[static_cast<std::size_t>((o * Ho + oy) * Wo + ox)], want, 2e-5 * (1 + std::fabs(want)))
                            << isaName(isa) << " " << what << " at " << o << "," << oy << "," << ox;
                    }
            for (const std::size_t pieces : testsupport::threadCounts()) {
                const auto split = directRun(c, x, w, bias, static_cast<std::int64_t>(pieces));
                EXPECT_EQ(std::memcmp(split.data(), one.data(), one.size() * sizeof(float)), 0) << isaName(isa) << " " << what << " in " << pieces;
            }
            if (isa == Isa::neon) {
                EXPECT_EQ(std::memcmp(portable.data(), one.data(), one.size() * sizeof(float)), 0) << what;
            }
        });
    }
}
