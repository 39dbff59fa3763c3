/*
 * Checks the in-place audio filters of AudioPostProcessor against signals whose filtered result
 * can be worked out by hand. Synthetic tones go through a filter, and their root mean square level
 * is compared with that of another tone or of the untouched input. The last test rebuilds the
 * whole chain from the single filters, so the tests before it pin the parts and that one pins how
 * they are joined. The filters overwrite their argument, so the tests copy a signal first wherever
 * they need the original again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zuruduve/TTS/Shared/AudioPostProcessor.hpp"

using zuruduve::AudioPostProcessor;
using Samples = std::vector<float>;

namespace {

// The tone has amplitude 1 and starts at phase 0, so its first sample is exactly 0 and two tones
// can be compared by level alone.
Samples tone(float frequency, float sampleRate, std::size_t count) {
    Samples s(count);
    for (std::size_t i = 0; i < count; ++i)
        s[i] = std::sin(2.0f * 3.14159265f * frequency * static_cast<float>(i) / sampleRate);
    return s;
}

// Starting at from leaves out the filter's settling time. It must be below s.size(), since an
// equal value divides zero by zero.
float rms(const Samples& s, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < s.size(); ++i) sum += static_cast<double>(s[i]) * s[i];
    return static_cast<float>(std::sqrt(sum / static_cast<double>(s.size() - from)));
}

}  // namespace

TEST(AudioPostProcessor, ShortListsAreLeftAlone) {
    Samples empty;
    AudioPostProcessor::applyTtsPostProcessing(empty, 24000, -6, true);
    AudioPostProcessor::removeRumble(empty, 24000, 80);
    AudioPostProcessor::deEss(empty, 24000, 6000, -6);
    AudioPostProcessor::smoothHighFrequencies(empty, 24000, 10000);
    EXPECT_TRUE(empty.empty());
    Samples one{0.5f};
    AudioPostProcessor::applyTtsPostProcessing(one, 24000, -6, true);
    AudioPostProcessor::deEss(one, 24000, 6000, -6);
    // The high-pass hands the first sample through unchanged, so even the full chain returns a
    // single sample as it was.
    EXPECT_EQ(one, Samples{0.5f});
    // Two samples pass the high- and low-pass but never the shelf.
    Samples two{0.5f, -0.25f};
    AudioPostProcessor::deEss(two, 24000, 6000, -6);
    EXPECT_EQ(two, (Samples{0.5f, -0.25f}));
    AudioPostProcessor::removeRumble(two, 24000, 80);
    EXPECT_EQ(two[0], 0.5f);
    // The second output is a * (0 - 0.25 - 0.5), about -0.73 with a near 0.98.
    EXPECT_NE(two[1], -0.25f);
}

TEST(AudioPostProcessor, RumbleFilterFollowsItsRecurrence) {
    Samples constant(64, 0.3f);
    AudioPostProcessor::removeRumble(constant, 16000, 80);
    EXPECT_EQ(constant[0], 0.3f);
    // The filter's output memory starts at 0, not at the first output. Each step is then a * (0 +
    // 0.3 - 0.3), exactly 0, where a memory of 0.3 would leave a slowly fading offset.
    for (std::size_t i = 1; i < constant.size(); ++i) EXPECT_EQ(constant[i], 0.0f);

    Samples x{0.1f, 0.5f, -0.2f, 0.7f, 0.0f};
    Samples y = x;
    AudioPostProcessor::removeRumble(y, 24000, 80);
    // Here a is about 0.9795, so y[1] = a * (0 + 0.5 - 0.1), about 0.392.
    const float rc = 1.0f / (6.283185f * 80.0f), dt = 1.0f / 24000.0f, a = rc / (rc + dt);
    float prevIn = x[0], prevOut = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        float expected = a * (prevOut + x[i] - prevIn);
        EXPECT_FLOAT_EQ(y[i], expected);
        // The recurrence needs the unfiltered previous input, which is read from x because y has
        // already been overwritten.
        prevIn = x[i];
        prevOut = expected;
    }
    // A 20 Hz hum is cut well below a 1 kHz tone.
    Samples hum = tone(20, 24000, 24000), voice = tone(1000, 24000, 24000);
    AudioPostProcessor::removeRumble(hum, 24000, 80);
    AudioPostProcessor::removeRumble(voice, 24000, 80);
    // Skipping 4800 samples drops the first 0.2 s. A first-order 80 Hz high-pass keeps about 0.24
    // of a 20 Hz tone and nearly all of a 1 kHz one.
    EXPECT_LT(rms(hum, 4800), 0.5f * rms(voice, 4800));
}

TEST(AudioPostProcessor, SmoothingKeepsConstantsAndDampsTheTop) {
    Samples constant(64, -0.4f);
    AudioPostProcessor::smoothHighFrequencies(constant, 24000, 10000);
    // A low-pass whose memory began at 0 would ramp up towards -0.4 and fail on the first values.
    for (float v : constant) EXPECT_FLOAT_EQ(v, -0.4f);
    Samples high = tone(11000, 24000, 4800), low = tone(300, 24000, 4800);
    AudioPostProcessor::smoothHighFrequencies(high, 24000, 10000);
    AudioPostProcessor::smoothHighFrequencies(low, 24000, 10000);
    EXPECT_LT(rms(high, 100), rms(low, 100));
}

TEST(AudioPostProcessor, ShelfGainAndCoefficients) {
    // 0 dB: the shelf is transparent.
    Samples x = tone(7000, 24000, 512), y = x;
    AudioPostProcessor::deEss(y, 24000, 6000, 0);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], x[i], 1e-5f);
    // At 24 kHz the 6 kHz shelf is a quarter turn: the first output of an
    // impulse is b0 = A = 10^(-3/40).
    Samples impulse(16, 0.0f);
    impulse[0] = 1.0f;
    AudioPostProcessor::deEss(impulse, 24000, 6000, -3);
    // A is about 0.841 here.
    EXPECT_NEAR(impulse[0], std::pow(10.0f, -3.0f / 40.0f), 1e-6f);
    // A negative gain lowers the band above the shelf, a positive one raises it.
    Samples cut = tone(10000, 48000, 4800), boost = cut, original = cut;
    AudioPostProcessor::deEss(cut, 48000, 6000, -9);
    AudioPostProcessor::deEss(boost, 48000, 6000, 9);
    // The full shelf gains are about 0.35 for -9 dB and 2.8 for 9 dB. The limits are looser
    // because a 10 kHz tone need not reach the full gain of a shelf at 6 kHz.
    EXPECT_LT(rms(cut, 480), 0.6f * rms(original, 480));
    EXPECT_GT(rms(boost, 480), 1.6f * rms(original, 480));
}

TEST(AudioPostProcessor, ChainRunsTheFiltersInOrder) {
    const Samples input = tone(7500, 24000, 2048);
    // Amount 0 and no smoothing: only the 80 Hz high-pass.
    Samples chain = input, manual = input;
    AudioPostProcessor::applyTtsPostProcessing(chain, 24000, 0, false);
    AudioPostProcessor::removeRumble(manual, 24000, 80);
    EXPECT_EQ(chain, manual);
    // NaN skips the shelf as well.
    chain = input;
    AudioPostProcessor::applyTtsPostProcessing(chain, 24000, std::nanf(""), false);
    // Had the NaN reached the shelf, its output would be NaN, and the comparison would fail
    // because NaN is not equal to itself.
    EXPECT_EQ(chain, manual);
    // A negative amount adds the 6 kHz shelf; smoothing adds the 10 kHz low-pass.
    chain = input;
    manual = input;
    AudioPostProcessor::applyTtsPostProcessing(chain, 24000, -4, true);
    AudioPostProcessor::removeRumble(manual, 24000, 80);
    AudioPostProcessor::deEss(manual, 24000, 6000, -4);
    AudioPostProcessor::smoothHighFrequencies(manual, 24000, 10000);
    ASSERT_EQ(chain.size(), manual.size());
    for (std::size_t i = 0; i < chain.size(); ++i) EXPECT_FLOAT_EQ(chain[i], manual[i]);
}
