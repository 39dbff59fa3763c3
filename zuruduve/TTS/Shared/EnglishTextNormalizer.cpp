/*
 * Rewrites numerals as words in a chain of regular-expression passes, each feeding its result to
 * the next. Roman list markers go first, then the digit forms from the most specific to plain
 * integers. Each pass hands its captures to a small function that returns the replacement, or
 * nothing to leave the match as it stands. The wording comes from SayAsInterpreter, and a result
 * that still holds a numeral is refused. All passes share one lazily built set of compiled
 * expressions.
 */
#include "zuruduve/TTS/Shared/EnglishTextNormalizer.hpp"

#include <functional>
#include <optional>
#include <vector>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/SSML/SayAsInterpreter.hpp"
#include "zuruduve/TTS/Shared/TtsText.hpp"

namespace zuruduve {

namespace {

namespace unicode = platform::system::unicode;
using unicode::Regex;
using Captures = std::vector<std::string>;
using Transform = std::function<std::optional<std::string>(const Captures&)>;

// Look-arounds shared by the numeric forms: a number glued to letters, to
// digits or to one of . , : belongs to something else ("v2", "1.2.3").
#define NOT_GLUED_BEFORE "(?<![A-Za-z0-9.,:])"
// A period, comma or colon after the number blocks the match only when a digit follows it, so
// "1995." at the end of a sentence still counts as a number.
#define NOT_GLUED_AFTER "(?![A-Za-z0-9])(?![.,:][0-9])"

struct Expressions {
    // Seven letters are enough for the longest numeral that romanForm accepts, "xxxviii" (38). The
    // two alternatives keep the case uniform, so "(Iv)" does not match.
    Regex romanParenthesized{R"((?<!\p{L})\(([ivx]{1,7}|[IVX]{1,7})\)(?![\p{L}0-9]))"};
    // The marker must open a line or follow punctuation and white space, and must end in ")" or in
    // a period with white space after it. Groups 1 and 3 keep that surrounding text so that it can
    // be written back.
    Regex romanEnumerator{R"((^[ \t]*|[;:,.]\s)([ivx]{1,7}|[IVX]{1,7})(\)(?![\p{L}0-9])|\.(?=\s)))", Regex::multiline};
    // Covers 1 to 39 in upper case. The empty string fits as well and yields the value 0, which
    // the callers reject.
    Regex romanForm{R"(^(X{0,3})(IX|IV|V?I{0,3})$)"};
    Regex meridiemTime{NOT_GLUED_BEFORE R"((1[0-2]|[1-9]):([0-5][0-9])\s*([AaPp])(?:\.[Mm]\.?|[Mm])(?![A-Za-z]))"};
    // "14:30", "9:05": a clock time without a meridiem.
    Regex clockTime{NOT_GLUED_BEFORE R"(([01]?[0-9]|2[0-3]):([0-5][0-9]))" NOT_GLUED_AFTER};
    // "-5", "−3.5", "-1,000": a minus sign that opens a number (at the start,
    // after white space, an opening bracket, a quote or "="), not a hyphen
    // inside a range or a word ("5-3", "COVID-19").
    Regex negativeNumber{R"((?<![^\s(\[{="'])[-\x{2212}]([0-9]{1,3}(?:,[0-9]{3})+|[0-9]+)(?:\.([0-9]+))?)" NOT_GLUED_AFTER};
    // The optional apostrophe belongs to the match, so a replacement for "'80s" removes it
    // together with the digits.
    Regex decade{NOT_GLUED_BEFORE R"('?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9]))"};
    // "1,000", "12,345.67": thousands separators in groups of three.
    Regex groupedNumber{NOT_GLUED_BEFORE R"(([0-9]{1,3}(?:,[0-9]{3})+)(?:\.([0-9]+))?)" NOT_GLUED_AFTER};
    Regex decimal{NOT_GLUED_BEFORE R"(([0-9]+)\.([0-9]+))" NOT_GLUED_AFTER};
    Regex ordinal{NOT_GLUED_BEFORE R"(([0-9]+)(st|nd|rd|th)(?![A-Za-z]))"};
    // Needs at least two digits, so a lone "0" is left for the cardinal pass.
    Regex leadingZero{NOT_GLUED_BEFORE R"((0[0-9]+))" NOT_GLUED_AFTER};
    Regex year{NOT_GLUED_BEFORE R"(([0-9]{4}))" NOT_GLUED_AFTER};
    Regex cardinal{NOT_GLUED_BEFORE R"(([0-9]+))" NOT_GLUED_AFTER};

    // Written by hand and returned by compileExpressions, so it has to change whenever a Regex
    // member is added or removed.
    static constexpr int count = 13;
};

#undef NOT_GLUED_BEFORE
#undef NOT_GLUED_AFTER

// The local static is constructed on the first call, and the language makes concurrent first
// callers wait for that single construction.
const Expressions& expressions() {
    static const Expressions e;
    return e;
}

// Replaces each match for which the transform returns a string. The transform receives the whole
// match at index 0 and the capture groups from index 1.
std::string apply(const Regex& regex, const std::string& text, const Transform& transform) {
    auto matches = regex.allMatches(text);
    if (matches.empty()) return text;
    std::string out = text;
    // Runs from the last match to the first: a replacement may change the length, and working
    // backwards keeps the offsets of the matches still to come valid in `out`.
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        Captures caps;
        caps.reserve(it->groups.size() + 1);
        caps.push_back(it->text);
        // Groups are read from the unmodified `text`, which the match offsets refer to. A group
        // that took no part becomes an empty string, so a missing fraction can be tested with
        // empty().
        for (std::size_t g = 1; g <= it->groups.size(); ++g) caps.push_back(it->group(g, text).value_or(""));
        if (auto replacement = transform(caps)) out.replace(it->begin, it->end - it->begin, *replacement);
    }
    return out;
}

std::string hyphensToSpaces(std::string s) {
    for (char& ch : s)
        if (ch == '-') ch = ' ';
    return s;
}

// The interpreter's words for the content, or nothing when they still hold a
// numeral (the interpreter hands back what it cannot render).
std::optional<std::string> render(const std::string& content, std::string_view kind, bool splitHyphens = true) {
    // Words such as "forty-two" become "forty two" by default. The digit-by-digit callers pass
    // false and keep the interpreter's output as it is.
    std::string words = SayAsInterpreter::interpret(content, kind);
    if (splitHyphens) words = hyphensToSpaces(std::move(words));
    if (ttstext::containsNumeric(words)) return std::nullopt;
    return words;
}

std::string withoutCommas(std::string_view s) {
    std::string out;
    for (char ch : s)
        if (ch != ',') out += ch;
    return out;
}

// --- Roman-numeral list markers ---

int romanValue(const std::string& numeral) {
    static const std::pair<std::string_view, int> kUnits[] = {
        {"", 0}, {"I", 1}, {"II", 2}, {"III", 3}, {"IV", 4}, {"V", 5}, {"VI", 6}, {"VII", 7}, {"VIII", 8}, {"IX", 9},
    };
    // Both cases share one upper-case form and table: "xiv" becomes "XIV", splits into "X" and
    // "IV", and gives 10 + 4 = 14.
    std::string upper = unicode::toUpper(numeral);
    auto m = expressions().romanForm.firstMatch(upper);
    if (!m) return 0;
    std::string tens = m->group(1, upper).value_or("");
    std::string units = m->group(2, upper).value_or("");
    for (const auto& [u, v] : kUnits)
        if (u == units) return v + 10 * static_cast<int>(tens.size());
    return 0;
}

// Decides whether a marker that stands alone in the text may be spelled. Only lower case
// qualifies, and the single letters "v" and "x" do not, since they are ambiguous without a second
// marker.
bool isSelfEvidentEnumerator(const std::string& numeral) {
    if (numeral != unicode::toLower(numeral)) return false;
    if (numeral == "i") return true;
    // Rejects runs made only of x, such as "xx", while "ii", "iv" and "xi" pass.
    return numeral.size() >= 2 && numeral.find_first_not_of('x') != std::string::npos;
}

// Collects the numerals of both marker styles that have a value of at least 1. The caller uses
// only how many there are.
std::vector<std::string> romanEnumeratorMatches(const std::string& text) {
    std::vector<std::string> candidates;
    for (const auto& m : expressions().romanParenthesized.allMatches(text))
        candidates.push_back(m.group(1, text).value_or(""));
    for (const auto& m : expressions().romanEnumerator.allMatches(text))
        candidates.push_back(m.group(2, text).value_or(""));
    std::vector<std::string> kept;
    for (auto& c : candidates)
        if (romanValue(c) >= 1) kept.push_back(std::move(c));
    return kept;
}

// Gives the cardinal words for one marker, or nothing when it is doubtful or has no value, which
// leaves the marker untouched.
std::optional<std::string> romanWords(const std::string& numeral, bool spellAll) {
    if (!spellAll && !isSelfEvidentEnumerator(numeral)) return std::nullopt;
    int value = romanValue(numeral);
    if (value < 1) return std::nullopt;
    return render(std::to_string(value), "cardinal");
}

// A cheap test that spares the expressions any text without a single roman letter.
bool mayHoldRomanNumeral(std::string_view text) {
    return text.find_first_of("ivxIVX") != std::string_view::npos;
}

std::string spellRomanEnumerators(const std::string& text) {
    if (!mayHoldRomanNumeral(text)) return text;
    auto candidates = romanEnumeratorMatches(text);
    if (candidates.empty()) return text;
    // Two or more valid markers are taken as a list, and then doubtful ones are spelled too: "(v)"
    // alone stays, but "(v)" and "(x)" in one text are both converted. The count comes from the
    // original text, before either pass changes it.
    const bool spellAll = candidates.size() >= 2;
    std::string out = apply(expressions().romanParenthesized, text, [&](const Captures& c) -> std::optional<std::string> {
        auto words = romanWords(c[1], spellAll);
        if (!words) return std::nullopt;
        return "(" + *words + ")";
    });
    return apply(expressions().romanEnumerator, out, [&](const Captures& c) -> std::optional<std::string> {
        auto words = romanWords(c[2], spellAll);
        if (!words) return std::nullopt;
        // The lead-in and the closing mark are part of the match, so they are put back around the
        // words.
        return c[1] + *words + c[3];
    });
}

// --- Numeric forms ---

std::string pluralizeLastWord(const std::string& words) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= words.size()) {
        std::size_t end = words.find(' ', start);
        if (end == std::string::npos) end = words.size();
        if (end > start) pieces.push_back(words.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.empty()) return words;
    std::string& last = pieces.back();
    // Works on the last word only: "nineteen ninety" becomes "nineteen nineties", and a word not
    // ending in y just gains an s.
    if (last.back() == 'y') {
        last.pop_back();
        last += "ies";
    } else {
        last += 's';
    }
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? " " : "") + pieces[i];
    return out;
}

// The meridiem is returned as two separate letters, "p m" or "a m", whatever case or periods the
// input used.
std::optional<std::string> spellMeridiemTime(const Captures& c) {
    auto words = render(c[1] + ":" + c[2], "time");
    if (!words) return std::nullopt;
    return *words + " " + (unicode::toLower(c[3]) == "p" ? "p m" : "a m");
}

std::optional<std::string> spellClockTime(const Captures& c) { return render(c[1] + ":" + c[2], "time"); }

// Integer part in words, optional fraction digit by digit.
std::optional<std::string> spellNumberWithFraction(const std::string& whole, const std::string& fraction) {
    auto words = render(whole, "cardinal");
    if (!words) return std::nullopt;
    // Without a fraction the whole part stands alone; otherwise "3.14" sends "3" as a cardinal and
    // "14" as digits, joined by "point".
    if (fraction.empty()) return words;
    auto digits = render(fraction, "digits", false);
    if (!digits) return std::nullopt;
    return *words + " point " + *digits;
}

// The sign is consumed by the match and returns as the word "minus"; "-1,000.5" passes on "1000"
// and "5".
std::optional<std::string> spellNegativeNumber(const Captures& c) {
    auto words = spellNumberWithFraction(withoutCommas(c[1]), c[2]);
    if (!words) return std::nullopt;
    return "minus " + *words;
}

std::optional<std::string> spellDecade(const Captures& c) {
    const std::string& digits = c[1];
    // Only round numbers are decades, so "1985s" is left alone, and the zero test below does the
    // same for "00s".
    if (digits.empty() || digits.back() != '0') return std::nullopt;
    auto n = ttstext::parseWholeNumber(digits);
    if (!n || *n == 0) return std::nullopt;
    // Four digits are read as a year and two as a cardinal, so "1990s" and "'90s" take different
    // readings before the plural is added.
    auto words = render(digits, digits.size() == 4 ? "year" : "cardinal");
    if (!words || words->empty()) return std::nullopt;
    return pluralizeLastWord(*words);
}

std::optional<std::string> spellGroupedNumber(const Captures& c) { return spellNumberWithFraction(withoutCommas(c[1]), c[2]); }

std::optional<std::string> spellDecimal(const Captures& c) {
    auto words = render(c[1], "cardinal");
    if (!words) return std::nullopt;
    auto digits = render(c[2], "digits", false);
    if (!digits) return std::nullopt;
    return *words + " point " + *digits;
}

std::optional<std::string> spellOrdinal(const Captures& c) {
    auto n = ttstext::parseWholeNumber(c[1]);
    if (!n) return std::nullopt;
    std::int64_t lastTwo = *n % 100, last = *n % 10;
    std::string_view expected = "th";
    // 11, 12 and 13 keep "th" in every hundred: 111 has 11 as its last two digits and expects
    // "th", while 121 has 21 and expects "st".
    if (lastTwo < 11 || lastTwo > 13) {
        if (last == 1) expected = "st";
        else if (last == 2) expected = "nd";
        else if (last == 3) expected = "rd";
    }
    // A suffix that does not belong to the number, as in "11st", leaves the text unchanged.
    if (unicode::toLower(c[2]) != expected) return std::nullopt;
    return render(c[1], "ordinal");
}

std::optional<std::string> spellLeadingZero(const Captures& c) { return render(c[1], "digits", false); }

std::optional<std::string> spellYear(const Captures& c) {
    auto n = ttstext::parseWholeNumber(c[1]);
    // Four-digit numbers outside 1000 to 2099 are declined here and fall through to the cardinal
    // pass.
    if (!n || *n < 1000 || *n > 2099) return std::nullopt;
    return render(c[1], "year");
}

std::optional<std::string> spellCardinal(const Captures& c) { return render(c[1], "cardinal"); }

// The order of the passes carries meaning, because words written by one pass hold no digits for a
// later one to match. Moving a general form ahead of a specific one would take its input away.
std::string spellNumericForms(std::string text) {
    // Every numeric form starts with an ASCII digit.
    if (text.find_first_of("0123456789") == std::string::npos) return text;
    const Expressions& e = expressions();
    // A pass whose expression needs a character the text lacks is skipped.
    auto has = [&text](std::string_view needle) { return text.find(needle) != std::string::npos; };
    if (has(":")) {
        // Must precede the plain clock pass, which would otherwise take "2:30" out of "2:30 pm"
        // and leave the "pm" behind.
        text = apply(e.meridiemTime, text, spellMeridiemTime);
        text = apply(e.clockTime, text, spellClockTime);
    }
    // Runs before the unsigned forms, which accept a number after a hyphen and would leave the
    // bare sign in front of the words.
    if (has("-") || has("\u2212")) text = apply(e.negativeNumber, text, spellNegativeNumber);
    if (has("s")) text = apply(e.decade, text, spellDecade);
    if (has(",")) text = apply(e.groupedNumber, text, spellGroupedNumber);
    if (has(".")) text = apply(e.decimal, text, spellDecimal);
    text = apply(e.ordinal, text, spellOrdinal);
    // Comes before the cardinal pass so that "007" is read digit by digit and keeps its zeros.
    if (has("0")) text = apply(e.leadingZero, text, spellLeadingZero);
    // Has to come before the cardinal pass, which matches the same four digits.
    text = apply(e.year, text, spellYear);
    text = apply(e.cardinal, text, spellCardinal);
    return text;
}

}  // namespace

std::string EnglishTextNormalizer::normalize(std::string_view input) {
    std::string text = ttstext::validUtf8(input);
    return spellNumericForms(spellRomanEnumerators(text));
}

int EnglishTextNormalizer::compileExpressions() {
    Expressions fresh;
    return fresh.count;
}

}  // namespace zuruduve
