#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseMecabDictionary.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"

using namespace zuruduve;
using testsupport::TempDirectory;
using testsupport::writeFile;

namespace {

void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) s[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xff);
}

std::string lexicon(std::uint32_t version, std::uint32_t d, std::uint32_t t, std::uint32_t f, std::size_t extra = 0) {
    std::string s(72 + d + t + f + extra, '\0');
    put32(s, 0, 0xdeadbeef);
    put32(s, 4, version);
    put32(s, 12, 3);   // entries
    put32(s, 16, 2);   // left contexts
    put32(s, 20, 2);   // right contexts
    put32(s, 24, d);
    put32(s, 28, t);
    put32(s, 32, f);
    return s;
}

std::string charBin(std::uint32_t n, std::size_t bytes) {
    std::string s(bytes, '\0');
    if (bytes >= 4) put32(s, 0, n);
    return s;
}

std::string matrix(std::uint16_t l, std::uint16_t r, std::size_t extra = 0) {
    std::string s(4 + 2u * l * r + extra, '\0');
    s[0] = static_cast<char>(l & 0xff);
    s[1] = static_cast<char>(l >> 8);
    s[2] = static_cast<char>(r & 0xff);
    s[3] = static_cast<char>(r >> 8);
    return s;
}

std::string rejection(const std::string& name, const std::string& bytes) {
    TempDirectory dir;
    writeFile(dir / name, bytes);
    try {
        JapaneseMecabDictionary::validateAsset(name, dir / name);
    } catch (const RaveziVudError& e) {
        EXPECT_EQ(e.kind(), RaveziVudError::Kind::modelNotLoaded);
        return e.name();
    }
    return "";
}

}  // namespace

TEST(JapaneseMecabDictionaryTests, LexiconChecksInOrder) {
    EXPECT_EQ(rejection("sys.dic", std::string(71, '\0')), "MeCab dictionary sys.dic is truncated");
    EXPECT_EQ(rejection("unk.dic", lexicon(101, 8, 16, 4)), "MeCab dictionary unk.dic has version 101, expected 102");
    EXPECT_EQ(rejection("sys.dic", lexicon(102, 0, 0, 0)), "MeCab dictionary sys.dic has an empty section");
    EXPECT_EQ(rejection("sys.dic", lexicon(102, 12, 16, 4)), "MeCab dictionary sys.dic has an empty section");
    EXPECT_EQ(rejection("sys.dic", lexicon(102, 8, 24, 4)), "MeCab dictionary sys.dic has an empty section");
    EXPECT_EQ(rejection("sys.dic", lexicon(102, 8, 16, 4, 1)), "MeCab dictionary sys.dic is 101 bytes, header implies 100");
    EXPECT_EQ(rejection("sys.dic", lexicon(102, 8, 16, 4)), "");
    // The magic number and character set are never looked at.
    std::string odd = lexicon(102, 8, 16, 4);
    put32(odd, 0, 0);
    odd[40] = 'x';
    EXPECT_NO_THROW(JapaneseMecabDictionary::validateLexicon(odd, "sys.dic"));
}

TEST(JapaneseMecabDictionaryTests, CategoryTableAndMatrix) {
    EXPECT_EQ(rejection("char.bin", std::string(3, '\0')), "MeCab char.bin is truncated");
    EXPECT_EQ(rejection("char.bin", charBin(0, 262144)), "MeCab char.bin is 262144 bytes with 0 categories");
    EXPECT_EQ(rejection("char.bin", charBin(2, 262144 + 63)), "MeCab char.bin is 262207 bytes with 2 categories");
    EXPECT_EQ(rejection("char.bin", charBin(2, 262144 + 64)), "");
    EXPECT_EQ(rejection("matrix.bin", std::string(2, '\0')), "MeCab matrix.bin is truncated");
    EXPECT_EQ(rejection("matrix.bin", matrix(0, 3)), "MeCab matrix.bin is 4 bytes for 0\u00D73 contexts");
    EXPECT_EQ(rejection("matrix.bin", matrix(2, 3, 2)), "MeCab matrix.bin is 18 bytes for 2\u00D73 contexts");
    EXPECT_EQ(rejection("matrix.bin", matrix(2, 3)), "");
}

TEST(JapaneseMecabDictionaryTests, OtherFilesNeedOnlyContent) {
    EXPECT_EQ(rejection("ja_words.txt", ""), "Japanese G2P asset ja_words.txt is empty");
    EXPECT_EQ(rejection("ja_words.txt", "東京\n"), "");
    TempDirectory dir;
    EXPECT_THROW(JapaneseMecabDictionary::validateAsset("sys.dic", dir / "sys.dic"), std::filesystem::filesystem_error);
}
