/*
 * Builds small MeCab dictionary files byte by byte and checks how JapaneseMecabDictionary
 * validates and reads them. The validation tests hand single files to validateAsset through
 * rejection, which turns the outcome into a message that can be compared. The reading tests use a
 * complete directory from the test-support writer, or pack a lexicon from raw units when they need
 * contents the writer would not produce. The sizes in a header must agree with the bytes that
 * follow, or the reader rejects the file before it gets to the part being tested.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/support/Caught.hpp"
#include "tests/support/MecabDictionaryWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseMecabDictionary.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"

using namespace zuruduve;
using testsupport::TempDirectory;
using testsupport::writeFile;
using Entry = JapaneseMecabDictionary::Entry;
namespace fs = std::filesystem;

namespace {

// Writes v in little-endian order, lowest byte first, whatever the byte order of the machine. The
// string must already reach at + 4, since nothing is grown here.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) s[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xff);
}

// Makes a 72-byte header followed by three zero-filled sections of d, t and f bytes: the double
// array, the tokens and the features. With 8, 16 and 4 the file has 72 + 28 = 100 bytes. The extra
// bytes are appended without being counted in the header, which gives a size mismatch on purpose.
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

// The total size is given separately from the category count n, so that the two can be made to
// disagree.
std::string charBin(std::uint32_t n, std::size_t bytes) {
    std::string s(bytes, '\0');
    // A file too short for the count is left as zeros, because put32 would write past its end.
    if (bytes >= 4) put32(s, 0, n);
    return s;
}

// The two context counts take four bytes and each cost takes two, so 2 by 3 contexts need 4 + 2 ×
// 6 = 16 bytes.
std::string matrix(std::uint16_t l, std::uint16_t r, std::size_t extra = 0) {
    std::string s(4 + 2u * l * r + extra, '\0');
    s[0] = static_cast<char>(l & 0xff);
    s[1] = static_cast<char>(l >> 8);
    s[2] = static_cast<char>(r & 0xff);
    s[3] = static_cast<char>(r >> 8);
    return s;
}

// Gives the message with which a file is refused, or an empty string when it is accepted. The name
// selects the checks, so the same bytes can pass under one name and fail under another. Only
// RaveziVudError is caught; another exception leaves the helper and fails the test.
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

// Later rows get past the earlier checks, which fixes the order: length, version, sections, then
// total size. The section message also covers sizes that are not whole records: 12 is no multiple
// of the 8-byte unit, and 24 no multiple of the 16-byte token.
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

// char.bin holds a 4-byte count, a 32-byte name per category and 65535 four-byte entries. Without
// names that makes 4 + 262140 = 262144 bytes, and two categories add 64. A count of zero is
// refused even though the size fits it.
TEST(JapaneseMecabDictionaryTests, CategoryTableAndMatrix) {
    EXPECT_EQ(rejection("char.bin", std::string(3, '\0')), "MeCab char.bin is truncated");
    EXPECT_EQ(rejection("char.bin", charBin(0, 262144)), "MeCab char.bin is 262144 bytes with 0 categories");
    EXPECT_EQ(rejection("char.bin", charBin(2, 262144 + 63)), "MeCab char.bin is 262207 bytes with 2 categories");
    EXPECT_EQ(rejection("char.bin", charBin(2, 262144 + 64)), "");
    EXPECT_EQ(rejection("matrix.bin", std::string(2, '\0')), "MeCab matrix.bin is truncated");
    // The size is right for 0 by 3 contexts, so it is the empty dimension that gets the file
    // refused.
    EXPECT_EQ(rejection("matrix.bin", matrix(0, 3)), "MeCab matrix.bin is 4 bytes for 0\u00D73 contexts");
    EXPECT_EQ(rejection("matrix.bin", matrix(2, 3, 2)), "MeCab matrix.bin is 18 bytes for 2\u00D73 contexts");
    EXPECT_EQ(rejection("matrix.bin", matrix(2, 3)), "");
}

TEST(JapaneseMecabDictionaryTests, OtherFilesNeedOnlyContent) {
    EXPECT_EQ(rejection("ja_words.txt", ""), "Japanese G2P asset ja_words.txt is empty");
    EXPECT_EQ(rejection("ja_words.txt", "東京\n"), "");
    TempDirectory dir;
    // The file was never written. A missing file is reported by the file system's own exception
    // and not as a RaveziVudError.
    EXPECT_THROW(JapaneseMecabDictionary::validateAsset("sys.dic", dir / "sys.dic"), std::filesystem::filesystem_error);
}

// ---- Reading --------------------------------------------------------------------

namespace {

using testsupport::MecabDictionarySpec;
using testsupport::MecabEntry;

// A ".dic" file from raw units (index -> base, check), token bytes and features.
std::string rawLexicon(std::size_t units, const std::vector<std::tuple<std::size_t, std::int32_t, std::uint32_t>>& set,
                       const std::string& tokens, const std::string& features) {
    std::string darts(units * 8, '\0');
    // Marks the units as unused. A search accepts a unit only if its check equals the base it came
    // from, so a check left at zero could match a base of zero.
    for (std::size_t i = 0; i < units; ++i) put32(darts, i * 8 + 4, 0xFFFFFFFFu);
    for (const auto& [i, base, check] : set) {
        // Units beyond the array are dropped, which lets a caller cut the array short and leave a
        // base pointing outside it.
        if (i >= units) continue;
        put32(darts, i * 8, static_cast<std::uint32_t>(base));
        put32(darts, i * 8 + 4, check);
    }
    std::string s = lexicon(102, static_cast<std::uint32_t>(darts.size()), static_cast<std::uint32_t>(tokens.size()),
                            static_cast<std::uint32_t>(features.size()));
    // The sections are replaced by strings of the same length, so the total size and the header
    // stay valid.
    s.replace(72, darts.size(), darts);
    s.replace(72 + darts.size(), tokens.size(), tokens);
    s.replace(72 + darts.size() + tokens.size(), features.size(), features);
    return s;
}

// Packs one 16-byte token: left context at 0, right context at 2, cost at 6 and feature offset at
// 8. The remaining bytes stay zero.
std::string token(std::uint16_t left, std::uint16_t right, std::int16_t cost, std::uint32_t feature) {
    std::string t(16, '\0');
    t[0] = static_cast<char>(left & 0xff);
    t[1] = static_cast<char>(left >> 8);
    t[2] = static_cast<char>(right & 0xff);
    t[3] = static_cast<char>(right >> 8);
    // The cost goes through an unsigned type so that a negative value is stored in two's
    // complement: -6 becomes 0xFFFA, written as FA FF.
    t[6] = static_cast<char>(static_cast<std::uint16_t>(cost) & 0xff);
    t[7] = static_cast<char>(static_cast<std::uint16_t>(cost) >> 8);
    put32(t, 8, feature);
    return t;
}

// Opens a lexicon straight from memory, with no file involved; the name is only a label for
// messages.
JapaneseMecabDictionary::Lexicon lexiconOf(const std::string& bytes) {
    return JapaneseMecabDictionary::Lexicon(JapaneseMecabDictionary::Bytes(bytes), "sys.dic");
}

// The entries are chosen for prefix search: 東 is a prefix of 東京, 東京 has two tokens, and 京 can be
// found only from the second character on.
MecabDictionarySpec smallSpec() {
    MecabDictionarySpec spec;
    spec.leftSize = 3;
    spec.rightSize = 2;
    spec.system = {{"東", 1, 2, 300, "名詞,ヒガシ,ひがし"},
                   {"東京", 1, 1, -200, "名詞,トウキョウ,とうきょう"},
                   {"東京", 2, 0, 500, "名詞,*,トーキョー"},
                   {"京", 0, 1, 10, "名詞"}};
    // The formula gives r and l different weights, so swapped arguments show up: r = 2, l = 1
    // costs 18, but r = 1, l = 2 would give 9. The -3 keeps the cost at (0, 0) distinct from the 0
    // returned outside the matrix.
    spec.connection = [](std::uint16_t r, std::uint16_t l) { return static_cast<std::int16_t>(10 * r + l - 3); };
    spec.words = {"東京"};
    return spec;
}

}  // namespace

TEST(JapaneseMecabDictionaryTests, PrefixSearchFindsEveryKeyInOrder) {
    TempDirectory dir;
    testsupport::writeMecabDictionary(dir.path(), smallSpec());
    const JapaneseMecabDictionary d(dir.path());
    const std::string text = "東京都";
    // Ends are byte positions, and each of these characters takes three bytes in UTF-8. Feature
    // offsets follow the byte order of the keys, with 京 first: its 6 bytes and a NUL put 東 at 7,
    // whose 26 bytes and NUL put 東京 at 34, whose 38 bytes and NUL put the second token at 73.
    const auto found = d.system().entries(text, 0);
    // Shorter keys first; the two tokens of 東京 in file order; a key that is
    // the whole remaining text ends exactly at its end.
    EXPECT_EQ(found, (std::vector<Entry>{{3, 1, 2, 300, 7}, {6, 1, 1, -200, 34}, {6, 2, 0, 500, 73}}));
    EXPECT_EQ(d.system().feature(found[1].featureOffset),
              (JapaneseMecabDictionary::Feature{"名詞", "トウキョウ", "とうきょう"}));
    EXPECT_EQ(d.system().entries(std::string("東京"), 0).size(), 3u);
    EXPECT_EQ(d.system().entries(text, 3), (std::vector<Entry>{{3, 0, 1, 10, 0}}));
    EXPECT_TRUE(d.system().entries(std::string("東"), 1).empty());  // mid-character
    EXPECT_TRUE(d.system().entries(text, text.size()).empty());
    EXPECT_TRUE(d.system().entries(std::string("\xe6\x9d"), 0).empty());  // a key longer than the text
    // Without a start position the whole text must be the key, so the shorter 東 is left out and
    // only the two tokens of 東京 remain.
    EXPECT_EQ(d.system().entries(std::string("東京")).size(), 2u);
    EXPECT_TRUE(d.system().entries(std::string("東京都")).empty());
    EXPECT_EQ(d.unknown().entries(std::string("KATAKANA")).size(), 1u);
    // Connection costs at r + L × l, and 0 outside the matrix.
    EXPECT_EQ(d.connectionCost(2, 1), 18);
    EXPECT_EQ(d.connectionCost(0, 0), -3);
    // The limits are checked for r and l separately. Here r + L × l is 3, which is a valid cell,
    // but it belongs to r = 0, l = 1 and holds -2.
    EXPECT_EQ(d.connectionCost(3, 0), 0);
    EXPECT_EQ(d.connectionCost(0, 2), 0);
}

TEST(JapaneseMecabDictionaryTests, FeatureFields) {
    // The length is given explicitly because the text contains NULs and would otherwise end at the
    // first one. The four features start at 0, 6, 11 and 14.
    const std::string features = std::string("a,*,b\0solo\0,,\0x,y,z,w", 21);
    const auto lex = lexiconOf(rawLexicon(1, {}, token(0, 0, 0, 0), features));
    using F = JapaneseMecabDictionary::Feature;
    EXPECT_EQ(lex.feature(0), (F{"a", "", "b"}));
    EXPECT_EQ(lex.feature(6), (F{"solo", "", ""}));
    EXPECT_EQ(lex.feature(11), (F{"", "", ""}));
    EXPECT_EQ(lex.feature(14), (F{"x", "y", "z"}));  // no NUL: ends with the section
    // An offset inside a feature is read from that point on: "*,b" gives an empty first field,
    // since a star stands for no value, and then "b".
    EXPECT_EQ(lex.feature(2), (F{"", "b", ""}));
    EXPECT_EQ(lex.feature(21), F{});
    EXPECT_EQ(lex.feature(1 << 30), F{});
    EXPECT_EQ(lex.feature(-1), F{});
    // Bytes that are not valid UTF-8 are replaced, not refused. The lone FF gives one U+FFFD, and
    // so does the character cut off after two bytes.
    const auto broken = lexiconOf(rawLexicon(1, {}, token(0, 0, 0, 0), "\xff,\xe3\x81"));
    EXPECT_EQ(broken.feature(0), (F{"\uFFFD", "\uFFFD", ""}));
}

TEST(JapaneseMecabDictionaryTests, LookupsStayInsideTheirSections) {
    // Key "a": root base 1, child at 1 + 0x61 + 1 = 99 with base 120, end
    // unit 120 holding the value.
    const auto withValue = [](std::uint32_t value, std::size_t units = 121) {
        // A value is stored as -value - 1, which is negative even for zero and so cannot be
        // mistaken for a base. The value itself packs the first token index above the low eight
        // bits and the token count into them.
        return rawLexicon(units, {{0, 1, 0}, {99, 120, 1}, {120, -static_cast<std::int32_t>(value) - 1, 120}},
                          token(4, 5, -6, 0) + token(7, 8, 9, 1), "x\0");
    };
    // First index 0 and count 2 select both tokens, so one key yields two entries that end at the
    // same place.
    EXPECT_EQ(lexiconOf(withValue(0 << 8 | 2)).entries(std::string("ab"), 0),
              (std::vector<Entry>{{1, 4, 5, -6, 0}, {1, 7, 8, 9, 1}}));
    // Token indices beyond the table are skipped.
    EXPECT_EQ(lexiconOf(withValue(1 << 8 | 3)).entries(std::string("a"), 0), (std::vector<Entry>{{1, 7, 8, 9, 1}}));
    // Index 9 already lies beyond the two tokens, so none of the 255 announced ones is read.
    EXPECT_TRUE(lexiconOf(withValue(9u << 8 | 255)).entries(std::string("a"), 0).empty());
    // The end unit lies outside the array: the terminal test is skipped.
    EXPECT_TRUE(lexiconOf(withValue(2, 100)).entries(std::string("a"), 0).empty());
    // A root base far outside, or negative, ends the search at once.
    for (std::int32_t root : {1 << 30, -5, 0x7FFFFFFF})
        EXPECT_TRUE(lexiconOf(rawLexicon(4, {{0, root, 0}}, token(0, 0, 0, 0), "x")).entries(std::string("\xff\xff"), 0).empty());
    EXPECT_TRUE(lexiconOf(withValue(2)).entries(std::string("a"), 5).empty());
}

TEST(JapaneseMecabDictionaryTests, CategoryTable) {
    TempDirectory dir;
    auto spec = smallSpec();
    // The name has exactly 32 characters and fills its slot with no room for a NUL, so the reader
    // must stop at the slot's end.
    spec.categories.push_back({"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", true, false, 15});
    // Only code point 0 gets the new category. That makes it visible below when another code point
    // falls back to the entry of 0, as 0xFFFF and those above it do, while 0xFFFE still has its
    // own.
    spec.categoryOf = [](char32_t c) -> std::uint32_t { return c == 0 ? 8 : MecabDictionarySpec::defaultCategoryOf(c); };
    testsupport::writeMecabDictionary(dir.path(), spec);
    const JapaneseMecabDictionary d(dir.path());
    ASSERT_EQ(d.categoryNames().size(), 9u);
    EXPECT_EQ(d.categoryNames()[0], "DEFAULT");
    EXPECT_EQ(d.categoryNames()[7], "KATAKANA");
    EXPECT_EQ(d.categoryNames()[8], "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");  // the whole slot
    using C = JapaneseMecabDictionary::CharInfo;
    EXPECT_EQ(d.charInfo(U'ア'), (C{1u << 7, 7, 2, true, true}));
    EXPECT_EQ(d.charInfo(U'漢'), (C{1u << 2, 2, 2, false, false}));
    const C zero{1u << 8, 8, 15, false, true};
    EXPECT_EQ(d.charInfo(0), zero);
    EXPECT_EQ(d.charInfo(0xFFFF), zero);
    EXPECT_EQ(d.charInfo(U'\U0002000B'), zero);
    EXPECT_EQ(d.charInfo(0x10FFFF), zero);
    EXPECT_EQ(d.charInfo(0xFFFE), (C{1u, 0, 0, true, false}));
}

// The files are broken and repaired in turn in one directory, so each step relies on what the
// earlier ones left behind and the order cannot be changed freely.
TEST(JapaneseMecabDictionaryTests, OpeningChecksEveryFileAndTheContexts) {
    TempDirectory dir;
    testsupport::writeMecabDictionary(dir.path(), smallSpec());  // 3×2 contexts
    const auto fails = [&](const std::string& expected) {
        EXPECT_EQ(testsupport::caught<RaveziVudError>([&] { JapaneseMecabDictionary d(dir.path()); }).name(), expected);
    };
    writeFile(dir / "unk.dic", testsupport::mecabLexiconBytes({{"DEFAULT", 0, 0, 0, "x"}}, 4, 5));
    fails("MeCab dictionary contexts 4\u00D75 do not match matrix.bin 3\u00D72");
    // unk.dic still has its 4 by 5 contexts, so two files now disagree with the matrix, and the
    // message shows which one is compared first.
    writeFile(dir / "sys.dic", testsupport::mecabLexiconBytes({{"a", 0, 0, 0, "x"}}, 2, 3));
    fails("MeCab dictionary contexts 2\u00D73 do not match matrix.bin 3\u00D72");  // sys.dic's sizes first
    writeFile(dir / "sys.dic", std::string(71, '\0'));
    fails("MeCab dictionary sys.dic is truncated");
    // sys.dic is made valid again, otherwise its error would hide the one expected from unk.dic.
    writeFile(dir / "sys.dic", testsupport::mecabLexiconBytes({{"a", 0, 0, 0, "x"}}, 3, 2));
    writeFile(dir / "unk.dic", lexicon(101, 8, 16, 4));
    fails("MeCab dictionary unk.dic has version 101, expected 102");
    writeFile(dir / "unk.dic", testsupport::mecabLexiconBytes({{"DEFAULT", 0, 0, 0, "x"}}, 3, 2));
    writeFile(dir / "char.bin", charBin(0, 262144));
    fails("MeCab char.bin is 262144 bytes with 0 categories");
    writeFile(dir / "char.bin", testsupport::mecabCharBinBytes({"DEFAULT"}, [](char32_t) { return 1u; }));
    writeFile(dir / "matrix.bin", matrix(3, 2, 1));
    fails("MeCab matrix.bin is 17 bytes for 3\u00D72 contexts");
    // With this file the whole set agrees on 3 by 2 contexts, so opening must succeed before files
    // are taken away.
    writeFile(dir / "matrix.bin", matrix(3, 2));
    EXPECT_NO_THROW(JapaneseMecabDictionary d(dir.path()));
    fs::remove(dir / "matrix.bin");
    EXPECT_THROW(JapaneseMecabDictionary d(dir.path()), fs::filesystem_error);
    fs::remove(dir / "unk.dic");
    fs::create_directory(dir / "unk.dic");
    EXPECT_THROW(JapaneseMecabDictionary d(dir.path()), fs::filesystem_error);
    // A lexicon opened on its own names its file.
    writeFile(dir / "other.dic", lexicon(102, 8, 16, 4, 3));
    EXPECT_EQ(testsupport::caught<RaveziVudError>([&] { JapaneseMecabDictionary::Lexicon l(dir / "other.dic"); }).name(),
              "MeCab dictionary other.dic is 103 bytes, header implies 100");
}
