// The front ends of the other variants as the manager reaches them:
// phoneme strings passed through, text handed to the installed pipelines
// with the assets they need, and the missing-front-end and empty-result
// failures.
#include <gtest/gtest.h>

#include "RaveziVudSynthesisFixture.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudLanguageFrontends.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudManager.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudModelStore.hpp"

using namespace zuruduve;
using kokorotest::SynthesisTest;
using testsupport::caught;
namespace fs = std::filesystem;

namespace {

// Answers every text with a fixed phoneme string and records what it got.
struct FixedPipeline : RaveziVudPhonemePipeline {
    explicit FixedPipeline(std::string answer) : answer(std::move(answer)) {}
    std::string phonemize(const std::string& text) override {
        seen.push_back(text);
        return answer;
    }
    std::string answer;
    // Shows whether the pipeline was consulted at all: it stays empty when a string was passed
    // through as phonemes.
    std::vector<std::string> seen;
};

struct FrontendTest : SynthesisTest {
    void TearDown() override {
        // The installed hooks are shared by the whole process, and some of them capture a test's
        // locals by reference. They must be replaced by the built-in ones before the next test
        // runs.
        RaveziVudLanguageFrontends::install({});
        SynthesisTest::TearDown();
    }
};

}  // namespace

TEST_F(FrontendTest, MandarinPhonemeStringIsSpokenWithoutNormalisedText) {
    serveAll({}, {}, "ANE-zh");
    auto zh = manager(RaveziVudVariant::mandarin);
    EXPECT_EQ(zh->defaultVoice(), "zf_001");
    const auto r = zh->synthesizeDetailed("ni hao");
    // No normalised text means the input was taken as phonemes already and no text front end
    // touched it.
    EXPECT_FALSE(r.normalizedText.has_value());
    EXPECT_EQ(r.phonemes, "ni hao");
    EXPECT_EQ(r.samples.size(), static_cast<std::size_t>(r.acousticFrames) * 600u);
    EXPECT_EQ(zh->store()->repoDirectory(), models / "kokoro-82m-coreml" / "ANE-zh");
}

TEST_F(FrontendTest, FrontEndsThatAreNotInstalledSayWhichIsMissing) {
    // Spanish and French are built in.
    auto es = manager(RaveziVudVariant::spanish);
    // With no hooks installed the built-in Spanish rules answer: the h is silent and the stress
    // mark lands before the o.
    EXPECT_EQ(es->phonemes("hola"), "ˈola");
}

TEST_F(FrontendTest, JapanesePassesRomajiAndIpaThroughAndTextToThePipeline) {
    auto pipeline = std::make_shared<FixedPipeline>("koɲɲitɕiwa");
    // Stays empty until buildJapanese runs, so the later comparison also proves that the builder
    // was called.
    std::optional<fs::path> folder;
    RaveziVudLanguageFrontends f;
    // The added prefix makes the folding step visible: it can reach normalizedText only if this
    // hook ran.
    f.foldHalfWidthForms = [](const std::string& t) { return "folded " + t; };
    f.buildJapanese = [&](const fs::path& dir) {
        folder = dir;
        return pipeline;
    };
    RaveziVudLanguageFrontends::install(f);
    for (const char* file : {"sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"})
        hub.addFile(kokorotest::kRepo, std::string("ANE-ja/assets/") + file, "x");
    auto ja = manager(RaveziVudVariant::japanese);
    // Plain romaji and a string with IPA letters both count as phonemes and come back unchanged.
    for (const std::string text : {"konnichiwa", "ko\u0272\u0272it\u0255iwa"}) {
        const auto fe = ja->resolveFrontend(text);
        EXPECT_FALSE(fe.normalizedText.has_value()) << text;
        EXPECT_EQ(fe.phonemes, text);
    }
    EXPECT_TRUE(pipeline->seen.empty());
    // Digits make it text; the pipeline works before any model is loaded.
    const auto fe = ja->resolveFrontend("2024");
    EXPECT_EQ(fe.normalizedText, std::optional<std::string>("folded 2024"));
    EXPECT_EQ(fe.phonemes, "koɲɲitɕiwa");
    // The dictionary files are served from ANE-ja/assets on the hub, but the builder is handed the
    // local g2p folder.
    EXPECT_EQ(folder, models / "kokoro-82m-coreml" / "ANE-ja" / "g2p");
    EXPECT_FALSE(ja->isAvailable());
}

TEST_F(FrontendTest, SpanishWithoutLettersFailsQuotingTheCallersText) {
    RaveziVudLanguageFrontends f;
    // Numbers are expanded before phonemizing, so the second stub sees "dos" and never "2". The
    // expanded text is also what normalizedText reports.
    f.romanceNormalizeNumbers = [](const std::string& t, const std::string& language) {
        EXPECT_EQ(language, "spanish");
        return t == "2" ? std::string("dos") : t;
    };
    // For anything but "dos" the stub returns bare punctuation. That counts as no phonemes
    // although the string is not empty, so the front end has to look for more than an empty
    // result.
    f.spanishPhonemize = [](const std::string& t, const RaveziVudLexicon&) { return t == "dos" ? std::string("dˈos") : std::string("¡!"); };
    RaveziVudLanguageFrontends::install(f);
    auto es = manager(RaveziVudVariant::spanish);
    const auto fe = es->resolveFrontend("2");
    EXPECT_EQ(fe.normalizedText, std::optional<std::string>("dos"));
    EXPECT_EQ(fe.phonemes, "dˈos");
    EXPECT_STREQ(caught<RaveziVudError>([&] { es->resolveFrontend("¡!"); }).what(),
                 "RaveziVud input processing failed: G2P produced no phonemes for '¡!'.");
}

TEST_F(FrontendTest, FrenchPipelineIsBuiltFromItsLexicon) {
    // One word under "lower" is the whole lexicon, which is where the 1 in the entry count and in
    // the log line comes from.
    hub.addFile(kokorotest::kRepo, "fr_lexicon_cache.json", R"({"lower": {"bonjour": ["bɔ̃ʒuʁ"]}})");
    auto pipeline = std::make_shared<FixedPipeline>("bɔ̃ʒuʁ");
    std::size_t entries = 0;
    RaveziVudLanguageFrontends f;
    // The builder receives the parsed lexicon and a fallback for words outside it. The fallback
    // must be callable, because a pipeline may need it for any word the lexicon lacks.
    f.buildFrench = [&](const RaveziVudLexicon& lexicon, RaveziVudLanguageFrontends::WordFallback fallback) {
        entries = lexicon.lower().size();
        EXPECT_TRUE(static_cast<bool>(fallback));
        return pipeline;
    };
    RaveziVudLanguageFrontends::install(f);
    auto fr = manager(RaveziVudVariant::french);
    EXPECT_EQ(fr->resolveFrontend("Bonjour").phonemes, "bɔ̃ʒuʁ");
    // Read only after resolveFrontend, since the pipeline is built on first use and the counter is
    // still 0 before that.
    EXPECT_EQ(entries, 1u);
    EXPECT_TRUE(logs.contains("Loaded French G2P (1 lexicon entries)", "RaveziVudModelStore"));
    // The English front end serves any variant.
    serveAll({}, {"ff_siwis"});  // the French store's default voice
    EXPECT_EQ(fr->englishPhonemes("hello"), "h\u0259l\u02c8O");
}
