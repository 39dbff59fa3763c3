/*
 * Runs LuxTtsSynthesizer against test models configured through LuxTtsModelOptions and checks its
 * refusals, frame counts, vocoder choice, loudness and sample values. Token ids and a sine prompt
 * go in; the synthesizer estimates a frame count, starts from seeded noise, moves it through the
 * solver steps and hands the frames after the prompt to a vocoder. The test models act so simply
 * that the expected samples can be worked out here from gaussianNoise with the same seed. A store
 * has to be loaded before a run that gets past the input checks.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/Caught.hpp"
#include "tests/zuruduve/TTS/LuxTts/LuxTtsFixture.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsConstants.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsSynthesizer.hpp"

using namespace zuruduve;
using namespace luxttstest;

namespace {

// Ids run from first to first + 25 and then start over, so long inputs stay within a small
// vocabulary: luxIds(28) ends in 26, 1, 2. A count of zero gives the empty list.
std::vector<std::int32_t> luxIds(std::size_t count, std::int32_t first = 1) {
    std::vector<std::int32_t> ids(count);
    for (std::size_t i = 0; i < count; ++i) ids[i] = first + static_cast<std::int32_t>(i % 26);
    return ids;
}

// The fixed values pin the generator itself, so a changed algorithm or draw order shows up even
// when two runs still agree with each other. Seed 0 is mapped to one fixed other seed, so it
// repeats like the rest and does not ask for a random one.
TEST(LuxTtsNoiseTest, SeededDrawsAndTheZeroSeed) {
    const auto draws = LuxTtsSynthesizer::gaussianNoise(42, 3);
    EXPECT_NEAR(draws[0], 0.4147198f, 1e-6);
    EXPECT_NEAR(draws[1], -0.8918862f, 1e-6);
    EXPECT_NEAR(draws[2], 1.7295930f, 1e-6);
    EXPECT_EQ(LuxTtsSynthesizer::gaussianNoise(0, 50), LuxTtsSynthesizer::gaussianNoise(0xdeadbeefcafebabeULL, 50));
    EXPECT_NE(LuxTtsSynthesizer::gaussianNoise(42, 50), LuxTtsSynthesizer::gaussianNoise(43, 50));
}

// The frame estimate is promptFrames + ceil(promptFrames / promptTokens * textTokens / speed).
// With 100 frames, 50 prompt ids and 100 text ids, speed 0.25 gives 800 generated and 900 in
// total, which only the bucket limit refuses. Speed 0.2 gives 1000 and 1100; both limits are
// broken then, and the one on the total has to answer first.
TEST_F(LuxTtsTest, InputChecksBeforeAnyModel) {
    // The store is not loaded: every refusal below happens before a model is asked for.
    LuxTtsSynthesizer synth(newStore());
    const auto prompt100 = luxSine(25600);  // 100 frames
    struct Case {
        std::vector<std::int32_t> promptIds, textIds;
        std::vector<float> audio;
        float speed;
        LuxTtsError::Kind kind;
        std::string detail;
    };
    // The first three rows also fix the order of the checks: prompt ids, then text ids, then
    // samples. 200 + 56 ids fill all 256 places and leave none for the pad slot. In the last row
    // 100 / 100 * 1 / 2 = 0.5 rounds up to a single generated frame.
    const Case cases[] = {
        {{}, {}, {}, 1.0f, LuxTtsError::Kind::tokenizerFailed, "prompt produced no tokens"},
        {luxIds(1), {}, {}, 1.0f, LuxTtsError::Kind::tokenizerFailed, "text produced no tokens"},
        {luxIds(1), luxIds(1), {}, 1.0f, LuxTtsError::Kind::invalidPromptAudio, "no samples"},
        {luxIds(1), luxIds(1), prompt100, 0.0f, LuxTtsError::Kind::invalidPromptAudio, "speed must be > 0 (got 0.0)"},
        {luxIds(1), luxIds(1), std::vector<float>(500, 0.0f), 1.0f, LuxTtsError::Kind::invalidPromptAudio,
         "prompt audio is silent"},
        {luxIds(1), luxIds(1), luxSine(127), 1.0f, LuxTtsError::Kind::invalidPromptAudio,
         "prompt too short for one mel frame"},
        {luxIds(200), luxIds(56), prompt100, 1.0f, LuxTtsError::Kind::inputTooLong,
         "prompt + text tokens 256 + pad slot > 256"},
        {luxIds(50), luxIds(100), prompt100, 0.25f, LuxTtsError::Kind::inputTooLong,
         "generated frames 800 exceed the largest vocoder bucket (555)"},
        {luxIds(50), luxIds(100), prompt100, 0.2f, LuxTtsError::Kind::inputTooLong,
         "features length 1100 > 1024 frames (shorter text or shorter prompt required)"},
        {luxIds(100), luxIds(1), prompt100, 2.0f, LuxTtsError::Kind::tokenizerFailed,
         "estimated only 1 generated frames \u2014 text too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        const auto e = testsupport::caught<LuxTtsError>(
            [&] { synth.synthesize(c.promptIds, c.textIds, c.audio, c.speed, 42); });
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.text(), c.detail);
    }
    // NaN compares false with every number, so a test written as speed <= 0 would let it pass. It
    // has to end in the same kind as speed 0.
    const auto nan = testsupport::caught<LuxTtsError>(
        [&] { synth.synthesize(luxIds(1), luxIds(1), prompt100, std::nanf(""), 42); });
    EXPECT_EQ(nan.kind(), LuxTtsError::Kind::invalidPromptAudio);
    // A NaN sample is named as such, not taken for silence.
    auto nanPrompt = prompt100;
    nanPrompt[10] = std::nanf("");
    EXPECT_EQ(testsupport::caught<LuxTtsError>([&] { synth.synthesize(luxIds(1), luxIds(1), nanPrompt, 1.0f, 42); })
                  .text(),
              "prompt audio holds a non-finite sample");
    // An estimate beyond any 64-bit integer is refused by the frame limit, written in floating form.
    const auto huge = testsupport::caught<LuxTtsError>(
        [&] { synth.synthesize(luxIds(50), luxIds(100), prompt100, 1e-30f, 42); });
    EXPECT_EQ(huge.kind(), LuxTtsError::Kind::inputTooLong);
    EXPECT_EQ(huge.text().rfind("features length ", 0), 0u);
    EXPECT_NE(huge.text().find("e+"), std::string::npos);
    // N = 255 and F >= N pass every check; the unloaded store is reached next.
    EXPECT_EQ(testsupport::caught<LuxTtsError>(
                  [&] { synth.synthesize(luxIds(200), luxIds(55), luxSine(120000), 1.0f, 42); })
                  .kind(),
              LuxTtsError::Kind::notInitialized);
    // 512 samples make 2 frames and 2 / 20 * 30 adds 3, so 5 frames face 50 tokens. The store is
    // loaded here, which rules out notInitialized as the reason for stopping.
    const auto degenerate = testsupport::caught<LuxTtsError>(
        [&] { LuxTtsSynthesizer(loadedStore()).synthesize(luxIds(20), luxIds(30), luxSine(512), 1.0f, 42); });
    EXPECT_EQ(degenerate.kind(), LuxTtsError::Kind::degenerateDuration);
    EXPECT_EQ(degenerate.featuresLength(), 5);
    EXPECT_EQ(degenerate.tokensCount(), 50);
}

// Speed 1 gives 100 / 50 * 100 = 200 generated frames, which fit the 282 bucket; speed 0.5 doubles
// them to 400, which need the 555 one. The output is one frame short of G, so G = 200 yields 199 *
// 512 = 101,888 samples.
TEST_F(LuxTtsTest, FrameCountsBucketsAndTheVocoderInput) {
    testsupport::LuxTtsModelOptions o;
    // Puts the output at 10 * 0.01 = 0.1 times the noise, well inside the clipping range, so the
    // comparison below sees the noise itself.
    o.vocoderScale = 0.01f;
    LuxTtsSynthesizer synth(loadedStore(o));
    const auto prompt = luxSine(25600);
    struct Case {
        float speed;
        int G, F;
        std::string vocoder;
    };
    for (const Case& c : {Case{1.0f, 200, 300, "vocoder/Vocoder282.mlmodelc"}, Case{0.5f, 400, 500, "vocoder/Vocoder555.mlmodelc"}}) {
        // Clearing for each speed ties the Loaded message to this call, since the vocoder is
        // loaded inside synthesize.
        logs.clear();
        const auto r = synth.synthesize(luxIds(50), luxIds(100), prompt, c.speed, 42);
        EXPECT_EQ(r.promptFrames, 100);
        EXPECT_EQ(r.generatedFrames, c.G);
        EXPECT_EQ(r.featuresLength, c.F);
        EXPECT_EQ(r.sampleRate, 48000);
        EXPECT_EQ(r.redraws, 0);
        EXPECT_EQ(r.samples.size(), static_cast<std::size_t>((c.G - 1) * 512));
        EXPECT_TRUE(logs.contains("Loaded " + c.vocoder));
        // v = 0 keeps the noise; the vocoder hears 10 x the state from frame P on, channel 0.
        const auto noise = LuxTtsSynthesizer::gaussianNoise(42, static_cast<std::size_t>(c.F) * 100);
        // Noise lies frame by frame with 100 channels each, so index (100 + j) * 100 is channel 0
        // of generated frame j. The last j with samples is G - 2.
        for (int j : {0, 1, c.G / 2, c.G - 2}) {
            const float expected = std::clamp(10.0f * noise[static_cast<std::size_t>(100 + j) * 100] * 0.01f, -1.0f, 1.0f);
            EXPECT_NEAR(r.samples[static_cast<std::size_t>(j) * 512], expected, 1e-6);
            EXPECT_EQ(r.samples[static_cast<std::size_t>(j) * 512 + 511], r.samples[static_cast<std::size_t>(j) * 512]);
        }
        EXPECT_TRUE(logs.contains("LuxTTS synth: prompt 100 frames, generated " + std::to_string(c.G) + " frames (bucket " +
                                  (c.G == 200 ? "282" : "555") + "), " + std::to_string(r.samples.size()) +
                                  " samples @48kHz"));
    }
    // The same synthesizer has already run at two speeds, so equal samples also show that nothing
    // carries over from one call to the next.
    const auto again = synth.synthesize(luxIds(50), luxIds(100), prompt, 1.0f, 42);
    EXPECT_EQ(again.samples, synth.synthesize(luxIds(50), luxIds(100), prompt, 1.0f, 42).samples);
    EXPECT_NE(again.samples, synth.synthesize(luxIds(50), luxIds(100), prompt, 1.0f, 43).samples);
    EXPECT_EQ(synth.synthesize(luxIds(50), luxIds(100), prompt, 1.0f, 0).samples,
              synth.synthesize(luxIds(50), luxIds(100), prompt, 1.0f, 0xdeadbeefcafebabeULL).samples);
}

// A sine of amplitude a has an RMS of a / sqrt(2), so the prompts have RMS 0.2 and 0.05. The ratio
// of 0.5 fits a quiet prompt lifted to RMS 0.1 and an output scaled back by 0.05 / 0.1, while the
// louder prompt leaves the output as it is.
TEST_F(LuxTtsTest, QuietPromptsAreLiftedAndTheOutputRestored) {
    LuxTtsSynthesizer synth(loadedStore());
    const float root2 = std::sqrt(2.0f);
    const auto loud = synth.synthesize(luxIds(50), luxIds(100), luxSine(25600, 0.2f * root2), 1.0f, 7);
    const auto quiet = synth.synthesize(luxIds(50), luxIds(100), luxSine(25600, 0.05f * root2), 1.0f, 7);
    ASSERT_EQ(loud.samples.size(), quiet.samples.size());
    for (std::size_t i = 0; i < loud.samples.size(); i += 997) EXPECT_NEAR(quiet.samples[i], 0.5f * loud.samples[i], 1e-3);
}

// With v = -x a step from t to tNext multiplies the state by 1 + t - tNext. The times 0, 1/7, 1/3,
// 3/5 and 1 give the four factors below, for example 1 + 1/7 - 1/3 = 17/21, and about 0.305 as
// their product.
TEST_F(LuxTtsTest, AnchoredStepsAndClipping) {
    testsupport::LuxTtsModelOptions o;
    o.velocity = testsupport::LuxTtsModelOptions::Velocity::towardSpeech;
    o.vocoderScale = 0.01f;
    const auto r = LuxTtsSynthesizer(loadedStore(o)).synthesize(luxIds(50), luxIds(100), luxSine(25600), 1.0f, 42);
    // Past the prompt v = -x, so each anchored step scales the state: by 6/7, 17/21, 11/15 and 3/5.
    const double factor = 6.0 / 7 * 17.0 / 21 * 11.0 / 15 * 3.0 / 5;
    const auto noise = LuxTtsSynthesizer::gaussianNoise(42, 300 * 100);
    for (int j : {0, 7, 198})
        EXPECT_NEAR(r.samples[static_cast<std::size_t>(j) * 512], 0.1 * factor * noise[static_cast<std::size_t>(100 + j) * 100],
                    1e-5);
    o.velocity = testsupport::LuxTtsModelOptions::Velocity::zero;
    o.vocoderScale = 100.0f;
    // The folder still holds the models of the first run; it is emptied before loadedStore is
    // called with the changed options.
    fs::remove_all(repoFolder());
    const auto clipped = LuxTtsSynthesizer(loadedStore(o)).synthesize(luxIds(50), luxIds(100), luxSine(25600), 1.0f, 42);
    for (float s : clipped.samples) ASSERT_LE(std::fabs(s), 1.0f);
}

// The embeddings are read as 151 rows of 100: 50 + 100 ids and the pad slot. Shape and strides are
// those of a plain contiguous array, 256 * 100 = 25600, so the element type alone has to trigger
// the refusal.
TEST_F(LuxTtsTest, Float16EmbeddingsBreakTheLayoutRule) {
    testsupport::LuxTtsModelOptions o;
    o.float16Embeds = true;
    const auto e = testsupport::caught<LuxTtsError>(
        [&] { LuxTtsSynthesizer(loadedStore(o)).synthesize(luxIds(50), luxIds(100), luxSine(25600), 1.0f, 42); });
    EXPECT_EQ(e.kind(), LuxTtsError::Kind::inferenceFailed);
    EXPECT_EQ(e.text(), "TextEncoder");
    EXPECT_EQ(e.underlying(),
              "unexpected output layout: shape [1, 256, 100] strides [25600, 100, 1] dtype 65552 for 151\u00d7100 read");
}

}  // namespace
