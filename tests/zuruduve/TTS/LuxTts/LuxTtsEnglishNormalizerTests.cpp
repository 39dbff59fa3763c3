/*
 * Pins the text that the LuxTTS English normalizer produces for abbreviations, numbers, money,
 * fractions, ordinals and punctuation. One table compares whole strings, and smaller tests call
 * the number-to-words helpers directly, since the ordinal wording is built on the cardinal
 * wording. A last test runs the same input on several threads and expects the single-threaded
 * result from each.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "zuruduve/TTS/LuxTts/LuxTtsEnglishNormalizer.hpp"

using zuruduve::LuxTtsEnglishNormalizer;

namespace {

// Pairs one input with the full string expected from it, so a change in any rule or in the order
// of the rules shows up as a text difference.
struct NormalizerCase {
    // Pound signs are written as UTF-8 bytes in a literal of their own. A hex escape takes in
    // every hex digit that follows, so joining it to the "5" would make one oversized escape.
    const char* input;
    const char* expected;
};

// Exact results, blanks included.
const NormalizerCase kNormalizerCases[] = {
    {"I have 2 cats", "I have  two  cats"},
    {"Dr. Smith", "doctor. Smith"},
    {"Drs. Who", "doctors. Who"},
    {"Mr. and Mrs. Jones live at 221 St. James St.",
     "mister. and misess. Jones live at  two hundred twenty-one  saint. James saint."},
    {"stay 1st", "stay  first "},
    {"1,234", " twelve thirty-four "},
    {"1,001st", " one thousand, first "},
    {"$1,234.56", "  twelve thirty-four  dollars,  fifty-six  cents "},
    {"$0.01", "  one  cent "},
    {"$1", "  one  dollar "},
    {"$0", " zero dollars "},
    {"$1.5", "  one  dollar,  five  cents "},
    {"$.5", "  five  cents "},
    {"$1.2.3", "  one  point  two . three  dollars "},
    {"\xC2\xA3" "5", " five  pounds"},
    {"\xC2\xA3" "1", " one  pounds"},
    {"1/2", " one half "},
    {"3/4", " three quarters "},
    {"1/4", " one quarter "},
    {"3/2", " three halves "},
    {"1/3", " one third "},
    {"2/3", " two third "},
    {"5/0", " five zeroth "},
    {"3.14", " three  point  fourteen "},
    {"2.05", " two  point  five "},
    {"50%", " fifty  percent"},
    {"2.5%", " two  point  five  percent"},
    {"21st", " twenty-first "},
    {"12th", " twelfth "},
    {"20th", " twentieth "},
    {"3rd", " third "},
    {"100th", " one hundredth "},
    {"1th", " first "},
    {"2000", " two thousand "},
    {"2007", " two thousand seven "},
    {"2010", " twenty ten "},
    {"1900", " nineteen hundred "},
    {"1901", " nineteen oh one "},
    {"1984", " nineteen eighty-four "},
    {"1000", " one thousand "},
    {"3000", " three thousand "},
    {"9999", " nine thousand, nine hundred ninety-nine "},
    {"1234567", " one million, two hundred thirty-four thousand, five hundred sixty-seven "},
    {"99999999999999999999", " zero "},
    {"...", "\u2026"},
    {"\u201Chello\u201D", "\"hello\""},
    {"It\u2019s \u2018quoted\u2019", "It's 'quoted'"},
    {"\uFF0C\u3002\uFF01\uFF1F\uFF1B\uFF1A\u3001\u22EF\u00B7\u00B7\u00B7\u30FB\u30FB\u30FB", ",.!?;:,\u2026\u2026\u2026"},
    {"BTW, Capt. Lt. Sgt. Hon. Rev. Gen. Maj. Col. Ft. Esq. Ltd. Co. Jr. etc.",
     "by the way, captain. lieutenant. sergeant. honorable. reverend. general. major. colonel. fort. esquire. "
     "limited. company. junior. et cetera."},
    {"Dr. M\u00FCller and Mr. \u00D1ame, 2nd floor", "doctor. M\u00FCller and mister. \u00D1ame,  second  floor"},
    {"Dr_ Co2 mr", "Dr_ Co two  mister"},
    {"", ""},
    {"no numbers here", "no numbers here"},
};

TEST(LuxTtsEnglishNormalizerTest, NormalizesTheDocumentedExamplesExactly) {
    // Several rows depend on each other's rules. Commas inside numbers go first, so "1,234" is
    // read in pairs like a year, as "twelve thirty-four". Multiples such as 2000 and the years
    // 2001 to 2009 avoid pairs: 2007 is "two thousand seven", but 2010 is "twenty ten".
    // Abbreviations match whole words, with underscores and digits as word characters, so "Dr_"
    // and the "Co" of "Co2" stay while a bare "mr" expands.
    for (const auto& c : kNormalizerCases)
        EXPECT_EQ(LuxTtsEnglishNormalizer::normalize(c.input), c.expected) << "input: " << c.input;
}

TEST(LuxTtsEnglishNormalizerTest, CardinalWordsAcrossTheWholeRange) {
    struct Case {
        std::int64_t n;
        const char* words;
    };
    // Trillion is the largest scale word, so the count in front of it is spelled out as a number
    // of its own: 10^15 is "one thousand trillion". The minimum has a magnitude one above the
    // maximum, which a signed 64-bit integer cannot hold, so plain negation would overflow. The
    // two results differ in their last word, seven against eight.
    const Case cases[] = {
        {0, "zero"},
        {19, "nineteen"},
        {42, "forty-two"},
        {105, "one hundred five"},
        {342, "three hundred forty-two"},
        {1001, "one thousand, one"},
        {-7, "minus seven"},
        {1'000'000'000'000'000LL, "one thousand trillion"},
        {std::numeric_limits<std::int64_t>::max(),
         "nine million, two hundred twenty-three thousand, three hundred seventy-two trillion, thirty-six billion, "
         "eight hundred fifty-four million, seven hundred seventy-five thousand, eight hundred seven"},
        {std::numeric_limits<std::int64_t>::min(),
         "minus nine million, two hundred twenty-three thousand, three hundred seventy-two trillion, thirty-six "
         "billion, eight hundred fifty-four million, seven hundred seventy-five thousand, eight hundred eight"},
    };
    for (const auto& c : cases) EXPECT_EQ(LuxTtsEnglishNormalizer::cardinalWords(c.n), c.words) << c.n;
}

TEST(LuxTtsEnglishNormalizerTest, OrdinalsChangeOnlyTheLastWord) {
    // The last word starts after a blank or a hyphen, and what stands before it is kept as it is.
    EXPECT_EQ(LuxTtsEnglishNormalizer::ordinalize("twenty-one"), "twenty-first");
    EXPECT_EQ(LuxTtsEnglishNormalizer::ordinalize("one thousand, one"), "one thousand, first");
    // A final y becomes "ieth", while words such as "one" have irregular forms and "four" just
    // takes "th".
    EXPECT_EQ(LuxTtsEnglishNormalizer::ordinalize("twenty"), "twentieth");
    EXPECT_EQ(LuxTtsEnglishNormalizer::ordinalize("four"), "fourth");
    EXPECT_EQ(LuxTtsEnglishNormalizer::ordinalize("one hundred"), "one hundredth");
    // The suffix is removed and the number spelled as a cardinal, then its last word is changed:
    // 22, "twenty-two", "twenty-second".
    EXPECT_EQ(LuxTtsEnglishNormalizer::ordinalWords("22nd"), "twenty-second");
    // Without digits there is nothing to convert, so the input comes back unchanged. The next row
    // does the same for a number beyond the 64-bit range.
    EXPECT_EQ(LuxTtsEnglishNormalizer::ordinalWords("th"), "th");
    EXPECT_EQ(LuxTtsEnglishNormalizer::ordinalWords("99999999999999999999th"), "99999999999999999999th");
}

TEST(LuxTtsEnglishNormalizerTest, SameResultsFromManyThreads) {
    // The sentence mixes an abbreviation, money, a fraction, a year, a percentage and an ordinal,
    // so the threads run many rules at the same time.
    const std::string text = "Dr. Smith paid $1,234.56 on 3/4 in 1984, 50% of the 21st.";
    const std::string expected = LuxTtsEnglishNormalizer::normalize(text);
    // The vector has its final size before a thread starts. Each thread writes its own element,
    // and no growth can move the elements meanwhile. The lambda copies the index because the loop
    // goes on changing it.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = LuxTtsEnglishNormalizer::normalize(text); });
    // Joining comes before the results are read, and destroying a thread that is still joinable
    // would end the program.
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
