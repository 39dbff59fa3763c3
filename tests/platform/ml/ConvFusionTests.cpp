// A leaky relu before a one-dim conv or conv_transpose and an add of its
// result after it, taken over by the conv at load, against the same ops run
// one by one (the model that also returns the intermediates is not fused).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/mil/MilParser.hpp"
#include "platform/ml/mil/Planner.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"

namespace {

using testsupport::MilValue;
using testsupport::ModelWriter;
using testsupport::randomValues;
using Dims = std::vector<std::int64_t>;

// One block configuration, run in both tests. what goes into the failure messages so that a
// mismatch can be tied to its case.
struct FusionCase {
    std::string what;
    // stride has to be even: writeBlock pads the conv_transpose by stride / 2 on each side and
    // declares an output of length * stride, which holds only when the halves add up to the whole
    // stride.
    std::int64_t channels, length, outChannels, stride;
    std::string weights;      // "fp32" or "fp16"
    bool broadcastResidual;   // the add's other operand is [1, C, 1]: no residual fusion
};

// The order matters: the step test picks entries 0 and 3 by index, so new cases belong at the end.
std::vector<FusionCase> fusionCases() {
    return {
        {"packed products, fp32", 40, 90, 24, 4, "fp32", false},
        {"packed products, fp16", 48, 75, 32, 8, "fp16", false},
        {"few channels: the other kernels", 6, 50, 4, 2, "fp32", false},
        {"broadcast add stays an add", 40, 60, 24, 2, "fp32", true},
    };
}

// leaky relu -> conv k3 dilated 3 -> add -> leaky relu -> conv_transpose (kernel 2 stride).
std::filesystem::path writeBlock(const FusionCase& c, bool intermediates, const std::filesystem::path& dir) {
    // Every constant has a fixed seed, so the two variants written for one case carry identical
    // weights and differ only in their outputs.
    ModelWriter w;
    const Dims in{1, c.channels, c.length};
    const MilValue x = w.input("x", "fp32", in);
    const auto a = w.op("leaky_relu", {{"x", x}, {"alpha", w.scalar(0.1f)}}, "fp32", in, "a");
    const auto cw = w.constant("cw", c.weights, {c.channels, c.channels, 3},
                               randomValues(static_cast<std::size_t>(c.channels * c.channels * 3), 81, 0.3f));
    const auto cb = w.constant("cb", "fp32", {c.channels}, randomValues(static_cast<std::size_t>(c.channels), 82, 0.3f));
    // A kernel of 3 with dilation 3 spans 7 positions, so padding of 3 on both sides keeps the
    // length, and the result can be added to x elementwise.
    const auto conv = w.op("conv",
                           {{"x", a}, {"weight", cw}, {"bias", cb}, {"pad_type", w.string("custom")}, {"pad", w.ints({3, 3})},
                            {"dilations", w.ints({3})}, {"strides", w.ints({1})}},
                           "fp32", in, "conv");
    // By default the add reads the block's own input, making it a full-size residual of the same
    // shape as the conv result.
    MilValue other = x;
    if (c.broadcastResidual)
        other = w.constant("shift", "fp32", {1, c.channels, 1}, randomValues(static_cast<std::size_t>(c.channels), 83, 0.3f));
    const auto sum = w.op("add", {{"x", other}, {"y", conv}}, "fp32", in, "sum");
    const auto b = w.op("leaky_relu", {{"x", sum}, {"alpha", w.scalar(0.2f)}}, "fp32", in, "b");
    const auto s = static_cast<std::int32_t>(c.stride);
    // The output length is (length - 1) * stride + 2 * stride - 2 * (stride / 2). With length 90
    // and stride 4 that is 356 + 8 - 4 = 360, or 90 * 4.
    const auto tw = w.constant("tw", c.weights, {c.channels, c.outChannels, 2 * c.stride},
                               randomValues(static_cast<std::size_t>(c.channels * c.outChannels * 2 * c.stride), 84, 0.3f));
    const auto tb = w.constant("tb", "fp32", {c.outChannels}, randomValues(static_cast<std::size_t>(c.outChannels), 85, 0.3f));
    w.output(w.op("conv_transpose",
                  {{"x", b}, {"weight", tw}, {"bias", tb}, {"strides", w.ints({s})}, {"pad_type", w.string("custom")},
                   {"pad", w.ints({s / 2, s / 2})}},
                  "fp32", {1, c.outChannels, c.length * c.stride}, "y"));
    // Returning a value gives it a reader besides the next op, so it has to exist on its own and
    // no step can absorb it.
    if (intermediates)
        for (const auto& v : {a, conv, sum, b}) w.output(v);
    // The names differ so that both variants can sit in one directory.
    return w.write(dir / (intermediates ? "ops.mlmodelc" : "fused.mlmodelc"));
}

// The input seed is fixed too, so both variants see the same x. Only y is read back; the extra
// outputs of the unfused variant are ignored.
std::vector<float> blockPredict(const std::filesystem::path& model, const FusionCase& c) {
    const auto x = randomValues(static_cast<std::size_t>(c.channels * c.length), 86, 1.0f);
    ml::MLMultiArray a({1, c.channels, c.length}, ml::MLMultiArrayDataType::Float32);
    a.setFloats(x.data(), x.size());
    const ml::MLModel m = ml::MLModel::load(model);
    const auto out = m.prediction(ml::MLDictionaryFeatureProvider({{"x", ml::MLFeatureValue(a)}}));
    const auto y = *out.multiArray("y");
    std::vector<float> v(static_cast<std::size_t>(y.count()));
    for (std::int64_t i = 0; i < y.count(); ++i) v[static_cast<std::size_t>(i)] = y[i];
    return v;
}

// Plans the main function without running it and returns the op types in step order, which shows
// what was fused even where the numbers would agree either way.
std::vector<std::string> blockSteps(const std::filesystem::path& model) {
    const std::string milFile = (model / "model.mil").string();
    std::ifstream f(milFile);
    std::stringstream text;
    text << f.rdbuf();
    const auto program = ml::mil::parseProgram(text.str(), milFile);
    ml::mil::ConstantLoader loader(model, milFile);
    const auto plan = ml::mil::planFunction(*program.function("main"), loader, milFile);
    std::vector<std::string> types;
    for (const auto& s : plan->body.steps) types.push_back(s.opType);
    return types;
}

}  // namespace

TEST(ConvFusion, MatchesTheOpsRunOneByOne) {
    for (const auto& c : fusionCases()) {
        testsupport::TempDirectory dir;
        const auto fused = blockPredict(writeBlock(c, false, dir.path()), c);
        const auto reference = blockPredict(writeBlock(c, true, dir.path()), c);
        ASSERT_EQ(fused.size(), reference.size()) << c.what;
        // The condition is a negated <=, so a NaN counts as a mismatch. bad++ == 0 keeps the text
        // of the first mismatch only, while bad counts them all. For a reference of 10 the allowed
        // difference is 1e-4 + 1e-4 = 2e-4.
        int bad = 0;
        std::string first;
        for (std::size_t i = 0; i < fused.size(); ++i)
            if (!(std::abs(fused[i] - reference[i]) <= 1e-4f + 1e-5f * std::abs(reference[i])) && bad++ == 0)
                first = "at " + std::to_string(i) + ": " + std::to_string(fused[i]) + " vs " + std::to_string(reference[i]);
        EXPECT_EQ(bad, 0) << c.what << " " << first;
    }
}

TEST(ConvFusion, TakesOverTheActivationAndTheAddOnlyWhenNothingElseReadsThem) {
    testsupport::TempDirectory dir;
    const auto cases = fusionCases();
    // The fused conv goes by the type of the add it took over, so "add" here stands for
    // leaky_relu, conv and add together. The second leaky_relu has gone into conv_transpose.
    EXPECT_EQ(blockSteps(writeBlock(cases[0], false, dir.path())), std::vector<std::string>({"add", "conv_transpose"}));
    EXPECT_EQ(blockSteps(writeBlock(cases[0], true, dir.path())),
              std::vector<std::string>({"leaky_relu", "conv", "add", "leaky_relu", "conv_transpose"}));
    // A broadcast add keeps its own step; the activation is still taken over.
    EXPECT_EQ(blockSteps(writeBlock(cases[3], false, dir.path() / "b")), std::vector<std::string>({"conv", "add", "conv_transpose"}));
}
