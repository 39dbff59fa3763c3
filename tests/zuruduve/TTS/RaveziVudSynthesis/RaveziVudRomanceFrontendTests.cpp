// Spanish and French voices end to end on the tiny stages served by the fake
// hub: numbers written out, the real front ends over the served lexicons
// (and, for French, the multilingual model as fallback), and the phonemes'
// ids through the seven stages.
#include <gtest/gtest.h>

#include <numeric>

#include "RaveziVudSynthesisFixture.hpp"
#include "zuruduve/TTS/G2P/MultilingualG2PModel.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudLanguageFrontends.hpp"

using namespace zuruduve;
using kokorotest::SynthesisTest;

namespace {

struct RomanceTest : SynthesisTest {
    void SetUp() override {
        SynthesisTest::SetUp();
        RaveziVudLanguageFrontends::install({});  // the built-in front ends
        MultilingualG2PModel::resetShared();
    }
    void TearDown() override {
        MultilingualG2PModel::resetShared();
        SynthesisTest::TearDown();
    }
};

}  // namespace

TEST_F(RomanceTest, SpanishTextWithANumberIsSpoken) {
    testsupport::RaveziVudStageOptions o;
    o.durations[idOf("ŋ")] = 6;
    o.durations[idOf("A")] = 4;
    serveAll(o, {"ef_dora"});
    testsupport::serveRaveziVudLexicon(hub, "es_lexicon_cache.json", {{"gatos", {"ɡ", "ˈa", "t", "o", "s"}}});
    auto es = manager(RaveziVudVariant::spanish);

    const auto fe = es->resolveFrontend("Tengo 21 gatos");
    EXPECT_EQ(fe.normalizedText, std::optional<std::string>("Tengo veintiún gatos"));
    // The lexicon's gatos keeps its stop after the nasal, which assimilates to it.
    EXPECT_EQ(fe.phonemes, "tˈɛŋɡo βAntjˈuŋ ɡˈatos");

    const auto r = es->synthesizeDetailed("Tengo 21 gatos");
    EXPECT_EQ(r.phonemes, fe.phonemes);
    EXPECT_EQ(r.normalizedText, fe.normalizedText);
    EXPECT_EQ(r.inputIds.size(), static_cast<std::size_t>(RaveziVudVocab::phonemeLength(r.phonemes) + 2));
    expectSpoken(r, "ŋ", 6);
    expectSpoken(r, "A", 4);
}

TEST_F(RomanceTest, SpanishWithoutItsLexiconStillSpeaksAndRejectsTextWithoutLetters) {
    serveAll({}, {"ef_dora"});  // no "es_lexicon_cache.json" on the hub
    auto es = manager(RaveziVudVariant::spanish);
    EXPECT_EQ(es->phonemes("Hola, ¿qué tal?"), "ˈola, ¿kˈe tˈal?");
    EXPECT_STREQ(testsupport::caught<RaveziVudError>([&] { es->resolveFrontend("¡!"); }).what(),
                 "RaveziVud input processing failed: G2P produced no phonemes for '¡!'.");
}

TEST_F(RomanceTest, FrenchTextWithANumberIsSpokenWithTheModelAsFallback) {
    testsupport::RaveziVudStageOptions o;
    o.durations[idOf("\u0303")] = 5;
    serveAll(o, {"ff_siwis"});
    testsupport::serveRaveziVudLexicon(hub, "fr_lexicon_cache.json",
                                       {{"bonjour", {"b", "ɔ̃", "ʒ", "u", "ʁ"}},
                                        {"les", {"l", "e"}},
                                        {"deux", {"d", "ø"}},
                                        {"amis", {"a", "m", "i"}}});
    testsupport::serveRaveziVudMultilingualFrontEnd(hub);
    auto fr = manager(RaveziVudVariant::french);

    const auto fe = fr->resolveFrontend("Bonjour, les 2 amis zorglub");
    EXPECT_EQ(fe.normalizedText, std::optional<std::string>("Bonjour, les deux amis zorglub"));
    // zorglub is not in the lexicon: the copy model answers with its letters,
    // which the mapping turns into Kokoro notation (g -> ɡ) and stresses.
    EXPECT_EQ(fe.phonemes, "bɔ̃ʒˈuʁ, le dˈøz amˈi zorɡlˈub");
    EXPECT_FALSE(hub.requestsMatching("MultilingualG2PDecoder").empty());
    EXPECT_TRUE(MultilingualG2PModel::shared()->isLoaded());
    EXPECT_TRUE(logs.contains("Loaded French G2P (4 lexicon entries)", "RaveziVudModelStore"));

    const auto r = fr->synthesizeDetailed("Bonjour, les 2 amis zorglub");
    EXPECT_EQ(r.phonemes, fe.phonemes);
    expectSpoken(r, "\u0303", 5);
    expectSpoken(r, "ø", 2);
}
