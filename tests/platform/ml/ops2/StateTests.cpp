// Stateful programs: read_state / write_state / coreml_update_state, fresh
// zeroed states from newState(), direct access by name, and two functions of
// one multifunction program sharing a state object.
#include <gtest/gtest.h>

#include "platform/ml/MLModel.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using optest::expectValues;
using testsupport::ModelWriter;

namespace {

// The element type defaults to Float16 because the models built in this file declare fp16 inputs
// and states. The values set here, small integers and halves, are exact in half precision, so
// expected results can be written as plain numbers. v must hold as many values as the shape has
// elements.
MLMultiArray halfArray(const std::vector<std::int64_t>& shape, const std::vector<float>& v,
                   MLMultiArrayDataType t = MLMultiArrayDataType::Float16) {
    MLMultiArray a(shape, t);
    a.setFloats(v.data(), v.size());
    return a;
}

// Wraps a single array as the only input feature. States are not fed this way: they go to
// prediction as a separate argument.
MLDictionaryFeatureProvider feed(const std::string& name, const MLMultiArray& a) {
    return MLDictionaryFeatureProvider({{name, MLFeatureValue(a)}});
}

// "main": acc += x, returns acc. "scale": acc *= x through coreml_update_state,
// returns the new value. Both name the state "acc".
std::filesystem::path writeAccumulator(const std::filesystem::path& folder, std::vector<std::int64_t> stateShape = {1, 4}) {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    auto x = w.input("x", "fp16", {1, 4});
    // stateShape reaches only main's declaration and its read; the add result and the whole of
    // "scale" stay at [1, 4]. Passing another shape would therefore make the two functions
    // disagree about acc.
    auto acc = w.stateInput("acc", "fp16", stateShape);
    auto prev = w.op("read_state", {{"input", acc}}, "fp16", stateShape);
    auto next = w.op("add", {{"x", prev}, {"y", x}}, "fp16", {1, 4}, "total");
    // write_state yields no value, hence opN with an empty result list. The function then returns
    // the sum itself, so "total" and the stored state come from the same value.
    w.opN("write_state", {{"data", next}, {"input", acc}}, {});
    w.output(next);
    // From here on ops belong to the second function, so x and acc are declared again. Nothing but
    // the name "acc" ties the two declarations to one buffer.
    w.beginFunction("scale", "ios18");
    auto x2 = w.input("x", "fp16", {1, 4});
    auto acc2 = w.stateInput("acc", "fp16", {1, 4});
    auto prev2 = w.op("read_state", {{"input", acc2}}, "fp16", {1, 4});
    auto prod = w.op("mul", {{"x", prev2}, {"y", x2}}, "fp16", {1, 4});
    // Unlike write_state, this op stores the product and also hands it on as a value, which
    // becomes the output "scaled".
    auto kept = w.op("coreml_update_state", {{"state", acc2}, {"value", prod}}, "fp16", {1, 4}, "scaled");
    w.output(kept);
    return w.write(folder);
}

// The function is chosen at load time, so two loads of one path give two models over the same
// program.
MLModel loadFunction(const std::filesystem::path& p, const std::string& fn) {
    MLModelConfiguration c;
    c.functionName = fn;
    return MLModel::load(p, c);
}

}  // namespace

TEST(StateOps, FreshStateIsZeroAndWritesPersistAcrossPredictions) {
    testsupport::TempDirectory dir;
    const auto model = MLModel::load(writeAccumulator(dir / "Acc.mlmodelc"));
    ASSERT_EQ(model.modelDescription().states.size(), 1u);
    EXPECT_EQ(model.modelDescription().states[0].name, "acc");
    EXPECT_EQ(model.modelDescription().inputs.size(), 1u);  // the state is not an input feature
    const MLState state = model.newState();
    const auto buf = state.multiArray("acc");
    ASSERT_TRUE(buf);
    EXPECT_EQ(buf->dataType(), MLMultiArrayDataType::Float16);
    EXPECT_EQ(buf->shape(), (std::vector<std::int64_t>{1, 4}));
    EXPECT_EQ(buf->toFloats(), std::vector<float>(4, 0));
    const auto ones = halfArray({1, 4}, {1, 1, 1, 1});
    MLMultiArray last;
    // Each call reads acc, adds one and writes it back, so call k returns k + 1 and only the tenth
    // total is kept. If the write were lost between calls, the result would stay at 1.
    for (int k = 0; k < 10; ++k) last = *model.prediction(feed("x", ones), state).multiArray("total");
    expectValues(last, {1, 4}, {10, 10, 10, 10});
    // The buffer fetched by name must agree with the returned total, which shows that the write
    // reached the state object and not just the output.
    expectValues(*state.multiArray("acc"), {1, 4}, {10, 10, 10, 10});
    // An independent state starts again from zero.
    const MLState other = model.newState();
    expectValues(*model.prediction(feed("x", ones), other).multiArray("total"), {1, 4}, {1, 1, 1, 1});
    // Running on the second state must leave the first one at 10; a buffer owned by the model
    // instead of the state would show up here.
    expectValues(*state.multiArray("acc"), {1, 4}, {10, 10, 10, 10});
}

TEST(StateOps, EnginesSeedAndReadStateBuffersByName) {
    testsupport::TempDirectory dir;
    const auto model = MLModel::load(writeAccumulator(dir / "Acc.mlmodelc"));
    const MLState state = model.newState();
    // The callback receives a const array and still fills it, since const covers the handle and
    // not the elements. The next prediction must start from this seed: 0.5 + 1 = 1.5, -1 + 2 = 1,
    // 2 + 3 = 5, 4 + 4 = 8.
    state.withMultiArray("acc", [](const MLMultiArray& a) {
        const float seed[] = {0.5f, -1, 2, 4};
        a.setFloats(seed, 4);
    });
    expectValues(*model.prediction(feed("x", halfArray({1, 4}, {1, 2, 3, 4})), state).multiArray("total"), {1, 4}, {1.5f, 1, 5, 8});
    float seen = 0;
    state.withMultiArray("acc", [&](const MLMultiArray& a) { seen = static_cast<float>(a[3]); });
    EXPECT_EQ(seen, 8);
    EXPECT_THROW(state.withMultiArray("nope", [](const MLMultiArray&) {}), MLModelError);
    // A stateful function needs a state.
    try {
        model.prediction(feed("x", halfArray({1, 4}, {1, 2, 3, 4})));
        // Reached only when the call above did not throw. The try block stands in for EXPECT_THROW
        // because the kind and the text of the error are checked as well.
        FAIL();
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::predictionFailed);
        EXPECT_NE(e.reason().find("acc"), std::string::npos);
    }
}

TEST(StateOps, TwoFunctionsOfOneProgramShareOneState) {
    testsupport::TempDirectory dir;
    const auto path = writeAccumulator(dir / "Multi.mlmodelc");
    const auto accumulate = loadFunction(path, "main");
    const auto scale = loadFunction(path, "scale");
    EXPECT_EQ(scale.modelDescription().selectedFunctionName, "scale");
    // The description lists both functions although this model was loaded for just one of them.
    EXPECT_EQ(accumulate.modelDescription().functionNames, (std::vector<std::string>{"main", "scale"}));
    const MLState state = accumulate.newState();
    accumulate.prediction(feed("x", halfArray({1, 4}, {1, 2, 3, 4})), state);                // acc = [1, 2, 3, 4]
    const auto s = scale.prediction(feed("x", halfArray({1, 4}, {2, 2, -1, 0.5f})), state);  // acc *= x
    expectValues(*s.multiArray("scaled"), {1, 4}, {2, 4, -3, 2});
    // The product left by "scale" was [2, 4, -3, 2], so adding ones gives [3, 5, -2, 3] only if
    // "main" reads what the other function wrote.
    const auto t = accumulate.prediction(feed("x", halfArray({1, 4}, {1, 1, 1, 1})), state);
    expectValues(*t.multiArray("total"), {1, 4}, {3, 5, -2, 3});
    // A state made by the other function's model works the same way.
    const MLState fromScale = scale.newState();
    // A fresh state is zero, so this stores 3 in every element, and doubling it through "scale"
    // gives 6.
    accumulate.prediction(feed("x", halfArray({1, 4}, {3, 3, 3, 3})), fromScale);
    expectValues(*scale.prediction(feed("x", halfArray({1, 4}, {2, 2, 2, 2})), fromScale).multiArray("scaled"), {1, 4}, {6, 6, 6, 6});
}

TEST(StateOps, StateOfAnotherShapeIsRejected) {
    testsupport::TempDirectory dir;
    // "main" declares acc [1, 4]; a model whose state is [2, 4] makes a state that does not fit.
    ModelWriter w("ios18", ModelWriter::Style::modern);
    // This model only reads its state; all that matters is that newState() makes an acc of eight
    // elements.
    auto x = w.input("x", "fp16", {2, 4});
    auto acc = w.stateInput("acc", "fp16", {2, 4});
    auto prev = w.op("read_state", {{"input", acc}}, "fp16", {2, 4});
    w.output(w.op("add", {{"x", prev}, {"y", x}}, "fp16", {2, 4}, "total"));
    const auto wide = MLModel::load(w.write(dir / "Wide.mlmodelc"));
    const auto narrow = MLModel::load(writeAccumulator(dir / "Acc.mlmodelc"));
    const MLState state = wide.newState();
    try {
        // The input x has the right shape for this model, so the state is the one thing that can
        // be refused, and the error has to name it.
        narrow.prediction(feed("x", halfArray({1, 4}, {1, 2, 3, 4})), state);
        FAIL();
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::predictionFailed);
        EXPECT_NE(e.reason().find("acc"), std::string::npos);
    }
}
