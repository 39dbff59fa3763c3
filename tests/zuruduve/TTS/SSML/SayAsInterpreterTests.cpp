/*
 * Checks how SayAsInterpreter::interpret turns the content of a say-as element into spoken English
 * words. The kind selects the rule, and the format matters for dates. Each test is a table of rows
 * run by expectAll, so a new case needs only a row. A thread through the tables is the fallback:
 * content that a rule cannot read mostly comes back as text instead of raising an error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zuruduve/TTS/SSML/SayAsInterpreter.hpp"

using zuruduve::SayAsInterpreter;

namespace {

// One row of a table. The format comes last and defaults to none, so rows can leave it out.
struct Case {
    const char* kind;
    const char* content;
    const char* output;
    std::optional<const char*> format = std::nullopt;
};

void expectAll(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // An absent format has to reach interpret as nullopt, so it is converted only when the row
        // has one. The view points at the row's string literal, which outlives the call.
        std::optional<std::string_view> format;
        if (c.format) format = *c.format;
        // interpret takes the content before the kind, the reverse of the row's order. EXPECT lets
        // the remaining rows run after a failure, and the message tells which row it was.
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.kind, format), c.output)
            << c.kind << " [" << c.content << "]";
    }
}

}  // namespace

TEST(SayAsInterpreter, MatchesTheKindAfterLowerCasingAndTrimming) {
    // Only the ends of the kind are trimmed, so "car dinal" is unknown and its content passes
    // through. Spelling out puts a space between characters, and a space is itself a character: "A
    // B" becomes A, three spaces, B. An accented letter or a flag made of two code points stays in
    // one piece.
    expectAll({
        {" Cardinal ", "42", "forty-two"},
        {"NUMBER", "42", "forty-two"},
        {"\tordinal", "2", "second"},
        {"spell-out", "ABC", "A B C"},
        {"characters", "ABC", "A B C"},
        {"characters", "A B", "A   B"},
        {"characters", "  e\u0301\U0001F1EF\U0001F1F5 ", "e\u0301 \U0001F1EF\U0001F1F5"},
        {"characters", "", ""},
        // Unlisted kinds give the content exactly as passed in.
        {"currency", "  $5 ", "  $5 "},
        {"", " 5 ", " 5 "},
        {"car dinal", "5", "5"},
    });
}

TEST(SayAsInterpreter, Cardinal) {
    // Commas are dropped and a leading minus is read, but a minus between digits, as in 5-3, makes
    // the content unreadable and it returns trimmed. 9223372036854775807 is the largest signed
    // 64-bit value; a larger number comes back as digits. Digits outside ASCII are not converted.
    expectAll({
        {"cardinal", "42", "forty-two"},
        {"cardinal", "0", "zero"},
        {"cardinal", "1,234", "one thousand two hundred thirty-four"},
        {"cardinal", "-7", "minus seven"},
        {"cardinal", " 5-3 ", "5-3"},
        {"cardinal", "twelve", "twelve"},
        {"cardinal", "12345678901234567890", "12345678901234567890"},
        {"cardinal", "9223372036854775807",
         "nine quintillion two hundred twenty-three quadrillion three hundred seventy-two trillion thirty-six "
         "billion eight hundred fifty-four million seven hundred seventy-five thousand eight hundred seven"},
        {"cardinal", "1000000000000000000", "one quintillion"},
        {"cardinal", "\u0664\u0662", "\u0664\u0662"},
        {"cardinal", "", ""},
    });
}

// The point of a decimal is read, not dropped with the other separators.
TEST(SayAsInterpreter, CardinalReadsDecimals) {
    // Digits after the point are read one by one, so 3.50 keeps its final zero, and -0.5 keeps its
    // minus although the whole part is zero. 1.2.3 has two points and is read as the integer 123.
    // The 64-bit limit holds for the whole part here too.
    expectAll({
        {"cardinal", "3.5", "three point five"},
        {"cardinal", "-3.05", "minus three point zero five"},
        {"cardinal", "-0.5", "minus zero point five"},
        {"cardinal", "1,234.5", "one thousand two hundred thirty-four point five"},
        {"number", "3.50%", "three point five zero"},
        // More than one point, or no digits on one side: the integer rule.
        {"cardinal", "1.2.3", "one hundred twenty-three"},
        {"cardinal", "3.", "three"},
        {"cardinal", ".5", "five"},
        {"cardinal", "99999999999999999999.5", "99999999999999999999.5"},
    });
}

TEST(SayAsInterpreter, Ordinal) {
    // Only the last word takes the ordinal form: 112 is "one hundred" plus "twelfth", and 24 is
    // "twenty" plus "fourth". Suffix letters, commas and the minus sign are dropped, so -3 gives
    // "third".
    expectAll({
        {"ordinal", "21st", "twenty-first"},
        {"ordinal", "-3", "third"},
        {"ordinal", "112", "one hundred twelfth"},
        {"ordinal", "1,000th", "one thousandth"},
        {"ordinal", "0", "zeroth"},
        {"ordinal", "20", "twentieth"},
        {"ordinal", "24", "twenty-fourth"},
        {"ordinal", "40", "fortieth"},
        {"ordinal", "100", "one hundredth"},
        {"ordinal", "101", "one hundred first"},
        {"ordinal", "1000", "one thousandth"},
        {"ordinal", "13", "thirteenth"},
        {"ordinal", "111", "one hundred eleventh"},
        {"ordinal", "1013", "one thousand thirteenth"},
        {"ordinal", "52", "fifty-second"},
        {"ordinal", "83", "eighty-third"},
        {"ordinal", "65", "sixty-fifth"},
        {"ordinal", "98", "ninety-eighth"},
        {"ordinal", "49", "forty-ninth"},
        {"ordinal", "110", "one hundred tenth"},
        {"ordinal", "first", "first"},
    });
    const auto& words = SayAsInterpreter::ordinalWords();
    // The number itself is the index, with no offset of one.
    EXPECT_EQ(words[1], "first");
    EXPECT_EQ(words[12], "twelfth");
    EXPECT_EQ(words[19], "nineteenth");
}

TEST(SayAsInterpreter, Year) {
    // Four-digit years are read as two pairs, 1984 as 19 and 84, with "oh" before a single digit
    // and "hundred" for 00. The years 2000 and 2007 are read as whole numbers instead, while 2010
    // is back to pairs. 999 and 10000 do not have four digits and are read as plain numbers.
    expectAll({
        {"year", "1984", "nineteen eighty-four"},
        {"year", "2000", "two thousand"},
        {"year", "2007", "two thousand seven"},
        {"year", "1900", "nineteen hundred"},
        {"year", "1000", "ten hundred"},
        {"year", "1905", "nineteen oh five"},
        {"year", "2105", "twenty-one oh five"},
        {"year", "2010", "twenty ten"},
        {"year", "2024", "twenty twenty-four"},
        {"year", "999", "nine hundred ninety-nine"},
        {"year", "10000", "ten thousand"},
        {"year", "'84", "eighty-four"},
        {"year", " abc ", " abc "},
        {"year", "12345678901234567890", "12345678901234567890"},
    });
}

TEST(SayAsInterpreter, DigitsAndTelephone) {
    // Everything but ASCII digits is skipped, including the plus sign. Content without such digits
    // gives an empty result, unlike the other kinds, which return it.
    expectAll({
        {"digits", "0123", "zero one two three"},
        {"digits", "12-34", "one two three four"},
        {"digits", "abc", ""},
        {"digits", "\u0661 2", "two"},
        {"telephone", "(555) 123-4567", "five five five one two three four five six seven"},
        {"telephone", "+1 800", "one eight zero zero"},
    });
}

TEST(SayAsInterpreter, Date) {
    // Without a format, or with an unknown one, the order is month, day, year and three parts are
    // needed, so "5/6" stays as it is. Format letters may be in either case but are not trimmed: "
    // MD" counts as unknown, so the year is still read. The month must be 1 to 12, while the day
    // is not limited, as 45 and 0 show. A fourth part is ignored.
    expectAll({
        {"date", "12/25/2024", "December twenty-fifth twenty twenty-four"},
        {"date", "25.12.2024", "twenty-fifth December twenty twenty-four", "DMY"},
        {"date", "2024-03-05", "twenty twenty-four March fifth", "ymd"},
        {"date", "13/01/2024", "13/01/2024"},
        {"date", "5/6", "5/6"},
        {"date", "5/6", "May sixth", "md"},
        {"date", "6/5", "sixth May", "dm"},
        {"date", "1999", "nineteen ninety-nine", "y"},
        {"date", "7", "July", "m"},
        {"date", "0", "0", "m"},
        {"date", "45", "forty-fifth", "d"},
        {"date", "1/0/2024", "January zeroth twenty twenty-four"},
        {"date", "1/2/2024", "January second twenty twenty-four", "odd"},
        {"date", "1/2/2024", "January second twenty twenty-four", " MD"},
        {"date", "noon", "noon"},
        {"date", "12/25/2024/7", "December twenty-fifth twenty twenty-four"},
    });
    EXPECT_EQ(SayAsInterpreter::monthNames()[0], "");
    // The month number indexes the list directly, so December is at 12.
    EXPECT_EQ(SayAsInterpreter::monthNames()[12], "December");
}

TEST(SayAsInterpreter, TimeAndDuration) {
    // A single quote marks minutes and a double quote seconds, with the singular for 1; zero
    // minutes alone leave the content unchanged. In clock times, empty parts are skipped, so
    // "::5::7" is 5 and 7, seconds are not read, and a part that is not a number, such as "30 PM",
    // returns the content as it was.
    expectAll({
        {"time", "5'", "five minutes"},
        {"time", "1'30\"", "one minute thirty seconds"},
        {"time", "1'", "one minute"},
        {"time", "45\"", "forty-five seconds"},
        {"time", "1\"", "one second"},
        {"time", "0'", "0'"},
        {"time", "noon", "noon"},
        {"time", "3:30", "three thirty"},
        {"time", "3:05", "three oh five"},
        {"time", "12:00", "twelve o'clock"},
        {"time", "14:45:10", "fourteen forty-five"},
        {"time", "3:30 PM", "3:30 PM"},
        {"time", " 3 : 30 ", "three thirty"},
        {"time", "::5::7", "five oh seven"},
        {"time", "5:", "5:"},
    });
}

TEST(SayAsInterpreter, Fraction) {
    // Halves and quarters have their own words; other denominators use the ordinal, with a plural
    // "s" unless the numerator is 1. A whole part may be joined by a space or a plus, yet the
    // spaces in "1 / 2" do not create one. A zero denominator or a second slash leaves the content
    // unchanged.
    expectAll({
        {"fraction", "1/8", "one eighth"},
        {"fraction", "10/3", "ten thirds"},
        {"fraction", "2 3/4", "two and three quarters"},
        {"fraction", "1/2/3", "1/2/3"},
        {"fraction", "1/2", "one half"},
        {"fraction", "3/4", "three quarters"},
        {"fraction", "3/2", "three halves"},
        {"fraction", "1/4", "one quarter"},
        {"fraction", "2 1/2", "two and one half"},
        {"fraction", "2+1/2", "two and one half"},
        {"fraction", "1 / 2", "one half"},
        {"fraction", "1/0", "1/0"},
        {"fraction", "1/3", "one third"},
        {"fraction", "5/16", "five sixteenths"},
        {"fraction", "1/21", "one twenty-first"},
        {"fraction", "half", "half"},
    });
}
