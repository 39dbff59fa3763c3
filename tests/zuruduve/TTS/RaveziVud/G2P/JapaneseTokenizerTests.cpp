#include <gtest/gtest.h>

#include "tests/support/MecabDictionaryWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseTokenizer.hpp"

using namespace zuruduve;
using testsupport::MecabDictionarySpec;
using TokenWord = JapaneseTokenizer::Word;

namespace {

JapaneseTokenizer tokenizerOver(const MecabDictionarySpec& spec) {
    testsupport::TempDirectory dir;
    testsupport::writeMecabDictionary(dir.path(), spec);
    // The files stay readable through the dictionary after the folder goes.
    return JapaneseTokenizer(std::make_shared<const JapaneseMecabDictionary>(dir.path()));
}

std::vector<std::string> surfaces(const std::vector<TokenWord>& words) {
    std::vector<std::string> out;
    for (const TokenWord& w : words) out.push_back(w.surface);
    return out;
}

using Surfaces = std::vector<std::string>;

}  // namespace

TEST(JapaneseTokenizerTests, WhiteSpaceIsCrossedForFree) {
    const auto t = tokenizerOver(testsupport::japaneseFixtureDictionary());
    for (const std::string text : {"", " ", "\u3000", " \t\n\r\u2028\u0085 "}) EXPECT_TRUE(t.tokenize(text).empty());
    EXPECT_EQ(t.tokenize(" 東京\u3000で\n猫 "),
              (std::vector<TokenWord>{{"東京", "トーキョー", "トウキョウ", 2, false},
                                 {"で", "デ", "デ", 6, false},
                                 {"猫", "ネコ", "ネコ", 2, false}}));
    // A dictionary word takes the category of its first character.
    EXPECT_EQ(t.tokenize("ツ"), (std::vector<TokenWord>{{"ツ", "", "ツ", 7, false}}));
}

TEST(JapaneseTokenizerTests, UnknownWordsByCategory) {
    auto spec = testsupport::japaneseFixtureDictionary();
    for (auto& e : spec.unknown) e.feature = "名詞,ヨミ,よみ";
    const auto t = tokenizerOver(spec);
    // A katakana run (group) is one word however long, with empty readings.
    const std::string run = [] {
        std::string s;
        for (int i = 0; i < 2000; ++i) s += "アイウエオ";
        return s;
    }();
    const auto words = t.tokenize(run + "です");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], (TokenWord{run, "", "", 7, true}));
    EXPECT_EQ(words[1].surface, "です");
    // Kanji do not group: lengths 1 and 2 only, the cheapest split of a run of three.
    EXPECT_EQ(surfaces(t.tokenize("漢字語")), (Surfaces{"漢", "字語"}));
    // A supplementary character takes the category of U+0000 (DEFAULT here).
    EXPECT_EQ(t.tokenize("\U0002000B"), (std::vector<TokenWord>{{"\U0002000B", "", "", 0, true}}));
    // A run of symbols is one word.
    EXPECT_EQ(surfaces(t.tokenize("猫。、")), (Surfaces{"猫", "。、"}));
}

TEST(JapaneseTokenizerTests, CategoryWithoutUnknownEntryCutsEveryPath) {
    auto spec = testsupport::japaneseFixtureDictionary();
    spec.categories.push_back({"ODD", false, true, 1});
    spec.categoryOf = [](char32_t c) { return c == U'※' ? 8u : MecabDictionarySpec::defaultCategoryOf(c); };
    const auto t = tokenizerOver(spec);  // the unknown entries cover the first eight only
    EXPECT_TRUE(t.tokenize("東京※で").empty());
    EXPECT_TRUE(t.tokenize("※").empty());
    EXPECT_EQ(surfaces(t.tokenize("東京で")), (Surfaces{"東京", "で"}));
}

TEST(JapaneseTokenizerTests, TiesGoToTheFirstCreated) {
    MecabDictionarySpec spec;
    spec.unknown = MecabDictionarySpec::unknownEntriesFor(spec.categories, 1000);
    spec.system = {{"ア", 0, 0, 1000, "x,ア,ア"}, {"あい", 0, 0, 200, "x,A,"}, {"あ", 0, 0, 100, "x,a,"},
                   {"い", 0, 0, 100, "x,i,"},    {"う", 0, 0, 0, "x,u,"}};
    auto t = tokenizerOver(spec);
    // The dictionary word and the katakana unknown word cost the same.
    EXPECT_EQ(t.tokenize("ア"), (std::vector<TokenWord>{{"ア", "ア", "ア", 7, false}}));
    // あい and あ + い both reach う at 200; あい was listed there first.
    EXPECT_EQ(surfaces(t.tokenize("あいう")), (Surfaces{"あい", "う"}));
    EXPECT_EQ(surfaces(t.tokenize("あい")), (Surfaces{"あい"}));
    spec.system[3].cost = 99;  // now strictly cheaper
    t = tokenizerOver(spec);
    EXPECT_EQ(surfaces(t.tokenize("あいう")), (Surfaces{"あ", "い", "う"}));
}

TEST(JapaneseTokenizerTests, ConnectionCostsJoinNeighbours) {
    MecabDictionarySpec spec;
    spec.leftSize = 2;
    spec.rightSize = 2;
    spec.connection = [](std::uint16_t r, std::uint16_t l) -> std::int16_t {
        if (r == 1 && l == 0) return 100;  // before the end of the text
        if (r == 1 && l == 1) return -200;
        return 0;
    };
    spec.system = {{"か", 0, 1, 0, "x,A,"}, {"か", 0, 0, 5, "x,B,"}, {"き", 1, 0, 0, "x,C,"}};
    const auto t = tokenizerOver(spec);
    EXPECT_EQ(t.tokenize("か").at(0).pron, "B");  // 5 beats 0 + 100 at the end
    const auto words = t.tokenize("かき");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].pron, "A");  // 0 - 200 beats 5 + 0
    EXPECT_EQ(words[1].pron, "C");
}

TEST(JapaneseTokenizerTests, IllFormedBytesBecomeReplacementCharacters) {
    const auto t = tokenizerOver(testsupport::japaneseFixtureDictionary());
    const auto words = t.tokenize("猫\xff");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[1].surface, "\uFFFD");
    EXPECT_TRUE(words[1].isUnknown);
}

TEST(JapaneseTokenizerTests, ReadyWordsAreNeverCrossed) {
    auto spec = testsupport::japaneseFixtureDictionary();
    // Words that would cross into or out of the ready span, and a group of
    // hiragana that would run on into it.
    spec.system.push_back({"でさ", 0, 0, 1, "助詞,デサ,デサ"});
    spec.system.push_back({"んで", 0, 0, 1, "助詞,ンデ,ンデ"});
    const auto t = tokenizerOver(spec);
    const TokenWord three{"さん", "さん", "さん", 6, false};
    const std::string text = "でさんでの";  // さん at bytes 3..9
    EXPECT_EQ(surfaces(t.tokenize(text)), (Surfaces{"でさ", "んで", "の"}));
    EXPECT_EQ(t.tokenize(text, {{3, 6, three}}), (std::vector<TokenWord>{{"で", "デ", "デ", 6, false},
                                                                       three,
                                                                       {"で", "デ", "デ", 6, false},
                                                                       {"の", "ノ", "ノ", 6, false}}));
    EXPECT_EQ(surfaces(t.tokenize("ぬぬさん", {{6, 6, three}})), (Surfaces{"ぬぬ", "さん"}));
    // Spans off the scalar boundaries, empty, past the end or out of order are ignored.
    for (const std::vector<JapaneseTokenizer::ReadyWord>& bad :
         std::vector<std::vector<JapaneseTokenizer::ReadyWord>>{{{4, 5, three}}, {{3, 0, three}}, {{3, 100, three}}})
        EXPECT_EQ(t.tokenize(text, bad), t.tokenize(text));
    EXPECT_EQ(t.tokenize(text, {{3, 6, three}, {0, 3, three}}), t.tokenize(text, {{3, 6, three}}));
}
