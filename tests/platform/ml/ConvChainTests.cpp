// A conv with one input channel, an optional relu and a depthwise conv (and
// a 1x1 conv after it), fused into one step at load, against the same ops run one by one (the
// model that also returns the intermediate is not fused); likewise a leaky
// relu before a one-dim conv or conv_transpose and an add of its result, or
// a silu after a conv.
#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/accel/DirectConv.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelError.hpp"
#include "tests/support/EveryIsa.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/PlannedSteps.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"

namespace {

using testsupport::MilValue;
using testsupport::ModelWriter;
using testsupport::randomValues;

using Dims = std::vector<std::int64_t>;
using Ints = std::vector<std::int32_t>;

// `k`, `strides` and `dilations` hold one entry per spatial dimension and `pad` holds two, before
// and after. A custom pad of {2, 0, 1, 2} therefore adds two rows above, none below, one column on
// the left and two on the right.
struct ChainConv {
    Dims k, strides, dilations;
    std::string padType;
    Ints pad;  // custom only
    bool bias = true;
};

// The input is [N, 1, spatial...]; `first` turns its one channel into C, and `second` filters
// those C channels one by one. The length of `spatial`, 1 or 2, decides whether the convs are
// one-dim or two-dim, and the lists in both convs must match it.
struct ChainCase {
    std::string what;
    std::int64_t N;
    Dims spatial;  // of the input
    std::int64_t C;
    ChainConv first, second;
    bool relu = true;
    std::string weights = "fp32";  // "fp32", "fp16", "int8"
    std::int64_t pointwise = 0;    // output channels of a 1x1 conv after the depthwise one (0: none)
    std::string pointwisePad = "valid";
};

// The order matters to the tests below: the first entry must be the plain chain with a relu, the
// first entry with a 1x1 conv must be two-dim and without a relu, and the last entry must be the
// one-dim chain with a 1x1 conv. Add new cases between these.
std::vector<ChainCase> chainCases() {
    // With 3x3 filters, stride 2 and one row or column of padding on each side, a 301 by 70 input
    // becomes 151 by 35 after the first conv and 76 by 18 after the second.
    const ChainConv s2{{3, 3}, {2, 2}, {1, 1}, "custom", {1, 1, 1, 1}};
    return {
        {"front end: s2 pad 1, several bands and channel blocks", 1, {301, 70}, 40, s2, s2},
        {"tall and narrow: many bands, no relu", 1, {1200, 4}, 8,
         {{3, 3}, {1, 1}, {1, 1}, "same", {}}, {{3, 3}, {1, 1}, {1, 1}, "same", {}}, false},
        {"dilated depthwise, valid padding, no biases", 2, {97, 33}, 12,
         {{3, 3}, {2, 2}, {1, 1}, "valid", {}, false}, {{3, 3}, {1, 1}, {2, 2}, "valid", {}, false}},
        {"same_lower, uneven strides and filters", 1, {150, 41}, 9,
         {{3, 5}, {2, 1}, {1, 2}, "same_lower", {}}, {{5, 3}, {2, 2}, {1, 1}, "same_lower", {}}},
        {"uneven custom pads, stride 3 rows", 1, {211, 29}, 17,
         {{3, 3}, {1, 2}, {1, 1}, "custom", {2, 0, 1, 2}}, {{3, 3}, {3, 2}, {1, 1}, "custom", {0, 2, 2, 1}}},
        {"one-dim", 2, {700}, 24, {{5}, {2}, {1}, "custom", {2, 2}}, {{3}, {1}, {2}, "same", {}}},
        {"fp16 weights", 1, {181, 64}, 32, s2, s2, true, "fp16"},
        {"int8 weights", 1, {181, 64}, 32, s2, s2, true, "int8"},
        {"output smaller than a band, one channel", 1, {7, 5}, 1, s2, s2},
        {"split rows: a 7x7 depthwise filter, outputs past the last whole register", 1, {30, 140}, 6,
         {{3, 3}, {1, 1}, {1, 1}, "same", {}}, {{7, 7}, {2, 2}, {1, 1}, "custom", {3, 3, 3, 3}}},
        {"split rows: odd rows, a 1x5 filter reading past both halves' ends", 1, {20, 67}, 5,
         {{3, 3}, {1, 1}, {1, 1}, "same", {}}, {{1, 5}, {1, 2}, {1, 1}, "custom", {0, 0, 2, 2}}},
        {"with a 1x1 conv: packed products over bands with a short last one", 1, {301, 70}, 40, s2, s2, false, "fp32", 50},
        {"with a 1x1 conv: two images, few channels", 2, {97, 33}, 12,
         {{3, 3}, {2, 2}, {1, 1}, "valid", {}, false}, {{3, 3}, {1, 1}, {2, 2}, "valid", {}, false}, true, "fp32", 7, "same"},
        {"with a 1x1 conv: one-dim", 2, {700}, 24, {{5}, {2}, {1}, "custom", {2, 2}}, {{3}, {1}, {2}, "same", {}}, true, "fp32",
         48, "custom"},
    };
}

// Output length of a conv along one dimension. For 211 rows with a filter of 3, stride 1 and pads
// 2 and 0 it gives (211 + 2 - 3) / 1 + 1 = 211; a second filter of 3 with stride 3 and pads 0 and
// 2 then gives 210 / 3 + 1 = 71. The padded input must be at least as long as the dilated filter,
// since integer division truncates toward zero and would not round a negative span down.
std::int64_t chainOutDim(std::int64_t d, std::int64_t k, std::int64_t s, std::int64_t dil, const std::string& padType,
                         std::int64_t before, std::int64_t after) {
    // Span of the dilated filter: 3 taps at dilation 2 cover 5 positions.
    const std::int64_t keff = (k - 1) * dil + 1;
    // Both "same" modes give the input length over the stride, rounded up, whatever the filter: 41
    // at stride 2 gives 21. They differ in which side gets the odd padding element, which does not
    // change the size.
    if (padType == "same" || padType == "same_lower") return (d + s - 1) / s;
    if (padType == "valid") before = after = 0;
    return (d + before + after - keff) / s + 1;
}

// Pads are read only for the "custom" type, because the other cases leave the vector empty.
Dims chainOut(const Dims& in, const ChainConv& c) {
    Dims out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const bool custom = c.padType == "custom";
        out.push_back(chainOutDim(in[i], c.k[i], c.strides[i], c.dilations[i], c.padType, custom ? c.pad[2 * i] : 0,
                                  custom ? c.pad[2 * i + 1] : 0));
    }
    return out;
}

// An empty shape counts as one element, as for a scalar.
std::int64_t chainCount(const Dims& d) {
    std::int64_t n = 1;
    for (auto v : d) n *= v;
    return n;
}

// Adds either conv of the chain. `outSpatial` becomes the declared output shape, so it must come
// from chainOut(): a prediction fails when a conv makes a shape other than the declared one.
MilValue chainConvOp(ModelWriter& w, const ChainCase& c, const ChainConv& conv, const MilValue& x, bool depthwise,
                     const Dims& outSpatial, const std::string& name) {
    // One shape serves both convs. The first has a single input channel and one group, the
    // depthwise one has C groups of one channel each, so both weights are [C, 1, k...]. The
    // `groups` argument is what tells them apart.
    Dims shape{c.C, 1};
    shape.insert(shape.end(), conv.k.begin(), conv.k.end());
    // The fixed seeds give the fused and the reference model identical weights, while different
    // seeds for the two convs keep a mix-up of their filters from going unnoticed.
    const auto values = randomValues(static_cast<std::size_t>(chainCount(shape)), depthwise ? 71u : 72u, 0.4f);
    MilValue wt = c.weights == "int8" ? w.int8Weight(name + "_w", shape, values) : w.constant(name + "_w", c.weights, shape, values);
    std::vector<ModelWriter::Arg> args{{"x", x}, {"weight", wt}, {"pad_type", w.string(conv.padType)},
                                       {"strides", w.ints(Ints(conv.strides.begin(), conv.strides.end()))},
                                       {"dilations", w.ints(Ints(conv.dilations.begin(), conv.dilations.end()))},
                                       {"groups", w.scalarInt(depthwise ? static_cast<std::int32_t>(c.C) : 1)}};
    // `pad` is passed for the custom type alone; in the other modes the op works its padding out
    // from `pad_type`.
    if (conv.padType == "custom") args.emplace_back("pad", w.ints(conv.pad));
    if (conv.bias)
        args.emplace_back("bias", w.constant(name + "_b", "fp32", {c.C},
                                             randomValues(static_cast<std::size_t>(c.C), depthwise ? 73u : 74u, 0.3f)));
    Dims out{c.N, c.C};
    out.insert(out.end(), outSpatial.begin(), outSpatial.end());
    return w.op("conv", args, "fp32", out, name);
}

// The 1x1 conv of the case over x (spatial size `spatial`), as "y".
MilValue pointwiseOp(ModelWriter& w, const ChainCase& c, const MilValue& x, const Dims& spatial) {
    // The weight is [pointwise, C, 1...], with one trailing 1 per spatial dimension. At stride 1
    // and with zero pads a 1x1 filter keeps the spatial size under "valid", "same" and "custom"
    // alike, so the output can reuse `spatial`.
    Dims shape{c.pointwise, c.C};
    for (std::size_t i = 0; i < spatial.size(); ++i) shape.push_back(1);
    const Ints ones(spatial.size(), 1), zeros(2 * spatial.size(), 0);
    std::vector<ModelWriter::Arg> args{
        {"x", x}, {"weight", w.constant("pw_w", "fp32", shape, randomValues(static_cast<std::size_t>(chainCount(shape)), 87, 0.3f))},
        {"bias", w.constant("pw_b", "fp32", {c.pointwise}, randomValues(static_cast<std::size_t>(c.pointwise), 88, 0.3f))},
        {"pad_type", w.string(c.pointwisePad)}, {"strides", w.ints(ones)}, {"dilations", w.ints(ones)}};
    if (c.pointwisePad == "custom") args.emplace_back("pad", w.ints(zeros));
    Dims out{c.N, c.pointwise};
    out.insert(out.end(), spatial.begin(), spatial.end());
    return w.op("conv", args, "fp32", out, "y");
}

// The chain as a model; `extra`: "" (nothing else), "output" (the
// intermediate is also returned), "consumer" (another op reads it too) or
// "depthwise" (the depthwise result is also returned).
std::filesystem::path writeChain(const ChainCase& c, const std::string& extra, const std::filesystem::path& dir) {
    // The last op of the chain must be called "y", the name predictY() reads, so the depthwise
    // conv gets that name only when no 1x1 conv follows it. The file name depends on `extra`
    // alone: two different cases written with the same `extra` need separate directories.
    ModelWriter w;
    Dims in{c.N, 1};
    in.insert(in.end(), c.spatial.begin(), c.spatial.end());
    const MilValue x = w.input("x", "fp32", in);
    const Dims s1 = chainOut(c.spatial, c.first), s2 = chainOut(s1, c.second);
    // From here on `mid` is whatever the depthwise conv reads: the relu's result if there is a
    // relu, otherwise that of the first conv. The "output" and "consumer" variants therefore hold
    // on to the value directly before the depthwise conv.
    MilValue mid = chainConvOp(w, c, c.first, x, false, s1, "first");
    if (c.relu) mid = w.op("relu", {{"x", mid}}, "fp32", mid.shape, "rectified");
    const MilValue dw = chainConvOp(w, c, c.second, mid, true, s2, c.pointwise > 0 ? "dw" : "y");
    w.output(c.pointwise > 0 ? pointwiseOp(w, c, dw, s2) : dw);
    if (extra == "depthwise") w.output(dw);
    if (extra == "output") w.output(mid);
    if (extra == "consumer") w.output(w.op("mul", {{"x", mid}, {"y", w.scalar(2.0f)}}, "fp32", mid.shape, "twice"));
    return w.write(dir / (extra.empty() ? "fused.mlmodelc" : extra + ".mlmodelc"));
}

// The depthwise conv of a case (its `second`) over input of its first conv's
// output size, then its 1x1 conv; with `returnDepthwise` the depthwise
// result is an output too, so the two run apart.
std::filesystem::path writeDepthwisePointwise(const ChainCase& c, bool returnDepthwise, const std::filesystem::path& dir) {
    // Needs a case with `pointwise` above 0. The first conv is not written; only its output size
    // is used, as the shape of the input. The depthwise conv gets the same weights as in
    // writeChain(), since the seeds are fixed.
    ModelWriter w;
    const Dims s1 = chainOut(c.spatial, c.first), s2 = chainOut(s1, c.second);
    Dims in{c.N, c.C};
    in.insert(in.end(), s1.begin(), s1.end());
    const MilValue dw = chainConvOp(w, c, c.second, w.input("x", "fp32", in), true, s2, "dw");
    w.output(pointwiseOp(w, c, dw, s2));
    if (returnDepthwise) w.output(dw);
    return w.write(dir / (returnDepthwise ? "apart.mlmodelc" : "fused.mlmodelc"));
}

// Output "y" of a model for random input "x" of this shape.
std::vector<float> predictY(const std::filesystem::path& model, const Dims& in, unsigned seed) {
    // The model is loaded anew on each call, so both the load and the prediction run under the
    // thread limit and instruction set in force at that moment. Equal `in` and `seed` give equal
    // input, which the comparisons between two models depend on.
    const auto x = randomValues(static_cast<std::size_t>(chainCount(in)), seed, 1.0f);
    ml::MLMultiArray a(in, ml::MLMultiArrayDataType::Float32);
    a.setFloats(x.data(), x.size());
    const ml::MLModel m = ml::MLModel::load(model);
    const auto out = m.prediction(ml::MLDictionaryFeatureProvider({{"x", ml::MLFeatureValue(a)}}));
    const auto y = *out.multiArray("y");
    std::vector<float> v(static_cast<std::size_t>(y.count()));
    for (std::int64_t i = 0; i < y.count(); ++i) v[static_cast<std::size_t>(i)] = y[i];
    return v;
}

// The seed is fixed so that every variant of a case sees the same input.
std::vector<float> chainPredict(const std::filesystem::path& model, const ChainCase& c) {
    Dims in{c.N, 1};
    in.insert(in.end(), c.spatial.begin(), c.spatial.end());
    return predictY(model, in, 75);
}

// Mismatching elements of the fused chain against the unfused ops.
int chainMismatches(const ChainCase& c, std::string* firstFailure = nullptr) {
    // Returns 0 when the two agree, the number of differing elements otherwise, or -1 when the
    // sizes differ; callers must test for nonzero, not for above zero. In the reference, returning
    // the intermediate keeps the first conv apart, but a two-dim depthwise conv and its 1x1 conv
    // still run as one step. That pairing gets its own comparison in the DepthwisePointwiseFusion
    // test.
    testsupport::TempDirectory dir;
    const auto fused = chainPredict(writeChain(c, "", dir.path()), c);
    const auto reference = chainPredict(writeChain(c, "output", dir.path()), c);
    if (fused.size() != reference.size()) return -1;
    int bad = 0;
    for (std::size_t i = 0; i < fused.size(); ++i) {
        const float g = fused[i], v = reference[i];
        // Written as a negated `<=` so that a NaN on either side counts as a mismatch. The
        // allowance is absolute plus relative: for a reference of 2 it is 3e-5.
        if (!(std::abs(g - v) <= 1e-5f + 1e-5f * std::abs(v))) {
            if (firstFailure && bad == 0) *firstFailure = "at " + std::to_string(i) + ": " + std::to_string(g) + " vs " + std::to_string(v);
            ++bad;
        }
    }
    return bad;
}

// ---- a leaky relu and an add taken over by a one-dim conv ----------------------

struct FusionCase {
    // `stride` belongs to the conv_transpose and must be even, because writeBlock() pads by half
    // of it on each side. `length` is the input length, which the first conv keeps.
    std::string what;
    std::int64_t channels, length, outChannels, stride;
    std::string weights;      // "fp32", "fp16" or "int8"
    bool broadcastResidual;   // the add's other operand is [1, C, 1]: no residual fusion
};

// The plan test below takes the first entry as a block where everything fuses and the last as the
// one with a broadcast add, so both must keep their places.
std::vector<FusionCase> fusionCases() {
    return {
        {"packed products, fp32", 40, 90, 24, 4, "fp32", false},
        {"packed products, fp16", 48, 75, 32, 8, "fp16", false},
        {"packed products, int8 per channel", 40, 66, 24, 4, "int8", false},
        {"few channels: the other kernels", 6, 50, 4, 2, "fp32", false},
        {"broadcast add stays an add", 40, 60, 24, 2, "fp32", true},
    };
}

// leaky relu -> conv k3 dilated 3 -> add -> leaky relu -> conv_transpose (kernel 2 stride).
std::filesystem::path writeBlock(const FusionCase& c, bool intermediates, const std::filesystem::path& dir) {
    // Builds a residual block: the add sums the conv's result with the block's own input x, not
    // with the activation's result. For that the conv must keep both channels and length. Its 3
    // taps at dilation 3 span 7 positions, and 3 elements of padding on each side make up for the
    // 6 lost.
    ModelWriter w;
    const Dims in{1, c.channels, c.length};
    const MilValue x = w.input("x", "fp32", in);
    const auto a = w.op("leaky_relu", {{"x", x}, {"alpha", w.scalar(0.1f)}}, "fp32", in, "a");
    // Only the two filters follow the case's weight type; the biases are fp32 throughout.
    const auto weight = [&](const std::string& name, const Dims& shape, unsigned seed) {
        const auto values = randomValues(static_cast<std::size_t>(chainCount(shape)), seed, 0.3f);
        return c.weights == "int8" ? w.int8Weight(name, shape, values) : w.constant(name, c.weights, shape, values);
    };
    const auto cw = weight("cw", {c.channels, c.channels, 3}, 81);
    const auto cb = w.constant("cb", "fp32", {c.channels}, randomValues(static_cast<std::size_t>(c.channels), 82, 0.3f));
    const auto conv = w.op("conv",
                           {{"x", a}, {"weight", cw}, {"bias", cb}, {"pad_type", w.string("custom")}, {"pad", w.ints({3, 3})},
                            {"dilations", w.ints({3})}, {"strides", w.ints({1})}},
                           "fp32", in, "conv");
    // The constant [1, C, 1] stretches along the length, so this operand no longer has the shape
    // of the conv's result, and the add has to stay a step of its own.
    MilValue other = x;
    if (c.broadcastResidual)
        other = w.constant("shift", "fp32", {1, c.channels, 1}, randomValues(static_cast<std::size_t>(c.channels), 83, 0.3f));
    const auto sum = w.op("add", {{"x", other}, {"y", conv}}, "fp32", in, "sum");
    const auto b = w.op("leaky_relu", {{"x", sum}, {"alpha", w.scalar(0.2f)}}, "fp32", in, "b");
    const auto s = static_cast<std::int32_t>(c.stride);
    // The transposed conv's weight has its input channels first, the reverse of the plain conv
    // above. With a kernel of twice the stride and half a stride cut from each end, length 90 at
    // stride 4 gives 89 * 4 + 8 - 4 = 360, which is length times stride as declared below.
    const auto tw = weight("tw", {c.channels, c.outChannels, 2 * c.stride}, 84);
    const auto tb = w.constant("tb", "fp32", {c.outChannels}, randomValues(static_cast<std::size_t>(c.outChannels), 85, 0.3f));
    w.output(w.op("conv_transpose",
                  {{"x", b}, {"weight", tw}, {"bias", tb}, {"strides", w.ints({s})}, {"pad_type", w.string("custom")},
                   {"pad", w.ints({s / 2, s / 2})}},
                  "fp32", {1, c.outChannels, c.length * c.stride}, "y"));
    // Returning each value between the ops gives it a second reader, which keeps the five ops as
    // five steps and makes this model the reference.
    if (intermediates)
        for (const auto& v : {a, conv, sum, b}) w.output(v);
    return w.write(dir / (intermediates ? "ops.mlmodelc" : "fused.mlmodelc"));
}

std::vector<float> blockPredict(const std::filesystem::path& model, const FusionCase& c) {
    return predictY(model, {1, c.channels, c.length}, 86);
}

}  // namespace

TEST(ConvChainFusion, MatchesTheOpsRunOneByOne) {
    for (const auto& c : chainCases()) {
        std::string failure;
        EXPECT_EQ(chainMismatches(c, &failure), 0) << c.what << " " << failure;
    }
}

TEST(ConvChainFusion, PortableKernelsMatchTheOpsRunOneByOne) {
    // A fresh process, so the kernels read the setting before their first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set before the death test starts, so that the child process inherits it. The threadsafe
    // style runs the test binary again instead of continuing from a fork, and the child therefore
    // picks its kernels afresh.
    testsupport::ScopedEnvironment env("ZURUDUVE_ML_ISA", "generic");
    // The child reports through its exit code: one for each failing case, and one more if the
    // generic kernels are not the ones in use. Without that last check the test could pass on the
    // machine's usual kernels. Cases are counted by `!= 0`, as adding up the raw results would let
    // a -1 cancel a real mismatch.
    EXPECT_EXIT(
        {
            int bad = std::string(platform::accel::directConvIsa()) == "generic" ? 0 : 1;
            for (const auto& c : chainCases()) bad += chainMismatches(c) != 0 ? 1 : 0;
            std::exit(bad);
        },
        testing::ExitedWithCode(0), "");
}

// The fused chain's bands are set by the shape: the same bits at every pool
// width, on every instruction set.
TEST(ConvChainFusion, BitsDoNotDependOnTheThreadCountOnAnyInstructionSet) {
    for (const auto& c : chainCases()) {
        testsupport::TempDirectory dir;
        const auto model = writeChain(c, "", dir.path());
        testsupport::forEachIsa([&](platform::accel::Isa isa) {
            platform::accel::setMaxParallelism(1);
            // The single-thread result is taken anew for each instruction set. Equal bits are
            // asked for between thread counts on one set, not between sets.
            const auto one = chainPredict(model, c);
            for (const std::size_t threads : testsupport::threadCounts()) {
                platform::accel::setMaxParallelism(threads);
                const auto split = chainPredict(model, c);
                ASSERT_EQ(split.size(), one.size()) << c.what;
                EXPECT_EQ(std::memcmp(one.data(), split.data(), one.size() * sizeof(float)), 0)
                    << c.what << " on " << platform::accel::isaName(isa) << " at " << threads << " threads";
            }
            // 0 puts the default width back, so the next round does not start from the last count
            // tried.
            platform::accel::setMaxParallelism(0);
        });
    }
}

TEST(ConvChainFusion, AppliesOnlyWhenNothingElseReadsTheIntermediate) {
    // A two-dim chain with a relu; its copy without one shows that the relu is optional for the
    // fusion.
    const ChainCase base = chainCases().front();
    ChainCase noRelu = base;
    noRelu.relu = false;
    testsupport::TempDirectory dir;
    EXPECT_EQ(testsupport::plannedOpTypes(writeChain(base, "", dir.path())), std::vector<std::string>({"conv"}));
    // Written to a subdirectory because `base` already uses the same file name in the parent.
    EXPECT_EQ(testsupport::plannedOpTypes(writeChain(noRelu, "", dir.path() / "a")), std::vector<std::string>({"conv"}));
    EXPECT_EQ(testsupport::plannedOpTypes(writeChain(base, "output", dir.path())), std::vector<std::string>({"conv", "relu", "conv"}));
    EXPECT_EQ(testsupport::plannedOpTypes(writeChain(base, "consumer", dir.path())),
              std::vector<std::string>({"conv", "relu", "conv", "mul"}));
    // Without a relu the value shared with the mul is the first conv's own result, and that alone
    // is enough to keep the two convs apart.
    EXPECT_EQ(testsupport::plannedOpTypes(writeChain(noRelu, "consumer", dir.path() / "a")),
              std::vector<std::string>({"conv", "conv", "mul"}));
    // The 1x1 conv joins only while nothing else reads the depthwise result.
    const auto cases = chainCases();
    // Picks the two-dim case that has no relu, so no relu can appear in the step lists expected
    // for it below.
    const ChainCase pointwise = *std::find_if(cases.begin(), cases.end(), [](const ChainCase& c) { return c.pointwise > 0; });
    EXPECT_EQ(testsupport::plannedOpTypes(writeChain(pointwise, "", dir.path() / "p")), std::vector<std::string>({"conv"}));
    // One-dim: the 1x1 conv stays apart, where it splits over the pool.
    EXPECT_EQ(testsupport::plannedOpTypes(writeChain(cases.back(), "", dir.path() / "q")), std::vector<std::string>({"conv", "conv"}));
    // Returning the depthwise result drops the 1x1 conv from the chain but leaves the first two
    // convs fused: two steps, not three.
    EXPECT_EQ(testsupport::plannedOpTypes(writeChain(pointwise, "depthwise", dir.path() / "p")), std::vector<std::string>({"conv", "conv"}));
    // Without the chain, the depthwise conv and the 1x1 conv still run as one step.
    // (the first conv takes over its relu here: three convs would mean the last two apart).
    EXPECT_EQ(testsupport::plannedOpTypes(writeChain(pointwise, "output", dir.path() / "p")), std::vector<std::string>({"conv", "conv"}));
}

TEST(ConvChainFusion, NotAppliedToOtherChains) {
    testsupport::TempDirectory dir;
    // The second conv is not depthwise (one group over all channels).
    {
        // Without a `groups` argument the second filter, [4, 4, 3, 3], mixes all four channels.
        // Each unpadded 3x3 conv takes 2 off both sides, hence 20, 18 and 16.
        ModelWriter w;
        const MilValue x = w.input("x", "fp32", {1, 1, 20, 20});
        const MilValue w0 = w.constant("w0", "fp32", {4, 1, 3, 3}, randomValues(36, 76, 0.3f));
        const MilValue w1 = w.constant("w1", "fp32", {4, 4, 3, 3}, randomValues(144, 77, 0.3f));
        const MilValue a = w.op("conv", {{"x", x}, {"weight", w0}}, "fp32", {1, 4, 18, 18}, "a");
        w.output(w.op("conv", {{"x", a}, {"weight", w1}}, "fp32", {1, 4, 16, 16}, "y"));
        EXPECT_EQ(testsupport::plannedOpTypes(w.write(dir.path() / "dense.mlmodelc")), std::vector<std::string>({"conv", "conv"}));
    }
    // The depthwise filter is an input, not known at load.
    {
        // The same chain as one that fuses, except that the filter arrives with the prediction, so
        // there are no values to prepare when the model is loaded.
        ModelWriter w;
        const MilValue x = w.input("x", "fp32", {1, 1, 20, 20});
        const MilValue w1 = w.input("w1", "fp32", {4, 1, 3, 3});
        const MilValue w0 = w.constant("w0", "fp32", {4, 1, 3, 3}, randomValues(36, 78, 0.3f));
        const MilValue a = w.op("conv", {{"x", x}, {"weight", w0}}, "fp32", {1, 4, 18, 18}, "a");
        w.output(w.op("conv", {{"x", a}, {"weight", w1}, {"groups", w.scalarInt(4)}}, "fp32", {1, 4, 16, 16}, "y"));
        EXPECT_EQ(testsupport::plannedOpTypes(w.write(dir.path() / "input.mlmodelc")), std::vector<std::string>({"conv", "conv"}));
    }
    // After the chain, 1x1 convs that stride, pad or are grouped stay apart.
    for (const std::string what : {"stride", "pad", "groups"}) {
        ModelWriter w;
        const MilValue x = w.input("x", "fp32", {1, 1, 20, 20});
        const MilValue w0 = w.constant("w0", "fp32", {4, 1, 3, 3}, randomValues(36, 78, 0.3f));
        const MilValue w1 = w.constant("w1", "fp32", {4, 1, 3, 3}, randomValues(36, 79, 0.3f));
        // Two groups over four channels leave two input channels per filter, so the weight has 8
        // values instead of 16.
        const MilValue w2 = w.constant("w2", "fp32", {4, what == "groups" ? 2 : 4, 1, 1}, randomValues(what == "groups" ? 8 : 16, 80, 0.3f));
        const MilValue a = w.op("conv", {{"x", x}, {"weight", w0}}, "fp32", {1, 4, 18, 18}, "a");
        const MilValue b = w.op("conv", {{"x", a}, {"weight", w1}, {"groups", w.scalarInt(4)}}, "fp32", {1, 4, 16, 16}, "b");
        // Exactly one property departs from a plain 1x1 conv in each round. The declared size
        // follows: 16 / 2 = 8 with the stride, 16 + 2 = 18 with the padding, and 16 with the
        // groups.
        const std::int32_t s = what == "stride" ? 2 : 1, p = what == "pad" ? 1 : 0;
        w.output(w.op("conv",
                      {{"x", b}, {"weight", w2}, {"strides", w.ints({s, s})}, {"pad_type", w.string("custom")}, {"pad", w.ints({p, p, p, p})},
                       {"groups", w.scalarInt(what == "groups" ? 2 : 1)}},
                      "fp32", {1, 4, 16 / s + 2 * p, 16 / s + 2 * p}, "y"));
        // Two steps mean that the first conv and the depthwise conv are still one and only the 1x1
        // conv stands apart.
        EXPECT_EQ(testsupport::plannedOpTypes(w.write(dir.path() / (what + ".mlmodelc"))), std::vector<std::string>({"conv", "conv"})) << what;
    }
}

TEST(ConvChainFusion, AWrongDeclaredIntermediateFailsAsTheOpsWould) {
    // Either intermediate declared wrongly: the first conv's, or the depthwise result before a 1x1 conv.
    for (const bool depthwise : {false, true}) {
        testsupport::TempDirectory dir;
        ModelWriter w;
        const MilValue x = w.input("x", "fp32", {1, 1, 20, 20});
        const MilValue w0 = w.constant("w0", "fp32", {4, 1, 3, 3}, randomValues(36, 79, 0.3f));
        const MilValue w1 = w.constant("w1", "fp32", {4, 1, 3, 3}, randomValues(36, 80, 0.3f));
        // Declared 17 rows high in the first round, where 20 rows under a 3-row filter make 18. In
        // the second round this shape is right and the width of b is the wrong one, 15 instead of
        // 16.
        const MilValue a = w.op("conv", {{"x", x}, {"weight", w0}}, "fp32", {1, 4, depthwise ? 18 : 17, 18}, "a");  // makes [1, 4, 18, 18]
        const MilValue b = w.op("conv", {{"x", a}, {"weight", w1}, {"groups", w.scalarInt(4)}}, "fp32",
                                {1, 4, 16, depthwise ? 15 : 16}, depthwise ? "b" : "y");  // makes [1, 4, 16, 16]
        if (depthwise) {
            const MilValue w2 = w.constant("w2", "fp32", {3, 4, 1, 1}, randomValues(12, 81, 0.3f));
            w.output(w.op("conv", {{"x", b}, {"weight", w2}}, "fp32", {1, 3, 16, 16}, "y"));
        } else {
            w.output(b);
        }
        const auto path = w.write(dir.path() / "wrong.mlmodelc");
        // Without this the test could pass on separate ops that check their own results. The plan
        // must hold a single step, so that the error has to come from the fused conv, which does
        // not otherwise need the intermediate's shape.
        ASSERT_EQ(testsupport::plannedOpTypes(path), std::vector<std::string>({"conv"}));
        // The values are of no concern, as the prediction has to fail over a shape.
        ml::MLMultiArray in({1, 1, 20, 20}, ml::MLMultiArrayDataType::Float32);
        // Loaded outside the try block: the wrong shape must get through loading and be reported
        // by the prediction.
        const ml::MLModel m = ml::MLModel::load(path);
        try {
            (void)m.prediction(ml::MLDictionaryFeatureProvider({{"x", ml::MLFeatureValue(in)}}));
            ADD_FAILURE() << "a prediction with a wrongly declared intermediate succeeded";
        } catch (const ml::MLModelError& e) {
            // Any model error would land here, so the message is checked too; it must speak of the
            // declared shape.
            EXPECT_NE(std::string(e.what()).find("declared"), std::string::npos) << e.what();
        }
    }
}

TEST(ConvFusion, MatchesTheOpsRunOneByOne) {
    for (const auto& c : fusionCases()) {
        testsupport::TempDirectory dir;
        const auto fused = blockPredict(writeBlock(c, false, dir.path()), c);
        const auto reference = blockPredict(writeBlock(c, true, dir.path()), c);
        ASSERT_EQ(fused.size(), reference.size()) << c.what;
        int bad = 0;
        std::string first;
        // The condition does two jobs: `bad++` runs for each mismatch, while the message is built
        // for the first one alone. The negated comparison counts NaN as a mismatch as well. The
        // absolute allowance, 1e-4, is ten times that of the chain tests.
        for (std::size_t i = 0; i < fused.size(); ++i)
            if (!(std::abs(fused[i] - reference[i]) <= 1e-4f + 1e-5f * std::abs(reference[i])) && bad++ == 0)
                first = "at " + std::to_string(i) + ": " + std::to_string(fused[i]) + " vs " + std::to_string(reference[i]);
        EXPECT_EQ(bad, 0) << c.what << " " << first;
    }
}

TEST(ConvFusion, TakesOverTheActivationAndTheAddOnlyWhenNothingElseReadsThem) {
    testsupport::TempDirectory dir;
    const auto cases = fusionCases();
    // A fused step goes by the type of its last op. The leaky relu, the conv and the add show up
    // as "add", and the second leaky relu has gone into the conv_transpose, so five ops leave two
    // steps.
    EXPECT_EQ(testsupport::plannedOpTypes(writeBlock(cases[0], false, dir.path())), std::vector<std::string>({"add", "conv_transpose"}));
    EXPECT_EQ(testsupport::plannedOpTypes(writeBlock(cases[0], true, dir.path())),
              std::vector<std::string>({"leaky_relu", "conv", "add", "leaky_relu", "conv_transpose"}));
    // A broadcast add keeps its own step; the activation is still taken over.
    EXPECT_EQ(testsupport::plannedOpTypes(writeBlock(cases.back(), false, dir.path() / "b")), std::vector<std::string>({"conv", "add", "conv_transpose"}));
}

namespace {

// y = conv_a(x) + conv_b(x): both convs could take the add over, only one may.
std::filesystem::path writeTwoBranches(bool intermediates, const std::filesystem::path& dir) {
    // Both convs map 40 channels to 32 and keep the length of 70, as one element of padding on
    // each side makes up for the 3-tap filter. Their results thus have the same shape, and either
    // could serve as the other's residual.
    ModelWriter w;
    const Dims in{1, 40, 70};
    const MilValue x = w.input("x", "fp32", in);
    std::vector<MilValue> branches;
    for (unsigned i = 0; i < 2; ++i) {
        const std::string n = i == 0 ? "a" : "b";
        // Separate seeds make the branches differ, so adding one of them twice would change the
        // sum and show in the comparison.
        const auto cw = w.constant(n + "w", "fp32", {32, 40, 3}, randomValues(32 * 40 * 3, 91 + i, 0.3f));
        branches.push_back(w.op("conv",
                                {{"x", x}, {"weight", cw}, {"pad_type", w.string("custom")}, {"pad", w.ints({1, 1})},
                                 {"dilations", w.ints({1})}, {"strides", w.ints({1})}},
                                "fp32", {1, 32, 70}, n));
    }
    w.output(w.op("add", {{"x", branches[0]}, {"y", branches[1]}}, "fp32", {1, 32, 70}, "y"));
    if (intermediates)
        for (const auto& v : branches) w.output(v);
    return w.write(dir / (intermediates ? "ops.mlmodelc" : "fused.mlmodelc"));
}

}  // namespace

TEST(ConvFusion, AnAddOfTwoConvsIsTakenOverByOneOfThemOnly) {
    testsupport::TempDirectory dir;
    const auto fused = predictY(writeTwoBranches(false, dir.path()), {1, 40, 70}, 87);
    const auto reference = predictY(writeTwoBranches(true, dir.path()), {1, 40, 70}, 87);
    ASSERT_EQ(fused.size(), reference.size());
    int bad = 0;
    for (std::size_t i = 0; i < fused.size(); ++i)
        bad += !(std::abs(fused[i] - reference[i]) <= 1e-4f + 1e-5f * std::abs(reference[i]));
    EXPECT_EQ(bad, 0);
    // One conv runs by itself and the other is inside the "add" step. The plain conv has to come
    // first, because the fused step adds its finished result.
    EXPECT_EQ(testsupport::plannedOpTypes(writeTwoBranches(false, dir.path() / "p")), std::vector<std::string>({"conv", "add"}));
}

// A leaky relu or a conv result that another op also reads stays its own step.
TEST(ConvFusion, AValueAnotherOpReadsIsNotSwallowed) {
    testsupport::TempDirectory dir;
    for (const std::string shared : {"activation", "conv"}) {
        ModelWriter w;
        const Dims in{1, 40, 70};
        const MilValue x = w.input("x", "fp32", in);
        const auto a = w.op("leaky_relu", {{"x", x}, {"alpha", w.scalar(0.1f)}}, "fp32", in, "a");
        const auto cw = w.constant("cw", "fp32", {40, 40, 3}, randomValues(40 * 40 * 3, 95, 0.3f));
        const auto conv = w.op("conv",
                               {{"x", a}, {"weight", cw}, {"pad_type", w.string("custom")}, {"pad", w.ints({1, 1})},
                                {"dilations", w.ints({1})}, {"strides", w.ints({1})}},
                               "fp32", in, "conv");
        // The add takes x itself as the other operand, which has the shape of the conv's result,
        // so nothing but the second reader below stands in the way of a full fusion.
        w.output(w.op("add", {{"x", x}, {"y", conv}}, "fp32", in, "y"));
        // Gives a second reader to one value per round: the conv's result or the activation's.
        w.output(w.op("mul", {{"x", shared == "conv" ? conv : a}, {"y", w.scalar(2.0f)}}, "fp32", in, "twice"));
        const auto steps = testsupport::plannedOpTypes(w.write(dir.path() / (shared + ".mlmodelc")));
        // The other half still fuses in each round. With the conv shared, the conv takes in the
        // leaky relu but leaves the add alone; with the activation shared, the conv and the add
        // become one step behind a separate leaky relu.
        EXPECT_EQ(steps, shared == "conv" ? std::vector<std::string>({"conv", "add", "mul"})
                                          : std::vector<std::string>({"leaky_relu", "add", "mul"}))
            << shared;
    }
}

TEST(DepthwisePointwiseFusion, MatchesTheOpsRunOneByOne) {
    // The chain cases with a 1x1 conv, from their depthwise conv on; and one
    // whose bands fall wholly in the padding below the input.
    std::vector<ChainCase> cases;
    for (const auto& c : chainCases())
        if (c.pointwise > 0) cases.push_back(c);
    ChainCase padded = cases.front();
    padded.what = "padding past the input's last row";
    // The first conv leaves 151 rows, and 40 rows of padding below make 151 + 40 - 3 + 1 = 189
    // output rows. Output row r reads rows r to r + 2, so the last 38, from row 151 on, read
    // nothing but padding. A band made up of such rows has no input row to start from.
    padded.second = {{3, 3}, {1, 1}, {1, 1}, "custom", {0, 40, 1, 1}};
    cases.push_back(padded);
    for (const auto& c : cases) {
        testsupport::TempDirectory dir;
        const auto fusedModel = writeDepthwisePointwise(c, false, dir.path());
        const auto apartModel = writeDepthwisePointwise(c, true, dir.path());
        // One-dim convs stay apart: their bands would be whole images, one thread each.
        const bool oneDim = c.spatial.size() == 1;
        // Checks the plan before the numbers: if the two models ran the same steps, comparing
        // their outputs would show nothing about the fusion.
        EXPECT_EQ(testsupport::plannedOpTypes(fusedModel), oneDim ? std::vector<std::string>({"conv", "conv"}) : std::vector<std::string>({"conv"}))
            << c.what;
        EXPECT_EQ(testsupport::plannedOpTypes(apartModel), std::vector<std::string>({"conv", "conv"})) << c.what;
        Dims in{c.N, c.C};
        const Dims s1 = chainOut(c.spatial, c.first);
        in.insert(in.end(), s1.begin(), s1.end());
        const auto fused = predictY(fusedModel, in, 96), apart = predictY(apartModel, in, 96);
        ASSERT_EQ(fused.size(), apart.size()) << c.what;
        // On the calling thread alone: the same bits as split over the pool.
        platform::accel::setMaxParallelism(1);
        // Loaded and run at width 1, then compared bit by bit with the earlier run at the default
        // width. The comparison with the separate ops further down allows for rounding instead.
        const auto serial = predictY(fusedModel, in, 96);
        platform::accel::setMaxParallelism(0);
        EXPECT_EQ(std::memcmp(serial.data(), fused.data(), fused.size() * sizeof(float)), 0) << c.what;
        int bad = 0;
        for (std::size_t i = 0; i < fused.size(); ++i)
            if (!(std::abs(fused[i] - apart[i]) <= 1e-5f + 1e-5f * std::abs(apart[i]))) ++bad;
        EXPECT_EQ(bad, 0) << c.what;
    }
}

namespace {

// The input is [1, C, T] and the weight [O, C / groups, K], so `groups` must divide both C and O.
// K must be odd, because writeConvSilu() pads K / 2 on each side and declares an output of the
// same length T.
struct SiluCase {
    std::string what;
    std::int64_t C, T, O, K, groups;
    bool leaky = false;  // a leaky relu before the conv too
};

// x -> (leaky relu) -> one-dim conv -> silu; with `apart` the conv's result is returned too.
std::filesystem::path writeConvSilu(const SiluCase& c, bool apart, const std::filesystem::path& dir) {
    ModelWriter w;
    MilValue x = w.input("x", "fp32", {1, c.C, c.T});
    // From here x is the activation's result, so the conv below reads it without needing to know
    // whether the case has one.
    if (c.leaky) x = w.op("leaky_relu", {{"x", x}, {"alpha", w.scalar(0.1f)}}, "fp32", {1, c.C, c.T}, "a");
    const auto cw = w.constant("w", "fp32", {c.O, c.C / c.groups, c.K}, randomValues(static_cast<std::size_t>(c.O * c.C / c.groups * c.K), 97, 0.3f));
    const auto cb = w.constant("b", "fp32", {c.O}, randomValues(static_cast<std::size_t>(c.O), 98, 0.5f));
    // For a filter of 9 this is 4, and a length of 188 stays 188 + 8 - 9 + 1 = 188.
    const std::int32_t half = static_cast<std::int32_t>(c.K / 2);
    const MilValue conv = w.op("conv",
                               {{"x", x}, {"weight", cw}, {"bias", cb}, {"pad_type", w.string("custom")}, {"pad", w.ints({half, half})},
                                {"dilations", w.ints({1})}, {"strides", w.ints({1})}, {"groups", w.scalarInt(static_cast<std::int32_t>(c.groups))}},
                               "fp32", {1, c.O, c.T}, "conv");
    w.output(w.op("silu", {{"x", conv}}, "fp32", {1, c.O, c.T}, "y"));
    // The silu is then no longer the sole reader of the conv's result, which holds the two ops
    // apart.
    if (apart) w.output(conv);
    return w.write(dir / (apart ? "apart.mlmodelc" : "fused.mlmodelc"));
}

}  // namespace

// A silu that alone reads a one-dim conv's result runs on it as part of the
// conv (on each depthwise plane as it is made): the bits of the two ops, on
// one thread and on all, on each of the conv's kernels.
TEST(ConvFusion, ASiluAfterAConvMatchesTheOpsRunOneByOne) {
    // The shapes are chosen for the kernel each one reaches. 64 groups over 64 channels make a
    // depthwise conv, one group makes a dense one, a single output channel leaves thin products,
    // and 4 groups over 8 channels give two channels a group.
    const SiluCase cases[] = {
        {"a conformer's depthwise conv", 64, 188, 64, 9, 64},
        {"depthwise after a leaky relu", 48, 70, 48, 5, 48, true},
        {"dense: the packed products", 40, 120, 32, 3, 1},
        {"one output channel: the thin products", 20, 90, 1, 5, 1},
        {"grouped, two channels a group", 8, 50, 8, 3, 4},
    };
    for (const auto& c : cases) {
        testsupport::TempDirectory dir;
        const auto fused = writeConvSilu(c, false, dir.path()), apart = writeConvSilu(c, true, dir.path());
        // The fused step carries the silu's name, as the last op in it.
        EXPECT_EQ(testsupport::plannedOpTypes(fused), std::vector<std::string>({"silu"})) << c.what;
        // This holds for the leaky relu case too: the conv takes that activation in even here, so
        // the comparison for that case tests the silu's part of the fusion alone.
        EXPECT_EQ(testsupport::plannedOpTypes(apart), std::vector<std::string>({"conv", "silu"})) << c.what;
        const Dims in{1, c.C, c.T};
        const auto want = predictY(apart, in, 99);
        platform::accel::setMaxParallelism(1);
        const auto serial = predictY(fused, in, 99);
        platform::accel::setMaxParallelism(0);
        const auto split = predictY(fused, in, 99);
        ASSERT_EQ(serial.size(), want.size()) << c.what;
        ASSERT_EQ(split.size(), want.size()) << c.what;
        // Exact bits, unlike the tolerances of the other fusion tests: running the silu as part of
        // the conv must not change the arithmetic. A vectorized silu that treated leftover
        // elements differently from full registers, for instance, would fail here as soon as the
        // work was cut up in another way.
        EXPECT_EQ(std::memcmp(serial.data(), want.data(), want.size() * sizeof(float)), 0) << c.what;
        EXPECT_EQ(std::memcmp(split.data(), want.data(), want.size() * sizeof(float)), 0) << c.what;
    }
}
