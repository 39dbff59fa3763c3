/*
 * Drives LuxTtsManager with written text instead of ready phonemes, from the English front end to
 * the finished samples. The fixture writes a repository whose token table covers the phonemes,
 * plus a prompt clip; each test then makes its own manager and calls initialize only when it needs
 * the models. Warnings collected by the base fixture show whether a phoneme had no token. One test
 * swaps the synthesis pass for a callback, so that the number of pauses in the audio is known
 * exactly.
 */
#include <gtest/gtest.h>

#include "tests/support/AudioFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LuxTtsPhonemeTokens.hpp"
#include "tests/zuruduve/TTS/LuxTts/LuxTtsFixture.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsContinuation.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsManager.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsTokenizer.hpp"

using namespace zuruduve;
using namespace luxttstest;

namespace {

const std::string kTextFormTranscript = "The quick brown fox jumps over the lazy dog.";

// 48 kHz audio of 100 ms bursts with `pauses` silent 100 ms gaps between them.
std::vector<float> textFormPausedAudio(int pauses) {
    // There is one burst more than there are gaps, so the audio neither starts nor ends in
    // silence: three pauses give 7 * 4800 = 33,600 samples.
    std::vector<float> out;
    for (int i = 0; i <= pauses; ++i) {
        if (i) out.insert(out.end(), 4800, 0.0f);
        out.insert(out.end(), 4800, 0.5f);
    }
    return out;
}

struct LuxTtsTextFormTest : LuxTtsTest {
    void SetUp() override {
        // Has to come first, because the lines below write to repoFolder() and tmp, which belong
        // to the base fixture.
        LuxTtsTest::SetUp();
        testsupport::LuxTtsModelOptions o;
        o.tokensTxt = testsupport::luxTtsPhonemeTokensTxt();
        o.vocabulary = 256;
        testsupport::writeLuxTtsRepository(repoFolder(), o);
        clipPath = tmp / "clip.wav";
        testsupport::writeFloatWav(clipPath, 24000, 1, luxSine(72000));
    }
    // Returns a manager that is not initialized yet, so a test can look at the state before
    // initialize.
    std::unique_ptr<LuxTtsManager> manager() const {
        return std::make_unique<LuxTtsManager>(models, "gpu", ml::MLComputeUnits::cpuOnly);
    }
    // Looks for the prefix at position 0 only and ignores which symbols follow it.
    bool oovWarned() const {
        for (const auto& m : messages("LuxTtsTokenizer"))
            if (m.rfind("Skipped OOV phoneme tokens: ", 0) == 0) return true;
        return false;
    }
    fs::path clipPath;
};

}  // namespace

TEST_F(LuxTtsTextFormTest, FrontEndBeforeInitializeAndTextFormAfter) {
    auto m = manager();
    const LuxTtsG2p g2p = m->englishG2p();
    EXPECT_EQ(g2p.phonemize("abandon"), "əbˈændən");
    // Kept: a second call hands out the same loaded tables.
    EXPECT_EQ(&m->englishG2p().phrases(), &g2p.phrases());
    EXPECT_FALSE(m->isAvailable());
    EXPECT_EQ(testsupport::caught<LuxTtsError>([&] { m->synthesize("Hello.", clipPath, kTextFormTranscript); }).kind(),
              LuxTtsError::Kind::notInitialized);
}

// Abbreviation, currency and date must all turn into phonemes that the table knows. Both forms run
// with their default seed and speed, so the samples can be compared exactly.
TEST_F(LuxTtsTextFormTest, SpeaksNormalisedTextEndToEnd) {
    auto m = manager();
    m->initialize();
    const auto r = m->synthesize("Dr. Smith paid $1,234.56 on 3/4.", clipPath, kTextFormTranscript);
    EXPECT_EQ(r.sampleRate, 48000);
    EXPECT_GT(r.generatedFrames, 0);
    EXPECT_FALSE(r.samples.empty());
    EXPECT_FALSE(oovWarned());

    // The same ids as phonemising by hand and taking the phoneme form.
    const auto g2p = m->englishG2p();
    const auto byHand = m->synthesizePhonemes(g2p.phonemize("Dr. Smith paid $1,234.56 on 3/4."), clipPath,
                                              g2p.phonemize(kTextFormTranscript));
    EXPECT_EQ(byHand.generatedFrames, r.generatedFrames);
    EXPECT_EQ(byHand.samples, r.samples);

    // The warning looked for above is the one an unlisted symbol gives.
    LuxTtsTokenizer::parse(testsupport::luxTtsPhonemeTokensTxt()).tokenIds("\u0298");
    EXPECT_TRUE(oovWarned());
}

TEST_F(LuxTtsTextFormTest, PausesOfTheRawTextAreAllowed) {
    auto m = manager();
    m->initialize();
    const std::string text = "He said (quietly)...";
    ASSERT_EQ(LuxTtsContinuation::textPausePositions(text).size(), 3u);
    std::vector<int> pausesPerPass;
    int calls = 0;
    // The callback holds references to calls and pausesPerPass, so both must be set again before
    // each run, and the list needs one entry for every pass that is made.
    m->setPassProducer([&](const std::vector<std::int32_t>&, const std::vector<std::int32_t>&,
                           const std::vector<float>&, float, std::uint64_t) {
        LuxTtsSynthesisResult r;
        r.samples = textFormPausedAudio(pausesPerPass[static_cast<std::size_t>(calls++)]);
        r.generatedFrames = 50;
        return r;
    });
    // Three pauses are what the brackets and the ellipsis allow: kept, no re-draw.
    pausesPerPass = {3};
    auto r = m->synthesize(text, clipPath, kTextFormTranscript, 1.0f, 42, 0);
    EXPECT_EQ(r.residualPauses, 0);
    EXPECT_EQ(calls, 1);
    // A fourth is one too many.
    calls = 0;
    // The text allows three pauses, so 4 - 3 = 1 is left over and reported in residualPauses.
    pausesPerPass = {4};
    r = m->synthesize(text, clipPath, kTextFormTranscript, 1.0f, 42, 0);
    EXPECT_EQ(r.residualPauses, 1);
}
