/*
 * Pins down the exact text that number formatting produces, and how UTF-8 strings are split,
 * classified, case-mapped, normalised, trimmed, repaired and searched. Strings are passed as UTF-8
 * while single characters are passed as char32_t, so an expected size may count bytes, scalars or
 * graphemes depending on the call. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <tuple>

#include "platform/system/NumberFormat.hpp"
#include "platform/system/Unicode.hpp"

using namespace platform::system;
namespace u = platform::system::unicode;

// Finite values take the fewest digits that still read back as the same double, and whole numbers
// keep ".0". The rows at both ends fix where the exponent form starts: 1e-4 and 1e15 are written
// out, 1e-5 and 1e16 are not. The exponent has at least two digits.
TEST(NumberFormat, MatchesThePlatformsDescriptions) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {16000, "16000.0"}, {0.1, "0.1"},       {-2.5, "-2.5"},   {0, "0.0"},         {-0.0, "-0.0"},
        {1e-4, "0.0001"},   {1e-5, "1e-05"},    {1e16, "1e+16"},  {1e15, "1000000000000000.0"},
        {123456.789, "123456.789"}, {2.0 / 3.0, "0.6666666666666666"},
        {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    // Text is compared, not values, because NaN never equals itself and -0.0 == 0.0 would hide a
    // lost sign.
    for (const auto& c : cases) EXPECT_EQ(formatDouble(c.value), c.text) << c.text;
    EXPECT_EQ(formatFloat(0.1f), "0.1");
    EXPECT_EQ(formatFloat(16000.0f), "16000.0");
    // Floats change to an exponent much sooner than doubles: 2^24 already has one, while the
    // double 1e15 is still written out.
    EXPECT_EQ(formatFloat(16777216.0f), "1.6777216e+07");
    // Eight digits are needed, since 0.3333333 reads back as a different float.
    EXPECT_EQ(formatFloat(1.0f / 3.0f), "0.33333334");
    EXPECT_EQ(formatPrintf("%.2f", 3.14159), "3.14");
}

TEST(Unicode, GraphemesAndScalarsOnMixedScripts) {
    // "e" + combining acute, a flag, a family emoji with joiners, Han, Hangul.
    std::string text = "e\u0301\U0001F1EF\U0001F1F5\U0001F468\u200D\U0001F469\u200D\U0001F467\u4E2D\uD55C";
    // The size is asserted before g[0] and g[1] are read, so a wrong split fails instead of
    // indexing past the end.
    auto g = u::graphemes(text);
    ASSERT_EQ(g.size(), 5u);
    EXPECT_EQ(g[0], "e\u0301");
    EXPECT_EQ(g[1], "\U0001F1EF\U0001F1F5");
    // Scalars per grapheme: the accented e has 2, the flag 2, the family 5 (three people and two
    // joiners), Han 1 and Hangul 1. That makes 11 scalars in 5 graphemes.
    EXPECT_EQ(u::scalars(text).size(), 2u + 2u + 5u + 1u + 1u);
    EXPECT_EQ(u::fromScalars(u::scalars(text)), text);
    EXPECT_EQ(u::graphemeCount(""), 0u);
}

TEST(Unicode, AsciiGraphemesMatchTheBreakRules) {
    // ASCII takes a shortcut; a non-ASCII character in the text sends the
    // same ASCII through ICU, and both must agree (CR LF is one character).
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"ab", {"a", "b"}},
        {"a\r\nb", {"a", "\r\n", "b"}},
        {"\r\r\n\n", {"\r", "\r\n", "\n"}},
        {"\r", {"\r"}},
        {"\t \x01", {"\t", " ", "\x01"}},
    };
    // In "\r\r\n\n" only the CR directly before an LF joins it, so the first CR and the last LF
    // stand alone and the count is 3.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(u::graphemes(text), expected) << text;
        EXPECT_EQ(u::graphemeCount(text), expected.size()) << text;
        // The added letter is precomposed and does not combine with what precedes it, so it forms
        // one last grapheme. Removing it must leave exactly the graphemes of the ASCII text.
        auto viaIcu = u::graphemes(text + "\u00E9");
        // pop_back on an empty vector is undefined, hence the assertion first.
        ASSERT_FALSE(viaIcu.empty());
        viaIcu.pop_back();
        EXPECT_EQ(viaIcu, expected) << text;
        EXPECT_EQ(u::graphemeCount(text + "\u00E9"), expected.size() + 1) << text;
    }
}

TEST(Unicode, CategoriesCaseNormalisationAndWhiteSpace) {
    EXPECT_TRUE(u::isLetter(U'\u00E9'));
    EXPECT_TRUE(u::isMark(U'\u0301'));
    EXPECT_TRUE(u::isPunctuation(U'\u3002'));
    EXPECT_TRUE(u::isDecimalDigit(U'\u0663'));  // Arabic-Indic three
    EXPECT_EQ(u::generalCategory(U'$'), u::GeneralCategory::currencySymbol);
    EXPECT_EQ(u::scriptName(U'\u4E2D'), "Han");

    // Case mapping can change the length: one sharp s becomes two letters, so a one-to-one scalar
    // mapping would not do.
    EXPECT_EQ(u::toUpper("stra\u00DFe"), "STRASSE");
    EXPECT_EQ(u::toLower("\u0130STANBUL"), "i\u0307stanbul");
    EXPECT_EQ(u::nfc("e\u0301"), "\u00E9");
    EXPECT_EQ(u::nfd("\u00E9"), "e\u0301");
    EXPECT_TRUE(u::canonicallyEqual("caf\u00E9", "cafe\u0301"));
    EXPECT_EQ(u::removeDiacritics("Cr\u00E8me br\u00FBl\u00E9e"), "Creme brulee");

    EXPECT_TRUE(u::isWhitespace(U'\u00A0'));
    // White space and newlines are separate sets here; only isWhitespaceOrNewline joins them.
    EXPECT_FALSE(u::isWhitespace(U'\n'));
    EXPECT_TRUE(u::isWhitespaceOrNewline(U'\n'));
    EXPECT_TRUE(u::isNewline(U'\u2028'));
    EXPECT_EQ(u::trimWhitespace("\t a b \u3000"), "a b");
    // A newline stops the plain trim at both ends, so the spaces inside it stay as well.
    EXPECT_EQ(u::trimWhitespace("\n a \n"), "\n a \n");
    EXPECT_EQ(u::trimWhitespaceAndNewlines("\n a \r\n"), "a");
    // Runs of separators, and those at either end, yield no empty pieces.
    EXPECT_EQ(u::splitOnWhitespace("  one\ttwo\n\nthree "), (std::vector<std::string>{"one", "two", "three"}));
    // The White_Space property is wider than the Zs-plus-tab set.
    for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\r', U'\u0085', U'\u00A0', U'\u2028', U'\u2029', U'\u3000'})
        EXPECT_TRUE(u::hasWhiteSpaceProperty(c)) << static_cast<int>(c);
    // The zero-width characters here look like spaces but lack the property, as does NUL.
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\0'})
        EXPECT_FALSE(u::hasWhiteSpaceProperty(c)) << static_cast<int>(c);
}

TEST(Unicode, ScalarSpansAndRepairedText) {
    // The spans cover the bytes without gaps: offsets 0, 1, 3, 4 and 8 each add the previous
    // length, and 8 + 2 reaches the end. A length counts source bytes, not those of the
    // replacement: the stray \xff has length 1 and the cut-off \xe3\x81 is one span of 2, though
    // U+FFFD itself takes 3 bytes.
    const auto spans = u::scalarSpans("a\u00E9\xff\U0002000B\xe3\x81");
    ASSERT_EQ(spans.size(), 5u);
    const std::vector<std::tuple<char32_t, std::size_t, std::size_t>> expected = {
        {U'a', 0, 1}, {U'\u00E9', 1, 2}, {U'\uFFFD', 3, 1}, {U'\U0002000B', 4, 4}, {U'\uFFFD', 8, 2}};
    for (std::size_t i = 0; i < spans.size(); ++i)
        EXPECT_EQ(std::make_tuple(spans[i].scalar, spans[i].offset, spans[i].length), expected[i]) << i;
    // The literal is split after \xff because a hex escape would otherwise swallow the b as
    // another digit.
    EXPECT_EQ(u::replacingInvalidUtf8("a\xff" "b\xe3\x81"), "a\uFFFDb\uFFFD");
    EXPECT_EQ(u::replacingInvalidUtf8("\u6771\u4EAC"), "\u6771\u4EAC");
}

TEST(Unicode, RegexWorksOnUnicodeClassesWithByteOffsets) {
    u::Regex words("(\\p{L}+)(\\d)?");
    std::string s = "\u00E9t\u00E9 42 \u4E2D\u6587x9";
    auto all = words.allMatches(s);
    // "42" gives no match because the pattern needs at least one letter before the optional digit.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].text, "\u00E9t\u00E9");
    EXPECT_EQ(all[0].begin, 0u);
    // The end is exclusive and in bytes: 2 + 1 + 2 for three letters.
    EXPECT_EQ(all[0].end, 5u);
    // groups counts captures from zero while group() counts them from one, so groups[1] here and
    // group(2, s) below name the same capture. An optional capture that took no part has no value.
    EXPECT_FALSE(all[0].groups[1].has_value());
    EXPECT_EQ(all[1].text, "\u4E2D\u6587x9");
    EXPECT_EQ(all[1].group(2, s), "9");
    // The digit is part of the match but not of $1, so it disappears from the result.
    EXPECT_EQ(words.replaceAll("ab1 cd", "<$1>"), "<ab> <cd>");
    EXPECT_TRUE(u::Regex("HELLO", u::Regex::caseInsensitive).matchesWhole("hello"));
    EXPECT_THROW(u::Regex("(unclosed"), std::invalid_argument);

    // Offsets index the caller's bytes even around ill-formed UTF-8.
    std::string broken = "a\xC3 \xE2\x82 \xFF\xFEword";
    // "word" starts at byte 8. Offsets taken from repaired text would be too large, since each
    // U+FFFD is longer than the bytes it replaces.
    auto m = u::Regex("word").firstMatch(broken);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(broken.substr(m->begin, m->end - m->begin), "word");
    EXPECT_EQ(m->end, broken.size());
}

TEST(Unicode, RegexLimitsStopRunawayBacktracking) {
    // Nested quantifiers backtrack exponentially on a near miss.
    std::string subject(41, 'a');
    // Forty a's remain before the "!", which can be split among the nested repeats in 2^39 ways,
    // and "$" fails for every one.
    subject.back() = '!';
    // This object is used again after it throws, so hitting a limit must leave the pattern usable.
    const u::Regex bounded("(a+)+$", u::Regex::none, u::Regex::Limits{1, 1 << 20});
    EXPECT_THROW(bounded.allMatches(subject), u::RegexLimitExceeded);
    // Here the second limit is the tight one: each round of the group can leave a state to return
    // to, so the storage needed grows with the subject.
    const u::Regex tinyStack("(a|b)*c", u::Regex::none, u::Regex::Limits{1000, 1024});
    EXPECT_THROW(tinyStack.allMatches(std::string(5000, 'a')), u::RegexLimitExceeded);
    // Ordinary matches are unaffected.
    EXPECT_EQ(bounded.allMatches("aaa").size(), 1u);
}

TEST(Unicode, DiacriticPropertyAndDigitValues) {
    EXPECT_TRUE(u::isDiacritic(U'\u0301'));   // combining acute
    EXPECT_TRUE(u::isDiacritic(U'\u0327'));   // combining cedilla
    EXPECT_TRUE(u::isDiacritic(U'\u005E'));   // circumflex accent: a symbol, not a mark
    EXPECT_FALSE(u::isDiacritic(U'\u0903'));  // a spacing mark without the property
    EXPECT_FALSE(u::isDiacritic(U'a'));
    EXPECT_EQ(u::decimalDigitValue(U'7'), 7);
    EXPECT_EQ(u::decimalDigitValue(U'\uFF13'), 3);  // full-width three
    EXPECT_EQ(u::decimalDigitValue(U'\u0663'), 3);  // Arabic-Indic three
    // Zero is a real digit value, so -1 marks a character that is not a digit.
    EXPECT_EQ(u::decimalDigitValue(U'x'), -1);
}
