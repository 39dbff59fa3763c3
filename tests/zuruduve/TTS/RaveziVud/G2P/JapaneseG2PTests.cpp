#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/support/MecabDictionaryWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseG2P.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"

using namespace zuruduve;
using testsupport::caught;
namespace fs = std::filesystem;

namespace {

struct JapaneseG2PTest : ::testing::Test {
    void SetUp() override { testsupport::writeMecabDictionary(dir.path(), testsupport::japaneseFixtureDictionary()); }
    testsupport::TempDirectory dir;
};

std::string failure(JapaneseG2P& g2p, const std::string& text) {
    const auto e = caught<RaveziVudError>([&] { g2p.phonemize(text); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::inputProcessingFailed);
    return e.what();
}

}  // namespace

TEST_F(JapaneseG2PTest, PhonemizesTrimmedTextAndReportsEmptyResults) {
    JapaneseG2P g2p(dir.path());
    EXPECT_EQ(g2p.phonemize("\n 東京で散歩\u3000\t"), "toːkʲoː de sampo");
    EXPECT_EQ(failure(g2p, " \n\t\u3000\r\n"), "RaveziVud input processing failed: Japanese G2P received empty text.");
    EXPECT_EQ(failure(g2p, ""), "RaveziVud input processing failed: Japanese G2P received empty text.");
    // The caller's text is quoted as it came, spaces included.
    EXPECT_EQ(failure(g2p, "  漢 \n"),
              "RaveziVud input processing failed: Japanese G2P produced no phonemes for '  漢 \n'.");
    EXPECT_EQ(g2p.tokens("3匹"), (std::vector<JapaneseTokenizer::Word>{{"さん", "さん", "さん", 6, false},
                                                                         {"匹", "ヒキ", "ヒキ", 2, false}}));
}

TEST_F(JapaneseG2PTest, NumberReadingsStayWholeWhereCutsAreCheaper) {
    // Words that cut the readings さんじゅうよん, せんきゅうひゃくはちじゅう and ろく
    // more cheaply than the unknown-word cost of a whole reading; は is the particle (ワ).
    auto spec = testsupport::japaneseFixtureDictionary();
    for (const auto& [surface, feature] : std::vector<std::pair<std::string, std::string>>{
             {"さんじ", "名詞,サンジ,サンジ"}, {"歳", "名詞,トシ,トシ"},       {"せんきゅう", "名詞,センキュー,センキュウ"},
             {"ひゃく", "名詞,ヒャク,ヒャク"}, {"ちじゅう", "名詞,チジュウ,チジュウ"}, {"円", "名詞,エン,エン"},
             {"ろ", "名詞,ロ,ロ"},             {"く", "助詞,ク,ク"},             {"月", "名詞,ガツ,ガツ"}})
        spec.system.push_back({surface, 0, 0, 100, feature});
    testsupport::writeMecabDictionary(dir.path(), spec);
    JapaneseG2P g2p(dir.path());
    using Word = JapaneseTokenizer::Word;
    const struct {
        const char* text;
        std::vector<Word> tokens;
        const char* phonemes;
    } cases[] = {
        {"34歳", {{"さんじゅうよん", "さんじゅうよん", "さんじゅうよん", 6, false}, {"歳", "トシ", "トシ", 2, false}},
         "saɲʥɨɯjoɴ toɕi"},
        {"1,980円",
         {{"せんきゅうひゃくはちじゅう", "せんきゅうひゃくはちじゅう", "せんきゅうひゃくはちじゅう", 6, false},
          {"円", "エン", "エン", 2, false}},
         "seŋkʲɨɯçakɯhaʨiʥɨɯ eɴ"},
        {"6月", {{"ろく", "ろく", "ろく", 6, false}, {"月", "ガツ", "ガツ", 2, false}}, "ɾokɯ ɡaʦɨ"},
    };
    // The phonemes are the whole reading's, with no space inside it and は read ha, not wa.
    for (const auto& c : cases) {
        EXPECT_EQ(g2p.tokens(c.text), c.tokens) << c.text;
        EXPECT_EQ(g2p.phonemize(c.text), c.phonemes) << c.text;
    }
    // Text around a number is still tokenized over the dictionary.
    EXPECT_EQ(g2p.phonemize("東京で6月"), "toːkʲoː de ɾokɯ ɡaʦɨ");
}

TEST_F(JapaneseG2PTest, WordsBesideANumberConnectToANumber) {
    // Context 1 is a number (the NUMERIC unknown word), 2 a counter suffix that
    // only a number makes cheap to reach: 月 reads ツキ on its own, ガツ after a number.
    auto spec = testsupport::japaneseFixtureDictionary();
    spec.leftSize = spec.rightSize = 3;
    spec.connection = [](std::uint16_t r, std::uint16_t l) -> std::int16_t { return l == 2 && r != 1 ? 3000 : 0; };
    for (auto& e : spec.unknown)
        if (e.surface == "NUMERIC") e.leftID = e.rightID = 1;
    spec.system.push_back({"月", 0, 0, 100, "名詞,ツキ,ツキ"});
    spec.system.push_back({"月", 2, 2, 50, "接尾,ガツ,ガツ"});
    testsupport::writeMecabDictionary(dir.path(), spec);
    JapaneseG2P g2p(dir.path());
    using Word = JapaneseTokenizer::Word;
    EXPECT_EQ(g2p.tokens("月"), (std::vector<Word>{{"月", "ツキ", "ツキ", 2, false}}));
    EXPECT_EQ(g2p.tokens("6月"), (std::vector<Word>{{"ろく", "ろく", "ろく", 6, false}, {"月", "ガツ", "ガツ", 2, false}}));
    EXPECT_EQ(g2p.phonemize("東京で6月"), "toːkʲoː de ɾokɯ ɡaʦɨ");
    EXPECT_EQ(g2p.phonemize("月6月"), "ʦɨkʲi ɾokɯ ɡaʦɨ");
}

TEST_F(JapaneseG2PTest, WordListLines) {
    EXPECT_EQ(JapaneseG2P::parseWordList("a\r\nb\rc\nd\u2028e\u0085f\vg\fh\u2029 \ti\u3000\n\n   \n"),
              (platform::system::KeyedStringSet{"a", "b", "c", "d", "e", "f", "g", "h", "i", ""}));
    EXPECT_TRUE(JapaneseG2P::parseWordList("").empty());
    EXPECT_EQ(JapaneseG2P::parseWordList("\r\n\r\n"), platform::system::KeyedStringSet{});
    // A padded line matches its word; a line of spaces never matches.
    testsupport::writeFile(dir / "ja_words.txt", "   \n  散歩\t\r\n");
    JapaneseG2P padded(dir.path());
    EXPECT_EQ(padded.phonemize("散歩"), "sampo");
    EXPECT_EQ(padded.dictionaryWords().size(), 2u);
    // An empty word list is accepted.
    testsupport::writeFile(dir / "ja_words.txt", "");
    EXPECT_EQ(JapaneseG2P(dir.path()).phonemize("散歩"), "saɴ po");
}

TEST_F(JapaneseG2PTest, FolderWithoutWordListOrValidFilesFails) {
    fs::remove(dir / "ja_words.txt");
    EXPECT_THROW(JapaneseG2P g2p(dir.path()), fs::filesystem_error);
    testsupport::writeFile(dir / "ja_words.txt", "\xff\xfe");
    EXPECT_EQ(caught<RaveziVudError>([&] { JapaneseG2P g2p(dir.path()); }).name(),
              "Japanese G2P asset ja_words.txt is not UTF-8 text");
    testsupport::writeFile(dir / "ja_words.txt", "散歩\n");
    testsupport::writeFile(dir / "matrix.bin", std::string(3, '\0'));
    EXPECT_EQ(caught<RaveziVudError>([&] { JapaneseG2P g2p(dir.path()); }).name(), "MeCab matrix.bin is truncated");
}
