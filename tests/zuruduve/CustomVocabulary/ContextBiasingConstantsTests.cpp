/*
 * Checks the tuning defaults for context biasing, most of which can be overridden by environment
 * variables. Each case sets a variable, calls the accessor and compares the result; text that does
 * not parse as a whole gives the built-in default. This works within one process because the
 * accessors read the environment at each call. The remaining tests fix the size thresholds of the
 * rescorer settings and the plain constants.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/ScopedEnvironment.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

using zuruduve::ContextBiasingConstants;
using testsupport::ScopedEnvironment;

namespace {

// An empty optional means the variable is unset, which is a different case from a variable set to
// an empty string.
struct IntCase {
    std::optional<std::string> value;
    std::int64_t expected;
};

TEST(ContextBiasingConstants, TaperPivotAcceptsOnlyWholeBase10Integers) {
    // The fallback is 1. The largest 64-bit value is accepted, but one more gives the fallback and
    // is not clamped. The minimum comes from numeric_limits because C++ reads a negative literal
    // as a negated positive one, and that positive value does not fit.
    const IntCase cases[] = {
        {std::nullopt, 1}, {"+4", 4},  {"4", 4},    {"-3", -3},  {"4 ", 1},
        {" 4", 1},         {"4.0", 1}, {"", 1},     {"+", 1},    {"0x10", 1},
        {"9223372036854775807", 9223372036854775807LL}, {"9223372036854775808", 1},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        // Scoped to one iteration, so each case's object is gone before the next one sets the
        // variable.
        ScopedEnvironment env("LIRRA_CBW_TAPER_PIVOT", c.value);
        EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperPivot(), c.expected)
            << "value: " << c.value.value_or("(unset)");
    }
}

TEST(ContextBiasingConstants, TaperExponentTakesWholeCLocaleFloats) {
    struct Case {
        std::optional<std::string> value;
        float expected;
    };
    // Hexadecimal floats count as valid: 0x1.8p1 is 1.5 * 2 = 3. Leading space is refused,
    // although strtof alone would skip it, and a decimal comma gives the fallback 2.
    const Case cases[] = {
        {std::nullopt, 2.0f}, {"1.5", 1.5f}, {"1e1", 10.0f}, {" 1.5", 2.0f}, {"1.5x", 2.0f},
        {"1.5 ", 2.0f},       {"", 2.0f},    {"0x1.8p1", 3.0f}, {"-0.25", -0.25f}, {"1,5", 2.0f},
    };
    for (const auto& c : cases) {
        ScopedEnvironment env("LIRRA_CBW_TAPER_EXP", c.value);
        EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperExponent(), c.expected)
            << "value: " << c.value.value_or("(unset)");
    }
    // Infinity is accepted as a parsed value and does not trigger the fallback.
    ScopedEnvironment inf("LIRRA_CBW_TAPER_EXP", "inf");
    EXPECT_TRUE(std::isinf(ContextBiasingConstants::defaultShortTermCbwTaperExponent()));
}

TEST(ContextBiasingConstants, SpotterRescueSwitch) {
    struct Case {
        std::optional<std::string> value;
        bool expected;
    };
    // The switch is on unless the value is a recognised negative word. Unknown text, an empty
    // value and " off" with its leading space all leave it on.
    const Case cases[] = {
        {std::nullopt, true}, {"off", false}, {"OFF", false}, {"No", false}, {"nO", false},
        {"0", false},         {"false", false}, {"on", true}, {"YES", true}, {"maybe", true},
        {"", true},           {" off", true},
    };
    for (const auto& c : cases) {
        ScopedEnvironment env("LIRRA_SPOTTER_RESCUE", c.value);
        EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueEnabled(), c.expected)
            << "value: " << c.value.value_or("(unset)");
    }
}

TEST(ContextBiasingConstants, SpotterSimilaritiesAreReadAtEachAccess) {
    ScopedEnvironment env;
    // Clears both variables first, so that values inherited from the shell cannot affect the
    // default checks.
    env.unset("LIRRA_SPOTTER_MIN_SIM").unset("LIRRA_SPOTTER_MIN_SIM_MULTI");
    EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueMinSimilarity(), 0.0f);
    EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(), 0.0f);
    env.set("LIRRA_SPOTTER_MIN_SIM", "0.7").set("LIRRA_SPOTTER_MIN_SIM_MULTI", "0.45");
    EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueMinSimilarity(), 0.7f);
    EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(), 0.45f);
    // The result must return to 0, not stay at the 0.7 read earlier, which would happen if the
    // last good value were cached.
    env.set("LIRRA_SPOTTER_MIN_SIM", "high");
    EXPECT_EQ(ContextBiasingConstants::defaultSpotterRescueMinSimilarity(), 0.0f);
}

TEST(ContextBiasingConstants, RescorerConfigBySize) {
    // Sizes on both sides of each threshold: up to 10 gives 0.50, 11 to 100 gives 0.55, and above
    // that 0.60. Zero and negative sizes fall into the smallest group.
    const std::pair<int, float> cases[] = {{-5, 0.50f}, {0, 0.50f}, {1, 0.50f},  {10, 0.50f},
                                           {11, 0.55f}, {100, 0.55f}, {101, 0.60f}, {100000, 0.60f}};
    for (auto [size, similarity] : cases) {
        auto config = ContextBiasingConstants::rescorerConfig(size);
        EXPECT_EQ(config.minSimilarity, similarity) << size;
        EXPECT_EQ(config.cbw, 4.5f) << size;
    }
}

TEST(ContextBiasingConstants, SinglePrecisionValues) {
    // The cast matters: 0.52 as a double differs from the nearest float, so comparing with the
    // bare literal would fail.
    EXPECT_EQ(ContextBiasingConstants::defaultMinSimilarity, static_cast<float>(0.52));
    EXPECT_EQ(ContextBiasingConstants::defaultMinCombinedConfidence, static_cast<float>(0.54));
    EXPECT_EQ(ContextBiasingConstants::wildcardTokenId, -1);
    EXPECT_EQ(ContextBiasingConstants::defaultBlankId, 1024);
    EXPECT_FALSE(ContextBiasingConstants::useBkTree);
}

}  // namespace
