/*
 * Drives the manager from end to end against stub models that a local hub serves, and compares
 * whole sample vectors. Text, IPA and token ids are three entries into one path, so with the same
 * reference, style weights and seed they must give identical audio. The fixture puts the caches
 * under the test's temporary directory and clears the shared G2P model before and after each test.
 * Several checks read the captured log, because chunking, fallbacks and repeated initialisation
 * show up there.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/AudioFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/RaveziVudStageModels.hpp"
#include "tests/support/StyleTTS2Models.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/TTS/G2P/G2PModel.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

using namespace zuruduve;
namespace fs = std::filesystem;

namespace {

const char* kCategory = "StyleTTS2Manager";

struct StyleTTS2ManagerTest : hubtest::HubTest {
    void SetUp() override {
        HubTest::SetUp();
        env.set("XDG_CACHE_HOME", (tmp / "cache").string()).unset("CI");
        // The shared G2P model outlives a single test. Without this reset, one that an earlier
        // test loaded from its own temporary directory could still answer here.
        G2PModel::resetShared();
        testsupport::serveStyleTTS2Models(hub);
        reference16 = tmp / "ref16.wav";
        reference44 = tmp / "ref44.wav";
        testsupport::writeFloatWav(reference16, 16000, 1, tone(16000, 8000));
        // The count covers both channels: 44100 values are 22050 per channel, or half a second,
        // the same length as the 16 kHz reference.
        testsupport::writeFloatWav(reference44, 44100, 2, tone(44100, 2 * 22050));
    }
    void TearDown() override {
        G2PModel::resetShared();
        HubTest::TearDown();
    }
    static std::vector<float> tone(int rate, std::size_t n) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / rate);
        return v;
    }
    // The phoneme "O" is shorthand that becomes "oʊ", so "hello" comes out as the IPA string that
    // the first test spells by hand.
    void serveFrontEnd() {
        testsupport::serveRaveziVudEnglishFrontEnd(hub, {{"hello", {"h", "ə", "l", "ˈ", "O"}}});
    }
    std::unique_ptr<StyleTTS2Manager> manager() {
        auto m = std::make_unique<StyleTTS2Manager>(models, ml::MLComputeUnits::cpuOnly);
        m->initialize();
        return m;
    }
    // Counts matching entries where a plain contains() would not do: it cannot tell a message
    // logged once from one logged twice.
    std::size_t count(const std::string& fragment) const {
        std::size_t n = 0;
        for (const auto& e : logs.entries())
            if (e.message.find(fragment) != std::string::npos) ++n;
        return n;
    }
    fs::path reference16, reference44;
};

}  // namespace

TEST_F(StyleTTS2ManagerTest, SpeaksTextIpaAndIdsFromAWavReference) {
    serveFrontEnd();
    StyleTTS2Manager idle(models, ml::MLComputeUnits::cpuOnly);
    // Not initialised: the reference file is never read.
    EXPECT_EQ(testsupport::caught<StyleTTS2Error>([&] { idle.synthesizeText("hello", tmp / "missing.wav"); }).kind(),
              StyleTTS2Error::Kind::notInitialized);

    auto m = StyleTTS2Manager::downloadAndCreate(models, ml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(m->isAvailable());
    EXPECT_TRUE(logs.contains("Loaded Misaki lexicon cache: 1 lower entries, 0 case-sensitive entries", kCategory));
    EXPECT_TRUE(logs.contains("StyleTTS2 ready (compute units: cpuOnly)", kCategory));
    const std::string ipa = "h\u0259l\u02C8o\u028A";
    const auto text = m->synthesizeText("hello", reference16, 0.3f, 0.7f, 5);
    EXPECT_EQ(text, m->synthesizeIpa(ipa, reference16, 0.3f, 0.7f, 5));
    const auto ids = StyleTTS2TextCleaner::encode(ipa, true);
    EXPECT_EQ(text, m->synthesizeTokenIds(ids, reference16, 0.3f, 0.7f, 5));
    // The stub stages give two frames per id and 300 samples per frame, and 50 samples are cut
    // from the end. A single id therefore makes 600 - 50 = 550 samples, the size expected for
    // blank text below.
    EXPECT_EQ(text.size(), 300u * 2u * ids.size() - 50u);
    const auto mel = m->referenceMel(reference16);
    // Half a second at 24 kHz is 12000 samples, and 12000 / 300 + 1 = 41 frames. The 16 kHz file
    // must have been resampled before the mel was computed.
    EXPECT_EQ(mel.frames, 24000 / 2 / 300 + 1);
    EXPECT_EQ(text, m->synthesizeTokenIds(ids, mel, 0.3f, 0.7f, 5));
    // Another recording, another style.
    EXPECT_NE(text, m->synthesizeIpa(ipa, reference44, 0.3f, 0.7f, 5));
    // Blank text is the pad alone.
    EXPECT_EQ(m->synthesizeText("   ", reference16).size(), 300u * 2u - 50u);
}

TEST_F(StyleTTS2ManagerTest, LongTextIsChunked) {
    serveFrontEnd();
    auto m = manager();
    // "həlˈoʊ ," is 8 characters and a space: about 630 in all.
    std::string text;
    for (int i = 0; i < 70; ++i) text += "hello, ";
    // The expected length is rebuilt from the log, since each chunk reports its own frame count.
    // The trim of 50 samples applies per chunk, not once for the whole text.
    std::size_t expected = 0;
    int chunks = 0;
    const auto pieces = m->synthesizeText(text, reference16, 0.5f, 0.5f, 9);
    for (const auto& e : logs.entries())
        if (e.message.rfind("StyleTTS2 alignment: ", 0) == 0) {
            ++chunks;
            // The arrow takes three bytes in UTF-8 and the space one, so adding 4 lands on the
            // first digit of the frame count.
            const auto frames = std::stoul(e.message.substr(e.message.find("\u2192 ") + 4));
            expected += 300 * frames - 50;
        }
    // About 630 ids cannot fit in two passes when the largest bucket takes 256, so at least three
    // are needed.
    EXPECT_GE(chunks, 3);
    EXPECT_EQ(pieces.size(), expected);
}

TEST_F(StyleTTS2ManagerTest, MissingLexiconFallsBackToG2P) {
    // The G2P files in the cache, no lexicon anywhere.
    const fs::path kokoro = tmp / "cache" / "zuruduve" / "Models" / "kokoro";
    testsupport::writeRaveziVudEnglishFrontEnd(kokoro, {});
    // Both maps are empty, which the manager treats as a failed load and not as a usable lexicon.
    // It must still become ready, with every word going to the G2P model.
    testsupport::writeFile(kokoro / "us_lexicon_cache.json", "{\"lower\": {}, \"caseSensitive\": {}}");
    auto m = manager();
    EXPECT_TRUE(logs.contains("Lexicon cache load failed (", kCategory));
    EXPECT_TRUE(logs.contains("); falling back to G2P-only path", kCategory));
    // The stub G2P model hands the letters of "cab" back as phonemes, so both calls must reach
    // synthesis with the same string.
    EXPECT_EQ(m->synthesizeText("cab", reference16, 0.3f, 0.7f, 1), m->synthesizeIpa("cab", reference16, 0.3f, 0.7f, 1));
}

TEST_F(StyleTTS2ManagerTest, ReferenceFaultsAndLifecycle) {
    serveFrontEnd();
    auto m = manager();
    const fs::path notAudio = tmp / "notes.wav";
    testsupport::writeFile(notAudio, "this is not audio at all");
    const auto e = testsupport::caught<StyleTTS2Error>([&] { m->synthesizeIpa("a", notAudio); });
    EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::unsupportedReferenceAudio);
    EXPECT_FALSE(e.text().empty());

    // A second initialize() logs nothing again.
    m->initialize();
    EXPECT_EQ(count("StyleTTS2 ready"), 1u);
    EXPECT_EQ(count("StyleTTS2 phonemizer mirrors Kokoro"), 1u);

    // Kept to compare with the output after cleanup and a new initialize(). The fixed seed 3 makes
    // the two runs comparable.
    const auto before = m->synthesizeIpa("a", reference16, 0.3f, 0.7f, 3);
    m->cleanup();
    EXPECT_FALSE(m->isAvailable());
    EXPECT_EQ(testsupport::caught<StyleTTS2Error>([&] { m->synthesizeIpa("a", reference16); }).kind(),
              StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(testsupport::caught<StyleTTS2Error>([&] { m->referenceMel(reference16); }).kind(),
              StyleTTS2Error::Kind::notInitialized);
    // Cleanup drops the loaded models but leaves the files on disk, so initialising again must log
    // a second "ready" without one more request to the hub.
    const auto requests = hub.requests().size();
    m->initialize();
    EXPECT_EQ(count("StyleTTS2 ready"), 2u);
    EXPECT_EQ(hub.requests().size(), requests);
    EXPECT_EQ(m->synthesizeIpa("a", reference16, 0.3f, 0.7f, 3), before);
}
