/*
 * Turns the content of a say-as element into words: interpret repairs and trims the content, then
 * picks one helper by the requested kind. Most helpers reduce the text to numbers, parse them with
 * parseWholeNumber and spell them through EnglishSpellOut; ordinals and years are assembled from
 * those cardinal words. A helper that cannot read its input returns nullopt, and interpret then
 * answers with the text itself.
 */
#include "zuruduve/TTS/SSML/SayAsInterpreter.hpp"

#include <cstdint>
#include <vector>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/Shared/EnglishSpellOut.hpp"
#include "zuruduve/TTS/Shared/TtsText.hpp"

namespace zuruduve {

namespace {

namespace unicode = platform::system::unicode;
using ttstext::isNumberCharacter;
using ttstext::parseWholeNumber;

constexpr std::array<std::string_view, 10> kDigitWords = {"zero", "one", "two",   "three", "four",
                                                          "five", "six", "seven", "eight", "nine"};

struct Patterns {
    unicode::Regex digit{SayAsInterpreter::digitPattern};
    unicode::Regex minute{SayAsInterpreter::minutePattern};
    unicode::Regex second{SayAsInterpreter::secondPattern};
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

std::string words(std::int64_t n) { return EnglishSpellOut::cardinal(n); }

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) out += separator;
        out += pieces[i];
    }
    return out;
}

// Splits at a single-byte separator, dropping empty pieces.
std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // With "<=" an empty text still gets one harmless pass; after the last piece start is size +
    // 1, which ends the loop. "12::30" gives "12" and "30".
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The number characters of the text, in order; "-" too when asked.
std::string keepNumberCharacters(std::string_view text, bool keepHyphen, bool keepPoint = false) {
    std::string kept;
    // ASCII text can be filtered byte by byte. Other text goes by whole characters, so a hyphen or
    // point carrying a combining mark is not mistaken for the bare sign.
    if (ttstext::isAscii(text)) {
        for (char ch : text)
            if ((ch >= '0' && ch <= '9') || (keepHyphen && ch == '-') || (keepPoint && ch == '.')) kept += ch;
        return kept;
    }
    for (const std::string& ch : unicode::graphemes(text)) {
        if (isNumberCharacter(ch) || (keepHyphen && ch == "-") || (keepPoint && ch == ".")) kept += ch;
    }
    return kept;
}

// Takes 1 to 19 from the table; for other numbers it rewrites only the end of the cardinal words,
// so 20 turns "twenty" into "twentieth" and 100 just gains "th".
std::string ordinalWord(std::int64_t n) {
    if (n >= 1 && n <= 19) return std::string(SayAsInterpreter::ordinalWords()[static_cast<std::size_t>(n)]);
    std::string w = words(n);
    std::int64_t lastTwo = n % 100, last = n % 10;
    // Edits w in place when it ends in the suffix; otherwise leaves it untouched and reports
    // false.
    auto replaceSuffix = [&](std::string_view suffix, std::string_view by) {
        if (!endsWith(w, suffix)) return false;
        w.replace(w.size() - suffix.size(), suffix.size(), by);
        return true;
    };
    // These endings must be handled before the last digit is looked at: 112 ends in "twelve", not
    // "two", and would otherwise come out as "twelveth".
    if (lastTwo == 11 || lastTwo == 12 || lastTwo == 13) {
        if (replaceSuffix("eleven", "eleventh") || replaceSuffix("twelve", "twelfth") ||
            replaceSuffix("thirteen", "thirteenth"))
            return w;
        return w + "th";
    }
    bool replaced = false;
    switch (last) {
        case 0: replaced = replaceSuffix("y", "ieth"); break;
        case 1: replaced = replaceSuffix("one", "first"); break;
        case 2: replaced = replaceSuffix("two", "second"); break;
        case 3: replaced = replaceSuffix("three", "third"); break;
        case 5: replaced = replaceSuffix("five", "fifth"); break;
        case 8: replaced = replaceSuffix("eight", "eighth"); break;
        case 9: replaced = replaceSuffix("nine", "ninth"); break;
        default: break;
    }
    // Endings without an irregular form get a plain "th": 24 has no case of its own, and for 115
    // the words end in "fifteen", so the "five" rule does not apply.
    return replaced ? w : w + "th";
}

// Reads four-digit years in two halves: 1984 as 19 and 84, 1900 as "nineteen hundred", 1905 as
// "nineteen oh five". 2000 to 2009 are worded with "two thousand" instead, and numbers outside
// 1000 to 9999 are plain cardinals.
std::string yearWords(std::int64_t n) {
    if (n < 1000 || n > 9999) return words(n);
    std::int64_t hi = n / 100, lo = n % 100;
    if (lo == 0) return n == 2000 ? "two thousand" : words(hi) + " hundred";
    if (n >= 2001 && n <= 2009) return "two thousand " + words(lo);
    if (lo >= 10) return words(hi) + " " + words(lo);
    return words(hi) + " oh " + words(lo);
}

// Speaks each ASCII digit separately and skips everything else, so "40-2" becomes "four zero two";
// a text without such digits gives an empty string.
std::string digitsWords(std::string_view text) {
    std::vector<std::string> out;
    if (ttstext::isAscii(text)) {
        for (char ch : text)
            if (ch >= '0' && ch <= '9') out.emplace_back(kDigitWords[static_cast<std::size_t>(ch - '0')]);
        return join(out, " ");
    }
    for (const std::string& ch : unicode::graphemes(text))
        if (ch.size() == 1 && ch[0] >= '0' && ch[0] <= '9') out.emplace_back(kDigitWords[static_cast<std::size_t>(ch[0] - '0')]);
    return join(out, " ");
}

std::string characters(std::string_view c) { return join(unicode::graphemes(c), " "); }

// A decimal such as "3.5" or "-1,234.05": the integer part in words, the
// fraction digit by digit. Plain integers and anything with more than one
// point are left to the integer rule.
std::optional<std::string> decimalCardinal(std::string_view c) {
    // Filtering removes grouping commas and units: "-1,234.05" becomes "-1234.05", then whole
    // "1234" with the sign set aside and fraction "05", read as "point zero five".
    std::string kept = keepNumberCharacters(c, true, true);
    std::size_t point = kept.find('.');
    if (point == std::string::npos || kept.find('.', point + 1) != std::string::npos) return std::nullopt;
    std::string_view whole = std::string_view(kept).substr(0, point);
    std::string_view fraction = std::string_view(kept).substr(point + 1);
    // The sign is remembered apart from the number because "-0.5" has a whole part of 0, which
    // cannot carry a minus.
    bool negative = !whole.empty() && whole[0] == '-';
    if (negative) whole.remove_prefix(1);
    if (whole.empty() || fraction.empty()) return std::nullopt;
    if (whole[0] == '+' || whole[0] == '-') return std::nullopt;
    // The filter may have let through a later hyphen or a non-ASCII number character; digitsWords
    // would silently skip these, so the decimal reading is given up instead.
    for (char ch : fraction)
        if (ch < '0' || ch > '9') return std::nullopt;
    auto n = parseWholeNumber(whole);
    if (!n) return std::nullopt;
    return (negative ? "minus " : "") + words(*n) + " point " + digitsWords(fraction);
}

std::optional<std::string> cardinal(std::string_view c) {
    // Decimals must be tried first: the integer filter below drops the point and would read "3.5"
    // as 35.
    if (auto decimal = decimalCardinal(c)) return decimal;
    auto n = parseWholeNumber(keepNumberCharacters(c, true));
    if (!n) return std::nullopt;
    return words(*n);
}

std::optional<std::string> ordinal(std::string_view c) {
    // Hyphens are dropped, so the number has no sign, and letters go too: "21st" is parsed as 21.
    auto n = parseWholeNumber(keepNumberCharacters(c, false));
    if (!n) return std::nullopt;
    return ordinalWord(*n);
}

std::optional<std::string> year(std::string_view c) {
    auto n = parseWholeNumber(keepNumberCharacters(c, false));
    if (!n) return std::nullopt;
    return yearWords(*n);
}

std::optional<std::string> month(std::int64_t m) {
    // Index 0 of the table is an empty placeholder and 13 lies past its end, so both must be
    // refused here.
    if (m < 1 || m > 12) return std::nullopt;
    return std::string(SayAsInterpreter::monthNames()[static_cast<std::size_t>(m)]);
}

// Collects the digit runs in text order, gives them meaning through the format and speaks them in
// that same order. "3/5/2024" as mdy gives the month name for 3, the ordinal of 5 and the year
// words of 2024.
std::optional<std::string> date(std::string_view c, std::optional<std::string_view> format) {
    std::vector<std::int64_t> parts;
    for (const auto& m : patterns().digit.allMatches(c))
        if (auto n = parseWholeNumber(m.text)) parts.push_back(*n);
    if (parts.empty()) return std::nullopt;
    std::string f = format ? unicode::toLower(*format) : std::string("mdy");
    struct Layout {
        std::string_view name;
        std::string_view order;  // one letter per component: m, d or y
    };
    static constexpr Layout kLayouts[] = {{"mdy", "mdy"}, {"dmy", "dmy"}, {"ymd", "ymd"}, {"md", "md"},
                                          {"dm", "dm"},   {"y", "y"},     {"m", "m"},     {"d", "d"}};
    // An unlisted format falls back to this order. The switch below takes any letter but m and d
    // for a year, so only listed orders may reach it.
    std::string_view order = "mdy";
    for (const auto& l : kLayouts)
        if (l.name == f) order = l.order;
    // Too few numbers make the date unreadable; surplus ones are ignored.
    if (parts.size() < order.size()) return std::nullopt;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < order.size(); ++i) {
        switch (order[i]) {
            case 'm': {
                auto name = month(parts[i]);
                if (!name) return std::nullopt;
                out.push_back(*name);
                break;
            }
            case 'd': out.push_back(ordinalWord(parts[i])); break;
            default: out.push_back(yearWords(parts[i])); break;
        }
    }
    std::string result = join(out, " ");
    if (result.empty()) return std::nullopt;
    return result;
}

// Returns 0 for a missing or unparsable number alike, which suits duration because it leaves out
// zero parts.
std::int64_t firstGroupNumber(const unicode::Regex& pattern, std::string_view c) {
    auto m = pattern.firstMatch(c);
    if (!m) return 0;
    auto g = m->group(1, c);
    if (!g) return 0;
    return parseWholeNumber(*g).value_or(0);
}

// 5'30" gives five minutes and thirty seconds, 0'45" only the seconds; when neither part is at
// least 1 there is nothing to say and the result is nullopt.
std::optional<std::string> duration(std::string_view c) {
    std::int64_t m = firstGroupNumber(patterns().minute, c);
    std::int64_t s = firstGroupNumber(patterns().second, c);
    std::vector<std::string> pieces;
    if (m >= 1) pieces.push_back(words(m) + (m == 1 ? " minute" : " minutes"));
    if (s >= 1) pieces.push_back(words(s) + (s == 1 ? " second" : " seconds"));
    if (pieces.empty()) return std::nullopt;
    return join(pieces, " ");
}

// Uses the first two numbers and ignores later ones: "3:00" becomes "three o'clock", "3:05" "three
// oh five" and "3:30" "three thirty".
std::optional<std::string> clockTime(std::string_view c) {
    std::vector<std::int64_t> numbers;
    for (const std::string& piece : splitDroppingEmpty(c, ':'))
        if (auto n = parseWholeNumber(unicode::trimWhitespace(piece))) numbers.push_back(*n);
    if (numbers.size() < 2) return std::nullopt;
    std::int64_t h = numbers[0], m = numbers[1];
    if (m == 0) return words(h) + " o'clock";
    if (m > 9) return words(h) + " " + words(m);
    return words(h) + " oh " + words(m);
}

std::optional<std::string> time(std::string_view c) {
    // Quote marks are tested before the colon, so a text holding both is read as a duration.
    if (c.find('\'') != std::string_view::npos || c.find('"') != std::string_view::npos) return duration(c);
    if (c.find(':') != std::string_view::npos) return clockTime(c);
    return std::nullopt;
}

// Halves and quarters have their own words; other denominators use the ordinal, with "s" unless
// the numerator is 1, so 2/3 is "two thirds".
std::string spellFraction(std::int64_t n, std::int64_t d) {
    if (d == 2) return n == 1 ? "one half" : words(n) + " halves";
    if (d == 4) return n == 1 ? "one quarter" : words(n) + " quarters";
    return words(n) + " " + ordinalWord(d) + (n != 1 ? "s" : "");
}

std::optional<std::string> fractionPart(std::string_view x) {
    auto pieces = splitDroppingEmpty(x, '/');
    if (pieces.size() != 2) return std::nullopt;
    auto n = parseWholeNumber(unicode::trimWhitespace(pieces[0]));
    auto d = parseWholeNumber(unicode::trimWhitespace(pieces[1]));
    // A denominator below 1 is refused, which keeps zero away from ordinalWord.
    if (!n || !d || *d < 1) return std::nullopt;
    return spellFraction(*n, *d);
}

std::optional<std::string> fraction(std::string_view c) {
    std::string t(c);
    // Turning "+" into a space lets "1+1/2" and "1 1/2" share one path: the pieces "1" and "1/2"
    // give "one and one half".
    for (char& ch : t)
        if (ch == '+') ch = ' ';
    auto pieces = splitDroppingEmpty(t, ' ');
    if (pieces.size() == 2) {
        auto w = parseWholeNumber(pieces[0]);
        auto r = fractionPart(pieces[1]);
        if (w && r) return words(*w) + " and " + *r;
    }
    // Also reached when two pieces were no mixed number: "1 /2" splits into "1" and "/2", fails
    // above, and is read here as one half.
    return fractionPart(c);
}

}  // namespace

const std::array<std::string_view, 20>& SayAsInterpreter::ordinalWords() {
    // The empty first entry makes the index equal to the number.
    static constexpr std::array<std::string_view, 20> table = {
        "",           "first",      "second",    "third",      "fourth",     "fifth",    "sixth",
        "seventh",    "eighth",     "ninth",     "tenth",      "eleventh",   "twelfth",  "thirteenth",
        "fourteenth", "fifteenth",  "sixteenth", "seventeenth", "eighteenth", "nineteenth",
    };
    return table;
}

const std::array<std::string_view, 13>& SayAsInterpreter::monthNames() {
    static constexpr std::array<std::string_view, 13> table = {
        "", "January", "February", "March", "April", "May", "June",
        "July", "August", "September", "October", "November", "December",
    };
    return table;
}

std::string SayAsInterpreter::interpret(std::string_view rawContent, std::string_view interpretAs,
                                        std::optional<std::string_view> format) {
    const std::string safeContent = ttstext::validUtf8(rawContent);
    // A view into safeContent, which must therefore stay alive and unchanged until the function
    // returns.
    const std::string_view content = safeContent;
    const std::string kind = unicode::trimWhitespace(unicode::toLower(interpretAs));
    const std::string c = unicode::trimWhitespace(content);
    auto orTrimmed = [&](std::optional<std::string> r) { return r ? std::move(*r) : c; };

    if (kind == "characters" || kind == "spell-out") return characters(c);
    if (kind == "cardinal" || kind == "number") return orTrimmed(cardinal(c));
    if (kind == "ordinal") return orTrimmed(ordinal(c));
    if (kind == "year") {
        // Unlike the other number kinds, an unreadable year keeps its surrounding whitespace.
        auto r = year(c);
        return r ? std::move(*r) : std::string(content);
    }
    if (kind == "digits") return digitsWords(c);
    if (kind == "date") return orTrimmed(date(c, format));
    if (kind == "time") return orTrimmed(time(c));
    if (kind == "telephone") return digitsWords(keepNumberCharacters(c, false));
    if (kind == "fraction") return orTrimmed(fraction(c));
    // An unknown kind yields the repaired content, untrimmed.
    return std::string(content);
}

}  // namespace zuruduve
