// MLMultiArray, feature values and providers, states and cancellation.
#include <gtest/gtest.h>

#include "platform/ml/MLModel.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/TaskGroup.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using testsupport::ModelWriter;

// Strides count elements, not bytes, with the last dimension moving fastest: {2, 3, 4} gives {3 *
// 4, 4, 1}. Index {1, 2, 3} is then 12 + 8 + 3 = 23, the last of the 24 elements, so the write
// through the index list shows up at a[23].
TEST(MLMultiArray, ShapeStridesCountAndRawCodes) {
    EXPECT_EQ(rawValue(MLMultiArrayDataType::Float32), 65568);
    EXPECT_EQ(rawValue(MLMultiArrayDataType::Float16), 65552);
    EXPECT_EQ(rawValue(MLMultiArrayDataType::Int32), 131104);
    EXPECT_EQ(rawValue(MLMultiArrayDataType::Float64), 65600);
    EXPECT_EQ(dataTypeFromRawValue(131104), MLMultiArrayDataType::Int32);
    // An unknown code gives an empty optional rather than an exception, so a caller has to check
    // before using the result.
    EXPECT_FALSE(dataTypeFromRawValue(7).has_value());
    MLMultiArray a({2, 3, 4}, MLMultiArrayDataType::Float16);
    EXPECT_EQ(a.strides(), (std::vector<std::int64_t>{12, 4, 1}));
    EXPECT_EQ(a.count(), 24);
    EXPECT_EQ(a[23], 0);  // zero-filled
    // 1.5 has an exact half-precision form, so the comparison after the round trip needs no
    // tolerance.
    a.setValue({1, 2, 3}, 1.5);
    EXPECT_EQ(a[23], 1.5);
    EXPECT_THROW(a[24], std::out_of_range);
    EXPECT_THROW(MLMultiArray({2, -1}, MLMultiArrayDataType::Float32), std::invalid_argument);
}

// The counter sits outside the inner block because the deallocator captures it by reference and
// runs when the last handle dies at the closing brace.
TEST(MLMultiArray, CallerMemoryWithStridesAndDeallocator) {
    int freed = 0;
    {
        // Each row holds three values and one padding slot. The -1 marks the padding, so a read
        // that ignored the strides would show it in toFloats().
        auto* mem = new float[8]{1, 2, 3, -1, 4, 5, 6, -1};
        MLMultiArray a(mem, 8 * sizeof(float), {2, 3}, MLMultiArrayDataType::Float32, {4, 1},
                       [&](void* p) {
                           delete[] static_cast<float*>(p);
                           ++freed;
                       });
        EXPECT_FALSE(a.isContiguous());
        EXPECT_EQ(a.toFloats(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
        // A flat index counts logical elements, not memory slots. Element 3 is row 1, column 0,
        // which the strides {4, 1} place at 1 * 4 + 0 = mem[4]; mem[3] is padding.
        a.setValue(3, 40);
        EXPECT_EQ(mem[4], 40);
        // Two handles now share the buffer, and the deallocator must still run once for the buffer
        // rather than once per handle, or the memory would be deleted twice.
        MLMultiArray copy = a;  // a handle to the same array
        EXPECT_TRUE(copy.sameArray(a));
    }
    EXPECT_EQ(freed, 1);
    float small[4];
    // The last element lies at offset 1 * 3 + 2 * 1 = 5, so the layout needs six floats and the
    // buffer has four. The constructor has to refuse this before anything is read.
    EXPECT_THROW(MLMultiArray(small, sizeof small, {2, 3}, MLMultiArrayDataType::Float32, {3, 1}), std::invalid_argument);
}

TEST(MLMultiArray, ViewsKeepTheirSourceAliveAndStayInBounds) {
    // Declared outside the block so that it outlives the source handle; the final read only works
    // if the view holds on to the storage.
    MLMultiArray view;
    {
        MLMultiArray source({4, 4}, MLMultiArrayDataType::Float32);
        for (int i = 0; i < 16; ++i) source.setValue(i, i);
        // The offset is in elements: starting at 4 with 2 * 4 elements covers 4 to 11, the two
        // middle rows.
        view = MLMultiArray::view(source, 4, {2, 4});
        EXPECT_TRUE(view.overlaps(source));
        // 12 + 8 = 20 runs past the 16 elements. The next line ends at exactly 12 + 4 = 16, so the
        // bound itself is allowed.
        EXPECT_THROW(MLMultiArray::view(source, 12, {2, 4}), std::out_of_range);
        EXPECT_NO_THROW(MLMultiArray::view(source, 12, {1, 4}));
    }
    EXPECT_EQ(view.toFloats(), (std::vector<float>{4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(FeatureProviders, DictionaryHoldsValuesByReference) {
    MLMultiArray a({2}, MLMultiArrayDataType::Int32);
    MLDictionaryFeatureProvider p({{"a", a}, {"n", MLFeatureValue::withInt64(7)}});
    EXPECT_EQ(p.featureNames(), (std::set<std::string>{"a", "n"}));
    // Sharing is what counts here, not equal contents: a later write to the array must be visible
    // through the provider.
    EXPECT_TRUE(p.multiArray("a")->sameArray(a));
    EXPECT_EQ(p.featureValue("n")->int64Value(), 7);
    // Asking a value for the wrong kind gives an empty optional, as does asking the provider for
    // an unknown name. Neither throws.
    EXPECT_FALSE(p.featureValue("n")->multiArrayValue().has_value());
    EXPECT_FALSE(p.featureValue("missing").has_value());
    EXPECT_EQ(computeUnitsName(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    EXPECT_EQ(computeUnitsFromRawValue(0), MLComputeUnits::cpuOnly);
}

TEST(ModelStates, NewStateIsZeroFilledAndStatefulModelsNeedOne) {
    testsupport::TempDirectory dir;
    ModelWriter w("ios18", ModelWriter::Style::modern);
    auto x = w.input("x", "fp16", {1, 4});
    // No op reads this state. Declaring it is enough to make a prediction without a state fail
    // below.
    w.stateInput("cache", "fp16", {1, 4});
    w.output(w.op("relu", {{"x", x}}, "fp16", {1, 4}, "y"));
    const MLModel m = MLModel::load(w.write(dir / "S.mlmodelc"));
    // A state is listed apart from the inputs, so the model has one of each and the provider below
    // supplies x alone.
    ASSERT_EQ(m.modelDescription().states.size(), 1u);
    EXPECT_EQ(m.modelDescription().inputs.size(), 1u);
    MLState s = m.newState();
    EXPECT_EQ(s.names(), (std::vector<std::string>{"cache"}));
    s.withMultiArray("cache", [](const MLMultiArray& a) {
        EXPECT_EQ(a.dataType(), MLMultiArrayDataType::Float16);
        EXPECT_EQ(a.shape(), (std::vector<std::int64_t>{1, 4}));
        EXPECT_EQ(a[3], 0);
    });
    MLDictionaryFeatureProvider in({{"x", MLMultiArray({1, 4}, MLMultiArrayDataType::Float16)}});
    // The same input fails without a state and succeeds with one, which pins the failure on the
    // missing state.
    EXPECT_THROW(m.prediction(in), MLModelError);
    EXPECT_NO_THROW(m.prediction(in, s));
    EXPECT_THROW(s.withMultiArray("other", [](const MLMultiArray&) {}), MLModelError);
}

TEST(ModelPrediction, CancellationPassesThroughUnwrapped) {
    testsupport::TempDirectory dir;
    ModelWriter w;
    auto x = w.input("x", "fp32", {4});
    w.output(w.op("relu", {{"x", x}}, "fp32", {4}, "y"));
    const MLModel m = MLModel::load(w.write(dir / "C.mlmodelc"));
    platform::system::CancellationToken token;
    token.cancel();
    // The token is not passed to prediction(), so the scope has to be a named object that is still
    // alive during the call. The token is cancelled beforehand, which makes the outcome
    // independent of timing.
    platform::system::CancellationScope scope(token);
    EXPECT_THROW(m.prediction(MLDictionaryFeatureProvider({{"x", MLMultiArray({4}, MLMultiArrayDataType::Float32)}})),
                 zuruduve::CancellationError);
}

TEST(ModelPrediction, LargeOpsInsidePoolTasksFinish) {
    // Every pool worker predicts a conv big enough to split over the pool itself.
    testsupport::TempDirectory dir;
    ModelWriter w;
    auto x = w.input("x", "fp32", {1, 64, 400});
    auto wt = w.constant("w", "fp32", {64, 64, 5}, std::vector<float>(64 * 64 * 5, 0.01f));
    w.output(w.op("conv", {{"x", x}, {"weight", wt}, {"pad_type", w.string("same")}}, "fp32", {1, 64, 400}, "y"));
    const MLModel m = MLModel::load(w.write(dir / "P.mlmodelc"));
    MLMultiArray in({1, 64, 400}, MLMultiArrayDataType::Float32);
    for (std::int64_t i = 0; i < in.count(); ++i) in.setValue(i, 1);
    platform::system::TaskGroup<float> group;
    // The tasks capture the model and the input by reference, so both must live until waitAll()
    // returns. Element 200 is mid-row in channel 0, away from the padded ends, where fewer than
    // five taps would meet real input. It sums 64 * 5 products of 0.01, about 3.2.
    for (int t = 0; t < 16; ++t)
        group.spawn([&] { return static_cast<float>((*m.prediction(MLDictionaryFeatureProvider({{"x", in}})).multiArray("y"))[200]); });
    for (float v : group.waitAll()) EXPECT_NEAR(v, 64 * 5 * 0.01f, 1e-4);
}

// An empty array's other dims may multiply past any integer: its strides
// are made without products, and it counts as contiguous (no element is
// out of place), whatever strides it was given.
TEST(MLMultiArray, EmptyArraysHaveStridesWithoutProductsAndAreContiguous) {
    constexpr std::int64_t big = std::int64_t{1} << 40;
    EXPECT_EQ(MLMultiArray::denseStrides({0, big, big}), (std::vector<std::int64_t>{1, 1, 1}));
    EXPECT_EQ(MLMultiArray::denseStrides({big, big, 0}), (std::vector<std::int64_t>{1, 1, 1}));
    // Nothing overflows here, yet the rule is the same: a plain product would give {0, 1}, not {1,
    // 1}.
    EXPECT_EQ(MLMultiArray::denseStrides({2, 0}), (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(MLMultiArray::denseStrides({2, 3, 4}), (std::vector<std::int64_t>{12, 4, 1}));
    MLMultiArray empty({2, 0}, MLMultiArrayDataType::Float32);
    EXPECT_EQ(empty.count(), 0);
    EXPECT_TRUE(empty.isContiguous());
    float none[1];
    // Zero bytes are enough for zero elements. With a nonzero first dimension, stride 5 over rows
    // of 3 would leave gaps and the array would not be contiguous.
    MLMultiArray strided(none, 0, {0, 3}, MLMultiArrayDataType::Float32, {5, 1}, nullptr);
    EXPECT_TRUE(strided.isContiguous());
}

// Ops that move elements between dims give an empty result for an empty
// input however large its other dims.
TEST(ModelPrediction, EmptyInputsWithHugeDimsMoveThroughSpaceAndDepthOps) {
    // Without the zero, the dims of the first two inputs multiply to 2^30 * 8 * 2^30 = 2^63, one
    // past the largest int64.
    constexpr std::int64_t big = std::int64_t{1} << 30;
    struct Case {
        std::string statement;
        std::vector<std::int64_t> in, out;
    };
    // With a block of 2, the first two ops turn 8 channels into 8 / (2 * 2) = 2 and double both
    // spatial dims, while space_to_batch multiplies the batch by 2 * 2 and halves them. A zero
    // stays zero.
    const std::vector<Case> cases = {
        {"depth_to_space(x = x, block_size = two)", {big, 8, 0, big}, {big, 2, 0, 2 * big}},
        {"pixel_shuffle(x = x, upscale_factor = two)", {0, 8, big, big}, {0, 2, 2 * big, 2 * big}},
        {"space_to_batch(x = x, block_shape = blocks, paddings = edges)", {big, 1, big, 0}, {4 * big, 1, big / 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        testsupport::TempDirectory dir;
        ModelWriter w;
        // Every dim is left open, so one declaration serves all three input shapes.
        w.input("x", "fp32", {-1, -1, -1, -1});
        // The case statements are pasted in as text and refer to these constants by name, so all
        // three are written before y, whichever of them a case uses.
        w.statement("tensor<int32, []> two = const()[name = tensor<string, []>(\"two\"), val = tensor<int32, []>(2)];");
        w.statement("tensor<int32, [2]> blocks = const()[name = tensor<string, []>(\"blocks\"), val = tensor<int32, [2]>([2, 2])];");
        w.statement("tensor<int32, [2, 2]> edges = const()[name = tensor<string, []>(\"edges\"), val = tensor<int32, [2, 2]>([[0, 0], [0, 0]])];");
        w.statement("tensor<fp32, [?, ?, ?, ?]> y = " + c.statement + "[name = tensor<string, []>(\"y\")];");
        w.output({"y", "fp32", {-1, -1, -1, -1}});
        const auto model = MLModel::load(w.write(dir / "Move.mlmodelc"));
        const auto out = model.prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(MLMultiArray(c.in, MLMultiArrayDataType::Float32))}}));
        EXPECT_EQ(out.multiArray("y")->shape(), c.out);
        EXPECT_EQ(out.multiArray("y")->count(), 0);
    }
}
