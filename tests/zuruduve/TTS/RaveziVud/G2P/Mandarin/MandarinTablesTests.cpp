// The Mandarin front end's binary tables: the pinyin dictionaries and the
// jieba HMM files (every truncation text, later records winning, the encode
// round trip) and the HMM segmentation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/Caught.hpp"
#include "tests/support/MandarinG2PFiles.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPinyinDict.hpp"

using namespace zuruduve;
using testsupport::caught;
using Dict = MandarinPinyinDict;
using Tables = MandarinJiebaHmmTables;

namespace {

// Taking numbers allows zero bytes and values above 127, which a plain C string would cut short or
// make hard to read.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

}  // namespace

TEST(MandarinPinyinDict, DecodesRecordsAndLaterRecordsWin) {
    // U+4E2D comes twice, and the later record replaces the earlier one instead of adding to it,
    // so only "zhong" remains. A record without readings still creates its key, and an empty
    // reading is kept as an entry.
    const auto singles = Dict::parseSingles(testsupport::pinyinSinglesBytes(
        {{0x4E2D, {"zhōng", "zhòng"}}, {0x597D, {"hǎo"}}, {0x4E2D, {"zhong"}}, {0x4E00, {}}, {0x4E8C, {""}}}));
    EXPECT_EQ(singles.at(0x4E2D), (std::vector<std::string>{"zhong"}));
    EXPECT_EQ(singles.at(0x597D), (std::vector<std::string>{"hǎo"}));
    EXPECT_TRUE(singles.at(0x4E00).empty());
    EXPECT_EQ(singles.at(0x4E8C), (std::vector<std::string>{""}));
    const auto phrases = Dict::parsePhrases(
        testsupport::pinyinPhrasesBytes({{"你好", {"nǐ", "hǎo"}}, {"中国", {}}, {"你好", {"ni", "hao"}}}));
    EXPECT_EQ(phrases.at("你好"), (std::vector<std::string>{"ni", "hao"}));
    EXPECT_TRUE(phrases.at("中国").empty());
    EXPECT_TRUE(Dict::parseSingles("").empty());
    EXPECT_TRUE(Dict::parsePhrases("").empty());
}

TEST(MandarinPinyinDict, EveryTruncationNamesWhereDecodingStopped) {
    const std::string single = testsupport::pinyinSinglesBytes({{0x4E2D, {"zhong"}}});
    const std::string phrase = testsupport::pinyinPhrasesBytes({{"中国", {"zhong"}}});
    struct Case {
        std::string data;
        bool singles;
        const char* where;
    };
    // A singles record is a four-byte code point, low byte first, a count byte, then a length byte
    // and the text for each reading. A phrase starts with a two-byte length and its text instead.
    // So {1, 0, 'a', 1} is the phrase "a" with one announced reading whose length is missing, and
    // {1, 0, 'a', 1, 2, 'x'} lacks one of the reading's two bytes. A tail too short to begin a
    // record is reported under the bare table name.
    const std::vector<Case> cases = {
        {single + "x", true, "singles"},
        {single + "xxxx", true, "singles"},
        {bytes({0x2D, 0x4E, 0, 0, 1}), true, "singles pinyin"},
        {bytes({0x2D, 0x4E, 0, 0, 1, 3, 'a'}), true, "singles pinyin payload"},
        {bytes({0x2D, 0x4E, 0, 0, 1, 1, 0xFF}), true, "singles pinyin utf8"},
        {phrase + "x", false, "phrases"},
        {phrase + "xx", false, "phrases"},
        {bytes({2, 0, 'a', 'b'}), false, "phrases payload"},
        {bytes({1, 0, 0xC3, 0}), false, "phrases utf8"},
        {bytes({1, 0, 'a', 1}), false, "phrases pinyin"},
        {bytes({1, 0, 'a', 1, 2, 'x'}), false, "phrases pinyin payload"},
        {bytes({1, 0, 'a', 1, 1, 0x80}), false, "phrases pinyin utf8"},
    };
    for (const auto& c : cases) {
        const auto e = caught<Dict::LoadError>([&] {
            if (c.singles) Dict::parseSingles(c.data);
            else Dict::parsePhrases(c.data);
        });
        EXPECT_EQ(e.where(), c.where);
        EXPECT_EQ(std::string(e.what()), std::string("Mandarin G2P dict ") + c.where + " is truncated");
    }
}

TEST(MandarinPinyinDict, PhraseKeysCompareCanonicallyAndBoundTheMatchLength) {
    const Dict empty({}, {});
    // The bound is 1, not 0, even when there are no phrases.
    EXPECT_EQ(empty.maxPhraseCharCount(), 1);
    // "é" decomposed: one character of two scalars.
    const Dict dict({{"中国人", {"zhōng", "guó", "rén"}}, {"cafe\u0301", {"x"}}}, {});
    // The decomposed é counts as one character, so the five scalars of this key give 4, which is
    // more than the 3 of 中国人.
    EXPECT_EQ(dict.maxPhraseCharCount(), 4);
    ASSERT_NE(dict.phraseReadings("caf\u00e9"), nullptr);
    EXPECT_EQ(*dict.phraseReadings("cafe\u0301"), (std::vector<std::string>{"x"}));
    // The map itself compares keys canonically, so a direct lookup finds the other spelling too,
    // not only phraseReadings.
    EXPECT_EQ(dict.phrases().count("caf\u00e9"), 1u);
    // 中国 only begins a stored phrase; that is no match, and a missing phrase is reported as a null
    // pointer.
    EXPECT_EQ(dict.phraseReadings("中国"), nullptr);
}

TEST(MandarinPinyinDict, LoadsBothFilesAndPassesFileErrorsOn) {
    testsupport::TempDirectory dir;
    testsupport::writeMandarinG2PFiles(dir.path(), {{0x4F60, {"nǐ"}}}, {{"你好", {"nǐ", "hǎo"}}});
    const auto dict = Dict::load(dir / "pinyin_single.bin", dir / "pinyin_phrases.bin");
    EXPECT_EQ(dict.singles().at(0x4F60), (std::vector<std::string>{"nǐ"}));
    EXPECT_EQ(dict.maxPhraseCharCount(), 2);
    EXPECT_THROW(Dict::load(dir / "pinyin_single.bin", dir / "missing.bin"), std::filesystem::filesystem_error);
    // Three bytes cannot hold the four-byte code point, so the file opens but decoding stops at
    // the first record.
    testsupport::writeFile(dir / "pinyin_single.bin", "abc");
    EXPECT_EQ(caught<Dict::LoadError>([&] { Dict::load(dir / "pinyin_single.bin", dir / "pinyin_phrases.bin"); })
                  .where(),
              "singles");
}

TEST(MandarinJiebaHmmTables, SizeAndCodePointChecks) {
    // The cases below spoil one table at a time and take the others from this valid set, so the
    // error can only come from the spoiled one.
    const auto good = testsupport::jiebaTables({{U'中', {-1, -2, -3, -4}}}).encoded();
    // The start table is four 4-byte floats, 16 bytes, and the transitions are four rows of them,
    // 64 bytes. An emission record is a 4-byte code point plus four floats, 20 bytes, and so 25
    // bytes cannot be whole records.
    const auto wrong = caught<Tables::LoadError>([&] { Tables(std::string(17, '\0'), good.trans, good.emit); });
    EXPECT_EQ(wrong.kind(), Tables::LoadError::Kind::wrongSize);
    EXPECT_STREQ(wrong.what(), "Jieba HMM table start has size 17 bytes, expected 16");
    EXPECT_STREQ(caught<Tables::LoadError>([&] { Tables(good.start, std::string(63, '\0'), good.emit); }).what(),
                 "Jieba HMM table trans has size 63 bytes, expected 64");
    EXPECT_STREQ(caught<Tables::LoadError>([&] { Tables(good.start, good.trans, std::string(25, '\0')); }).what(),
                 "Jieba HMM table emit (size not a multiple of 20) is truncated");
    // The first value is one past the last Unicode code point, U+10FFFF, and the second is a
    // surrogate, which is no character by itself.
    for (const auto& [cp, text] : std::vector<std::pair<std::uint32_t, const char*>>{
             {0x110000, "Jieba HMM table emit codepoint U+110000 is truncated"},
             {0xD800, "Jieba HMM table emit codepoint U+D800 is truncated"}}) {
        std::string emit = good.emit;
        // This overwrites the first record's code point, low byte first: 0x110000 becomes the
        // bytes 00 00 11 00. The table's size stays valid, so only the code point check can fail.
        for (int k = 0; k < 4; ++k) emit[static_cast<std::size_t>(k)] = static_cast<char>((cp >> (8 * k)) & 0xFF);
        const auto e = caught<Tables::LoadError>([&] { Tables(good.start, good.trans, emit); });
        EXPECT_EQ(e.kind(), Tables::LoadError::Kind::truncated);
        EXPECT_STREQ(e.what(), text);
    }
    // Zero bytes are a multiple of 20, so an empty emission table is valid and simply knows no
    // characters.
    EXPECT_TRUE(Tables(good.start, good.trans, "").emit().empty());
}

TEST(MandarinJiebaHmmTables, EncodedRoundTripsAtSinglePrecisionAndLaterRecordsWin) {
    const Tables original({0.1, -0.2, 1e-3, -7.25}, {Tables::Row{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {0.3, 0.7, -1, -2}},
                          {{U'中', {-1.1, -2.2, -3.3, -4.4}}, {U'a', {1, 2, 3, 4}}});
    const auto e = original.encoded();
    ASSERT_EQ(e.start.size(), 16u);
    ASSERT_EQ(e.trans.size(), 64u);
    ASSERT_EQ(e.emit.size(), 40u);
    // Records are written in code point order, so 'a' (U+0061) comes before 中 (U+4E2D), whatever
    // order the map was given in.
    EXPECT_EQ(e.emit[0], 'a');  // sorted by code point
    const Tables back(e.start, e.trans, e.emit);
    for (std::size_t s = 0; s < 4; ++s) {
        // Encoding narrows each double to a float. A value such as 0.1 does not come back exactly,
        // so the expected value takes the same two conversions.
        EXPECT_EQ(back.start()[s], static_cast<double>(static_cast<float>(original.start()[s])));
        for (std::size_t t = 0; t < 4; ++t)
            EXPECT_EQ(back.trans()[s][t], static_cast<double>(static_cast<float>(original.trans()[s][t])));
    }
    EXPECT_EQ(back.emit().at(U'中')[2], static_cast<double>(-3.3f));
    // The same code point twice: the later record wins.
    std::string twice = e.emit.substr(20) + e.emit.substr(20);
    // Both halves are now the record of 中. Offset 24 skips the first record's 20 bytes and the
    // second's code point, so the four zero bytes set the second record's first score to 0.
    std::memcpy(twice.data() + 24, "\0\0\0\0", 4);
    EXPECT_EQ(Tables(e.start, e.trans, twice).emit().at(U'中')[0], 0.0);
    testsupport::TempDirectory dir;
    testsupport::writeMandarinG2PFiles(dir.path(), {}, {}, &original);
    EXPECT_EQ(Tables::load(dir.path()).emit().size(), 2u);
    // Taking one file away after a successful load shows that the emission file is required: its
    // absence is an error, not an empty table.
    std::filesystem::remove(dir / "jieba_hmm_emit.bin");
    EXPECT_THROW(Tables::load(dir.path()), std::filesystem::filesystem_error);
}

TEST(MandarinJiebaHmm, SegmentsByTheBestTagSequence) {
    // Each character gets one score near zero and three far below, so the tag it likes outweighs
    // the others by 9.9.
    const double lo = -10, hi = -0.1;
    // 中 and 国 like to be a word (begin, end); 人 likes to stand alone.
    const MandarinJiebaHmm hmm(testsupport::jiebaTables(
        {{U'中', {hi, lo, lo, lo}}, {U'国', {lo, lo, hi, lo}}, {U'人', {lo, lo, lo, hi}}}));
    // 中 scores best in slot 0 (begin), 国 in slot 2 (end) and 人 in slot 3 (alone), so a word closes
    // after 国 and another after 人.
    EXPECT_EQ(hmm.segment("中国人"), (std::vector<std::string>{"中国", "人"}));
    EXPECT_EQ(hmm.segment("人中国"), (std::vector<std::string>{"人", "中国"}));
    EXPECT_TRUE(hmm.segment("").empty());
    EXPECT_EQ(hmm.segment("国"), (std::vector<std::string>{"国"}));  // one character: no tables consulted
    // Unknown characters: the transitions alone decide, and `end` wins the tie at the last position.
    EXPECT_EQ(MandarinJiebaHmm(testsupport::jiebaTables()).segment("甲乙"), (std::vector<std::string>{"甲乙"}));
    // The pieces always join up to the input.
    std::string joined;
    // Here the liked tags do not always fit together, as with 中 directly before 人. Only the joined
    // text is checked, not where the pieces break.
    for (const auto& w : hmm.segment("中国人中人国国")) joined += w;
    EXPECT_EQ(joined, "中国人中人国国");
}

TEST(MandarinJiebaHmm, NotANumberScoresStillCoverEveryCharacter) {
    // Every ordered comparison with NaN is false, so a search for the best score may find no
    // winner at all. The segmentation must still return each character once and in order; where it
    // cuts is left open.
    const double nan = std::nan("");
    const MandarinJiebaHmm hmm(testsupport::jiebaTables({{U'甲', {nan, nan, nan, nan}}}));
    std::string joined;
    for (const auto& w : hmm.segment("甲乙甲")) joined += w;
    EXPECT_EQ(joined, "甲乙甲");
}
