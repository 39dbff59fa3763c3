/*
 * Feeds short texts to EnglishTextNormalizer::normalize and compares the whole result, so both the
 * spelled numbers and the untouched text around them are pinned. Tables of input and output pairs
 * cover list markers in Roman numerals, times, decades, ordinals, decimals, signs and separators,
 * each with near misses that must stay as they are. Further tests cover broken UTF-8, calls from
 * several threads and the number of compiled expressions. The last one checks the separate set of
 * words that are read letter by letter.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zuruduve/TTS/Shared/EnglishInitialisms.hpp"
#include "zuruduve/TTS/Shared/EnglishTextNormalizer.hpp"

using zuruduve::EnglishTextNormalizer;

namespace {

struct Case {
    const char* input;
    const char* output;
};

// The input is printed on failure, and EXPECT rather than ASSERT lets the remaining pairs run.
void expectAll(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(EnglishTextNormalizer::normalize(c.input), c.output) << c.input;
}

}  // namespace

// Words rich in i, v and x, and characters of several bytes, must come back byte for byte.
TEST(EnglishTextNormalizer, LeavesTextWithoutNumeralsAlone) {
    expectAll({
        {"", ""},
        {"Hello, world! How are you?", "Hello, world! How are you?"},
        {"Caf\u00e9 na\u00efve \U0001F600 \u4E2D\u6587", "Caf\u00e9 na\u00efve \U0001F600 \u4E2D\u6587"},
        {"Vivid exits, vexing ivory.", "Vivid exits, vexing ivory."},
        {"Line one\n  two\tthree", "Line one\n  two\tthree"},
    });
}

// Whether a marker is converted can depend on the rest of the text: "(x)" alone stays, but becomes
// "(ten)" once "(ii)" appears too. A malformed numeral gives no such support, so "(vv)" leaves
// "(v)" as it is.
TEST(EnglishTextNormalizer, SpellsRomanListMarkers) {
    expectAll({
        {"(iv) Apply", "(four) Apply"},
        {"ii. Next", "two. Next"},
        {"text; iii) more", "text; three) more"},
        {"(i)", "(one)"},
        {"(xiv) item", "(fourteen) item"},
        // Lone markers that might be letters stay unless another marker backs them up.
        {"(IV)", "(IV)"},
        {"(v)", "(v)"},
        {"(x)", "(x)"},
        {"(xx)", "(xx)"},
        {"(IV) and (V)", "(four) and (five)"},
        {"(x) and (ii)", "(ten) and (two)"},
        // Not numeral forms, and not candidates either.
        {"(vv)", "(vv)"},
        {"(iiii)", "(iiii)"},
        {"(vv) and (v)", "(vv) and (v)"},
        // "ii." with nothing after the point is not a marker.
        {"ii.", "ii."},
        {"Intro\n  ii. Second\n  iii) Third", "Intro\n  two. Second\n  three) Third"},
        {"word(iv)", "word(iv)"},
        {"(iv)b", "(iv)b"},
        {"(XXXIX) and (I)", "(thirty nine) and (one)"},
    });
}

// The form of a number decides its reading: 1999 is read in pairs like a year, 999 and 2100 as
// plain cardinals, 007 digit by digit, and the digits after a decimal point singly. A suffix that
// doesn't fit, as in 22th or 1995s, leaves the whole token in digits, and so does a number of 23
// digits, which is beyond 64 bits.
TEST(EnglishTextNormalizer, SpellsTheNumericFormsOfThePart) {
    expectAll({
        {"3:30 pm", "three thirty p m"},
        {"3:30PM", "three thirty p m"},
        {"3:30 p.m.", "three thirty p m"},
        {"Meet at 9:05 a.m. sharp", "Meet at nine oh five a m sharp"},
        {"12:00am", "twelve o'clock a m"},
        {"1990s", "nineteen nineties"},
        {"'80s", "eighties"},
        {"80s", "eighties"},
        {"the 2010s", "the twenty tens"},
        {"1995s", "1995s"},
        {"00s", "00s"},
        {"3.14", "three point one four"},
        {"1.2.3", "1.2.3"},
        {"21st", "twenty first"},
        {"11th", "eleventh"},
        {"112th", "one hundred twelfth"},
        {"22th", "22th"},
        {"1stly", "1stly"},
        {"007", "zero zero seven"},
        {"1999", "nineteen ninety nine"},
        {"2100", "two thousand one hundred"},
        {"999", "nine hundred ninety nine"},
        {"$5", "$five"},
        {"v2 and 2x", "v2 and 2x"},
        {"I have 3 cats and 42 dogs.", "I have three cats and forty two dogs."},
        {"12345678901234567890123", "12345678901234567890123"},
    });
}

// Forms the original rules left in digits: a time without a meridiem, a
// number with thousands separators, a leading minus sign.
TEST(EnglishTextNormalizer, SpellsClockTimesSeparatedThousandsAndNegatives) {
    // Separators count only in full groups of three, so 1,000 is read while 1,00 stays. An hour of
    // 24 or a third time field also keeps the digits. A number too long to read keeps its minus
    // sign as well, rather than becoming "minus" followed by digits.
    expectAll({
        {"14:30", "fourteen thirty"},
        {"3:30", "three thirty"},
        {"at 9:05 today", "at nine oh five today"},
        {"12:00", "twelve o'clock"},
        {"14:30:15", "14:30:15"},
        {"24:00", "24:00"},
        {"1,000", "one thousand"},
        {"1,000,000 people", "one million people"},
        {"$1,234.56", "$one thousand two hundred thirty four point five six"},
        {"1,00", "1,00"},
        {"1,2,3", "1,2,3"},
        {"-5", "minus five"},
        {"It was -3.5 degrees", "It was minus three point five degrees"},
        {"(-12)", "(minus twelve)"},
        {"x = -1,000", "x = minus one thousand"},
        {"\u22127", "minus seven"},
        // Hyphens inside ranges and words are not signs.
        {"5-3", "five-three"},
        {"pages 10-20", "pages ten-twenty"},
        {"COVID-19", "COVID-nineteen"},
        {"--5", "--five"},
        {"-99999999999999999999999", "-99999999999999999999999"},
    });
}

// The signs around the numbers take two to four bytes in UTF-8, and each replacement changes the
// text's length. Positions counted in the wrong unit, or not adjusted after a replacement, would
// cut into these characters.
TEST(EnglishTextNormalizer, KeepsEveryOtherCharacterInPlace) {
    expectAll({
        {"\u00ab42\u00bb \u00e9t\u00e9", "\u00abforty two\u00bb \u00e9t\u00e9"},
        {"Costs \u20ac5, or 10%.", "Costs \u20acfive, or ten%."},
        {"\U0001F600 7 \U0001F600", "\U0001F600 seven \U0001F600"},
    });
}

TEST(EnglishTextNormalizer, ToleratesBrokenUtf8) {
    std::string broken = "4\xff 2 \xc3";
    std::string out = EnglishTextNormalizer::normalize(broken);
    // 0xFF can't occur in UTF-8, and 0xC3 opens a two-byte sequence that the end of the text cuts
    // off. Each becomes one U+FFFD, and the 4 beside the first is still read as a number.
    EXPECT_EQ(out, "four\uFFFD two \uFFFD");
}

TEST(EnglishTextNormalizer, IsSafeToCallFromManyThreads) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector never reallocates and each thread writes only
    // its own element.
    std::vector<std::string> results(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&results, t] {
            for (int i = 0; i < 50; ++i) results[static_cast<std::size_t>(t)] = EnglishTextNormalizer::normalize("(iv) 3:30 pm 1990s 21st");
        });
    // The results may be read only after every thread has been joined.
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(r, "(four) three thirty p m nineteen nineties twenty first");
}

// Adding or removing an expression means changing this count.
TEST(EnglishTextNormalizer, CompilesEveryExpression) { EXPECT_EQ(EnglishTextNormalizer::compileExpressions(), 13); }

TEST(EnglishInitialisms, ReadsAIAndUSLetterByLetter) {
    const auto& words = zuruduve::EnglishInitialisms::letterNameOverrides();
    EXPECT_EQ(words.size(), 2u);
    EXPECT_TRUE(words.count("AI"));
    EXPECT_TRUE(words.count("US"));
    // Lookup is case-sensitive, so the pronoun "us" isn't taken for the initialism.
    EXPECT_FALSE(words.count("us"));
}
