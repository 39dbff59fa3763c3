// The Mandarin front end over in-memory tables: text folding, segmentation
// (custom lexicon, phrases, jieba runs, polyphone targets), the assembled
// phoneme string with erhua and sandhi per stretch, the polyphone model's
// choices and failures, and the error texts.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/system/Unicode.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MandarinG2PFiles.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinG2P.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"

using namespace zuruduve;
using testsupport::caught;
using Segment = MandarinG2P::Segment;

namespace {

std::shared_ptr<const MandarinPinyinDict> sampleDict() {
    MandarinPinyinDict::Singles singles;
    for (auto& [cp, readings] : testsupport::sampleSingles()) singles[cp] = readings;
    MandarinPinyinDict::Phrases phrases;
    for (auto& [p, readings] : testsupport::samplePhrases()) phrases[p] = readings;
    phrases["空的"] = {};  // a phrase without readings
    return std::make_shared<const MandarinPinyinDict>(std::move(phrases), std::move(singles));
}

std::vector<std::string> chars(const std::string& text) { return platform::system::unicode::graphemes(text); }

// Answers from a fixed table and records what it was asked.
struct FakeDisambiguator : MandarinPolyphoneDisambiguator {
    std::map<std::size_t, std::string> answers;
    bool fails = false;
    std::vector<std::vector<std::size_t>> asked;
    std::map<std::size_t, std::string> disambiguate(const std::vector<std::string>&,
                                                    const std::vector<std::size_t>& targets) override {
        asked.push_back(targets);
        if (fails) throw std::runtime_error("model exploded");
        return answers;
    }
};

std::string reason(const std::function<void()>& f) { return caught<RaveziVudError>(f).reason(); }

}  // namespace

TEST(MandarinG2P, NormalizeTextFoldsPunctuationAndWhitespace) {
    EXPECT_EQ(MandarinG2P::normalizeText("你好，世界、再见。"), "你好,世界,再见.");
    EXPECT_EQ(MandarinG2P::normalizeText("「对！」『好？』（是）；：／"), "\u201c对!\u201d\u201c好?\u201d(是);:/");
    EXPECT_EQ(MandarinG2P::normalizeText(" \t\n你 \t\r\n 好 \n"), "你 好");
    EXPECT_EQ(MandarinG2P::normalizeText(""), "");
}

TEST(MandarinG2P, SegmentsLexiconPhrasesRunsAndTargets) {
    MandarinG2P g2p(sampleDict(), MandarinCustomLexicon::parse("重庆 chong2 qing4\n儿 @ㄦ2\n"));
    EXPECT_TRUE(g2p.segment({}).segments.empty());
    // 我行 is a Han run before the lexicon word; 行 is a polyphone.
    const auto r = g2p.segment(chars("ok 我行重庆你好!长"));
    const std::vector<Segment> expected = {
        Segment::literal("ok"),
        Segment::punctuation(" "),
        Segment::pinyin({"wǒ"}, 1, {"我"}),
        Segment::pinyin({"xíng"}, 1, {"行"}),
        Segment::ofSyllables({{"chong", 2, false}, {"qing", 4, false}}),
        Segment::pinyin({"nǐ", "hǎo"}, 2, {"你", "好"}),
        Segment::punctuation("!"),
        Segment::pinyin({"cháng"}, 1, {"长"}),
    };
    EXPECT_EQ(r.segments, expected);
    EXPECT_EQ(r.targets, (std::vector<MandarinG2P::PolyphoneTarget>{{3, 4}, {7, 10}}));
    // Mixed lexicon tokens: bopomofo pieces join; syllables and bopomofo alternate as segments.
    g2p.setCustomLexicon(MandarinCustomLexicon::parse("甲 jia3 @ㄧ1 @ㄦ2 yi3 er4\n"));
    EXPECT_EQ(g2p.segment(chars("甲")).segments,
              (std::vector<Segment>{Segment::ofSyllables({{"jia", 3, false}}), Segment::literal("ㄧ1ㄦ2"),
                                    Segment::ofSyllables({{"yi", 3, false}, {"er", 4, false}})}));
    // A character without a reading is a literal of its own; a phrase at the last character is never tried.
    EXPECT_EQ(g2p.segment(chars("中ア")).segments,
              (std::vector<Segment>{Segment::pinyin({"zhōng"}, 1, {"中"}), Segment::literal("ア")}));
}

TEST(MandarinG2P, JiebaGroupsRunsWithoutChangingTheirSegments) {
    const auto dict = sampleDict();
    const MandarinG2P plain(dict, nullptr, nullptr);
    const double lo = -10, hi = -0.1;
    const auto jieba = std::make_shared<const MandarinJiebaHmm>(testsupport::jiebaTables(
        {{U'我', {hi, lo, lo, lo}}, {U'很', {lo, lo, hi, lo}}, {U'好', {lo, lo, lo, hi}}}));
    const MandarinG2P segmented(dict, jieba, nullptr);
    const auto a = plain.segment(chars("我很好"));
    const auto b = segmented.segment(chars("我很好"));
    EXPECT_EQ(a.segments.size(), 3u);
    EXPECT_EQ(a.segments, b.segments);
    EXPECT_EQ(a.targets, b.targets);
    ASSERT_EQ(a.targets.size(), 1u);
    EXPECT_EQ(a.targets[0].charPos, 2u);
    EXPECT_EQ(a.targets[0].segmentIdx, 2u);
}

TEST(MandarinG2P, PhonemizesWithSandhiAndErhuaPerStretch) {
    const MandarinG2P g2p(sampleDict(), nullptr, nullptr);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"你好", "ㄋㄧ2ㄏㄠ3"},
        {"你好。", "ㄋㄧ2ㄏㄠ3."},
        {"我很好", "我2ㄏㄣ2ㄏㄠ3"},
        {"你，好", "ㄋㄧ3,ㄏㄠ3"},  // punctuation stops third-tone sandhi
        {"123", "ㄧ4ㄅㄞ3ㄦ4ㄕ十2ㄙㄢ1"},
        {"十二", "ㄕ十2ㄦ4"},
        {"2024年", "ㄦ4ㄌ应2ㄦ4ㄙㄭ4ㄋ言2"},
        {"2024", "ㄦ4ㄑ言1ㄌ应2ㄦ4ㄕ十2ㄙㄭ4"},
        {"部分", "ㄅㄨ4ㄈㄣ4"},
        {"医生", "ㄧ1ㄕㄥ1"},
        {"医院", "ㄧ1元4"},
        {"一定", "ㄧ2ㄉ应4"},
        {"不是", "ㄅㄨ2ㄕ十4"},
        {"花儿", "ㄏ穵ㄦ1"},
        {"然而", "ㄖㄢ2ㄦ2"},
        {"中国人", "ㄓ中1ㄍ我2ㄖㄣ2"},
        {"ok", "ok"},
        {"，！", ",!"},
        {"你ア好", "ㄋㄧ3アㄏㄠ3"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(g2p.phonemize(input), expected) << input;
}

TEST(MandarinG2P, CustomLexiconSyllablesJoinTheStretchAndKeepTheBaseRules) {
    MandarinG2P g2p(sampleDict(), nullptr, nullptr);
    g2p.setCustomLexicon(MandarinCustomLexicon::parse("甲 yi1 ding4\n乙 hua1 er2\n丙 @ㄅㄧ3\n"));
    EXPECT_EQ(g2p.phonemize("甲"), "ㄧ2ㄉ应4");   // unknown source: 一 by its base
    EXPECT_EQ(g2p.phonemize("乙"), "ㄏ穵ㄦ1");
    EXPECT_EQ(g2p.phonemize("你甲"), "ㄋㄧ3ㄧ2ㄉ应4");
    EXPECT_EQ(g2p.phonemize("丙好"), "ㄅㄧ3ㄏㄠ3");  // bopomofo text ends the stretch
    // A snapshot: the lexicon read at the start of a call; a new one serves later calls.
    const auto before = g2p.customLexicon();
    g2p.setCustomLexicon(MandarinCustomLexicon::empty());
    EXPECT_EQ(before->count(), 3u);
    EXPECT_EQ(g2p.phonemize("甲"), "甲");
}

TEST(MandarinG2P, ErrorTexts) {
    const MandarinG2P g2p(sampleDict(), nullptr, nullptr);
    EXPECT_EQ(reason([&] { g2p.phonemize(" \t\n "); }), "(empty input)");
    EXPECT_EQ(reason([&] { g2p.phonemize("空的"); }), "Mandarin G2P produced no phonemes for input '空的'");
    EXPECT_EQ(caught<RaveziVudError>([&] { g2p.phonemize(""); }).what(),
              std::string("RaveziVud input processing failed: (empty input)"));
}

TEST(MandarinG2P, UntranslatableSyllablesAreLoggedAndDropped) {
    testsupport::LogCapture logs;
    MandarinG2P g2p(sampleDict(), nullptr, nullptr);
    g2p.setCustomLexicon(MandarinCustomLexicon(MandarinCustomLexicon::Entries{
        {"甲", {MandarinCustomLexicon::Token::ofSyllable({"ng", 2, false})}}}));
    EXPECT_EQ(g2p.phonemize("甲好"), "ㄏㄠ3");
    EXPECT_TRUE(logs.contains("Mandarin G2P dropped untranslatable syllable 'ng2'", "MandarinG2P"));
}

TEST(MandarinG2P, PolyphoneChoicesSplitTheSandhiStretch) {
    auto model = std::make_shared<FakeDisambiguator>();
    const MandarinG2P g2p(sampleDict(), nullptr, model);
    // 你好 is a phrase; 好 alone (after 很) is a polyphone target at position 2.
    model->answers = {{2, "ㄏㄠˋ"}};
    EXPECT_EQ(g2p.phonemize("我很好我"), "我2ㄏㄣ3ㄏㄠ4我3");
    EXPECT_EQ(model->asked, (std::vector<std::vector<std::size_t>>{{2}}));
    // Undecided targets keep the dictionary reading; no targets, no call.
    model->answers = {};
    EXPECT_EQ(g2p.phonemize("很好"), "ㄏㄣ2ㄏㄠ3");
    EXPECT_EQ(g2p.phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
    EXPECT_EQ(model->asked.size(), 2u);
}

TEST(MandarinG2P, AFailingPolyphoneModelFallsBackToTheDictionary) {
    testsupport::LogCapture logs;
    auto model = std::make_shared<FakeDisambiguator>();
    model->fails = true;
    const MandarinG2P g2p(sampleDict(), nullptr, model);
    EXPECT_EQ(g2p.phonemize("长"), "ㄔㄤ2");
    EXPECT_TRUE(logs.contains("g2pW disambiguation failed (model exploded) \u2014 falling back to dict pick",
                              "MandarinG2P"));
}

TEST(MandarinG2P, LooksLikeHanzi) {
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("\u3007"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("ni \u597d"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("\U00020000"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("\U00030000"));
    for (const char* text : {"", "\u3042\u30a2", "\uD55C", "\uFF21\uFF22", "ni hao 123"})
        EXPECT_FALSE(MandarinG2P::looksLikeHanzi(text)) << text;
}
