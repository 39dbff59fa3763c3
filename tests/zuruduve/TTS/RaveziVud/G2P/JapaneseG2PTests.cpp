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
    EXPECT_EQ(g2p.tokens("3匹"), (std::vector<JapaneseTokenizer::Word>{{"さん", "", "", 6, true},
                                                                         {"匹", "ヒキ", "ヒキ", 2, false}}));
}

TEST_F(JapaneseG2PTest, WordListLines) {
    EXPECT_EQ(JapaneseG2P::parseWordList("a\r\nb\rc\nd\u2028e\u0085f\vg\fh\u2029 \ti\u3000\n\n   \n"),
              (std::unordered_set<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", ""}));
    EXPECT_TRUE(JapaneseG2P::parseWordList("").empty());
    EXPECT_EQ(JapaneseG2P::parseWordList("\r\n\r\n"), std::unordered_set<std::string>{});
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
