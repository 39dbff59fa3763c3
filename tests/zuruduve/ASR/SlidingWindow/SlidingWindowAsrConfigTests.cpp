// The sliding-window configuration, its validation, the update record and
// the error descriptions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/Caught.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"

using namespace zuruduve;
using Config = SlidingWindowAsrConfig;

namespace {

// Checks the sliding-window configuration, its error type and the update record against exact
// numbers and texts. The configuration is given in seconds, while its length limit applies to
// sample counts derived at 16 kHz, so several cases turn on how seconds become samples. The helper
// here turns a rejection into its message and gives an empty string when validate() accepts; both
// rejection tests look for non-empty text, so a configuration accepted by mistake fails them. An
// exception of another type is not caught here and fails the test through gtest.
std::string validationMessage(const Config& c) {
    try {
        c.validate();
    } catch (const SlidingWindowAsrError& e) {
        EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
        return e.what();
    }
    return "";
}

}  // namespace

TEST(SlidingWindowAsrConfig, ThePresetsFillTheModelWindow) {
    const Config& d = Config::defaultConfig();
    EXPECT_EQ(d.chunkSeconds, 11.0);
    EXPECT_EQ(d.hypothesisChunkSeconds, 2.0);
    EXPECT_EQ(d.confirmationThreshold, 0.85);
    EXPECT_FALSE(d.tdtConfig);
    EXPECT_FALSE(d.language);
    const Config& s = Config::streaming();
    EXPECT_EQ(s.hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(s.confirmationThreshold, 0.8);
    EXPECT_EQ(s.minContextForConfirmation, 10.0);
    for (const Config* c : {&d, &s}) {
        // The sum is chunk plus both contexts: (11 + 2 + 2) s * 16000 = 240000, exactly the
        // model's limit, which is still accepted. The hypothesis length is no part of it, so the
        // two presets agree here although theirs are 2 s and 1 s.
        EXPECT_EQ(c->windowSamples(), 240000);
        EXPECT_NO_THROW(c->validate());
    }
}

TEST(SlidingWindowAsrConfig, EachProductIsTruncatedOnItsOwn) {
    // The right context is 2.00001 s, which gives 32000.16 samples and is cut to 32000. The
    // seconds add up to slightly more than 15, yet the counts are 176000 + 32000 + 32000 = 240000,
    // so validation must compare samples and not seconds.
    const Config c(11.0, 2.0, 2.0, 2.00001, 10.0, 0.85);
    EXPECT_EQ(c.rightContextSamples(), 32000);
    EXPECT_EQ(c.windowSamples(), 240000);
    EXPECT_NO_THROW(c.validate());
}

TEST(SlidingWindowAsrConfig, CustomHalvesTheCentreForTheHypothesisUpToOneSecond) {
    const Config a = Config::custom(1.5, 0.9);
    EXPECT_EQ(a.chunkSeconds, 1.5);
    // Half of 1.5 s is 0.75 s, below the cap; half of 4 s would be 2 s, so the last check of this
    // test gets 1 s instead.
    EXPECT_EQ(a.hypothesisChunkSeconds, 0.75);
    EXPECT_EQ(a.confirmationThreshold, 0.9);
    EXPECT_EQ(a.leftContextSeconds, 2.0);
    EXPECT_EQ(a.rightContextSeconds, 2.0);
    EXPECT_EQ(a.minContextForConfirmation, 10.0);
    EXPECT_EQ(Config::custom(4.0, 0.8).hypothesisChunkSeconds, 1.0);
}

TEST(SlidingWindowAsrConfig, ApplyingCopiesWithOneFieldSet) {
    TdtConfig tdt;
    tdt.maxSymbolsPerStep = 3;
    // The calls are chained to show that the second applying() keeps what the first one set.
    const Config c = Config::defaultConfig().applying(tdt).applying(Language(Language::french));
    EXPECT_EQ(c.tdtConfig, tdt);
    EXPECT_EQ(c.language, Language(Language::french));
    // An empty optional clears the field in the returned copy; it does not mean "leave as it is".
    EXPECT_FALSE(c.applying(std::optional<Language>()).language);
    EXPECT_EQ(c.asrConfig().tdtConfig, tdt);
}

TEST(SlidingWindowAsrConfig, TheBatchRecogniserConfiguration) {
    const ASRConfig a = Config::defaultConfig().asrConfig();
    EXPECT_EQ(a.sampleRate, 16000);
    // The preset has no decoder settings of its own, so asrConfig() has to fill in the defaults.
    // The test above covers the other case, where settings that were applied are passed on.
    EXPECT_EQ(a.tdtConfig, TdtConfig::defaultConfig());
    EXPECT_EQ(a.encoderHiddenSize, 1024);
    EXPECT_EQ(a.parallelChunkConcurrency, 4);
    EXPECT_TRUE(a.streamingEnabled);
    // 480000 samples are 30 s at 16 kHz, twice the longest window the model takes.
    EXPECT_EQ(a.streamingThreshold, 480000);
    EXPECT_FALSE(a.melChunkContextOverride);
    EXPECT_FALSE(a.dualDecodeArbitration);
    EXPECT_TRUE(a.seamGapRepair);
    EXPECT_EQ(a.seamGapRepairMinGapSeconds, 1.5);
}

TEST(SlidingWindowAsrConfig, ATooLongWindowNamesItsLength) {
    // 11.5 + 2 + 2 = 15.5 s, or 184000 + 32000 + 32000 = 248000 samples. The whole text is
    // compared, so the one-decimal seconds and the names and order of the three fields are fixed
    // as well.
    EXPECT_EQ(validationMessage(Config(11.5, 2.0, 2.0, 2.0, 10.0, 0.85)),
              "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 15.5s (248000 "
              "samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
}

TEST(SlidingWindowAsrConfig, ConfigurationsWithoutAScheduleAreRejected) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The rows also fix the order of the checks. A right context of -1e300 s is reported as having
    // no 64-bit count, not as negative, so the range check comes before the sign check. A chunk of
    // 0.00005 s is 0.8 samples and truncates to none. In the last row each part is 5e14 * 16000 =
    // 8e18 samples, which fits in 64 bits, but three of them do not, so the sum must not wrap
    // round to a small or negative value that would pass.
    const struct {
        Config config;
        const char* fragment;
    } cases[] = {
        {Config(nan, 2.0, 2.0, 2.0, 10.0, 0.85), "chunkSeconds must be finite"},
        {Config(11.0, 2.0, inf, 2.0, 10.0, 0.85), "leftContextSeconds must be finite"},
        {Config(11.0, 2.0, 2.0, 2.0, nan, 0.85), "minContextForConfirmation must be finite"},
        {Config(11.0, 2.0, -1.0, 2.0, 10.0, 0.85), "must not be negative"},
        {Config(11.0, 2.0, 2.0, -1.0, 10.0, 0.85), "must not be negative"},
        {Config(0.0, 2.0, 2.0, 2.0, 10.0, 0.85), "shorter than one sample"},
        {Config(0.00005, 2.0, 2.0, 2.0, 10.0, 0.85), "shorter than one sample"},
        {Config(1e300, 2.0, 2.0, 2.0, 10.0, 0.85), "has no 64-bit sample count"},
        {Config(11.0, 2.0, 2.0, -1e300, 10.0, 0.85), "has no 64-bit sample count"},
        // Each count fits; their sum would not.
        {Config(5e14, 2.0, 5e14, 5e14, 10.0, 0.85), "exceeds the model's maximum input"},
    };
    for (const auto& c : cases) {
        const std::string message = validationMessage(c.config);
        // Only a fragment is compared, since the messages also carry values; the full message is
        // printed on failure to show which row it was.
        EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(message.rfind("Invalid configuration: ", 0), 0u) << message;
    }
    // The count saturates at the largest 64-bit value instead of overflowing, so it can be read
    // even from a configuration that validate() rejects.
    EXPECT_EQ(Config(1e300, 2.0, 2.0, 2.0, 10.0, 0.85).windowSamples(), std::numeric_limits<std::int64_t>::max());
}

TEST(SlidingWindowAsrError, TheSevenDescriptions) {
    // One exception object is shared by the three wrapping errors, whose descriptions must end
    // with its what() text.
    const auto underlying = std::make_exception_ptr(std::runtime_error("boom"));
    const struct {
        SlidingWindowAsrError error;
        SlidingWindowAsrError::Kind kind;
        const char* text;
    } cases[] = {
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone),
         SlidingWindowAsrError::Kind::streamAlreadyExists, "A stream already exists for source: microphone"},
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system),
         SlidingWindowAsrError::Kind::streamAlreadyExists, "A stream already exists for source: system"},
        {SlidingWindowAsrError::audioBufferProcessingFailed(underlying),
         SlidingWindowAsrError::Kind::audioBufferProcessingFailed, "Audio buffer processing failed: boom"},
        {SlidingWindowAsrError::audioConversionFailed(underlying), SlidingWindowAsrError::Kind::audioConversionFailed,
         "Audio conversion failed: boom"},
        {SlidingWindowAsrError::modelProcessingFailed(underlying), SlidingWindowAsrError::Kind::modelProcessingFailed,
         "Model processing failed: boom"},
        {SlidingWindowAsrError::invalidConfiguration("x"), SlidingWindowAsrError::Kind::invalidConfiguration,
         "Invalid configuration: x"},
        {SlidingWindowAsrError::modelsNotLoaded(), SlidingWindowAsrError::Kind::modelsNotLoaded,
         "ASR models have not been loaded"},
        {SlidingWindowAsrError::bufferOverflow(), SlidingWindowAsrError::Kind::bufferOverflow,
         "Audio buffer overflow occurred"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.errorDescription(), c.text);
    }
    // Exception pointers are equal only when they refer to the same exception object, so this
    // shows that the original is kept and not rebuilt from its text.
    EXPECT_EQ(SlidingWindowAsrError::modelProcessingFailed(underlying).underlying(), underlying);
    EXPECT_EQ(SlidingWindowAsrError::invalidConfiguration("x"), SlidingWindowAsrError::invalidConfiguration("x"));
    // Equality takes in the payload as well as the kind: the same kind with another audio source
    // is a different error.
    EXPECT_FALSE(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system) ==
                 SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone));
}

TEST(SlidingWindowTranscriptionUpdate, TokensAreTheTimingTexts) {
    SlidingWindowTranscriptionUpdate u;
    EXPECT_TRUE(u.tokens().empty());
    u.tokenTimings = {{" hello", 1000, 0.0, 0.08, 0.9f}, {"ld", 1002, 0.08, 0.16, 0.8f}};
    // tokens() is derived from the timings, so it is empty without them, and the texts come back
    // unaltered: the leading space of " hello" stays and "ld" gains none.
    EXPECT_EQ(u.tokens(), (std::vector<std::string>{" hello", "ld"}));
}
