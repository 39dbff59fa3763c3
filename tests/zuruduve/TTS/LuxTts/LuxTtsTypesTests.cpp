/*
 * Tests the parts of LuxTTS that need no model: error texts, constants, solver arithmetic, mel
 * features and the token table. Expected values are small enough to check by hand, apart from the
 * mel features, which are compared with a slow double-precision transform written out here. The
 * parts share no state, so the tests can run in any order. Malformed input must end in a
 * LuxTtsError with a definite kind and detail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsConstants.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsMelExtractor.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsSolver.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsTokenizer.hpp"

using namespace zuruduve;

namespace {

// what() has to carry the same text as errorDescription(), so code that catches only
// std::exception still gets the full message. The two lengths of a degenerate duration stay
// readable as numbers as well.
TEST(LuxTtsErrorTest, DescriptionsOfEveryCase) {
    struct Case {
        LuxTtsError error;
        LuxTtsError::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {LuxTtsError::downloadFailed("offline"), LuxTtsError::Kind::downloadFailed,
         "LuxTTS model download failed: offline"},
        {LuxTtsError::modelFileNotFound("gpu/TextEncoder.mlmodelc"), LuxTtsError::Kind::modelFileNotFound,
         "LuxTTS model file not found: gpu/TextEncoder.mlmodelc"},
        {LuxTtsError::corruptedModel("gpu/TextEncoder.mlmodelc", "bad"), LuxTtsError::Kind::corruptedModel,
         "LuxTTS model gpu/TextEncoder.mlmodelc failed to load: bad"},
        {LuxTtsError::tokenizerFailed("x"), LuxTtsError::Kind::tokenizerFailed, "LuxTTS tokenizer failure: x"},
        {LuxTtsError::invalidPromptAudio("no samples"), LuxTtsError::Kind::invalidPromptAudio,
         "LuxTTS prompt audio invalid: no samples"},
        {LuxTtsError::inputTooLong("y"), LuxTtsError::Kind::inputTooLong,
         "LuxTTS input exceeds the fixed CoreML shape bucket: y"},
        {LuxTtsError::degenerateDuration(5, 9), LuxTtsError::Kind::degenerateDuration,
         "LuxTTS duration estimate is degenerate: features length 5 < token count 9 yields < 1 frame per token, "
         "which would collapse every frame onto the pad slot (prompt too short or too many tokens)"},
        {LuxTtsError::inferenceFailed("Vocoder282", "no audio output"), LuxTtsError::Kind::inferenceFailed,
         "LuxTTS inference failed at Vocoder282: no audio output"},
        {LuxTtsError::notInitialized(), LuxTtsError::Kind::notInitialized,
         "LuxTTS is not initialized. Call initialize() first."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.errorDescription(), c.text);
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
    EXPECT_EQ(LuxTtsError::degenerateDuration(5, 9).featuresLength(), 5);
    EXPECT_EQ(LuxTtsError::degenerateDuration(5, 9).tokensCount(), 9);
}

// The comparisons are exact on purpose: a constant computed in double and narrowed at another
// point could differ in the last bit. The crossfade is rounded because 0.03 s has no exact binary
// form; 0.03 * 48000 gives 1440 samples.
TEST(LuxTtsConstantsTest, SinglePrecisionLiteralsAndBuckets) {
    EXPECT_EQ(LuxTtsConstants::logMelFloor, 1e-7f);
    EXPECT_EQ(LuxTtsConstants::featScale, 0.1f);
    EXPECT_EQ(LuxTtsConstants::silenceLogMel, std::log(1e-7f));
    EXPECT_EQ(LuxTtsConstants::vocoderBuckets[0], 282);
    EXPECT_EQ(LuxTtsConstants::vocoderBuckets[1], 555);
    EXPECT_EQ(std::lround(LuxTtsConstants::continuationCrossfadeSeconds * LuxTtsConstants::outputSampleRate), 1440);
}

// Four steps need five time points. Each even point s = i / 4 is bent to 0.5 * s / (1 - 0.5 * s),
// so s = 0.25 becomes 0.125 / 0.875 = 1/7 and the ends stay at 0 and 1.
TEST(LuxTtsSolverTest, ScheduleMapAndUpdate) {
    const auto t = LuxTtsSolver::timeSteps(4, 0.5);
    ASSERT_EQ(t.size(), 5u);
    const double expected[] = {0, 1.0 / 7, 1.0 / 3, 3.0 / 5, 1};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(t[static_cast<std::size_t>(i)], expected[i], 1e-15);

    // Each token gets 10 / 3 = 3 whole frames, and the frame left over goes to index 3, the pad
    // slot after the last token. With 9 tokens on 5 frames the whole share is 0, which is refused.
    EXPECT_EQ(LuxTtsSolver::tokensIndex(3, 10), (std::vector<int>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3}));
    EXPECT_EQ(LuxTtsSolver::tokensIndex(3, 3), (std::vector<int>{0, 1, 2}));
    const auto e = testsupport::caught<LuxTtsError>([] { LuxTtsSolver::tokensIndex(9, 5); });
    EXPECT_EQ(e.kind(), LuxTtsError::Kind::degenerateDuration);

    const std::vector<double> x{1.0, -2.0}, v{0.5, 4.0};
    // The last step goes straight to the end point x + (1 - t) * v, so two different values of
    // tNext must give the same result.
    for (double tNext : {0.3, 0.9}) {
        const auto last = LuxTtsSolver::anchorEulerUpdate(x, v, 0.2, tNext, true);
        EXPECT_DOUBLE_EQ(last[0], 1.0 + 0.8 * 0.5);
        EXPECT_DOUBLE_EQ(last[1], -2.0 + 0.8 * 4.0);
    }
    // An inner step mixes the two ends of the path, x - t * v and x + (1 - t) * v, by the weight
    // tNext: 0.4 * 0.9 + 0.6 * 1.4 = 1.2.
    const auto mid = LuxTtsSolver::anchorEulerUpdate(x, v, 0.2, 0.6, false);
    EXPECT_DOUBLE_EQ(mid[0], 0.4 * (1.0 - 0.2 * 0.5) + 0.6 * (1.0 + 0.8 * 0.5));
    std::vector<float> xf{1.0f, -2.0f};
    const float vf[] = {0.5f, 4.0f};
    // The float form overwrites the state in place, so xf holds the new values afterwards; the
    // tolerance covers single precision.
    LuxTtsSolver::anchorEulerUpdate(xf.data(), vf, 2, 0.2f, 0.6f, false);
    EXPECT_NEAR(xf[0], mid[0], 1e-6);
    EXPECT_NEAR(xf[1], mid[1], 1e-6);

    EXPECT_EQ(LuxTtsSolver::featuresLength(100, 50, 100, 1.0), 300);
    EXPECT_EQ(LuxTtsSolver::featuresLength(100, 50, 100, 0.5), 500);
    // 100 / 30 * 10 = 33.3 is rounded up to 34, so a fractional frame is not lost.
    EXPECT_EQ(LuxTtsSolver::featuresLength(100, 30, 10, 1.0), 100 + 34);
}

// The count is (samples + 128) / 256 in whole numbers, so a frame needs at least half a hop: 127
// samples give 0, 128 give 1 and 384 give 2.
TEST(LuxTtsMelTest, FrameCounts) {
    struct Case {
        int samples, frames;
    };
    LuxTtsMelExtractor mel;
    for (const Case c : {Case{127, 0}, Case{128, 1}, Case{383, 1}, Case{384, 2}, Case{120000, 469}, Case{200, 1}}) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(LuxTtsMelExtractor::frameCount(c.samples), c.frames);
        const auto frames = mel.extract(std::vector<float>(static_cast<std::size_t>(c.samples), 0.01f));
        EXPECT_EQ(static_cast<int>(frames.size()), c.frames);
        // An upper bound that can be computed from the sample count without knowing the rounding.
        EXPECT_LE(c.frames, c.samples / 256 + 1);
    }
    EXPECT_EQ(LuxTtsMelExtractor::frameCount(0), 0);
    EXPECT_EQ(LuxTtsMelExtractor::frameCount(256), 1);
    EXPECT_TRUE(mel.extract({}).empty());
    for (const auto& frame : mel.extract(std::vector<float>(1000, 0.0f))) {
        ASSERT_EQ(frame.size(), 100u);
        // Silence has zero energy in every band, so each value is the logarithm of the floor,
        // ln(1e-7).
        for (float v : frame) EXPECT_FLOAT_EQ(v, -16.118095f);
    }
}

// The bad sample sits at the start, inside and at the very end of the audio, so a check that
// misses either edge fails here.
TEST(LuxTtsMelTest, NonFiniteOrOverflowingInputIsRefused) {
    const LuxTtsMelExtractor mel;
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        std::size_t at;
        float value;
        const char* detail;
    } cases[] = {
        {0, std::numeric_limits<float>::quiet_NaN(), "prompt audio holds a non-finite sample"},
        {700, inf, "prompt audio holds a non-finite sample"},
        {999, -inf, "prompt audio holds a non-finite sample"},
        // Finite, but its magnitudes overflow: the log floor would let the NaN through.
        {500, 3.0e38f, "prompt audio overflows its mel features"},
    };
    for (const auto& c : cases) {
        std::vector<float> audio(1000, 0.01f);
        audio[c.at] = c.value;
        const auto e = testsupport::caught<LuxTtsError>([&] { mel.extract(audio); });
        EXPECT_EQ(e.kind(), LuxTtsError::Kind::invalidPromptAudio) << c.value;
        EXPECT_EQ(e.text(), c.detail) << c.value;
    }
}

// The frame by a direct double-precision DFT over the padded signal.
std::vector<double> luxReferenceFrame(const std::vector<float>& audio, std::size_t frame) {
    const std::size_t n = audio.size();
    // The signal is padded by 512 on each side, so position p reads sample p - 512. Positions
    // outside are mirrored without repeating the edge sample and then clamped. With 200 samples, p
    // = 0 mirrors to 512 and clamps to 199, while p = 1023 mirrors to 398 - 511 = -113 and clamps
    // to 0. The audio must hold at least one sample.
    auto sampleAt = [&](std::ptrdiff_t p) {
        std::ptrdiff_t i = p - 512;
        if (i < 0) i = std::min<std::ptrdiff_t>(-i, static_cast<std::ptrdiff_t>(n) - 1);
        if (i >= static_cast<std::ptrdiff_t>(n)) i = std::max<std::ptrdiff_t>(2 * static_cast<std::ptrdiff_t>(n) - 2 - i, 0);
        return static_cast<double>(audio[static_cast<std::size_t>(i)]);
    };
    const auto bank = LuxTtsMelExtractor::htkMelFilterbank(1024, 100, 24000);
    std::vector<double> mag(513);
    // A real signal of 1024 points has 513 distinct bins, from 0 to 512. Magnitudes are used, not
    // their squares, and the extractor has to do the same to match.
    for (std::size_t k = 0; k < 513; ++k) {
        std::complex<double> sum = 0;
        for (std::size_t t = 0; t < 1024; ++t) {
            // Dividing by 1024 and not 1023 makes the window periodic, like the one the extractor
            // uses.
            const double w = 0.5 * (1 - std::cos(2 * std::numbers::pi * static_cast<double>(t) / 1024));
            // k * t is reduced modulo 1024 first, which leaves the angle unchanged but keeps it
            // small, so the sine and cosine stay accurate.
            sum += w * sampleAt(static_cast<std::ptrdiff_t>(frame * 256 + t)) *
                   std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k * t % 1024) / 1024);
        }
        mag[k] = std::abs(sum);
    }
    std::vector<double> out(100);
    for (std::size_t m = 0; m < 100; ++m) {
        double s = 0;
        // The filterbank is stored row by row, 513 weights for each mel band.
        for (std::size_t k = 0; k < 513; ++k) s += bank[m * 513 + k] * mag[k];
        out[m] = std::log(std::max(s, 1e-7));
    }
    return out;
}

// 700 samples give 3 frames. Frame 0 reads mirrored samples before the start and frame 2 reads
// them past the end, so the two compared frames cover both sides of the padding.
TEST(LuxTtsMelTest, MatchesDoublePrecisionReference) {
    std::vector<float> audio(700);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.4f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)) + 0.3 * std::cos(0.7 * static_cast<double>(i)));
    const auto frames = LuxTtsMelExtractor().extract(audio);
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t f : {0u, 2u}) {
        const auto ref = luxReferenceFrame(audio, f);
        for (std::size_t m = 0; m < 100; ++m) EXPECT_NEAR(frames[f][m], ref[m], 2e-3) << f << " " << m;
    }
    // 200 samples: the mirror reaches past both ends and clamps.
    const std::vector<float> shortAudio(audio.begin(), audio.begin() + 200);
    const auto shortFrames = LuxTtsMelExtractor().extract(shortAudio);
    ASSERT_EQ(shortFrames.size(), 1u);
    const auto shortRef = luxReferenceFrame(shortAudio, 0);
    for (std::size_t m = 0; m < 100; ++m) EXPECT_NEAR(shortFrames[0][m], shortRef[m], 2e-3) << m;
    const auto window = LuxTtsMelExtractor::periodicHannWindow(1024);
    EXPECT_EQ(window[0], 0.0f);
    EXPECT_EQ(window[512], 1.0f);
    // A periodic window is symmetric around 512, so sample 1023 mirrors sample 1. A window built
    // over 1023 intervals would end in 0 instead.
    EXPECT_EQ(window[1023], window[1]);
}

// The blank line is skipped and ids may repeat: a and b share id 1, yet the size is 3 because
// tokens are counted and not distinct ids.
TEST(LuxTtsTokenizerTest, ParsesAndRefusesMalformedTables) {
    const auto t = LuxTtsTokenizer::parse("_\t3\na\t1\n\nb\t1\n");
    EXPECT_EQ(t.padId(), 3);
    EXPECT_EQ(t.vocabSize(), 3);
    EXPECT_EQ(t.tokenToId().at("b"), 1);
    struct Case {
        std::string text, detail;
    };
    // Separators must be tabs, and a carriage return counts as part of the id, so files with
    // Windows line ends are refused. 2147483648 is one more than an int32 can hold. A repeated
    // token is an error even when its id differs.
    const Case cases[] = {
        {"_\t0\na 1\n", "malformed tokens.txt line: a 1"},
        {"_\t0\na\t\n", "malformed tokens.txt line: a\t"},
        {"_\t0\na\tx\n", "malformed tokens.txt line: a\tx"},
        {"_\t0\r\n", "malformed tokens.txt line: _\t0\r"},
        {"_\t0\na\t2147483648\n", "malformed tokens.txt line: a\t2147483648"},
        {"_\t0\n_\t1\n", "duplicate token: _"},
        {"a\t1\n", "tokens.txt has no pad token '_'"},
    };
    for (const auto& c : cases) {
        const auto e = testsupport::caught<LuxTtsError>([&] { LuxTtsTokenizer::parse(c.text); });
        EXPECT_EQ(e.kind(), LuxTtsError::Kind::tokenizerFailed);
        EXPECT_EQ(e.text(), c.detail);
    }
    // The lowest int32 value is still accepted, so the range check must not stop one short on the
    // negative side.
    EXPECT_EQ(LuxTtsTokenizer::parse("_\t0\na\t-2147483648\n").tokenToId().at("a"), INT32_MIN);
    testsupport::TempDirectory tmp;
    const auto missing = testsupport::caught<LuxTtsError>([&] { LuxTtsTokenizer(tmp.path() / "tokens.txt"); });
    // Only the start is compared, because the reason after it comes from the system.
    EXPECT_EQ(missing.text().rfind("cannot read " + (tmp.path() / "tokens.txt").string() + ": ", 0), 0u);
}

// The string form looks up one Unicode scalar at a time, so the letter e with a combining accent
// gives 5 and a warning for the accent, although the table lists the pair as 9. The list form
// takes each element whole: "ab" is 7 there.
TEST(LuxTtsTokenizerTest, PhonemesAreLookedUpPerScalar) {
    const auto t = LuxTtsTokenizer::parse("_\t0\na\t1\nb\t2\ne\u0301\t9\ne\t5\nab\t7\n");
    testsupport::LogCapture logs;
    EXPECT_EQ(t.tokenIds(std::string("abx")), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(t.tokenIds(std::string("xazyx")), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(t.tokenIds(std::string("e\u0301")), (std::vector<std::int32_t>{5}));
    EXPECT_TRUE(t.tokenIds(std::string()).empty());
    std::vector<std::string> warnings;
    for (const auto& e : logs.entries())
        if (e.level == AppLogger::Level::warning) warnings.push_back(e.message);
    // Each call gives at most one warning, with every symbol once and in sorted order: "xazyx"
    // reports x y z. The empty string reports nothing.
    EXPECT_EQ(warnings, (std::vector<std::string>{"Skipped OOV phoneme tokens: x", "Skipped OOV phoneme tokens: x y z",
                                                  "Skipped OOV phoneme tokens: \u0301"}));
    logs.clear();
    EXPECT_EQ(t.tokenIds(std::vector<std::string>{"ab", "q", "_"}), (std::vector<std::int32_t>{7, 0}));
    // The list form drops the unknown "q" without a warning.
    EXPECT_TRUE(logs.entries().empty());
}

}  // namespace
