// conv over a table of the shapes the engines use, against a direct sum
// written out here; once more with the portable kernels forced.
#include <cstdlib>

#include "platform/accel/DirectConv.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/ScopedEnvironment.hpp"

using optest::OneOp;
using testsupport::randomValues;

namespace {

// One conv shape with any number of spatial dimensions up to three. D, K, stride and dil need one
// entry per dimension. `pad` needs two per dimension for "custom" and may be empty for the other
// types, where padsOf doesn't read it.
struct ConvCase {
    const char* what;
    int N, Cin, Cout, groups;
    std::vector<int> D, K, stride, dil;
    const char* padType;
    std::vector<int> pad;  // custom: before/after per dim
    bool bias;
};

const std::vector<ConvCase>& convCases() {
    // Built once on first use and kept until the program ends, so the returned reference stays
    // valid. Some rows sit on either side of a limit and must keep their product of channels and
    // taps: 8 * 8 = 64 and 5 * 13 = 65.
    static const std::vector<ConvCase> cases = {
        {"depthwise 2-D 3x3 s2 pad 1", 1, 6, 6, 6, {23, 70}, {3, 3}, {2, 2}, {1, 1}, "custom", {1, 1, 1, 1}, true},
        {"depthwise 2-D 3x3 s2 over enough planes to split", 2, 12, 12, 12, {61, 70}, {3, 3}, {2, 2}, {1, 1}, "custom", {1, 1, 1, 1}, true},
        {"depthwise 2-D 3x3 s2, rows not a multiple of four", 1, 2, 2, 2, {10, 40}, {3, 3}, {2, 2}, {1, 1}, "custom", {1, 1, 1, 1}, false},
        {"depthwise 1-D kernel 17 wider than one register of taps", 1, 2, 2, 2, {45}, {17}, {1}, {1}, "same", {}, true},
        {"depthwise 2-D dilated same", 2, 3, 3, 3, {9, 11}, {3, 3}, {1, 1}, {2, 2}, "same", {}, false},
        {"depthwise 2-D stride 3 valid", 1, 4, 4, 4, {10, 17}, {2, 3}, {3, 3}, {1, 1}, "valid", {}, true},
        {"depthwise 1-D kernel 9 same", 2, 5, 5, 5, {40}, {9}, {1}, {1}, "same", {}, true},
        {"depthwise 1-D stride 2 same_lower", 1, 3, 3, 3, {21}, {4}, {2}, {1}, "same_lower", {}, false},
        {"depthwise 1-D padding wider than the kernel", 1, 2, 2, 2, {5}, {2}, {1}, {1}, "custom", {4, 3}, true},
        {"depthwise channel multiplier", 1, 2, 6, 2, {8, 9}, {3, 3}, {1, 2}, {1, 1}, "same", {}, true},
        {"one input channel 3x3 s2 pad 1", 2, 1, 8, 1, {31, 150}, {3, 3}, {2, 2}, {1, 1}, "custom", {1, 1, 1, 1}, true},
        {"one input channel 1-D stft-like", 1, 1, 6, 1, {300}, {64}, {16}, {1}, "valid", {}, false},
        {"three input channels same_lower", 1, 3, 5, 1, {12, 13}, {3, 3}, {1, 1}, {1, 1}, "same_lower", {}, true},
        {"dense 3x3 through sgemm", 1, 8, 7, 1, {10, 12}, {3, 3}, {1, 2}, {1, 1}, "custom", {2, 0, 1, 1}, true},
        {"grouped strided dilated", 2, 4, 6, 2, {9, 11}, {3, 2}, {2, 1}, {1, 2}, "custom", {1, 2, 0, 1}, true},
        {"pointwise", 2, 6, 5, 1, {7, 9}, {1, 1}, {1, 1}, {1, 1}, "valid", {}, true},
        {"pointwise grouped", 1, 6, 9, 3, {5, 6}, {1, 1}, {1, 1}, {1, 1}, "valid", {}, false},
        {"pointwise wide enough for the packed tiles", 2, 64, 50, 1, {9, 13}, {1, 1}, {1, 1}, {1, 1}, "valid", {}, true},
        {"one input channel 3x3 s2, rows of the thin tiles' tails", 1, 1, 13, 1, {9, 75}, {3, 3}, {2, 2}, {1, 1}, "custom", {1, 1, 1, 1}, true},
        {"pointwise 1-D long", 1, 16, 12, 1, {700}, {1}, {1}, {1}, "valid", {}, true},
        {"1x1 with stride 2", 1, 4, 3, 1, {7, 8}, {1, 1}, {2, 2}, {1, 1}, "valid", {}, true},
        {"1-D dense kernel 5 same", 1, 4, 6, 1, {33}, {5}, {1}, {1}, "same", {}, true},
        {"1-D dense with 64 im2col rows, the thin tiles' limit", 1, 8, 10, 1, {50}, {8}, {1}, {1}, "same", {}, true},
        {"1-D dense with 65 im2col rows, through sgemm", 1, 5, 9, 1, {40}, {13}, {2}, {1}, "same", {}, false},
        {"3-D dense", 1, 2, 3, 1, {4, 5, 6}, {2, 3, 3}, {1, 2, 1}, {1, 1, 1}, "same", {}, true},
        {"3-D depthwise", 1, 3, 3, 3, {4, 5, 5}, {3, 3, 3}, {1, 1, 2}, {1, 1, 1}, "custom", {1, 1, 1, 1, 0, 2}, false},
    };
    return cases;
}

// Pads before/after of each spatial dim, worked out from the pad type.
std::vector<std::pair<int, int>> padsOf(const ConvCase& c) {
    std::vector<std::pair<int, int>> p;
    for (std::size_t i = 0; i < c.D.size(); ++i) {
        // Inputs spanned by the dilated kernel: 3 taps at dilation 2 span 5.
        const int keff = (c.K[i] - 1) * c.dil[i] + 1;
        const std::string type = c.padType;
        if (type == "custom") {
            p.emplace_back(c.pad[2 * i], c.pad[2 * i + 1]);
        } else if (type == "valid") {
            p.emplace_back(0, 0);
        } else {
            // Both "same" types produce the input length over the stride, rounded up: 21 at stride
            // 2 gives 11.
            const int out = (c.D[i] + c.stride[i] - 1) / c.stride[i];
            // Padding needed for that many windows to fit: 10 * 2 + 4 - 21 = 3 for length 21, K 4,
            // stride 2. It can come out negative when the stride exceeds the kernel, hence the
            // floor at 0.
            const int total = std::max(0, (out - 1) * c.stride[i] + keff - c.D[i]);
            const int small = total / 2, large = total - total / 2;
            // An odd total leaves one pad over. "same" puts it after the input and any other type
            // reaching this branch before it, so a total of 3 becomes 1 and 2, or 2 and 1.
            p.emplace_back(type == "same" ? small : large, type == "same" ? large : small);
        }
    }
    return p;
}

// The wanted output: the full shape [N, Cout, spatial...] and the values flattened with the last
// dimension fastest.
struct Reference {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

// The direct sum in double, dims padded to three.
Reference convolve(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& bias) {
    const auto pads = padsOf(c);
    const std::size_t S = c.D.size();
    // Dimensions missing from the case keep size 1, kernel 1, stride 1 and pad 0, so their loops
    // run once and add nothing to any index. One set of loops thus serves 1-D, 2-D and 3-D.
    std::array<int, 3> D{1, 1, 1}, K{1, 1, 1}, st{1, 1, 1}, dl{1, 1, 1}, pb{0, 0, 0}, Do{1, 1, 1};
    Reference r;
    r.shape = {c.N, c.Cout};
    for (std::size_t i = 0; i < S; ++i) {
        // Right-aligns the case's dimensions: with two of them, i 0 and 1 go to slots 1 and 2, and
        // slot 0 keeps its neutral values.
        const std::size_t j = 3 - S + i;
        D[j] = c.D[i];
        K[j] = c.K[i];
        st[j] = c.stride[i];
        dl[j] = c.dil[i];
        pb[j] = pads[i].first;
        Do[j] = (c.D[i] + pads[i].first + pads[i].second - ((c.K[i] - 1) * c.dil[i] + 1)) / c.stride[i] + 1;
        // Only the case's own dimensions enter the shape; the filled-in ones must not, since the
        // op's output doesn't have them.
        r.shape.push_back(Do[j]);
    }
    const int Cg = c.Cin / c.groups, Og = c.Cout / c.groups;
    for (int n = 0; n < c.N; ++n)
        for (int o = 0; o < c.Cout; ++o)
            for (int a = 0; a < Do[0]; ++a)
                for (int b = 0; b < Do[1]; ++b)
                    for (int e = 0; e < Do[2]; ++e) {
                        double acc = c.bias ? bias[static_cast<std::size_t>(o)] : 0.0;
                        for (int ci = 0; ci < Cg; ++ci)
                            for (int ka = 0; ka < K[0]; ++ka)
                                for (int kb = 0; kb < K[1]; ++kb)
                                    for (int ke = 0; ke < K[2]; ++ke) {
                                        const int pa = a * st[0] - pb[0] + ka * dl[0];
                                        const int pbb = b * st[1] - pb[1] + kb * dl[1];
                                        const int pe = e * st[2] - pb[2] + ke * dl[2];
                                        if (pa < 0 || pa >= D[0] || pbb < 0 || pbb >= D[1] || pe < 0 || pe >= D[2]) continue;
                                        // First channel of o's group plus the offset within it.
                                        // With 2 inputs, 6 outputs and 2 groups, Og is 3 and Cg is
                                        // 1, so output 4 reads input channel 1.
                                        const int cin = o / Og * Cg + ci;
                                        const double xv = x[static_cast<std::size_t>((((n * c.Cin + cin) * D[0] + pa) * D[1] + pbb) * D[2] + pe)];
                                        const double wv = w[static_cast<std::size_t>((((o * Cg + ci) * K[0] + ka) * K[1] + kb) * K[2] + ke)];
                                        acc += xv * wv;
                                    }
                        // Appending relies on the loop order n, o, a, b, e matching the output
                        // layout; reordering the loops would scramble the values.
                        r.values.push_back(static_cast<float>(acc));
                    }
    return r;
}

// Runs one case through the runtime; the number of values off by more than fp32 rounding.
int mismatches(const ConvCase& c, std::string* firstFailure = nullptr) {
    // Element counts of input and weight. The weight holds only the channels of one group per
    // filter.
    std::int64_t inCount = c.N * c.Cin, wCount = c.Cout * (c.Cin / c.groups);
    for (std::size_t i = 0; i < c.D.size(); ++i) {
        inCount *= c.D[i];
        wCount *= c.K[i];
    }
    const auto x = randomValues(static_cast<std::size_t>(inCount), 11);
    const auto w = randomValues(static_cast<std::size_t>(wCount), 12);
    const auto bias = c.bias ? randomValues(static_cast<std::size_t>(c.Cout), 13) : std::vector<float>{};
    // Has to run before the op is built, since its shape is declared as the op's output below.
    const Reference want = convolve(c, x, w, bias);
    std::vector<std::int64_t> xShape{c.N, c.Cin}, wShape{c.Cout, c.Cin / c.groups};
    for (std::size_t i = 0; i < c.D.size(); ++i) {
        xShape.push_back(c.D[i]);
        wShape.push_back(c.K[i]);
    }
    OneOp t;
    t.in("x", "fp32", xShape, x).cf("weight", "fp32", wShape, w);
    if (c.bias) t.cf("bias", "fp32", {c.Cout}, bias);
    // The op is given a `pad` in every case. Rows without one pass zeros, two per spatial
    // dimension.
    std::vector<std::int32_t> pad = c.pad.empty() ? std::vector<std::int32_t>(2 * c.D.size(), 0)
                                                  : std::vector<std::int32_t>(c.pad.begin(), c.pad.end());
    t.ci("strides", {c.stride.begin(), c.stride.end()}).ci("dilations", {c.dil.begin(), c.dil.end()});
    t.cs("pad_type", c.padType).ci("pad", pad).ci("groups", {c.groups}, true);
    const auto got = t.run1("conv", {"fp32", want.shape});
    if (got.shape() != want.shape) {
        if (firstFailure) *firstFailure = "shape";
        // A wrong shape returns a large nonzero count at once, as the values could not be matched
        // up by index.
        return 1 << 20;
    }
    int bad = 0;
    for (std::size_t i = 0; i < want.values.size(); ++i) {
        const float g = got[static_cast<std::int64_t>(i)], v = want.values[i];
        // The sums have at most a few hundred terms of magnitude <= 1.
        if (!(std::abs(g - v) <= 2e-5f + 1e-5f * std::abs(v))) {
            // Keeps just the first bad value for the message; later ones are only counted. The
            // negated <= above makes a NaN count as a mismatch too.
            if (firstFailure && bad == 0) *firstFailure = "at " + std::to_string(i) + ": " + std::to_string(g) + " vs " + std::to_string(v);
            ++bad;
        }
    }
    return bad;
}

}  // namespace

// Uses whichever kernels the machine selects by default. EXPECT rather than ASSERT lets the
// remaining rows run after a failure.
TEST(ConvShapes, MatchTheDirectSum) {
    for (const auto& c : convCases()) {
        std::string failure;
        EXPECT_EQ(mismatches(c, &failure), 0) << c.what << " " << failure;
    }
}

TEST(ConvShapes, PortableKernelsMatchTheDirectSum) {
    // A fresh process, so the kernels read the setting before their first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Must be set before EXPECT_EXIT starts the child, which inherits the environment, and must
    // stay in scope until it has finished. The child checks that the generic kernels really are in
    // use, so the test can't pass on the others. It then adds one per failing row, not per bad
    // value: a POSIX exit status keeps only eight bits, and the 1 << 20 for a wrong shape would
    // read as 0.
    testsupport::ScopedEnvironment env("ZURUDUVE_ML_ISA", "generic");
    EXPECT_EXIT(
        {
            int bad = std::string(platform::accel::directConvIsa()) == "generic" ? 0 : 1;
            for (const auto& c : convCases()) bad += mismatches(c) > 0 ? 1 : 0;
            std::exit(bad);
        },
        testing::ExitedWithCode(0), "");
}
