/*
 * Pins the small numeric parts around the models: seeded noise, the diffusion step sizes, and the
 * conversion between vectors and multi-arrays. Noise and schedule are compared with fixed numbers,
 * because any drift there would change the audio made from a given seed. The array tests cover
 * row-major order, element types, strides and the rejection of shapes that do not match their
 * data.
 */
#include <gtest/gtest.h>

#include "platform/accel/Half.hpp"
#include "tests/support/Caught.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2DiffusionSchedule.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2MultiArray.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

using namespace zuruduve;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

TEST(StyleTTS2NoiseSourceTests, GoldenValuesAndZeroSeed) {
    const float golden[] = {-0.5383828f, 0.8715724f, -0.1787605f, -2.5300505f};
    // Seed 0 is replaced by the other constant in this list, so both must give the same sequence.
    // Other seeds are taken as they are, as the check with 7 shows.
    for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{0xDEADBEEFCAFEBABEull}}) {
        StyleTTS2NoiseSource noise(seed);
        for (float g : golden) {
            const std::uint64_t before = noise.state;
            EXPECT_NEAR(noise.nextGaussian(), g, 1e-6f);
            // Each Gaussian value uses two steps of the generator and keeps nothing for the next
            // call. The subtraction is unsigned, so it stays right when the state wraps.
            EXPECT_EQ(noise.state - before, 2 * 0x9E3779B97F4A7C15ull);
        }
    }
    EXPECT_EQ(StyleTTS2NoiseSource(7).state, 7u);
}

TEST(StyleTTS2NoiseSourceTests, ArrayEqualsRepeatedCallsAndCopiesAdvanceAlone) {
    StyleTTS2NoiseSource a(42);
    StyleTTS2NoiseSource b = a;
    const std::uint64_t start = a.state;
    EXPECT_TRUE(a.nextGaussianArray(0).empty());
    // An empty request must leave the state alone, or the values drawn after it would shift.
    EXPECT_EQ(a.state, start);
    const std::vector<float> values = a.nextGaussianArray(9);
    ASSERT_EQ(values.size(), 9u);
    for (float v : values) EXPECT_EQ(b.nextGaussian(), v);
    EXPECT_EQ(a.state, b.state);
    EXPECT_NE(a.state, start);
}

TEST(StyleTTS2DiffusionScheduleTests, KarrasSigmas) {
    // Five steps are spaced evenly between the ninth roots of 3.0 and 0.0001, about 1.1298 and
    // 0.3594, then raised back to the ninth power. Step 1 is (1.1298 - 0.7704 / 4)^9, about 0.558.
    // A sixth value of 0 closes the list.
    const auto s = StyleTTS2DiffusionSchedule::karrasSigmas(5, 0.0001, 3.0, 9.0);
    ASSERT_EQ(s.size(), 6u);
    const double expected[] = {3.0, 0.55791, 0.070362, 0.0047578, 0.0001};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(s[i], expected[i], expected[i] * 1e-4) << i;
    EXPECT_DOUBLE_EQ(s[0], 3.0);
    EXPECT_EQ(s[5], 0.0);
    // One step leaves no interval between the two ends, so the count is refused and there is no
    // division by zero.
    EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(1, 0.0001, 3.0, 9.0), std::invalid_argument);
}

TEST(StyleTTS2MultiArrayTests, BuildersKeepRowMajorOrder) {
    const MLMultiArray f = StyleTTS2MultiArray::makeFloat32({1, 2, 3, 4, 5, 6}, {1, 2, 3});
    EXPECT_EQ(f.dataType(), MLMultiArrayDataType::Float32);
    EXPECT_EQ(StyleTTS2MultiArray::shape(f), (std::vector<std::int64_t>{1, 2, 3}));
    // Row 1, column 0 lies at offset 1 * 3 + 0 = 3, which holds 4.
    EXPECT_EQ(f.value({0, 1, 0}), 4.0);
    const MLMultiArray i = StyleTTS2MultiArray::makeInt32({3, -7}, {2});
    EXPECT_EQ(i.dataType(), MLMultiArrayDataType::Int32);
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(i), (std::vector<float>{3.0f, -7.0f}));
    // An empty shape is a scalar and holds exactly one element.
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(StyleTTS2MultiArray::makeFloat32({2.5f}, {})),
              (std::vector<float>{2.5f}));
}

TEST(StyleTTS2MultiArrayTests, CountMismatchIsAShapeError) {
    struct Row {
        std::function<void()> call;
        const char* stage;
    };
    // In the last row 2^40 * 2^40 = 2^80, which wraps to 0 in 64 bits and would seem to match the
    // empty vector. The element count must therefore be checked for overflow. A negative dimension
    // is refused as well.
    const Row rows[] = {
        {[] { StyleTTS2MultiArray::makeFloat32({1, 2, 3}, {1, 2}); }, "makeFloat32"},
        {[] { StyleTTS2MultiArray::makeFloat32({1}, {-1}); }, "makeFloat32"},
        {[] { StyleTTS2MultiArray::makeInt32({1, 2}, {3}); }, "makeInt32"},
        {[] { StyleTTS2MultiArray::makeInt32({}, {1LL << 40, 1LL << 40}); }, "makeInt32"},
    };
    for (const Row& r : rows) {
        const auto e = testsupport::caught<StyleTTS2Error>(r.call);
        EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::invalidTensorShape);
        EXPECT_EQ(e.stage(), r.stage);
    }
}

TEST(StyleTTS2MultiArrayTests, ExtractConvertsTypesAndHonoursStrides) {
    MLMultiArray half({2}, MLMultiArrayDataType::Float16);
    auto* h = static_cast<std::uint16_t*>(half.dataPointer());
    h[0] = platform::accel::floatToHalf(1.0f);
    h[1] = platform::accel::floatToHalf(-2.5f);
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(half), (std::vector<float>{1.0f, -2.5f}));

    MLMultiArray dbl({2}, MLMultiArrayDataType::Float64);
    static_cast<double*>(dbl.dataPointer())[0] = 0.25;
    static_cast<double*>(dbl.dataPointer())[1] = -8.0;
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(dbl), (std::vector<float>{0.25f, -8.0f}));

    // A [2, 2] view over every other column of a [2, 4] array.
    const MLMultiArray base = StyleTTS2MultiArray::makeFloat32({0, 1, 2, 3, 4, 5, 6, 7}, {2, 4});
    // Strides {4, 2} give offsets 0, 2, 4 and 6. Copying the buffer straight through would return
    // 0, 1, 2, 3 instead.
    const MLMultiArray view = MLMultiArray::view(base, 0, {2, 2}, {4, 2});
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(view), (std::vector<float>{0, 2, 4, 6}));
}
