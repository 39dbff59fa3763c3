/*
 * Pins the numeric helpers of offline diarization to values worked out by hand: log-sum-exp, L2
 * normalisation and linear interpolation between two frame counts. Interpolation has two stages:
 * the constructor takes the input and output lengths and fixes two input indices and two weights
 * per output position, then interpolate applies them to a vector. The same coefficients can
 * therefore serve many vectors, provided each is long enough for the highest index used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "zuruduve/Diarizer/Offline/Extraction/WeightInterpolation.hpp"
#include "zuruduve/Diarizer/Offline/Utils/VDSPOperations.hpp"

using namespace zuruduve;

namespace {
const float inf = std::numeric_limits<float>::infinity();
const float fnan = std::numeric_limits<float>::quiet_NaN();
}  // namespace

TEST(VDSPOperations, LogSumExp) {
    EXPECT_NEAR(VDSPOperations::logSumExp(std::vector<float>{0, 0}), 0.6931472f, 1e-6f);
    // exp(1000) overflows a float, so the result is only reachable by taking the maximum out
    // first: 1000 + ln(1 + 1).
    EXPECT_NEAR(VDSPOperations::logSumExp(std::vector<float>{1000, 1000}), 1000.6931472f, 1e-3f);
    EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{}), -inf);
    EXPECT_NEAR(VDSPOperations::logSumExp(std::vector<float>{-1, -2, -3}),
                static_cast<float>(std::log(std::exp(-1.0) + std::exp(-2.0) + std::exp(-3.0))), 1e-6f);
    // Two -inf values give NaN, as an infinite maximum subtracted from itself does, whereas the
    // empty input above gives -inf. Callers must tell the two apart.
    EXPECT_TRUE(std::isnan(VDSPOperations::logSumExp(std::vector<float>{-inf, -inf})));
    EXPECT_TRUE(std::isnan(VDSPOperations::logSumExp(std::vector<float>{fnan, 1})));
    // A later NaN is not the maximum, but still poisons the sum.
    EXPECT_TRUE(std::isnan(VDSPOperations::logSumExp(std::vector<float>{1, fnan})));
    EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{-inf, 0}), 0.0f);
}

TEST(VDSPOperations, L2Normalize) {
    auto v = VDSPOperations::l2Normalize(std::vector<float>{3, 4});
    ASSERT_EQ(v.size(), 2u);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[1], 0.8f);
    // A zero vector has no direction; it comes back unchanged instead of turning into NaN through
    // 0 / 0.
    EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
    EXPECT_TRUE(VDSPOperations::l2Normalize(std::vector<float>{}).empty());
}

TEST(WeightInterpolation, WorkedExamples) {
    using WeightInterpolation::InterpolationCoefficients;
    {
        InterpolationCoefficients c(1, 589);
        auto out = c.interpolate(std::vector<float>{0.75f});
        ASSERT_EQ(out.size(), 589u);
        for (float v : out) EXPECT_EQ(v, 0.75f);
        EXPECT_EQ(c.highestIndex, 0);
    }
    {
        // Positions are aligned by centres: outputs 0 and 1 fall at input 0.5 and 2.5, giving (1 +
        // 3) / 2 = 2 and (5 + 9) / 2 = 7.
        InterpolationCoefficients c(4, 2);
        auto out = c.interpolate(std::vector<float>{1, 3, 5, 9});
        EXPECT_EQ(out, (std::vector<float>{2, 7}));
        EXPECT_EQ(c.highestIndex, 3);
    }
    {
        // The centres fall at -0.25, 0.25, 0.75 and 1.25. The outer two are clamped to the ends,
        // the inner two give 5 and 7.
        InterpolationCoefficients c(2, 4);
        auto out = c.interpolate(std::vector<float>{4, 8});
        EXPECT_EQ(out, (std::vector<float>{4, 5, 7, 8}));
    }
    {
        InterpolationCoefficients c(5, 5);
        std::vector<float> in{0.1f, 0.7f, 0.3f, 1.0f, 0.0f};
        EXPECT_EQ(c.interpolate(in), in);
        // Empty input is the exception to the length check: it returns empty although index 4 is
        // needed.
        EXPECT_TRUE(c.interpolate(std::vector<float>{}).empty());
    }
}

TEST(WeightInterpolation, InvariantsOverManyLengths) {
    for (std::int64_t in : {1, 2, 3, 7, 293, 589})
        for (std::int64_t out : {1, 2, 5, 293, 589}) {
            WeightInterpolation::InterpolationCoefficients c(in, out);
            ASSERT_EQ(c.lowerIndices.size(), static_cast<std::size_t>(out));
            for (std::int64_t i = 0; i < out; ++i) {
                EXPECT_LE(0, c.lowerIndices[i]);
                EXPECT_LE(c.lowerIndices[i], c.upperIndices[i]);
                EXPECT_LE(c.upperIndices[i], in - 1);
                // Weights that sum to 1 keep a constant input constant.
                EXPECT_FLOAT_EQ(c.lowerWeights[i] + c.upperWeights[i], 1.0f);
            }
        }
}

TEST(WeightInterpolation, BadLengthsAndShortInputThrow) {
    using WeightInterpolation::InterpolationCoefficients;
    EXPECT_THROW(InterpolationCoefficients(0, 5), std::invalid_argument);
    EXPECT_THROW(InterpolationCoefficients(5, 0), std::invalid_argument);
    EXPECT_THROW(InterpolationCoefficients(-1, -1), std::invalid_argument);
    InterpolationCoefficients c(4, 2);
    // Coefficients for 4 inputs reach index 3, so two values are too few.
    EXPECT_THROW(c.interpolate(std::vector<float>{1, 2}), std::invalid_argument);
}
