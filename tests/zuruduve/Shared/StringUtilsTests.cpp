/*
 * Pins down the edit distance for text and for lists, and the strict parsing of decimal integers.
 * Text is compared by user-visible characters under canonical equivalence, not by bytes or code
 * points, while lists are compared element by element. The parsers return an empty optional for
 * input they reject.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zuruduve/Shared/StringUtils.hpp"

using zuruduve::StringUtils::levenshteinDistance;
namespace StringUtils = zuruduve::StringUtils;

TEST(StringUtils, ClassicDistances) {
    struct Row {
        const char* a;
        const char* b;
        int distance;
    } rows[] = {
        {"", "abc", 3}, {"abc", "", 3}, {"", "", 0}, {"saturday", "sunday", 3}, {"sunday", "saturday", 3},
        {"flaw", "lawn", 2}, {"ab", "ba", 2}, {"kitten", "sitting", 3}, {"same", "same", 0}, {"a", "b", 1},
        {"Case", "case", 1},
    };
    // Insertion, deletion and substitution cost 1 each: "saturday" to "sunday" drops a and t and
    // turns r into n, giving 3. A swap has no cheaper form, so "ab" to "ba" is 2, and case counts.
    for (const auto& r : rows) EXPECT_EQ(levenshteinDistance(r.a, r.b), r.distance) << r.a << " / " << r.b;
}

TEST(StringUtils, CountsGraphemeClustersWithCanonicalEquivalence) {
    const std::string decomposed = "e\xCC\x81";  // e + U+0301
    const std::string precomposed = "\xC3\xA9";  // U+00E9
    EXPECT_EQ(levenshteinDistance(decomposed, precomposed), 0);
    EXPECT_EQ(levenshteinDistance("caf" + decomposed, "caf" + precomposed), 0);
    EXPECT_EQ(levenshteinDistance("cafe", "caf" + precomposed), 1);
    // One substitution for the accented letter and one deletion for the s; counting the combining
    // mark separately would give a different total.
    EXPECT_EQ(levenshteinDistance("caf" + decomposed + "s", "cafe"), 2);

    // Man, ZWJ, woman, ZWJ, girl, ZWJ, boy: one character.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
                               "\xF0\x9F\x91\xA6";
    // The sequence is 25 bytes and seven code points, yet removing it is a single edit.
    EXPECT_EQ(levenshteinDistance(family, ""), 1);
    EXPECT_EQ(levenshteinDistance("a" + family + "b", "ab"), 1);
    EXPECT_EQ(levenshteinDistance(family, "x"), 1);
    // A flag (two regional indicators) and CR LF are one character each.
    EXPECT_EQ(levenshteinDistance("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", ""), 1);
    EXPECT_EQ(levenshteinDistance("a\r\nb", "ab"), 1);
    // CR LF counts as one character but is not equivalent to a lone LF, so this is one
    // substitution.
    EXPECT_EQ(levenshteinDistance("a\r\nb", "a\nb"), 1);
    // Hangul: a precomposed syllable equals its jamo sequence.
    EXPECT_EQ(levenshteinDistance("\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"), 0);
    // Two different marks on the same letter are different characters.
    EXPECT_EQ(levenshteinDistance("e\xCC\x81", "e\xCC\x80"), 1);
    // Canonical reordering of marks: the same character.
    EXPECT_EQ(levenshteinDistance("a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81"), 0);
}

TEST(StringUtils, ListForm) {
    std::vector<std::string> a{"the", "quick", "brown", "fox"};
    std::vector<std::string> b{"the", "brown", "fox", "jumps"};
    // Dropping "quick" and appending "jumps" makes 2; a comparison position by position would find
    // 3 differences.
    EXPECT_EQ(levenshteinDistance(a, b), 2);
    EXPECT_EQ(levenshteinDistance(std::vector<int>{}, std::vector<int>{1, 2}), 2);
    EXPECT_EQ(levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{}), 3);
    EXPECT_EQ(levenshteinDistance(std::vector<int>{1, 2}, std::vector<int>{2, 1}), 2);
    EXPECT_EQ(levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 2, 3}), 0);
}

TEST(StringUtils, DecimalIdsTakeASignAndDigitsOnlyWithinRange) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-7", -7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
        {"+-1", std::nullopt},
        {"0x10", std::nullopt},
    };
    // The whole text has to match, so surrounding spaces, exponents and hex prefixes are rejected,
    // not skipped. INT64_MIN must parse although its digits without the sign exceed INT64_MAX, so
    // reading them into a signed value and negating afterwards would not do.
    for (const auto& [text, expected] : cases) EXPECT_EQ(StringUtils::parseDecimalInteger(text), expected) << text;
    EXPECT_EQ(StringUtils::parseDecimalInt("2147483647"), 2147483647);
    // One past the 32-bit maximum gives nothing instead of wrapping to a negative number.
    EXPECT_EQ(StringUtils::parseDecimalInt("2147483648"), std::nullopt);
    EXPECT_EQ(StringUtils::parseDecimalInt("-2147483648"), INT32_MIN);
}
