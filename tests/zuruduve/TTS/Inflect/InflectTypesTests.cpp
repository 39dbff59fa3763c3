/*
 * Pins the pure parts of the Inflect backend, which need no model files: error texts, variant
 * names, symbol ids, noise, durations, prior expansion, audio finishing and pauses. The cases
 * follow the path of a chunk, from text to ids, from predicted log durations to frame counts, from
 * token statistics to a noisy latent, and from raw samples to faded audio. Many expectations are
 * exact values, so a change in rounding, random draw order or memory layout shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/Caught.hpp"
#include "zuruduve/TTS/Inflect/InflectConstants.hpp"
#include "zuruduve/TTS/Inflect/InflectError.hpp"
#include "zuruduve/TTS/Inflect/InflectManager.hpp"
#include "zuruduve/TTS/Inflect/InflectSymbols.hpp"
#include "zuruduve/TTS/Inflect/InflectSynthesizer.hpp"
#include "zuruduve/TTS/Inflect/InflectVariant.hpp"

using namespace zuruduve;
using Ids = std::vector<std::int32_t>;

TEST(InflectTypes, ErrorTexts) {
    using K = InflectError::Kind;
    struct Row {
        InflectError error;
        K kind;
        const char* text;
    };
    const Row rows[] = {
        {InflectError::downloadFailed("offline"), K::downloadFailed, "Inflect model download failed: offline"},
        {InflectError::modelFileNotFound("encoder.mlmodelc"), K::modelFileNotFound,
         "Inflect model file not found: encoder.mlmodelc"},
        {InflectError::corruptedModel("encoder.mlmodelc", "bad program"), K::corruptedModel,
         "Inflect model encoder.mlmodelc failed to load: bad program"},
        {InflectError::phonemizationFailed("nothing"), K::phonemizationFailed, "Inflect phonemization failed: nothing"},
        {InflectError::inputProcessingFailed("predicted zero total duration"), K::inputProcessingFailed,
         "Inflect input processing failed: predicted zero total duration"},
        {InflectError::durationOverflow(3000, 2048), K::durationOverflow,
         "Predicted duration 3000 frames exceeds the largest bucket (2048); shorten the input chunk."},
        {InflectError::predictionFailed("missing output 'audio'"), K::predictionFailed,
         "Inflect CoreML prediction failed: missing output 'audio'"},
        {InflectError::notInitialized(), K::notInitialized,
         "Inflect backend is not initialized; call initialize() first."},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.error.kind(), r.kind);
        EXPECT_STREQ(r.error.what(), r.text);
    }
    // The accessor returns the predicted length, not the bucket limit.
    EXPECT_EQ(InflectError::durationOverflow(2100, 2048).frames(), 2100);
    EXPECT_EQ(InflectError::corruptedModel("a", "b"), InflectError::corruptedModel("a", "b"));
    // Equality covers the underlying message as well as the kind and the file name.
    EXPECT_FALSE(InflectError::corruptedModel("a", "b") == InflectError::corruptedModel("a", "c"));
}

TEST(InflectTypes, VariantsAndConstants) {
    // Raw values are matched with case, so "Micro" gives no variant.
    EXPECT_FALSE(InflectVariant::fromRawValue("Micro"));
    EXPECT_EQ(InflectVariant::fromRawValue("nano"), InflectVariant(InflectVariant::nano));
    ASSERT_EQ(InflectVariant::allCases().size(), 2u);
    EXPECT_EQ(InflectVariant::allCases()[0], InflectVariant::micro);
    EXPECT_EQ(InflectVariant(InflectVariant::micro).subdirectory(), "micro");
    EXPECT_EQ(InflectVariant(InflectVariant::nano).repo().folderName(), "inflect-v2-coreml/nano");
    EXPECT_EQ(InflectVariant(InflectVariant::micro).repo().folderName(), "inflect-v2-coreml/micro");
    EXPECT_NE(std::hash<InflectVariant>()(InflectVariant::micro), std::hash<InflectVariant>()(InflectVariant::nano));
    EXPECT_EQ(InflectConstants::interChannels(InflectVariant::nano), 128);
    EXPECT_EQ(InflectConstants::interChannels(InflectVariant::micro), 192);
    EXPECT_EQ(InflectManager::sampleRate, 24000);
}

TEST(InflectTypes, SymbolIds) {
    // An id is an index into this table, so the last of the 178 symbols has id 177. Inserting or
    // reordering entries would shift the ids that the rows below expect.
    EXPECT_EQ(InflectSymbols::symbols().size(), 178u);
    EXPECT_EQ(InflectSymbols::symbols()[16], U' ');
    EXPECT_EQ(InflectSymbols::symbols()[177], U'\u1D7B');
    struct Row {
        const char* text;
        Ids ids;
    };
    // Each code point is looked up on its own, and unknown ones are skipped without an error:
    // "a-b(c)" keeps just its three letters. Nothing is composed or decomposed first, so c with a
    // combining cedilla gives 45, the plain c, while the single code point U+00E7 gives 78.
    const Row rows[] = {
        {"h\u025Bl\u02C8o\u028A", {50, 86, 54, 156, 57, 135}},
        {"'", {176}},
        {"0123456789", {}},
        {"a-b(c)", {43, 44, 45}},
        {"\u00E9", {}},                 // precomposed é is not in the table
        {"c\u0327", {45}},              // the combining cedilla is dropped
        {"\u00E7", {78}},
        {"n\u0329", {56, 175}},
        {"'\u0329", {176, 175}},
        {"\u2193\u1D7B", {169, 177}},
    };
    for (const Row& r : rows) EXPECT_EQ(InflectSymbols::sequence(r.text), r.ids) << r.text;
    EXPECT_EQ(InflectSymbols::intersperse({}), Ids{0});
    // A zero goes before, between and after the ids, so n ids become 2n + 1 values. With no ids,
    // one zero remains.
    EXPECT_EQ(InflectSymbols::intersperse({50, 60}), (Ids{0, 50, 0, 60, 0}));
}

TEST(InflectTypes, NoiseGoldens) {
    InflectSynthesizer::NoiseGenerator zero(0);
    const float expected[] = {1.278633f, 0.214341f, 0.190824f, 0.150622f};
    for (float e : expected) EXPECT_NEAR(zero.nextGaussian(), e, 1e-5f);
    // Two values per pair of draws: four values advanced the state four steps.
    EXPECT_EQ(zero.state(), 0x9E3779B97F4A7C15ull * 5);

    InflectSynthesizer::NoiseGenerator a(0), b(0x9E3779B97F4A7C15ull), c(12345);
    // Values are made in pairs, so an odd count also ends on a pair that is only half used.
    for (int i = 0; i < 7; ++i) {
        const float va = a.nextGaussian();
        EXPECT_EQ(va, b.nextGaussian());
        EXPECT_NE(va, c.nextGaussian());
    }
}

TEST(InflectTypes, Durations) {
    std::int64_t total = -1;
    const float logw[] = {std::log(1.3f), std::log(0.2f), -1000.0f, std::log(4.3f)};
    // Each count is exp(logw) divided by speed, rounded up. At speed 1, 1.3 gives 2, 0.2 gives 1,
    // and exp(-1000) underflows to 0 and stays 0. At speed 0.5 the same tokens become 2.6, 0.4, 0
    // and 8.6, hence 3, 1, 0 and 9.
    EXPECT_EQ(InflectSynthesizer::durations(logw, 4, 1.0f, total), (std::vector<std::int64_t>{2, 1, 0, 5}));
    EXPECT_EQ(total, 8);
    EXPECT_EQ(InflectSynthesizer::durations(logw, 4, 0.5f, total), (std::vector<std::int64_t>{3, 1, 0, 9}));
    EXPECT_EQ(total, 13);
    // A negative speed gives no frames at all.
    InflectSynthesizer::durations(logw, 4, -1.0f, total);
    EXPECT_EQ(total, 0);

    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Bad {
        float logw;
        float speed;
    };
    // Speed zero turns the quotient into infinity, and NaN or infinity in either input carries
    // through. Converting such a value to an integer is undefined in C++, so it has to be rejected
    // first.
    for (const Bad b : {Bad{0.0f, 0.0f}, Bad{0.0f, nan}, Bad{inf, 1.0f}, Bad{nan, 1.0f}}) {
        const auto e = testsupport::caught<InflectError>([&] { InflectSynthesizer::durations(&b.logw, 1, b.speed, total); });
        EXPECT_EQ(e.text(), "predicted duration is not finite");
    }
    // Huge but finite durations saturate instead of wrapping.
    const std::vector<float> huge(512, 80.0f);
    // exp(80) is about 5.5e34, which a float can hold but a 64-bit integer cannot. The total only
    // has to stay above 2048, the largest bucket, so that an overlong chunk is still recognised as
    // one.
    InflectSynthesizer::durations(huge.data(), huge.size(), 1.0f, total);
    EXPECT_GT(total, 2048);
}

TEST(InflectTypes, PriorExpansionOrder) {
    // Two channels, tokens of 2, 0 and 1 frames, in a bucket of 4 frames.
    const std::size_t stride = 3;
    // Statistics are stored channel by channel: token j of channel c sits at c * stride + j.
    const float mP[] = {0.1f, 0.2f, 0.3f, -0.1f, -0.2f, -0.3f};
    const float logsP[] = {0.0f, 1.0f, -1.0f, 0.5f, 2.0f, -0.5f};
    std::vector<float> z(2 * 4, 0.0f);
    InflectSynthesizer::expandPrior(mP, logsP, stride, {2, 0, 1}, 2, 4, 0.5f, 77, z.data());
    InflectSynthesizer::NoiseGenerator noise(77);
    std::vector<float> expected(8, 0.0f);
    // Token 0 fills frames 0 and 1, token 1 has no frames and is passed over, and token 2 fills
    // frame 2.
    const std::size_t tokenOfFrame[] = {0, 0, 2};
    for (std::size_t t = 0; t < 3; ++t)
        for (std::size_t c = 0; c < 2; ++c) {
            const std::size_t j = tokenOfFrame[t];
            // Noise is drawn frame by frame, with the channels inside each frame. Swapping the two
            // loops would give most cells a different draw for the same seed.
            const float e = noise.nextGaussian();
            // The grouping matters because the vectors are compared exactly, and multiplying in
            // another order could change the last bit.
            expected[c * 4 + t] = mP[c * stride + j] + 0.5f * (e * std::exp(logsP[c * stride + j]));
        }
    EXPECT_EQ(z, expected);
    // Index 3 and index 7 are frame 3 of the two channels. The durations add up to three frames,
    // so this padding stays zero.
    EXPECT_EQ(z[3], 0.0f);
    EXPECT_EQ(z[7], 0.0f);
}

TEST(InflectTypes, FadeAndClamp) {
    std::vector<float> hundred(100, 0.5f);
    InflectSynthesizer::finishAudio(hundred);
    EXPECT_EQ(hundred[0], 0.0f);
    EXPECT_EQ(hundred[99], 0.0f);
    // The fade is linear and at most half the clip long, here 50 samples. Index 74 is 25 samples
    // from the last one, so it gets the same 25/50 as index 25.
    EXPECT_FLOAT_EQ(hundred[25], 0.5f * 25.0f / 50.0f);
    EXPECT_FLOAT_EQ(hundred[74], 0.5f * 25.0f / 50.0f);
    // Fifty samples at each end: the middle two get 49/50.
    EXPECT_FLOAT_EQ(hundred[49], 0.5f * 49.0f / 50.0f);
    EXPECT_FLOAT_EQ(hundred[50], 0.5f * 49.0f / 50.0f);

    std::vector<float> long_(1000, 0.25f);
    long_[500] = 3.0f;
    long_[501] = -7.0f;
    // NaN has to come out as a valid sample, and the expected result is the lower bound, -1. A
    // clamp rewritten with its comparisons the other way round could let NaN through or turn it
    // into 1.
    long_[502] = std::numeric_limits<float>::quiet_NaN();
    InflectSynthesizer::finishAudio(long_);
    // With 1000 samples the fade reaches its full length of 120, so index 60 is at half gain and
    // index 120 is untouched.
    EXPECT_FLOAT_EQ(long_[60], 0.25f * 60.0f / 120.0f);
    EXPECT_EQ(long_[120], 0.25f);
    EXPECT_FLOAT_EQ(long_[999 - 60], 0.25f * 60.0f / 120.0f);
    EXPECT_EQ(long_[500], 1.0f);
    EXPECT_EQ(long_[501], -1.0f);
    EXPECT_EQ(long_[502], -1.0f);

    std::vector<float> one{5.0f};
    InflectSynthesizer::finishAudio(one);
    EXPECT_EQ(one[0], 1.0f);  // too short to fade, still clamped
}

TEST(InflectTypes, PauseTable) {
    struct Row {
        const char* chunk;
        std::size_t samples;
    };
    // The last character decides, after trailing spaces and tabs are skipped. A newline is not
    // skipped, so "a?\n" gets the default of 1920 samples, which is 0.08 s at 24 kHz, instead of
    // the 6720 of a question mark.
    const Row rows[] = {{"a?", 6720}, {"a! \t", 5760}, {"a.", 5280}, {"a;", 3840}, {"a:", 3120},  {"a,", 2160},
                        {"a\u2026", 1920}, {"a\u2014", 1920}, {"ab", 1920}, {"", 1920}, {" \t", 1920}, {"a?\n", 1920}};
    for (const Row& r : rows) EXPECT_EQ(InflectManager::pauseSamples(r.chunk), r.samples) << r.chunk;
}
