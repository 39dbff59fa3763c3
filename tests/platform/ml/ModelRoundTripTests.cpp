/*
 * Builds a tiny two-layer network as a model folder, loads it back and checks that prediction
 * agrees with the same arithmetic done by hand. Joint owns the weights: writer() stores them in
 * the program and the weight file, and expected() recomputes the logits from the same vectors, so
 * any change to one must be mirrored in the other. The test writes, loads, checks the declared
 * interface and then compares the logits and the chosen token.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/accel/Half.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using testsupport::ModelWriter;
using testsupport::randomValues;

namespace {

// Gives the value a float keeps after being stored as fp16, which is what the loaded model really
// multiplies by.
float roundHalf(float v) { return platform::accel::halfToFloat(platform::accel::floatToHalf(v)); }

MLMultiArray arrayOf(const std::vector<std::int64_t>& shape, const std::vector<float>& values,
                     MLMultiArrayDataType type = MLMultiArrayDataType::Float32) {
    MLMultiArray a(shape, type);
    a.setFloats(values.data(), values.size());
    return a;
}

// A two-layer joint: linear (fp16 weights), add, relu, linear (fp32), argmax.
struct Joint {
    static constexpr int kIn = 8, kHidden = 6, kOut = 5;
    std::vector<float> w1 = randomValues(kHidden * kIn, 1), b1 = randomValues(kHidden, 2);
    std::vector<float> w2 = randomValues(kOut * kHidden, 3), b2 = randomValues(kOut, 4);

    // Logits are declared as an output before token, and the test relies on that order when it
    // reads outputs[1] as the token.
    ModelWriter writer() const {
        ModelWriter w;
        auto x = w.input("encoder", "fp32", {1, kIn});
        auto y = w.input("decoder", "fp32", {1, kHidden});
        auto W1 = w.constant("w1", "fp16", {kHidden, kIn}, w1);
        auto B1 = w.constant("b1", "fp32", {kHidden}, b1);
        auto W2 = w.constant("w2", "fp32", {kOut, kHidden}, w2);
        auto B2 = w.constant("b2", "fp32", {kOut}, b2);
        auto h = w.op("linear", {{"x", x}, {"weight", W1}, {"bias", B1}}, "fp32", {1, kHidden});
        auto s = w.op("add", {{"x", h}, {"y", y}}, "fp32", {1, kHidden});
        auto r = w.op("relu", {{"x", s}}, "fp32", {1, kHidden});
        auto logits = w.op("linear", {{"x", r}, {"weight", W2}, {"bias", B2}}, "fp32", {1, kOut}, "logits");
        // Axis -1 is the last dimension of the {1, 5} logits; without keep_dims it disappears,
        // which leaves the declared shape {1}.
        auto token = w.op("reduce_argmax", {{"x", logits}, {"axis", w.scalarInt(-1)}, {"keep_dims", w.boolean(false)}},
                          "int32", {1}, "token");
        w.output(logits);
        w.output(token);
        return w;
    }

    // Only w1 goes through roundHalf, because it is the one weight stored as fp16. Weights are
    // row-major, so output o of the first layer reads w1[o * 8] to w1[o * 8 + 7]. Sums run in
    // double and are rounded to float once per layer.
    std::vector<float> expected(const std::vector<float>& enc, const std::vector<float>& dec) const {
        std::vector<float> hidden(kHidden), out(kOut);
        for (int o = 0; o < kHidden; ++o) {
            double acc = b1[o];
            for (int k = 0; k < kIn; ++k) acc += double(roundHalf(w1[o * kIn + k])) * enc[k];
            hidden[o] = std::max(0.0f, static_cast<float>(acc) + dec[o]);
        }
        for (int o = 0; o < kOut; ++o) {
            double acc = b2[o];
            for (int k = 0; k < kHidden; ++k) acc += double(w2[o * kHidden + k]) * hidden[k];
            out[o] = static_cast<float>(acc);
        }
        return out;
    }
};

}  // namespace

TEST(ModelRoundTrip, TinyJointWritesLoadsAndPredicts) {
    testsupport::TempDirectory dir;
    Joint j;
    const auto path = j.writer().write(dir / "Joint.mlmodelc");
    ASSERT_TRUE(std::filesystem::exists(path / "weights" / "weight.bin"));
    const MLModel model = MLModel::load(path);

    const auto& d = model.modelDescription();
    ASSERT_EQ(d.inputs.size(), 2u);
    EXPECT_EQ(d.inputs[0].name, "encoder");
    EXPECT_EQ(d.inputs[0].multiArrayConstraint->shape, (std::vector<std::int64_t>{1, Joint::kIn}));
    EXPECT_EQ(d.inputs[0].multiArrayConstraint->dataType, MLMultiArrayDataType::Float32);
    ASSERT_EQ(d.outputs.size(), 2u);
    EXPECT_EQ(d.outputs[1].name, "token");
    EXPECT_EQ(d.outputs[1].multiArrayConstraint->dataType, MLMultiArrayDataType::Int32);

    const auto enc = randomValues(Joint::kIn, 7), dec = randomValues(Joint::kHidden, 8);
    MLDictionaryFeatureProvider in({{"encoder", arrayOf({1, Joint::kIn}, enc)}, {"decoder", arrayOf({1, Joint::kHidden}, dec)}});
    const auto out = model.prediction(in);
    const auto logits = out.multiArray("logits");
    ASSERT_TRUE(logits.has_value());
    EXPECT_EQ(logits->shape(), (std::vector<std::int64_t>{1, Joint::kOut}));
    const auto want = j.expected(enc, dec);
    int best = 0;
    for (int o = 0; o < Joint::kOut; ++o) {
        // The runtime may add in another order and precision than the double reference, hence a
        // tolerance and not equality.
        EXPECT_NEAR((*logits)[o], want[o], 1e-4) << o;
        // The strict comparison keeps the lowest index when two logits tie.
        if (want[o] > want[best]) best = o;
    }
    const auto token = out.multiArray("token");
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->dataType(), MLMultiArrayDataType::Int32);
    EXPECT_EQ((*token)[0], best);
}
