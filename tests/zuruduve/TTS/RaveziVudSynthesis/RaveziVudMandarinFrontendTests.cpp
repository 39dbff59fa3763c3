// The Mandarin voice end to end on the tiny "ANE-zh" stages served by the
// fake hub: the pinyin and jieba tables fetched and decoded by the model
// store, numbers read as Han numerals, the real front end's bopomofo ids
// through the seven stages, the custom lexicon's life in the store, and
// the tables' failures.
#include <gtest/gtest.h>

#include "RaveziVudSynthesisFixture.hpp"
#include "tests/support/G2pwTestModels.hpp"
#include "tests/support/MandarinG2PFiles.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinG2P.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudLanguageFrontends.hpp"

using namespace zuruduve;
using kokorotest::SynthesisTest;
using testsupport::caught;

namespace {

struct MandarinTest : SynthesisTest {
    void SetUp() override {
        SynthesisTest::SetUp();
        RaveziVudLanguageFrontends::install({});  // the built-in front ends
    }

    // The Mandarin stage set, the two pinyin tables and, unless told
    // otherwise, the jieba tables under "ANE-zh/assets/".
    void serveMandarin(const testsupport::RaveziVudStageOptions& options = {}, bool jieba = true) {
        serveAll(options, {}, "ANE-zh");
        hub.addFile(kokorotest::kRepo, "ANE-zh/assets/pinyin_single.bin",
                    testsupport::pinyinSinglesBytes(testsupport::sampleSingles()));
        hub.addFile(kokorotest::kRepo, "ANE-zh/assets/pinyin_phrases.bin",
                    testsupport::pinyinPhrasesBytes(testsupport::samplePhrases()));
        if (!jieba) return;
        const auto e = testsupport::jiebaTables({{U'我', {-0.1, -9, -9, -9}}, {U'很', {-9, -9, -0.1, -9}}}).encoded();
        hub.addFile(kokorotest::kRepo, "ANE-zh/assets/jieba_hmm_start.bin", e.start);
        hub.addFile(kokorotest::kRepo, "ANE-zh/assets/jieba_hmm_trans.bin", e.trans);
        hub.addFile(kokorotest::kRepo, "ANE-zh/assets/jieba_hmm_emit.bin", e.emit);
    }
};

}  // namespace

TEST_F(MandarinTest, DigitsAreReadAsHanNumeralsAndSpoken) {
    testsupport::RaveziVudStageOptions o;
    o.durations[idOf("ㄦ")] = 6;
    o.durations[idOf("十")] = 5;
    serveMandarin(o);
    auto zh = manager(RaveziVudVariant::mandarin);
    const auto fe = zh->resolveFrontend("123");
    EXPECT_EQ(fe.normalizedText, std::optional<std::string>("一百二十三"));
    // yī bǎi èr shí sān: 一 before a third tone reads yi4; 二 stays a syllable of its own.
    EXPECT_EQ(fe.phonemes, "ㄧ4ㄅㄞ3ㄦ4ㄕ十2ㄙㄢ1");
    const auto r = zh->synthesizeDetailed("123");
    EXPECT_EQ(r.phonemes, fe.phonemes);
    EXPECT_EQ(r.normalizedText, fe.normalizedText);
    expectSpoken(r, "ㄦ", 6);
    expectSpoken(r, "十", 5);
    const std::string singles = std::to_string(testsupport::sampleSingles().size());
    EXPECT_TRUE(logs.contains("Loaded jieba HMM tables (emit chars=2)", "RaveziVudModelStore"));
    EXPECT_TRUE(logs.contains("Loaded Mandarin G2P (phrases=7, singles=" + singles + ", jieba=true, g2pw=off)",
                              "RaveziVudModelStore"));
}

TEST_F(MandarinTest, HanSentenceWithPunctuationIsSpoken) {
    testsupport::RaveziVudStageOptions o;
    o.durations[idOf(",")] = 7;
    serveMandarin(o);
    auto zh = manager(RaveziVudVariant::mandarin);
    const auto r = zh->synthesizeDetailed("你好，我很好。医生的：不是！");
    EXPECT_EQ(r.normalizedText, std::optional<std::string>("你好，我很好。医生的：不是！"));
    // Third tones change within a stretch, not across punctuation; 医 keeps yi1, 不 reads bu2.
    EXPECT_EQ(r.phonemes, "ㄋㄧ2ㄏㄠ3,我2ㄏㄣ2ㄏㄠ3.ㄧ1ㄕㄥ1ㄉㄜ5:ㄅㄨ2ㄕ十4!");
    expectSpoken(r, ",", 7);
    // Text without Han characters or digits is taken as phonemes.
    EXPECT_EQ(zh->resolveFrontend("ni hao").phonemes, "ni hao");
}

TEST_F(MandarinTest, CustomLexiconIsAppliedBeforeAndAfterTheFrontEndIsBuilt) {
    serveMandarin();
    auto zh = manager(RaveziVudVariant::mandarin);
    zh->setMandarinCustomLexicon(MandarinCustomLexicon::parse("你好 nin2 hao3\n"));
    EXPECT_EQ(zh->phonemes("你好"), "ㄋ阴2ㄏㄠ3");
    const auto built = zh->store()->mandarinG2PPipeline();
    zh->setMandarinCustomLexicon(MandarinCustomLexicon::parse("好 @ㄏㄠ4\n"));
    EXPECT_EQ(zh->store()->mandarinG2PPipeline(), built);  // kept, with the new lexicon
    EXPECT_EQ(zh->phonemes("很好"), "ㄏㄣ3ㄏㄠ4");
    EXPECT_EQ(zh->phonemes("你好"), "ㄋㄧ2ㄏㄠ3");  // replaced, not merged
    zh->cleanup();
    EXPECT_EQ(zh->phonemes("很好"), "ㄏㄣ3ㄏㄠ4");  // the rebuilt front end gets it too
    EXPECT_NE(zh->store()->mandarinG2PPipeline(), built);
}

TEST_F(MandarinTest, BrokenJiebaTablesAreSkippedAndBrokenPinyinTablesFail) {
    serveMandarin({}, false);
    hub.addFile(kokorotest::kRepo, "ANE-zh/assets/jieba_hmm_start.bin", std::string(17, 'x'));
    hub.addFile(kokorotest::kRepo, "ANE-zh/assets/jieba_hmm_trans.bin", std::string(64, 'x'));
    hub.addFile(kokorotest::kRepo, "ANE-zh/assets/jieba_hmm_emit.bin", std::string(20, 'e'));
    auto zh = manager(RaveziVudVariant::mandarin);
    EXPECT_EQ(zh->phonemes("我很好"), "我2ㄏㄣ2ㄏㄠ3");
    EXPECT_TRUE(logs.contains("Jieba HMM tables failed to parse (Jieba HMM table start has size 17 bytes, expected "
                              "16); HMM segmentation disabled.",
                              "RaveziVudModelStore"));
    EXPECT_TRUE(logs.contains("jieba=false, g2pw=off)", "RaveziVudModelStore"));

    // A store whose pinyin table is damaged on disk builds no front end.
    auto other = manager(RaveziVudVariant::mandarin);
    other->store()->loadIfNeeded();
    testsupport::writeFile(variantFolder("ANE-zh") / "g2p" / "pinyin_single.bin", "abc");
    EXPECT_STREQ(caught<MandarinPinyinDict::LoadError>([&] { other->phonemes("你好"); }).what(),
                 "Mandarin G2P dict singles is truncated");
    testsupport::writeFile(variantFolder("ANE-zh") / "g2p" / "pinyin_single.bin",
                           testsupport::pinyinSinglesBytes(testsupport::sampleSingles()));
    EXPECT_EQ(other->phonemes("你好"), "ㄋㄧ2ㄏㄠ3");  // nothing was kept from the failure
}

TEST_F(MandarinTest, ThePolyphoneModelDecidesReadingsThatAreSpoken) {
    serveMandarin();
    auto dictOnly = manager(RaveziVudVariant::mandarin);
    const std::string fromDictionary = dictOnly->phonemes("\u884C\u957F\u597D");  // 行长好
    EXPECT_TRUE(logs.contains("g2pw=off)", "RaveziVudModelStore"));

    // The same repository with the polyphone model's two text files.
    hub.addFile(kokorotest::kRepo, "ANE-zh/g2pw/vocab.txt", testsupport::sampleG2pwVocab());
    hub.addFile(kokorotest::kRepo, "ANE-zh/g2pw/POLYPHONIC_CHARS.txt", testsupport::samplePolyphonicChars());
    logs.clear();
    auto zh = manager(RaveziVudVariant::mandarin);
    const auto r = zh->synthesizeDetailed("\u884C\u957F\u597D");
    EXPECT_TRUE(logs.contains("g2pw=on)", "RaveziVudModelStore"));
    // háng zhǎng in place of the dictionary's xíng cháng.
    EXPECT_NE(r.phonemes.find("\u310F\u3124" "2\u3113\u3124"), std::string::npos) << r.phonemes;
    EXPECT_NE(r.phonemes, fromDictionary);
    EXPECT_EQ(fromDictionary.find("\u310F\u3124" "2"), std::string::npos) << fromDictionary;
    EXPECT_FALSE(r.samples.empty());
}

TEST_F(MandarinTest, AVocabWithoutClsLeavesTheFrontEndOnItsDictionaries) {
    serveMandarin();
    hub.addFile(kokorotest::kRepo, "ANE-zh/g2pw/vocab.txt", "[PAD]\n[UNK]\n[SEP]\n\u884C\n");
    hub.addFile(kokorotest::kRepo, "ANE-zh/g2pw/POLYPHONIC_CHARS.txt", testsupport::samplePolyphonicChars());
    auto zh = manager(RaveziVudVariant::mandarin);
    EXPECT_EQ(zh->phonemes("\u4F60\u597D"), "\u310B\u3127" "2\u310F\u3120" "3");
    EXPECT_TRUE(logs.contains("g2pW load failed (BERT vocab is missing required special token '[CLS]') \u2014 "
                              "Mandarin G2P will run dict-only",
                              "RaveziVudModelStore"));
    EXPECT_TRUE(logs.contains("g2pw=off)", "RaveziVudModelStore"));
}
