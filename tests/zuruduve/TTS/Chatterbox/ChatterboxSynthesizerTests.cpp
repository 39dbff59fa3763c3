// The multilingual synthesizer on tiny models with the real feature names.
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/support/ChatterboxTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxModels.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::ChatterboxTestModels;

namespace {

using Options = ChatterboxTestModels::Options;

struct Bundle {
    testsupport::TempDirectory root;
    Options options;
    std::shared_ptr<const ChatterboxModels> models;

    explicit Bundle(Options o = {}) : options(o) {
        ChatterboxTestModels::writeBundle(root / "chatterbox-multilingual", options);
        models = ChatterboxModels::load(root.path(), nullptr, options.dims);
    }
    ChatterboxSynthesizer::Result speak(const std::string& text, std::uint64_t seed = 1,
                                        const std::string& language = "en") const {
        return ChatterboxSynthesizer(models, options.dims)
            .synthesize(text, language, 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, seed);
    }
};

// "a" gives the ids [a-tag], a, "." wrapped in start and stop: n = 5; with
// 4 conditioning rows the filled prefill length is 11.
constexpr int kShortL = 11;

Options endingAfter(int tokens) {
    Options o;
    o.eosAt = kShortL + tokens - 1;  // the decode at cur_len eosAt yields the end
    return o;
}

}  // namespace

TEST(ChatterboxSynthesizer, SpeaksTokensIntoAudio) {
    const Bundle b(endingAfter(4));
    const auto r = b.speak("a");
    ASSERT_EQ(r.tokenCount, 4);
    EXPECT_EQ(r.decodeSteps, 5);
    ASSERT_EQ(r.samples.size(), 960u * 4);
    for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(r.samples[i], 0.0f);
    EXPECT_NEAR(r.samples[480], 0.0f, 1e-6f);  // the fade starts at 0
    EXPECT_NEAR(r.samples[959], 100.0f, 1.0f);  // and reaches 1 (first token 100)
    EXPECT_LT(r.samples[600], r.samples[900]);
    // Speech tokens j >= 1 come from the decode at cur_len L + j - 1.
    for (int j = 1; j < 4; ++j)
        EXPECT_EQ(std::lround(r.samples[static_cast<std::size_t>(960 * j + 10)]), 200 + kShortL + j - 1) << j;
    EXPECT_GE(r.prefillSeconds, 0.0);
    EXPECT_GE(r.vocoderSeconds, 0.0);
}

TEST(ChatterboxSynthesizer, SameSeedSameSamples) {
    const Bundle b(endingAfter(3));
    const auto first = b.speak("a", 42), again = b.speak("a", 42), other = b.speak("a", 43);
    EXPECT_EQ(first.samples, again.samples);
    EXPECT_NE(first.samples, other.samples);
}

TEST(ChatterboxSynthesizer, LanguagesByLowerCasedId) {
    const Bundle b(endingAfter(2));
    EXPECT_EQ(b.speak("a", 1, "FR").tokenCount, 2);
    const auto e = caught<ChatterboxError>([&] { b.speak("a", 1, "zh"); });
    EXPECT_EQ(e.kind(), ChatterboxError::Kind::unsupportedLanguage);
    EXPECT_EQ(e.detail(), "zh");
}

TEST(ChatterboxSynthesizer, PrefillWindowBudget) {
    // The attention walks the text one position per step (L - C = 20) and
    // holds at its end, so the monitor ends the speech.
    Options o;
    o.alignShift = 20;
    o.alignMax = 4 + 17;
    const Bundle b(o);
    // 14 letters without merges: tag + 14 + "." = 16 ids, 18 wrapped, L = 4 + 18 + 2 = 24.
    const std::string fits = "abcdefgjklmnop";
    EXPECT_GT(b.speak(fits).tokenCount, 0);
    const auto e = caught<ChatterboxError>([&] { b.speak(fits + "q"); });
    EXPECT_EQ(e, ChatterboxError::textTooLong(19, 24 - 2 - 4));
}

TEST(ChatterboxSynthesizer, FirstTokenEndIsAnError) {
    Options o;
    o.firstToken = 6562;
    const Bundle b(o);
    EXPECT_EQ(caught<ChatterboxError>([&] { b.speak("a"); }).detail(), "no speech tokens generated");
}

TEST(ChatterboxSynthesizer, FlowBucketBudget) {
    // B = 40 tokens, P = 3 prompt tokens: 37 speech tokens fit, 38 do not.
    const Bundle fits(endingAfter(37));
    EXPECT_EQ(fits.speak("a").tokenCount, 37);
    const Bundle over(endingAfter(38));
    EXPECT_EQ(caught<ChatterboxError>([&] { over.speak("a"); }), ChatterboxError::generationTooLong(38, 37));
}

TEST(ChatterboxSynthesizer, StartTokenIsFedBackButNotPassedOn) {
    Options o = endingAfter(4);
    o.specialAt = kShortL + 1;  // the third token sampled is 6561
    const Bundle b(o);
    const auto r = b.speak("a");
    EXPECT_EQ(r.decodeSteps, 5);
    ASSERT_EQ(r.tokenCount, 3);
    EXPECT_EQ(std::lround(r.samples[960 + 10]), 200 + kShortL);
    EXPECT_EQ(std::lround(r.samples[1920 + 10]), 200 + kShortL + 2);
}

TEST(ChatterboxSynthesizer, HalfPrecisionCacheAndMonitorEndsALongText) {
    // A text of S > 5 positions: the end of speech is barred until the
    // attention reaches the end; a peak held at the last text position
    // makes a long tail that forces it (no scheduled end).
    Options o;
    o.fp16Cache = true;
    // "abcdefg." -> n = 11, textStart 4, L = 17. The peak sits at text
    // position s at decode step s, held at the last one (textStart + 10).
    o.alignShift = 17 - 4;
    o.alignMax = 4 + 10;
    const Bundle b(o);
    const auto r = b.speak("abcdefg");
    EXPECT_GT(r.tokenCount, 10);
    EXPECT_LT(r.tokenCount, 20);
    EXPECT_EQ(r.samples.size(), 960u * static_cast<std::size_t>(r.tokenCount));
}
