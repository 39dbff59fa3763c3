/*
 * Checks how Japanese text becomes phonemes: numbers and character forms are normalised, a
 * dictionary tokenizer splits the text, and the kana readings are turned into spaced tokens. The
 * helpers are first tried alone on hand-made words, then the whole path runs over a small fixture
 * dictionary. That dictionary is written and loaded on first use, and its tokenizer is shared by
 * later calls. The word list is passed in separately because it decides which neighbouring words
 * join, and with that how ん is read at their border.
 */
#include <gtest/gtest.h>

#include "tests/support/MecabDictionaryWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseCutlet.hpp"

using namespace zuruduve;
using Cutlet = JapaneseCutlet;
using Word = JapaneseCutlet::Word;
using Token = JapaneseCutlet::Token;

namespace {

// Surface and reading are the same and the category is fixed, so the cases differ in their kana
// alone.
std::string kana(const std::string& hira) { return Cutlet::romajiWord({hira, hira, 6}); }

const JapaneseTokenizer& fixtureTokenizer() {
    static const JapaneseTokenizer t = [] {
        // The directory object ends with the lambda while the tokenizer lives on, so the loaded
        // dictionary cannot count on the files still being there.
        testsupport::TempDirectory dir;
        testsupport::writeMecabDictionary(dir.path(), testsupport::japaneseFixtureDictionary());
        return JapaneseTokenizer(std::make_shared<const JapaneseMecabDictionary>(dir.path()));
    }();
    return t;
}

std::string phonemize(const std::string& text, platform::system::KeyedStringSet words = {"散歩"}) {
    return Cutlet::phonemize(text, fixtureTokenizer(), Cutlet::WordSet(std::move(words)));
}

}  // namespace

TEST(JapaneseCutletTests, KanaReadings) {
    // ゝ and ゞ need a kana before them, so alone they read nothing; after か, ゞ gives the voiced
    // "ɡa". っ reads as ʔ before a full kana, as in "kʲiʔte".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"きゃ", "kʲa"},            // a table digraph, read at its second kana
        {"しぃ", "ɕi"},             // not a digraph: し without its vowel, then ぃ
        {"っゃ", ""},               // っ before a small kana reads nothing
        {"きって", "kʲiʔte"},
        {"かー", "kaː"},
        {"かゝ", "kaか"},           // ゝ repeats the kana itself
        {"かゞ", "kaɡa"},
        {"なゞ", "na"},             // no voiced counterpart
        {"ゞ", ""},
        {"ゝ", ""},
        {"人々", ""},               // 々 and 〃 read nothing; 人 is no kana
        {"ヷヸヹヺ", "vavʲivevo"},  // not folded, read from their own entries
        {"ゔぁ", "va"},
        {"ぃ", ""},
    };
    for (const auto& [hira, phonemes] : cases) EXPECT_EQ(kana(hira), phonemes) << hira;
}

TEST(JapaneseCutletTests, MoraicNasalFollowsTheNextSound) {
    // ん takes the place of the sound that follows, not of its kana row: ず gives n, but じ from the
    // same row gives ɲ. Anything outside the listed sounds, a kanji or a lone voicing mark
    // included, leaves ɴ.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ぱ", "m"}, {"ま", "m"}, {"ば", "m"}, {"か", "ŋ"}, {"が", "ŋ"}, {"に", "ɲ"}, {"ち", "ɲ"}, {"じ", "ɲ"},
        {"な", "n"}, {"た", "n"}, {"だ", "n"}, {"ら", "n"}, {"ず", "n"}, {"さ", "ɴ"}, {"は", "ɴ"}, {"や", "ɴ"},
        {"あ", "ɴ"}, {"漢", "ɴ"}, {"゙", "ɴ"},
    };
    for (const auto& [next, nasal] : cases)
        EXPECT_EQ(Cutlet::singleMapping(std::nullopt, "ん", next), nasal) << next;
    EXPECT_EQ(Cutlet::singleMapping(std::string("か"), "ん", std::nullopt), "ɴ");
}

TEST(JapaneseCutletTests, Tables) {
    // The fixed size shows an entry lost or added by accident, which the few lookups below would
    // miss.
    EXPECT_EQ(Cutlet::kanaTable().size(), 189u);
    EXPECT_EQ(Cutlet::kanaTable().at("・"), " ");
    EXPECT_EQ(Cutlet::kanaTable().at("\u309A"), "");
    // ほ has two marked forms; the voicing mark must give ぼ and not ぽ.
    EXPECT_EQ(Cutlet::addDakuten("ほ"), std::optional<std::string>("ぼ"));
    EXPECT_EQ(Cutlet::addDakuten("か"), std::optional<std::string>("が"));
    EXPECT_EQ(Cutlet::addDakuten("な"), std::nullopt);
}

TEST(JapaneseCutletTests, Normalisation) {
    // A number is read with a space before it. Commas belong to it only in groups of three, so
    // "1,0000" splits into 1 and 0000, read "いち" and "ゼロ". A point needs a digit after it and is
    // taken once: "1.2.3" is 1.2, a full stop and 3. The wave sign reads から only next to digits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"3〜5", " さんから ご"},
        {"3～5", " さんから ご"},
        {"〜a", "〜a"},
        {"１２円", " じゅうに円"},
        {"1,000円", " せん円"},
        {"1,000,000", " ひゃくまん"},
        {"1,0000", " いち, ゼロ"},
        {"3.14です", " さんてんいちよんです"},
        {"1.2.3", " いちてんに. さん"},
        {"3.", " さん."},
        {"ㇰㇿ", "クロ"},
        {"ｶﾞ", "ガ"},
        {"（猫）", "(猫)"},
    };
    for (const auto& [text, normalized] : cases) EXPECT_EQ(Cutlet::normalize(text), normalized) << text;
}

TEST(JapaneseCutletTests, HalfWidthFoldingAndKanaFolding) {
    // ｶﾞ is two characters that must become one ガ. The full-width tilde changes only before a
    // digit, where the number rules look for the wave sign.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ｶﾞｷﾞ", "ガギ"}, {"～5", "〜5"}, {"～a", "～a"}, {"ｱ～", "ア～"}, {"abc", "abc"}, {"ﾈｺ。", "ネコ。"},
    };
    for (const auto& [text, folded] : cases) EXPECT_EQ(Cutlet::foldingHalfWidthForms(text), folded) << text;
    EXPECT_EQ(Cutlet::katakanaToHiragana("カタカナヷーヶァ"), "かたかなヷーゖぁ");
    for (const char* digit : {"5", "５", "٣"}) EXPECT_TRUE(Cutlet::isDecimalDigit(digit)) << digit;
    // The test is for exactly one character, so two digits, a digit with a combining accent and
    // the empty string all fail.
    for (const char* other : {"a", "55", "5\u0301", "", "½"}) EXPECT_FALSE(Cutlet::isDecimalDigit(other)) << other;
}

TEST(JapaneseCutletTests, GlottalStopSpacing) {
    // The space before ʔ stays after punctuation, a closing quote or at the start of the text; the
    // space after ʔ stays before an opening quote.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a ʔb", "aʔb"},  {", ʔb", ", ʔb"},  {"” ʔb", "” ʔb"}, {"… ʔb", "… ʔb"}, {"aʔ b", "aʔb"},
        {"aʔ “b", "aʔ “b"}, {"aʔ «b", "aʔ «b"}, {"aʔ \"b", "aʔ \"b"}, {" ʔa", " ʔa"},  {"aʔ ", "aʔ"},
        {"a b", "a b"},
    };
    for (const auto& [text, out] : cases) EXPECT_EQ(Cutlet::removingSpacesAroundGlottalStop(text), out) << text;
}

TEST(JapaneseCutletTests, TokensMergeAndSpace) {
    const Cutlet::WordSet words({"散歩", "さア"});
    // Word-list entries join words of one category, so ん reads before ぽ.
    EXPECT_EQ(Cutlet::romajiTokens({{"散", "さん", 6}, {"歩", "ぽ", 6}}, words), (std::vector<Token>{{"sampo", true}}));
    // Without the list さん ends its word, so ん has no next sound and reads ɴ.
    EXPECT_EQ(Cutlet::romajiTokens({{"散", "さん", 6}, {"歩", "ぽ", 6}}, Cutlet::WordSet()),
              (std::vector<Token>{{"saɴ", true}, {"po", true}}));
    // The list does hold さア, but the categories are 6 and 3, and words of different categories do
    // not join.
    EXPECT_EQ(Cutlet::romajiTokens({{"さ", "さ", 6}, {"ア", "ア", 3}}, words),
              (std::vector<Token>{{"sa", true}, {"ア", true}}));
    // 「 makes the token before it take a space and has none after it; 」 takes the space before it away.
    EXPECT_EQ(Cutlet::romajiTokens({{"あ", "あ", 6}, {"「", "「", 3}, {"い", "い", 6}, {"」", "」", 3}, {"。", "。", 3}},
                                   words),
              (std::vector<Token>{{"a", true}, {"“", false}, {"i", false}, {"”", false}, {".", true}}));
    // Unknown kanji give nothing, ASCII passes through, ・ is one space with none after it, っ is dropped.
    EXPECT_EQ(Cutlet::romajiTokens({{"漢", "漢", 2}, {"Tokyo", "Tokyo", 5}, {"・", "・", 3}, {"っ。", "っ。", 3}}, words),
              (std::vector<Token>{{"", true}, {"Tokyo", true}, {" ", false}, {".", true}}));
}

TEST(JapaneseCutletTests, PhonemizeOverTheDictionary) {
    // The first row goes through the whole path: 散歩 joins by the default list to "sampo", and 3 is
    // read as a word. In the two あっ rows the gap after ʔ closes before 猫 but stays before the
    // opening quote.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"東京で散歩、3匹のネコです。", "toːkʲoː de sampo, saɴ çikʲi no neko desɨ."},
        {"こんにちは", "koɲɲiʨiβa"},
        {"ツ", "ʦɨ"},
        {"切手", "kʲiʔte"},
        {"あっ猫", "aʔneko"},
        {"あっ「猫」", "aʔ “neko”"},
        {"（猫）は", "«neko» βa"},
        {"猫 Tom 猫", "neko Tom neko"},
        {"漢", ""},
        // Each number is a word of its own: から does not join the reading before it.
        {"3〜5", "saɴ kaɾa ɡo"},
    };
    for (const auto& [text, phonemes] : cases) EXPECT_EQ(phonemize(text), phonemes) << text;
    // The empty set replaces the default list, so the same two words stay apart and ん reads ɴ
    // instead of m.
    EXPECT_EQ(phonemize("散歩", {}), "saɴ po");
}
