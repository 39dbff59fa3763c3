// Loading, interface, input checking, outputs and concurrency of MLModel.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/accel/Half.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using testsupport::ModelWriter;
namespace fs = std::filesystem;

namespace {

// Values count up from start in index order: filled({2, 3}, 1) holds 1 to 6. The expected results
// in the tests below are worked out from this.
MLMultiArray filled(const std::vector<std::int64_t>& shape, float start = 0, MLMultiArrayDataType t = MLMultiArrayDataType::Float32) {
    MLMultiArray a(shape, t);
    for (std::int64_t i = 0; i < a.count(); ++i) a.setValue(i, start + static_cast<float>(i));
    return a;
}

// y = x * 2 + 1 over a [1, ?] input whose second dim ranges over [1, 8].
ModelWriter scaleModel(ModelWriter::Style style = ModelWriter::Style::classic) {
    ModelWriter w("ios17", style);
    auto x = w.input("x", "fp32", {1, -1});
    auto two = w.scalar(2);
    auto one = w.scalar(1);
    auto m = w.op("mul", {{"x", x}, {"y", two}}, "fp32", {1, -1});
    auto y = w.op("add", {{"x", m}, {"y", one}}, "fp32", {1, -1}, "y");
    w.output(y);
    // The first dimension is pinned to 1 and the second accepts 1 to 8, both ends included; the
    // tests below use width 8 as the widest legal input and 9 as the first illegal one.
    w.rangeDims("x", {{1, 1}, {1, 8}});
    return w;
}

// Runs f and returns the kind of the MLModelError it throws; an exception of another type passes
// through to the test. When nothing is thrown, ADD_FAILURE has already failed the test, so the
// returned predictionFailed is just a filler, and a caller expecting that very kind still fails.
MLModelError::Kind kindOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const MLModelError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no MLModelError thrown";
    return MLModelError::Kind::predictionFailed;
}

}  // namespace

TEST(ModelLoading, MissingFolderIsModelNotFound) {
    testsupport::TempDirectory dir;
    try {
        MLModel::load(dir / "Nope.mlmodelc");
        // FAIL() returns from the test at once and is reached only when load did not throw; it
        // raises no exception, so the catch below does not see it.
        FAIL();
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::modelNotFound);
        EXPECT_NE(std::string(e.what()).find("Nope.mlmodelc"), std::string::npos);
    }
}

TEST(ModelLoading, SyntaxErrorIsMalformedWithFileAndLine) {
    testsupport::TempDirectory dir;
    ModelWriter w;
    auto x = w.input("x", "fp32", {2});
    w.statement("tensor<fp32, [2]> y = relu(x = x)[name = tensor<string, []>(\"r\")]");  // no ';'
    // Returning x itself keeps the output defined, so the missing semicolon is the only fault in
    // the program.
    w.output(x);
    const auto path = w.write(dir / "Bad.mlmodelc");
    try {
        MLModel::load(path);
        FAIL();
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::malformedModel);
        EXPECT_EQ(fs::path(e.file()).filename(), "model.mil");
        // Only a lower bound is checked, so the test does not depend on exactly how many lines the
        // writer puts before the statement.
        EXPECT_GE(e.line(), 4);
        EXPECT_FALSE(e.reason().empty());
    }
}

TEST(ModelLoading, UndefinedVariableAndTypeErrorsAreMalformed) {
    testsupport::TempDirectory dir;
    ModelWriter a;
    a.input("x", "fp32", {2});
    // The statement goes in as raw text because op() takes its arguments as values that already
    // exist, and nothing here is deliberately undefined. The output is then described by hand with
    // the name, type and shape the text declares.
    a.statement("tensor<fp32, [2]> y = relu(x = nothing)[name = tensor<string, []>(\"r\")];");
    a.output({"y", "fp32", {2}});
    EXPECT_EQ(kindOf([&] { MLModel::load(a.write(dir / "A.mlmodelc")); }), MLModelError::Kind::malformedModel);
    ModelWriter b;
    auto x = b.input("x", "fp32", {2});
    auto y = b.op("relu", {{"x", x}}, "int32", {2});  // relu of floats declared int32
    b.output(y);
    EXPECT_EQ(kindOf([&] { MLModel::load(b.write(dir / "B.mlmodelc")); }), MLModelError::Kind::malformedModel);
}

TEST(ModelLoading, UnknownOperationFailsAtLoadNamingOpAndOpset) {
    testsupport::TempDirectory dir;
    // The opset given here must come back in the error, beside the name of the operation.
    ModelWriter w("ios16");
    auto x = w.input("x", "fp32", {2});
    auto y = w.op("frobnicate", {{"x", x}}, "fp32", {2});
    w.output(y);
    try {
        MLModel::load(w.write(dir / "U.mlmodelc"));
        FAIL();
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::unsupportedOperation);
        EXPECT_EQ(e.operation(), "frobnicate");
        EXPECT_EQ(e.opset(), "ios16");
    }
}

TEST(ModelLoading, DamagedWeightFileIsMalformed) {
    testsupport::TempDirectory dir;
    ModelWriter w;
    auto x = w.input("x", "fp32", {1, 16});
    auto c = w.constant("c", "fp32", {1, 16}, std::vector<float>(16, 1));
    w.output(w.op("add", {{"x", x}, {"y", c}}, "fp32", {1, 16}));
    const auto path = w.write(dir / "W.mlmodelc");
    const auto blob = path / "weights" / "weight.bin";
    // The whole file is read before the first damage, so the second case can restore the full
    // length and differ from a good file in one byte only.
    std::string bytes = testsupport::readFile(blob);
    testsupport::writeFile(blob, bytes.substr(0, 100));  // truncated
    EXPECT_EQ(kindOf([&] { MLModel::load(path); }), MLModelError::Kind::malformedModel);
    bytes[64] = 0;  // broken sentinel
    testsupport::writeFile(blob, bytes);
    EXPECT_EQ(kindOf([&] { MLModel::load(path); }), MLModelError::Kind::malformedModel);
    // The third case removes the weights altogether: a missing weight file counts as a malformed
    // model, not as modelNotFound, which the test above expects for a missing model folder.
    fs::remove(blob);
    EXPECT_EQ(kindOf([&] { MLModel::load(path); }), MLModelError::Kind::malformedModel);
}

TEST(ModelLoading, BothLiteralStylesLoad) {
    testsupport::TempDirectory dir;
    // The same program is written in each style to the same folder and must give the same numbers:
    // x = 0, 1, 2 becomes y = 1, 3, 5.
    for (auto style : {ModelWriter::Style::classic, ModelWriter::Style::modern}) {
        const MLModel m = MLModel::load(scaleModel(style).write(dir / "S.mlmodelc"));
        const auto out = m.prediction(MLDictionaryFeatureProvider({{"x", filled({1, 3})}}));
        const auto y = *out.multiArray("y");
        EXPECT_EQ(y[0], 1);
        EXPECT_EQ(y[2], 5);
    }
}

TEST(ModelLoading, PurgingTheFolderAfterLoadingLeavesTheModelWorking) {
    testsupport::TempDirectory dir;
    ModelWriter w;
    auto x = w.input("x", "fp32", {1, 32});
    std::vector<float> v(32);
    for (int i = 0; i < 32; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i);
    auto c = w.constant("c", "fp32", {1, 32}, v);  // referenced in place from the mapped file
    w.output(w.op("add", {{"x", x}, {"y", c}}, "fp32", {1, 32}, "y"));
    const auto path = w.write(dir / "P.mlmodelc");
    const MLModel m = MLModel::load(path);
    // The constant may still be read from the mapping after its file has lost its name, so the
    // model must hold on to that mapping and not reopen the path when predicting.
    fs::remove_all(path);
    const auto y = *m.prediction(MLDictionaryFeatureProvider({{"x", filled({1, 32})}})).multiArray("y");
    // The last element is 31 from x plus 31 from the constant.
    EXPECT_EQ(y[31], 62);
}

TEST(ModelInterface, DescriptionCarriesFlexibleShapesAndMetadata) {
    testsupport::TempDirectory dir;
    ModelWriter w = scaleModel();
    w.userMetadata("vocabulary", "1024");
    const MLModel m = MLModel::load(w.write(dir / "S.mlmodelc"));
    const auto& d = m.modelDescription();
    ASSERT_EQ(d.inputs.size(), 1u);
    const auto& c = *d.inputs[0].multiArrayConstraint;
    EXPECT_EQ(c.shapeConstraintType, MLMultiArrayShapeConstraintType::range);
    ASSERT_EQ(c.sizeRangeForDimension.size(), 2u);
    EXPECT_EQ(c.sizeRangeForDimension[1], (std::pair<std::int64_t, std::int64_t>{1, 8}));
    // For a ranged input the plain shape is the lower bound of each dimension, here 1 and 1.
    EXPECT_EQ(c.shape, (std::vector<std::int64_t>{1, 1}));
    EXPECT_TRUE(d.outputs[0].multiArrayConstraint->shape.empty());  // flexible output: no fixed shape
    EXPECT_EQ(d.metadata.at("vocabulary"), "1024");
    // No function was named when writing, so the single one goes by main.
    EXPECT_EQ(d.defaultFunctionName, "main");
}

TEST(ModelInterface, EnumeratedShapesAreEnforced) {
    testsupport::TempDirectory dir;
    ModelWriter w;
    auto x = w.input("x", "fp32", {1, -1});
    w.output(w.op("relu", {{"x", x}}, "fp32", {1, -1}, "y"));
    // Two separate widths, not a range: 3 lies between 2 and 5 and must still be refused below.
    w.enumeratedShapes("x", {{1, 2}, {1, 5}});
    const MLModel m = MLModel::load(w.write(dir / "E.mlmodelc"));
    const auto& c = *m.modelDescription().inputs[0].multiArrayConstraint;
    EXPECT_EQ(c.shapeConstraintType, MLMultiArrayShapeConstraintType::enumerated);
    EXPECT_EQ(c.enumeratedShapes.size(), 2u);
    EXPECT_NO_THROW(m.prediction(MLDictionaryFeatureProvider({{"x", filled({1, 5})}})));
    try {
        m.prediction(MLDictionaryFeatureProvider({{"x", filled({1, 3})}}));
        FAIL();
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::featureMismatch);
        EXPECT_EQ(e.feature(), "x");
    }
}

TEST(ModelPrediction, MissingOrMisShapedInputNamesTheFeatureAndExtrasAreIgnored) {
    testsupport::TempDirectory dir;
    const MLModel m = MLModel::load(scaleModel().write(dir / "S.mlmodelc"));
    try {
        // An unknown name alone does not stand in for x, and the error names the feature that is
        // missing, not the one that was given.
        m.prediction(MLDictionaryFeatureProvider({{"other", filled({1, 3})}}));
        FAIL();
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::featureMismatch);
        EXPECT_EQ(e.feature(), "x");
    }
    // Each shape breaks another rule: {2, 3} changes the pinned first dimension, {1, 9} goes past
    // the upper bound of 8, and {3} has the wrong rank.
    for (auto shape : {std::vector<std::int64_t>{2, 3}, std::vector<std::int64_t>{1, 9}, std::vector<std::int64_t>{3}}) {
        try {
            m.prediction(MLDictionaryFeatureProvider({{"x", filled(shape)}}));
            FAIL();
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), MLModelError::Kind::featureMismatch);
            EXPECT_EQ(e.feature(), "x");
        }
    }
    const auto out = m.prediction(MLDictionaryFeatureProvider({{"x", filled({1, 2})}, {"extra", filled({7})}}));
    // x is 0, 1, so the second result is 1 * 2 + 1 = 3; the input called extra has no effect.
    EXPECT_EQ((*out.multiArray("y"))[1], 3);
}

TEST(ModelPrediction, BatchPredictionAnswersEachProviderInOrderAndThrowsTheFirstFailure) {
    testsupport::TempDirectory dir;
    const MLModel m = MLModel::load(scaleModel().write(dir / "S.mlmodelc"));
    const MLDictionaryFeatureProvider a({{"x", filled({1, 2}, 0)}}), b({{"x", filled({1, 3}, 5)}});
    const MLDictionaryFeatureProvider bad({{"x", filled({1, 9})}});
    // The batch takes raw pointers, so the providers must outlive the call. The same provider may
    // appear twice, and each place gets its own answer.
    const std::vector<const MLFeatureProvider*> inputs{&a, &b, &a};
    const auto out = m.predictions(inputs);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].multiArray("y")->toFloats(), (std::vector<float>{1, 3}));
    // b holds 5, 6, 7, which gives 11, 13, 15. Its width differs from a's, so the members of a
    // batch need not share a shape.
    EXPECT_EQ(out[1].multiArray("y")->toFloats(), (std::vector<float>{11, 13, 15}));
    EXPECT_EQ(out[2].multiArray("y")->toFloats(), (std::vector<float>{1, 3}));
    EXPECT_TRUE(m.predictions({}).empty());
    // The bad provider sits between two good ones: the call throws as a whole, and the caller gets
    // no partial results.
    const std::vector<const MLFeatureProvider*> failing{&a, &bad, &b};
    EXPECT_EQ(kindOf([&] { m.predictions(failing); }), MLModelError::Kind::featureMismatch);
}

TEST(ModelPrediction, InputsAreReadThroughStridesAndConvertedFromOtherTypes) {
    testsupport::TempDirectory dir;
    ModelWriter w;
    auto x = w.input("x", "fp32", {2, 3});
    w.output(w.op("mul", {{"x", x}, {"y", w.scalar(10)}}, "fp32", {2, 3}, "y"));
    const MLModel m = MLModel::load(w.write(dir / "M.mlmodelc"));
    // Rows padded to 4 elements; the padding holds garbage.
    std::vector<float> storage = {1, 2, 3, 99, 4, 5, 6, 99};
    // The size is in bytes but the strides are in elements: 8 floats make 32 bytes, and row 1
    // starts at storage[4]. If the strides were ignored, the 99 at storage[3] would show up as the
    // fourth value.
    MLMultiArray padded(storage.data(), storage.size() * 4, {2, 3}, MLMultiArrayDataType::Float32, {4, 1});
    auto y = *m.prediction(MLDictionaryFeatureProvider({{"x", padded}})).multiArray("y");
    EXPECT_EQ(y.toFloats(), (std::vector<float>{10, 20, 30, 40, 50, 60}));
    // Float16 and Double inputs convert to the declared Float32.
    for (auto t : {MLMultiArrayDataType::Float16, MLMultiArrayDataType::Float64, MLMultiArrayDataType::Int32}) {
        // The values 1 to 6 are exact in half, double and int32, so each conversion must give the
        // same results as the padded float input.
        y = *m.prediction(MLDictionaryFeatureProvider({{"x", filled({2, 3}, 1, t)}})).multiArray("y");
        EXPECT_EQ(y.toFloats(), (std::vector<float>{10, 20, 30, 40, 50, 60}));
    }
}

TEST(ModelPrediction, Float16OutputsAreConvertedAtTheEnd) {
    testsupport::TempDirectory dir;
    ModelWriter w;
    auto x = w.input("x", "fp16", {3});
    // An empty shape makes the constant a scalar that is broadcast over x. It is fp16 like x, so
    // both operands have one type.
    w.output(w.op("mul", {{"x", x}, {"y", w.constant("k", "fp16", {}, {3.0f})}}, "fp16", {3}, "y"));
    const MLModel m = MLModel::load(w.write(dir / "H.mlmodelc"));
    EXPECT_EQ(m.modelDescription().inputs[0].multiArrayConstraint->dataType, MLMultiArrayDataType::Float16);
    const auto y = *m.prediction(MLDictionaryFeatureProvider({{"x", filled({3}, 1, MLMultiArrayDataType::Float16)}})).multiArray("y");
    // The result keeps the declared type, whatever precision the product was computed in.
    EXPECT_EQ(y.dataType(), MLMultiArrayDataType::Float16);
    EXPECT_EQ(y.toFloats(), (std::vector<float>{3, 6, 9}));
}

TEST(ModelPrediction, OutputBackingsAreFilledAndReturnedEvenWhenTheyAreAnInput) {
    testsupport::TempDirectory dir;
    ModelWriter w;
    auto state = w.input("state", "fp32", {1, 4});
    auto x = w.input("x", "fp32", {1, 4});
    w.output(w.op("add", {{"x", state}, {"y", x}}, "fp32", {1, 4}, "new_state"));
    const MLModel m = MLModel::load(w.write(dir / "B.mlmodelc"));
    MLMultiArray s = filled({1, 4});
    MLMultiArray inc = filled({1, 4}, 10);
    for (int step = 0; step < 3; ++step) {
        MLPredictionOptions opts;
        // Storing s in the options shares its memory and does not copy it, so the result of one
        // step is the state input of the next. The add must therefore give correct results with
        // its output lying over one of its inputs.
        opts.outputBackings["new_state"] = s;  // the decoder updates its state in place
        const auto out = m.prediction(MLDictionaryFeatureProvider({{"state", s}, {"x", inc}}), opts);
        EXPECT_TRUE(out.multiArray("new_state")->sameArray(s));
    }
    // The state starts at 0, 1, 2, 3 and gains 10, 11, 12, 13 in each of three steps; the last
    // element ends at 3 + 39 = 42.
    EXPECT_EQ(s.toFloats(), (std::vector<float>{30, 34, 38, 42}));
    // A strided Float16 backing is written through its strides.
    ModelWriter h;
    auto hx = h.input("x", "fp32", {2, 2});
    h.output(h.op("relu", {{"x", hx}}, "fp32", {2, 2}, "y"));
    // This model has a Float32 output; it is used at the end of the test, for the backings that
    // must be refused.
    const MLModel hm = MLModel::load(h.write(dir / "C.mlmodelc"));
    std::vector<std::uint16_t> mem(6, 0);
    // Strides {3, 1} put row 0 in mem[0] and mem[1] and row 1 in mem[3] and mem[4]; mem[2] and
    // mem[5] are padding.
    MLMultiArray back(mem.data(), mem.size() * 2, {2, 2}, MLMultiArrayDataType::Float16, {3, 1});
    ModelWriter h16;
    auto h16x = h16.input("x", "fp32", {2, 2});
    // The cast makes the declared output fp16, since a backing must have the type of the output it
    // receives.
    h16.output(h16.op("cast", {{"x", h16.op("relu", {{"x", h16x}}, "fp32", {2, 2})}, {"dtype", h16.string("fp16")}}, "fp16", {2, 2}, "y"));
    const MLModel m16 = MLModel::load(h16.write(dir / "D.mlmodelc"));
    MLPredictionOptions opts;
    opts.outputBackings["y"] = back;
    // The input is -1, 0, 1, 2, so relu gives 0, 0, 1, 2.
    m16.prediction(MLDictionaryFeatureProvider({{"x", filled({2, 2}, -1)}}), opts);
    EXPECT_EQ(platform::accel::halfToFloat(mem[0]), 0);
    EXPECT_EQ(platform::accel::halfToFloat(mem[1]), 0);
    // A writer that ignored the strides would put the third value, 1, here.
    EXPECT_EQ(platform::accel::halfToFloat(mem[2]), 0);  // row padding untouched
    EXPECT_EQ(platform::accel::halfToFloat(mem[3]), 1);
    EXPECT_EQ(platform::accel::halfToFloat(mem[4]), 2);
    // A backing of another type or shape is refused.
    for (auto bad : {MLMultiArray({2, 2}, MLMultiArrayDataType::Float16), MLMultiArray({3, 2}, MLMultiArrayDataType::Float32)}) {
        // The first array has the right shape but is Float16, the second is Float32 but has three
        // rows. A bad backing is reported as predictionFailed, whereas a bad input is a
        // featureMismatch.
        MLPredictionOptions wrong;
        wrong.outputBackings["y"] = bad;
        EXPECT_EQ(kindOf([&] { hm.prediction(MLDictionaryFeatureProvider({{"x", filled({2, 2})}}), wrong); }),
                  MLModelError::Kind::predictionFailed);
    }
}

TEST(ModelPrediction, PredictingIntoAResultRewritesOnlyArraysNobodyElseHolds) {
    testsupport::TempDirectory dir;
    ModelWriter w;
    auto x = w.input("x", "fp32", {3});
    w.output(w.op("mul", {{"x", x}, {"y", w.constant("k", "fp32", {}, {2.0f})}}, "fp32", {3}, "y"));
    const MLModel m = MLModel::load(w.write(dir / "R.mlmodelc"));
    auto constant = [](float v) {
        MLMultiArray a({3}, MLMultiArrayDataType::Float32);
        for (std::int64_t i = 0; i < 3; ++i) a.setValue(i, v);
        return a;
    };
    MLDictionaryFeatureProvider result;
    auto run = [&](float v) { m.predict(MLDictionaryFeatureProvider({{"x", constant(v)}}), {}, result); };
    // Reads the address through the stored entry without keeping a handle, because a handle that
    // stayed alive would itself stop the array from being reused.
    auto yData = [&] { return result.dictionary().at("y").multiArrayPointer()->dataPointer(); };

    run(1);
    // A bare pointer does not count as a holder, so the next run is still free to write into the
    // same array.
    const void* first = yData();
    run(2);
    EXPECT_EQ(yData(), first);  // rewritten in place
    EXPECT_EQ(result.multiArray("y")->toFloats(), (std::vector<float>{4, 4, 4}));

    // A handle or a view kept by the caller keeps its values.
    const MLMultiArray held = *result.multiArray("y");
    run(3);
    // With held alive the result needs a new array: held keeps the 4s of run(2), while the result
    // moves on to the 6s of run(3).
    EXPECT_NE(yData(), held.dataPointer());
    EXPECT_EQ(held.toFloats(), (std::vector<float>{4, 4, 4}));
    EXPECT_EQ(result.multiArray("y")->toFloats(), (std::vector<float>{6, 6, 6}));
    const MLMultiArray view = MLMultiArray::view(*result.multiArray("y"), 1, {2});
    // Only the view is left holding the array now, as the handle it was made from was a temporary.
    // That must be enough to keep run(4) from overwriting it.
    run(4);
    EXPECT_EQ(view.toFloats(), (std::vector<float>{6, 6}));
    EXPECT_EQ(result.multiArray("y")->toFloats(), (std::vector<float>{8, 8, 8}));

    // The result may also be the input of the next call.
    MLDictionaryFeatureProvider chained({{"x", constant(1)}});
    // Both calls read x = 1 from the provider they write into. The output joins x there and does
    // not replace it, so y is 2 after the second call as well, not 4.
    m.predict(chained, {}, chained);
    m.predict(chained, {}, chained);
    EXPECT_EQ(chained.multiArray("y")->toFloats(), (std::vector<float>{2, 2, 2}));
    EXPECT_EQ(chained.multiArray("x")->toFloats(), (std::vector<float>{1, 1, 1}));
}

TEST(ModelPrediction, Float16OutputsAreRewrittenConverted) {
    // Computed in float32, stored in float16: the recycled array gets the
    // converted values and nothing is written past its end.
    testsupport::TempDirectory dir;
    // 4096 halves take 8192 bytes, while the same count of float32 values takes 16384, so writing
    // unconverted results straight into the recycled array would overrun it.
    ModelWriter w;
    auto x = w.input("x", "fp16", {4096});
    w.output(w.op("add", {{"x", x}, {"y", w.constant("k", "fp16", {}, {1.0f})}}, "fp16", {4096}, "y"));
    const MLModel m = MLModel::load(w.write(dir / "H.mlmodelc"));
    MLDictionaryFeatureProvider result;
    for (float v : {1.0f, 2.0f, 3.0f}) {
        MLMultiArray in({4096}, MLMultiArrayDataType::Float16);
        for (std::int64_t i = 0; i < 4096; ++i) in.setValue(i, v);
        // The first round has no y yet, so there is no address to compare. In later rounds the
        // handle used here is gone before predict runs, which leaves the array free for reuse.
        const void* before = result.dictionary().count("y") ? result.multiArray("y")->dataPointer() : nullptr;
        m.predict(MLDictionaryFeatureProvider({{"x", in}}), {}, result);
        const auto y = *result.multiArray("y");
        EXPECT_EQ(y.dataType(), MLMultiArrayDataType::Float16);
        if (before) {
            EXPECT_EQ(y.dataPointer(), before);
        }
        // Looking at both ends shows that the conversion covered the full length; 2, 3 and 4 are
        // exact in half precision.
        const auto values = y.toFloats();
        EXPECT_EQ(values.front(), v + 1);
        EXPECT_EQ(values.back(), v + 1);
    }
}

TEST(ModelPrediction, ConcurrentPredictionsAreIndependent) {
    testsupport::TempDirectory dir;
    const MLModel m = MLModel::load(scaleModel().write(dir / "S.mlmodelc"));
    // Threads only count mismatches, and the total is checked once they have been joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // At any given i the eight threads use eight different widths, so a buffer or
                // shape shared between predictions would be likely to show.
                const std::int64_t len = 1 + (t + i) % 8;
                const auto y = *m.prediction(MLDictionaryFeatureProvider({{"x", filled({1, len}, static_cast<float>(t))}})).multiArray("y");
                // The last input is t + len - 1. For t = 3 and i = 4 the width is 8, the last
                // input is 10 and the result must be 21.
                if (y.count() != len || y[len - 1] != 2 * (t + len - 1) + 1) ++bad;
            }
        });
    // The threads use m and bad by reference, so they must be joined before the test leaves their
    // scope.
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(ModelPrediction, FunctionsAreSelectedByName) {
    testsupport::TempDirectory dir;
    ModelWriter w("ios18", ModelWriter::Style::modern);
    auto x = w.input("x", "fp32", {2});
    w.output(w.op("relu", {{"x", x}}, "fp32", {2}, "y"));
    // What is written from here on belongs to the second function; the statements above stay in
    // main. Each function has its own inputs, so the name x can be used again.
    w.beginFunction("negate");
    auto x2 = w.input("x", "fp32", {2});
    w.output(w.op("mul", {{"x", x2}, {"y", w.scalar(-1)}}, "fp32", {2}, "y"));
    const auto path = w.write(dir / "F.mlmodelc");
    MLModelConfiguration cfg;
    cfg.functionName = "negate";
    const MLModel neg = MLModel::load(path, cfg);
    const MLModel main = MLModel::load(path);
    MLMultiArray in = filled({2}, -1);
    // Negating 0 gives -0, which compares equal to the 0 expected here. The same input through
    // relu gives two zeros, so the two models cannot be mistaken for each other.
    EXPECT_EQ(neg.prediction(MLDictionaryFeatureProvider({{"x", in}})).multiArray("y")->toFloats(), (std::vector<float>{1, 0}));
    EXPECT_EQ(main.prediction(MLDictionaryFeatureProvider({{"x", in}})).multiArray("y")->toFloats(), (std::vector<float>{0, 0}));
    // The description lists the functions of the whole file, not just the selected one.
    EXPECT_EQ(neg.modelDescription().functionNames, (std::vector<std::string>{"main", "negate"}));
    cfg.functionName = "missing";
    // Asking for a function the file does not have is reported as malformedModel, though the same
    // file loads fine under its other names.
    EXPECT_EQ(kindOf([&] { MLModel::load(path, cfg); }), MLModelError::Kind::malformedModel);
}

TEST(ModelPrediction, OptionalInputsTakeTheirDefault) {
    testsupport::TempDirectory dir;
    ModelWriter w;
    auto x = w.input("x", "fp32", {2});
    auto bias = w.input("bias", "fp32", {2});
    w.output(w.op("add", {{"x", x}, {"y", bias}}, "fp32", {2}, "y"));
    // The single default fills the whole declared shape: x = 0, 1 plus 0.5 in each place gives 0.5
    // and 1.5.
    w.optionalInput("bias", 0.5);
    const MLModel m = MLModel::load(w.write(dir / "O.mlmodelc"));
    EXPECT_TRUE(m.modelDescription().inputs[1].isOptional);
    const auto y = *m.prediction(MLDictionaryFeatureProvider({{"x", filled({2})}})).multiArray("y");
    EXPECT_EQ(y.toFloats(), (std::vector<float>{0.5f, 1.5f}));
}

TEST(ModelPrediction, PackagesAreRefusedWithAClearError) {
    testsupport::TempDirectory dir;
    // The folder exists but is empty, so the refusal cannot be put down to a missing path.
    fs::create_directories(dir / "X.mlpackage");
    try {
        MLModel::compileModel(dir / "X.mlpackage");
        FAIL();
    } catch (const MLModelError& e) {
        // Only the message is checked, not the kind: it must name the package that was refused.
        EXPECT_NE(std::string(e.what()).find("X.mlpackage"), std::string::npos);
    }
}
