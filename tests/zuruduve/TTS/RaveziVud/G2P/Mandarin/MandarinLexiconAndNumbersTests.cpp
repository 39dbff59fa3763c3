// The Mandarin custom lexicon (format, every error text, longest match,
// merging) and the number normaliser's readings.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/Caught.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"

using namespace zuruduve;
using testsupport::caught;
using Lexicon = MandarinCustomLexicon;
using Token = MandarinCustomLexicon::Token;

namespace {

// Every error check goes through here, so the kind is tested along with the text. A wrong kind
// fails the test but does not stop it: the reason is still returned and compared by the caller.
std::string failure(const std::function<void()>& f) {
    const auto e = caught<RaveziVudError>(f);
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::inputProcessingFailed);
    return e.reason();
}

// Each element stands for one character of the text, as longestMatch takes it. Listing them by
// hand lets a test pass a letter with its combining mark as a single element.
std::vector<std::string> chars(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

}  // namespace

TEST(MandarinCustomLexicon, ParsesLinesCommentsAndBlanks) {
    // A '#' opens a comment even after spaces or tabs. The 重庆 line checks that a tab and repeated
    // spaces separate like one space, and that the '\r' of a Windows line end does not stick to
    // the last token.
    const auto lexicon = Lexicon::parse(
        "# names\n"
        "\n"
        "  \t# indented comment\n"
        "重庆 \t chong2   qing4\r\n"
        "儿 @ㄦ2 er5\n"
        "中 @12345\n");
    EXPECT_EQ(lexicon.count(), 3u);
    // The length is counted in characters, not bytes: 重庆 gives 2 although it takes six bytes in
    // UTF-8.
    EXPECT_EQ(lexicon.maxKeyCharCount(), 2);
    EXPECT_EQ(lexicon.entries().at("重庆"),
              (std::vector<Token>{Token::ofSyllable({"chong", 2, false}), Token::ofSyllable({"qing", 4, false})}));
    // '@' marks a token as ready bopomofo. It is stored without the '@', and one word may mix both
    // kinds of token.
    EXPECT_EQ(lexicon.entries().at("儿"), (std::vector<Token>{Token::ofBopomofo("ㄦ2"), Token::ofSyllable({"er", 5, false})}));
    // After '@' the digits are not split off as a tone: "12345" stays one token.
    EXPECT_EQ(lexicon.entries().at("中"), (std::vector<Token>{Token::ofBopomofo("12345")}));
    const auto empty = Lexicon::parse("# only comments\n\n   \n");
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.maxKeyCharCount(), 0);
    EXPECT_EQ(empty, Lexicon::empty());
}

TEST(MandarinCustomLexicon, EveryErrorText) {
    const std::string p = "MandarinCustomLexicon: ";
    // The call is stored, not run, so that the exception is thrown inside failure() and not while
    // the table is being built.
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    using Texts = std::map<std::string, std::vector<std::string>>;
    const std::vector<Case> cases = {
        {[] { Lexicon::parse("# c\n好\n"); }, p + "line 2 has no tokens: '好'"},
        {[] { Lexicon::parse("好 hao3\n\n好 hao3\n"); }, p + "duplicate word '好' on line 3"},
        {[] { Lexicon(Texts{{"", {"hao3"}}}); }, p + "empty word"},
        {[] { Lexicon(Texts{{"好", {}}}); }, p + "'好' has no tokens"},
        {[] { Lexicon(Texts{{"好", {""}}}); }, p + "'好' has an empty token"},
        {[] { Lexicon(Texts{{"好", {"@"}}}); }, p + "'好' has a bare '@' token"},
        {[] { Lexicon::parse("好 @ㄏㄠx3\n"); }, p + "'好' bopomofo token contains char 'x' that is not in the v1.1-zh vocab"},
        {[] { Lexicon::parse("好 hao3 # greeting\n"); },
         p + "'好' has invalid pinyin token '#' (expected base+tone-digit, e.g. 'zi4')"},
        {[] { Lexicon::parse("好 hao\n"); }, p + "'好' has invalid pinyin token 'hao' (expected base+tone-digit, e.g. 'zi4')"},
        {[] { Lexicon::parse("嗯 ng4\n"); }, p + "'嗯' token 'ng4' parsed but MandarinBopomofoMap can't encode it"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.call), c.text);
}

TEST(MandarinCustomLexicon, LoadReadsUtf8FilesOnly) {
    testsupport::TempDirectory dir;
    testsupport::writeFile(dir / "lexicon.txt", "你好 ni3 hao3\n");
    EXPECT_EQ(Lexicon::load(dir / "lexicon.txt").count(), 1u);
    // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so the content check must reject the
    // file.
    testsupport::writeFile(dir / "bad.txt", "\xFF\xFE");
    EXPECT_EQ(failure([&] { Lexicon::load(dir / "bad.txt"); }),
              "MandarinCustomLexicon: file is not valid UTF-8 at " + (dir / "bad.txt").string());
    // A file that cannot be read keeps its filesystem error; it is not turned into a
    // RaveziVudError.
    EXPECT_THROW(Lexicon::load(dir / "missing.txt"), std::filesystem::filesystem_error);
}

TEST(MandarinCustomLexicon, LongestMatchAndMerge) {
    const auto lexicon = Lexicon::parse("中国 zhong1 guo2\n中国人 zhong1 guo2 ren2\n人 ren2\n");
    const auto text = chars({"中", "国", "人", "民"});
    // Both 中国 and 中国人 match at index 0. The longer key must win, which gives length 3 and its
    // three tokens.
    const auto m = lexicon.longestMatch(text, 0);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->length, 3u);
    EXPECT_EQ(m->tokens->size(), 3u);
    EXPECT_EQ(lexicon.longestMatch(text, 2)->length, 1u);
    EXPECT_FALSE(lexicon.longestMatch(text, 3).has_value());
    // Index 4 is just past the four characters: a start at the end of the text is allowed and
    // finds nothing.
    EXPECT_FALSE(lexicon.longestMatch(text, 4).has_value());
    EXPECT_FALSE(Lexicon::empty().longestMatch(text, 0).has_value());
    // Canonically equivalent spellings are one word.
    const auto accented = Lexicon::parse("caf\u00e9 ka1 fei1\n");
    // The key holds the precomposed é, the text an e with a combining acute. They match, and the
    // length counts the four elements of the text, not its five scalars.
    EXPECT_EQ(accented.longestMatch(chars({"c", "a", "f", "e\u0301"}), 0)->length, 4u);

    EXPECT_EQ(lexicon.merged(lexicon), lexicon);
    EXPECT_EQ(Lexicon::empty().merged(lexicon), lexicon);
    // On a shared word the argument's entry replaces the receiver's: 人 changes from ren2 to ren4,
    // and the count stays 3 because no word is new.
    const auto merged = lexicon.merged(Lexicon::parse("人 ren4\n"));
    EXPECT_EQ(merged.entries().at("人"), (std::vector<Token>{Token::ofSyllable({"ren", 4, false})}));
    EXPECT_EQ(merged.count(), 3u);
    EXPECT_EQ(Lexicon(Lexicon::Entries{}).maxKeyCharCount(), 0);
}

TEST(MandarinNumberNormalizer, WorkedReadings) {
    // A year is read digit by digit, month and day as numbers without their leading zero, so
    // "2024" alone reads differently from "2024年". A full hour keeps its 零分. Percent and fraction
    // put the base first (3/4 becomes 四分之三), and a currency sign moves behind the amount as a
    // word.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2024年10月1号", "二零二四年十月一日"},
        {"2024-03-05", "二零二四年三月五日"},
        {"9:05:07", "九点五分七秒"},
        {"08:00", "八点零分"},
        {"¥3.50", "三点五元"},
        {"12.5%", "百分之十二点五"},
        {"3/4", "四分之三"},
        {"3.05", "三点零五"},
        {"2024", "二千零二十四"},
        {"10010", "一万零一十"},
        {"100000", "十万"},
        {"100000001", "一亿零一"},
        {"100001000", "一亿零一千"},
        {"1000000000000", "一兆"},
        {"$5", "五美元"},
        {"€2.25", "二点二五欧元"},
        {"£7", "七英镑"},
        {"2024年3月", "二零二四年三月"},
        {"123", "一百二十三"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(input), expected) << input;
}

TEST(MandarinNumberNormalizer, EdgeCases) {
    // The pattern that matches decides the reading. "$1,000" ends its amount at the comma, so
    // "000" is read alone as 零. "123:45" takes only two digits as the hour, which leaves the 1 in
    // front. A whole number beyond the 兆 group is read digit by digit, and one too large for 64
    // bits stays as written. Full-width digits are read in a percentage or a year but kept in a
    // fraction or a month.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"今天天气很好, ok!", "今天天气很好, ok!"},
        {"2024-01-05号", "二千零二十四-一-五号"},
        {"$1,000", "一美元,零"},
        {"1.2.3", "一点二.三"},
        {"3.00", "三"},
        {"3.0%", "百分之三"},
        {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
        {"99999999999999999999", "99999999999999999999"},
        {"99999999999999999999.5", "九九九九九九九九九九九九九九九九九九九九点五"},
        {"\uFF11\uFF12", "\uFF11\uFF12"},
        {"\uFF13/\uFF14", "\uFF14分之\uFF13"},
        {"\uFF11\uFF12%", "百分之一二"},
        {"\uFF12\uFF10\uFF12\uFF14年\uFF13月", "二零二四年\uFF13月"},
        {"12345年", "一二三四五年"},
        {"12:30", "十二点三十分"},
        {"123:45", "一二十三点四十五分"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(MandarinNumberNormalizer::normalize(input), expected) << input;
}

TEST(MandarinNumberNormalizer, CardinalDecimalAndDigitString) {
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(0), "零");
    // A leading 一 before 十 is dropped, so 15 is 十五, but inside a number it stays: 115 is 一百一十五.
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(-15), "负十五");
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(115), "一百一十五");
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(1001), "一千零一");
    // A skipped zero group between two non-zero groups writes one 零.
    const std::pair<std::int64_t, const char*> groups[] = {
        {100001000, "一亿零一千"},
        {300000004321, "三千亿零四千三百二十一"},
        {1000000000001, "一兆零一"},
        {1000100000000, "一兆零一亿"},
        {100010000, "一亿零一万"},
        {100000000, "一亿"},
        {110000000, "一亿一千万"},
        {10001, "一万零一"},
        {10000000001, "一百亿零一"},
        {1000010000, "十亿零一万"},
        {100000010, "一亿零一十"},
        {10000100, "一千万零一百"},
        {10001000, "一千万一千"},  // no zero group skipped, none leading
    };
    // The number is cut into groups of four digits. 10001 is 1|0001, whose last group starts with
    // a zero, so it takes a 零; 100001000 is 1|0000|1000 and takes one for the skipped group;
    // 10001000 is 1000|1000 and takes none.
    for (const auto& [n, text] : groups) EXPECT_EQ(MandarinNumberNormalizer::cardinal(n), text) << n;
    // The smallest 64-bit value has no positive counterpart in its type, so it cannot simply be
    // negated. Both limits lie beyond the 兆 group and are read digit by digit.
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(std::numeric_limits<std::int64_t>::min()),
              "负九二二三三七二零三六八五四七七五八零八");
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(std::numeric_limits<std::int64_t>::max()),
              "九二二三三七二零三六八五四七七五八零七");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("0.50"), "零点五");
    // With no digits after the point, the point is not read either.
    EXPECT_EQ(MandarinNumberNormalizer::decimal("7."), "七");
    EXPECT_EQ(MandarinNumberNormalizer::decimal("-2.5"), "负二点五");
    // The sign and the point become words, a digit of another script is read by its value, and the
    // x is dropped.
    EXPECT_EQ(MandarinNumberNormalizer::digitString("-1.\u0663x"), "负一点三");  // Arabic-Indic three
}
