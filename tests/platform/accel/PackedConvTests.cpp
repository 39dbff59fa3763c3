// The packed one-dim convolutions against sums in double written out here,
// with dense and decoded weights, on one thread and on the pool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/PackedConv.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "tests/support/EveryIsa.hpp"
#include "tests/support/RandomValues.hpp"

using platform::accel::Conv1dGeometry;
using testsupport::randomValues;

namespace {

// One table row: the geometry plus the padding (for a transpose, the crop) at the end, which the
// kernels see only through outLength. The tests fill that in on a copy of g before they call a
// kernel.
struct ConvCase {
    const char* what;
    Conv1dGeometry g;  // outLength 0: the full result less `before` and `after`
    std::int64_t after;
};

// Counts the places the dilated filter takes over the padded input. The filter spans (kernel - 1)
// * dilation + 1 inputs: length 157 with kernel 5, stride 2 and no padding gives (157 - 5) / 2 + 1
// = 77.
std::int64_t convLength(const ConvCase& c) {
    const Conv1dGeometry& g = c.g;
    return (g.length + g.before + c.after - ((g.kernel - 1) * g.dilation + 1)) / g.stride + 1;
}

// The last input starts at (length - 1) * stride, the filter's span follows, and both crops come
// off: 25 inputs at stride 8 with kernel 16 and crops of 4 give 192 + 16 - 8 = 200.
std::int64_t transposeLength(const ConvCase& c) {
    const Conv1dGeometry& g = c.g;
    return (g.length - 1) * g.stride + (g.kernel - 1) * g.dilation + 1 - g.before - c.after;
}

// Gathers each output from the inputs under its filter. Weights are laid out as output channel,
// input channel within the group, tap; x and y as channel, then position. An empty b means no
// bias.
std::vector<double> referenceConv(const Conv1dGeometry& g, const std::vector<float>& x, const std::vector<float>& w,
                                  const std::vector<float>& b) {
    const std::int64_t Cg = g.inChannels / g.groups, Og = g.outChannels / g.groups;
    std::vector<double> y(static_cast<std::size_t>(g.outChannels * g.outLength));
    for (std::int64_t o = 0; o < g.outChannels; ++o)
        for (std::int64_t t = 0; t < g.outLength; ++t) {
            double acc = b.empty() ? 0.0 : b[static_cast<std::size_t>(o)];
            for (std::int64_t c = 0; c < Cg; ++c)
                for (std::int64_t k = 0; k < g.kernel; ++k) {
                    // The input under tap k. With 3 of padding, output 0 starts at -3; positions
                    // outside the input count as zeros, so they are skipped.
                    const std::int64_t p = t * g.stride - g.before + k * g.dilation;
                    if (p < 0 || p >= g.length) continue;
                    // o / Og is the output's group, whose input channels start at that times Cg:
                    // for 34 to 50 channels in two groups, output 30 is in group 1 and reads
                    // inputs 17 to 33.
                    acc += double(w[static_cast<std::size_t>((o * Cg + c) * g.kernel + k)]) *
                           x[static_cast<std::size_t>((o / Og * Cg + c) * g.length + p)];
                }
            y[static_cast<std::size_t>(o * g.outLength + t)] = acc;
        }
    return y;
}

// Spreads each input over the outputs it reaches, the reverse of referenceConv, so the weights are
// led by input channel, then output channel within the group, then tap.
std::vector<double> referenceTranspose(const Conv1dGeometry& g, const std::vector<float>& x, const std::vector<float>& w,
                                       const std::vector<float>& b) {
    const std::int64_t Cg = g.inChannels / g.groups, Og = g.outChannels / g.groups;
    std::vector<double> y(static_cast<std::size_t>(g.outChannels * g.outLength));
    // The bias goes in first, since the loops below only add to y; an output no input reaches
    // therefore keeps the bias alone.
    for (std::int64_t o = 0; o < g.outChannels; ++o)
        for (std::int64_t t = 0; t < g.outLength; ++t) y[static_cast<std::size_t>(o * g.outLength + t)] = b.empty() ? 0.0 : b[static_cast<std::size_t>(o)];
    for (std::int64_t c = 0; c < g.inChannels; ++c)
        for (std::int64_t i = 0; i < g.length; ++i)
            for (std::int64_t oo = 0; oo < Og; ++oo)
                for (std::int64_t k = 0; k < g.kernel; ++k) {
                    // Here `before` is a crop, not a padding: at stride 8 with a crop of 4, input
                    // 0 lands its taps 0 to 3 at -4 to -1, which are dropped, and tap 4 at output
                    // 0.
                    const std::int64_t t = i * g.stride + k * g.dilation - g.before;
                    if (t < 0 || t >= g.outLength) continue;
                    const std::int64_t o = c / Cg * Og + oo;
                    y[static_cast<std::size_t>(o * g.outLength + t)] +=
                        double(w[static_cast<std::size_t>((c * Og + oo) * g.kernel + k)]) * x[static_cast<std::size_t>(c * g.length + i)];
                }
    return y;
}

// Entries off by more than fp32 rounding of the longest sum allows.
int mismatches(const std::vector<float>& got, const std::vector<double>& want, std::int64_t terms, std::string& first) {
    int bad = 0;
    // `terms` is the number of products in one output, so 96 channels by 7 taps allow about
    // 0.0067. The negated comparison below also counts a NaN as a mismatch, which a plain
    // greater-than would let through.
    const double tol = 1e-5 * double(terms) + 1e-5;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (!(std::abs(double(got[i]) - want[i]) <= tol)) {
            if (bad++ == 0) first = "at " + std::to_string(i) + ": " + std::to_string(got[i]) + " vs " + std::to_string(want[i]);
        }
    return bad;
}

// Offers the same weights either as a plain array or through a callback that writes out runs of
// them. Neither form copies w, so w must outlive the returned object.
platform::accel::ConvWeight weightOf(const std::vector<float>& w, bool decoded) {
    platform::accel::ConvWeight cw;
    if (!decoded) {
        cw.dense = w.data();
        return cw;
    }
    cw.decode = [&w](std::int64_t first, std::int64_t count, float* dst) {
        for (std::int64_t i = 0; i < count; ++i) dst[i] = w[static_cast<std::size_t>(first + i)];
    };
    return cw;
}

// Weights dense or decoded, with or without bias, and with a leaky relu of
// the input and a residual taken over (the reference applies them itself).
struct Variant {
    const char* what;
    bool decoded, bias;
    // Factor for negative inputs: 1 leaves them as they are, 0 makes a plain relu, 0.1 a leaky
    // one.
    float slope;
    bool residual;

    // Hands over a pointer into res, laid out like y, so res must live through the kernel's call;
    // null stands for no residual.
    platform::accel::Conv1dFusion fusion(const std::vector<float>& res) const {
        return {slope, residual ? res.data() : nullptr};
    }
    // Does in advance what the kernel is asked to do to x itself, so the reference needs no
    // fusion: with slope 0.1, -2 becomes -0.2 and 2 stays.
    std::vector<float> input(std::vector<float> x) const {
        for (float& v : x) v = v < 0 ? v * slope : v;
        return x;
    }
    std::vector<double> finish(std::vector<double> y, const std::vector<float>& res) const {
        if (residual)
            for (std::size_t i = 0; i < y.size(); ++i) y[i] += res[i];
        return y;
    }
};

const std::vector<Variant>& variants() {
    static const std::vector<Variant> v = {
        {"dense, bias", false, true, 1.0f, false},
        {"decoded, bias", true, true, 1.0f, false},
        {"dense", false, false, 1.0f, false},
        {"decoded, leaky relu input, residual", true, true, 0.1f, true},
        {"dense, relu input", false, false, 0.0f, false},
    };
    return v;
}

// Every variant of one case through `run` (x, weight, bias or null, y, fusion)
// against `reference` (input, weight, bias or empty).
template <class Run, class Reference>
void checkVariants(const std::string& what, const Conv1dGeometry& g, std::int64_t weights, std::int64_t terms, unsigned seed,
                   Run&& run, Reference&& reference) {
    const auto x = randomValues(static_cast<std::size_t>(g.inChannels * g.length), seed);
    const auto w = randomValues(static_cast<std::size_t>(weights), seed + 1);
    const auto b = randomValues(static_cast<std::size_t>(g.outChannels), seed + 2);
    const auto res = randomValues(static_cast<std::size_t>(g.outChannels * g.outLength), seed + 3);
    for (const Variant& v : variants()) {
        // A value far from the expected sums: an output the kernel skips, or adds to instead of
        // setting, shows as a mismatch.
        std::vector<float> y(static_cast<std::size_t>(g.outChannels * g.outLength), 1e9f);
        run(x.data(), weightOf(w, v.decoded), v.bias ? b.data() : nullptr, y.data(), v.fusion(res));
        std::string first;
        EXPECT_EQ(mismatches(y, v.finish(reference(v.input(x), w, v.bias ? b : std::vector<float>{}), res), terms, first), 0)
            << what << ", " << v.what << ": " << first;
    }
}

// One thread (0), the pool (1), the pool with the portable kernels (2), or
// the pool with the AVX2 kernels (3; where the CPU has no AVX2, its best).
struct PoolWidth {
    // The argument's type picks the constructor: an int is a variant number, a std::size_t a
    // thread count, so PoolWidth(1) means the pool and PoolWidth(std::size_t{1}) one thread. The
    // width is set first, through the other constructor.
    explicit PoolWidth(int variant) : PoolWidth(variant == 0 ? std::size_t{1} : std::size_t{0}) {
        if (variant == 2) platform::accel::overrideIsa(platform::accel::Isa::generic);
        if (variant == 3) platform::accel::overrideIsa(platform::accel::Isa::avx2);
    }
    explicit PoolWidth(std::size_t n) { platform::accel::setMaxParallelism(n); }
    // Both settings outlast the call that made them, so they are put back here, which also happens
    // when an ASSERT leaves a test early. The tests hold the object in a named local for their
    // whole body.
    ~PoolWidth() {
        platform::accel::setMaxParallelism(0);
        platform::accel::overrideIsa(std::nullopt);
    }
};

// With padding 6 and kernel 3, outputs 0 to 3 lie over padding alone and sum no products. With
// kernel 2 at stride 3, every third input is never read.
const std::vector<ConvCase>& convCases() {
    // inChannels, outChannels, groups, length, outLength, kernel, stride, dilation, before; after
    static const std::vector<ConvCase> cases = {
        {"k7 same, a vocoder's first conv", {96, 48, 1, 200, 0, 7, 1, 1, 3}, 3},
        {"k3 dilated 5, padded to the same length", {40, 40, 1, 301, 0, 3, 1, 5, 5}, 5},
        {"k3 dilated 3, longer than a packed block", {24, 36, 1, 1100, 0, 3, 1, 3, 3}, 3},
        {"stride 2, odd length, no padding", {30, 26, 1, 157, 0, 5, 2, 1, 0}, 0},
        {"stride 3 dilated 2, asymmetric padding", {33, 25, 1, 95, 0, 4, 3, 2, 4}, 1},
        {"two groups, odd rows per group", {34, 50, 2, 77, 0, 5, 1, 1, 2}, 2},
        {"four groups, stride 2", {64, 100, 4, 129, 0, 3, 2, 1, 1}, 1},
        {"padding wider than the filter", {20, 30, 1, 40, 0, 3, 1, 1, 6}, 7},
        {"more rows than a packed block", {17, 150, 1, 64, 0, 5, 1, 1, 2}, 2},
        {"long and wide: several column tasks for a residual", {24, 160, 1, 1500, 0, 3, 1, 2, 2}, 2},
        {"filter longer than the input, one column out", {40, 32, 1, 5, 0, 9, 1, 2, 6}, 5},
        {"filter shorter than the stride", {40, 32, 1, 200, 0, 2, 3, 1, 0}, 0},
    };
    return cases;
}

// Outputs fall into stride phases, and the cases vary the taps per phase: kernel 7 at stride 3
// gives phase 0 three taps and the others two, while kernel 3 at stride 4 leaves every fourth
// output without a product.
const std::vector<ConvCase>& transposeCases() {
    static const std::vector<ConvCase> cases = {
        {"x8, kernel 16, crop 4 each side", {64, 40, 1, 25, 0, 16, 8, 1, 4}, 4},
        {"x4, kernel 8, crop 2 each side", {32, 24, 1, 131, 0, 8, 4, 1, 2}, 2},
        {"x3, kernel 7 (not a multiple), no crop", {20, 18, 1, 50, 0, 7, 3, 1, 0}, 0},
        {"x2 dilated 3, odd crop", {18, 30, 1, 41, 0, 3, 2, 3, 3}, 1},
        {"x5 dilated 2, crop past a phase", {16, 12, 1, 30, 0, 4, 5, 2, 7}, 0},
        {"stride 1, kernel 5", {40, 28, 1, 90, 0, 5, 1, 1, 2}, 2},
        {"two groups, x2", {32, 48, 2, 60, 0, 4, 2, 1, 1}, 1},
        {"kernel shorter than the stride", {16, 20, 1, 33, 0, 3, 4, 1, 0}, 0},
        {"many output channels, long input", {24, 72, 1, 700, 0, 4, 2, 1, 1}, 1},
        {"several blocks of phase rows and bands of columns", {16, 200, 1, 1000, 0, 16, 8, 1, 4}, 4},
        {"x16, kernel 32, crop 8 each side", {32, 24, 1, 40, 0, 32, 16, 1, 8}, 8},
        {"x6, kernel 12: no permutes", {16, 24, 1, 30, 0, 12, 6, 1, 3}, 3},
        {"one column", {16, 32, 1, 1, 0, 16, 8, 1, 0}, 0},
        {"x8, 128 to 64 channels: a band wider than its window of weights", {128, 64, 1, 20, 0, 16, 8, 1, 4}, 4},
        {"x4, 25 channels: not whole groups of four, asymmetric crop", {32, 25, 1, 61, 0, 8, 4, 1, 3}, 2},
        {"x4, long: several bands of frames", {16, 64, 1, 5000, 0, 8, 4, 1, 2}, 2},
        {"four groups, x8", {64, 48, 4, 30, 0, 16, 8, 1, 4}, 4},
        {"stride 1, a kernel too long to keep a window of its weights", {1, 24, 1, 2, 0, 2800, 1, 1, 0}, 0},
    };
    return cases;
}

class PackedConv1d : public testing::TestWithParam<int> {};

TEST_P(PackedConv1d, MatchesTheDirectSumWithDenseAndDecodedWeights) {
    const PoolWidth pool(GetParam());
    for (const ConvCase& c : convCases()) {
        Conv1dGeometry g = c.g;
        g.outLength = convLength(c);
        // Products in one output and also weights per output channel: 34 channels in two groups
        // with kernel 5 give 17 * 5 = 85, times 50 output channels for the whole weight.
        const std::int64_t depth = g.inChannels / g.groups * g.kernel;
        checkVariants(
            c.what, g, g.outChannels * depth, depth, 1,
            [&](const float* x, const platform::accel::ConvWeight& w, const float* b, float* y, const platform::accel::Conv1dFusion& f) {
                platform::accel::packedConv1d(g, x, w, b, y, f);
            },
            [&](const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b) { return referenceConv(g, x, w, b); });
    }
}

TEST_P(PackedConv1d, ThinConvMatchesTheDirectSum) {
    const PoolWidth pool(GetParam());
    const std::vector<ConvCase> cases = {
        {"to one channel, k7, a vocoder's last conv", {64, 1, 1, 5000, 0, 7, 1, 1, 3}, 3},
        {"three channels, dilated, uneven padding", {17, 3, 1, 1030, 0, 3, 1, 2, 4}, 0},
        {"23 channels, no padding, shorter than a block", {20, 23, 1, 300, 0, 5, 1, 1, 0}, 0},
    };
    for (const ConvCase& c : cases) {
        Conv1dGeometry g = c.g;
        g.outLength = convLength(c);
        // thinConv1d is called directly below, so its own condition is checked first; a failure
        // ends the test before the kernel meets a shape it doesn't take.
        ASSERT_TRUE(platform::accel::thinConv1dServes(g)) << c.what;
        const std::int64_t depth = g.inChannels * g.kernel;
        checkVariants(
            c.what, g, g.outChannels * depth, depth, 12,
            [&](const float* x, const platform::accel::ConvWeight& w, const float* b, float* y, const platform::accel::Conv1dFusion& f) {
                platform::accel::thinConv1d(g, x, w, b, y, f);
            },
            [&](const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b) { return referenceConv(g, x, w, b); });
    }
}

TEST_P(PackedConv1d, TransposeMatchesTheScatteredSumWithDenseAndDecodedWeights) {
    const PoolWidth pool(GetParam());
    for (const ConvCase& c : transposeCases()) {
        Conv1dGeometry g = c.g;
        g.outLength = transposeLength(c);
        // The term count is an upper bound: at stride 8 with kernel 16 an output meets at most 2
        // of the 16 taps per channel, so the tolerance is looser than the sums strictly need.
        checkVariants(
            c.what, g, g.inChannels * (g.outChannels / g.groups) * g.kernel, g.inChannels / g.groups * g.kernel, 4,
            [&](const float* x, const platform::accel::ConvWeight& w, const float* b, float* y, const platform::accel::Conv1dFusion& f) {
                platform::accel::packedConvTranspose1d(g, x, w, b, y, f);
            },
            [&](const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b) {
                return referenceTranspose(g, x, w, b);
            });
    }
}

// An output_shape longer than the full result: the outputs past it hold the bias.
TEST_P(PackedConv1d, TransposeOutputsPastTheFullResultHoldTheBias) {
    const PoolWidth pool(GetParam());
    Conv1dGeometry g{16, 24, 1, 20, 0, 4, 2, 1, 1};
    // The full result less the leading crop is 38 + 4 - 1 = 41 long, so 9 more make 50, and
    // outputs 41 to 49 get no product.
    g.outLength = (g.length - 1) * g.stride + g.kernel - g.before + 9;
    const auto x = randomValues(static_cast<std::size_t>(g.inChannels * g.length), 7);
    const auto w = randomValues(static_cast<std::size_t>(g.inChannels * g.outChannels * g.kernel), 8);
    const auto b = randomValues(static_cast<std::size_t>(g.outChannels), 9);
    std::vector<float> y(static_cast<std::size_t>(g.outChannels * g.outLength), 1e9f);
    platform::accel::packedConvTranspose1d(g, x.data(), weightOf(w, false), b.data(), y.data());
    std::string first;
    EXPECT_EQ(mismatches(y, referenceTranspose(g, x, w, b), g.inChannels * g.kernel, first), 0) << first;
}

// The split over the pool changes which task computes an output, never its sums:
// one thread and the pool give the same bits.
TEST(PackedConv1dSplit, OneThreadAndThePoolGiveIdenticalResults) {
    // Draws its operands from fixed seeds on each call, so two calls for one shape differ only in
    // the thread count and the instruction set in force.
    const auto run = [](const Conv1dGeometry& g, std::int64_t weights, bool transpose, std::size_t threads) {
        platform::accel::setMaxParallelism(threads);  // the instruction set stays as the caller holds it
        const auto x = randomValues(static_cast<std::size_t>(g.inChannels * g.length), 21);
        const auto w = randomValues(static_cast<std::size_t>(weights), 22);
        const auto b = randomValues(static_cast<std::size_t>(g.outChannels), 23);
        const auto res = randomValues(static_cast<std::size_t>(g.outChannels * g.outLength), 24);
        std::vector<float> y(static_cast<std::size_t>(g.outChannels * g.outLength));
        const platform::accel::Conv1dFusion f{0.2f, res.data()};
        if (transpose) platform::accel::packedConvTranspose1d(g, x.data(), weightOf(w, true), b.data(), y.data(), f);
        else if (platform::accel::thinConv1dServes(g)) platform::accel::thinConv1d(g, x.data(), weightOf(w, false), b.data(), y.data(), f);
        else platform::accel::packedConv1d(g, x.data(), weightOf(w, false), b.data(), y.data(), f);
        platform::accel::setMaxParallelism(0);
        return y;
    };
    const auto same = [&](const char* what, const Conv1dGeometry& g, std::int64_t weights, bool transpose) {
        testsupport::forEachIsa([&](platform::accel::Isa isa) {
            // The one-thread result is computed anew for each instruction set and compared within
            // it alone; nothing here asks different sets to agree.
            const auto one = run(g, weights, transpose, 1);
            for (const std::size_t threads : testsupport::threadCounts()) {
                const auto split = run(g, weights, transpose, threads);
                std::size_t differ = 0;
                // Compares bits, not values, so 0 and -0 differ; counting them gives one failure
                // per thread count instead of one per output.
                for (std::size_t i = 0; i < one.size(); ++i) differ += std::memcmp(&one[i], &split[i], sizeof(float)) != 0;
                EXPECT_EQ(differ, 0u) << what << " on " << platform::accel::isaName(isa) << " at " << threads << " threads";
            }
        });
    };
    for (const ConvCase& c : convCases()) {
        Conv1dGeometry g = c.g;
        g.outLength = convLength(c);
        same(c.what, g, g.outChannels * (g.inChannels / g.groups) * g.kernel, false);
    }
    for (const ConvCase& c : transposeCases()) {
        Conv1dGeometry g = c.g;
        g.outLength = transposeLength(c);
        same(c.what, g, g.inChannels * (g.outChannels / g.groups) * g.kernel, true);
    }
    same("thin, to one channel", {64, 1, 1, 5000, 5000, 7, 1, 1, 3}, 64 * 7, false);
}

// Runs each PackedConv1d test once per variant; the names follow the numbering in PoolWidth, so
// the two must change together.
INSTANTIATE_TEST_SUITE_P(Threads, PackedConv1d, testing::Values(0, 1, 2, 3), [](const testing::TestParamInfo<int>& i) {
    return std::string(i.param == 0 ? "OneThread" : i.param == 1 ? "Pool" : i.param == 2 ? "PortableKernels" : "Avx2Kernels");
});

}  // namespace
