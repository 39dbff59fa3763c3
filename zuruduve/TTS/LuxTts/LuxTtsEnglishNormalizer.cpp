/*
 * Rewrites English text for speech through a chain of passes over one string. normalize maps
 * punctuation, expands abbreviations and then runs the number patterns, each pass working on the
 * output of the one before, so their order is part of the result. Several number passes leave
 * digits behind on purpose for the last one to spell out. The word builders rest on cardinalWords,
 * and ordinals are made by changing the last word of a cardinal. The compiled patterns are the
 * shared state, and they are read-only after construction.
 */
#include "zuruduve/TTS/LuxTts/LuxTtsEnglishNormalizer.hpp"

#include <array>
#include <charconv>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/system/Unicode.hpp"

namespace zuruduve {

namespace {

namespace unicode = platform::system::unicode;
using unicode::Regex;

// The index is the number itself, so the order is fixed.
constexpr std::array<std::string_view, 20> kOnes = {
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen",
};
// Indexed by the tens digit; 0 and 1 are never reached.
constexpr std::array<std::string_view, 10> kTens = {
    "", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety",
};
// Largest first: magnitudeWords walks down the table once, taking the remainder at each step.
constexpr std::array<std::pair<std::uint64_t, std::string_view>, 4> kScales = {{
    {1'000'000'000'000ULL, "trillion"},
    {1'000'000'000ULL, "billion"},
    {1'000'000ULL, "million"},
    {1'000ULL, "thousand"},
}};
// Compared with the whole last word of a number. Words not listed here get a regular ending in
// ordinalize.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kIrregularOrdinals = {{
    {"one", "first"},
    {"two", "second"},
    {"three", "third"},
    {"five", "fifth"},
    {"eight", "eighth"},
    {"nine", "ninth"},
    {"twelve", "twelfth"},
}};
// Applied from top to bottom, each entry over the result of the earlier ones. Three ideographic
// full stops first become three ASCII dots and then, by the last entry, one ellipsis, so the dot
// rule has to come after the full-stop rule.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kPunctuation = {{
    {"\uFF0C", ","},
    {"\u3002", "."},
    {"\uFF01", "!"},
    {"\uFF1F", "?"},
    {"\uFF1B", ";"},
    {"\uFF1A", ":"},
    {"\u3001", ","},
    {"\u2018", "'"},
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2019", "'"},
    {"\u22EF", "\u2026"},
    {"\u00B7\u00B7\u00B7", "\u2026"},
    {"\u30FB\u30FB\u30FB", "\u2026"},
    {"...", "\u2026"},
}};
// Keys must be lower case, because abbreviationMayMatch lowers the text but not the key. Entry i
// belongs to compiled rule i, a pairing normalize relies on.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kAbbreviations = {{
    {"mrs", "misess"},   {"mr", "mister"},      {"dr", "doctor"},     {"st", "saint"},
    {"co", "company"},   {"jr", "junior"},      {"maj", "major"},     {"gen", "general"},
    {"drs", "doctors"},  {"rev", "reverend"},   {"lt", "lieutenant"}, {"hon", "honorable"},
    {"sgt", "sergeant"}, {"capt", "captain"},   {"esq", "esquire"},   {"ltd", "limited"},
    {"col", "colonel"},  {"ft", "fort"},        {"etc", "et cetera"}, {"btw", "by the way"},
}};

struct Patterns {
    std::vector<std::pair<Regex, std::string_view>> abbreviations;
    Regex commaNumber{R"(([0-9][0-9\,]+[0-9]))"};
    Regex pounds{R"(£([0-9\,]*[0-9]+))"};
    Regex dollars{R"(\$([0-9\.\,]*[0-9]+))"};
    Regex fraction{R"(([0-9]+)/([0-9]+))"};
    Regex decimal{R"(([0-9]+\.[0-9]+))"};
    Regex percent{R"(([0-9\.\,]*[0-9]+%))"};
    Regex ordinal{R"([0-9]+(st|nd|rd|th))"};
    Regex number{R"([0-9]+)"};

    // The word boundaries keep "mr" from firing inside "mrs" and "st" inside "first".
    Patterns() {
        abbreviations.reserve(kAbbreviations.size());
        for (const auto& [abbreviation, expansion] : kAbbreviations)
            abbreviations.emplace_back(Regex("\\b" + std::string(abbreviation) + "\\b", Regex::caseInsensitive),
                                       expansion);
    }
};

// Compiled on first use; a static local is initialised once even when
// several threads arrive together.
const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// A signed 64-bit integer written in ASCII digits (an optional sign first),
// nothing else.
std::optional<std::int64_t> parseInt64(std::string_view text) {
    // std::from_chars accepts a leading minus but no plus, so the plus is removed beforehand.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow and leftover characters both give no value: "12a" is refused, not read as 12.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string magnitudeWords(std::uint64_t n) {
    // Zero is spoken just when it is the whole number; the larger cases skip a zero remainder.
    if (n < 20) return std::string(kOnes[n]);
    if (n < 100) {
        std::string s(kTens[n / 10]);
        if (n % 10 != 0) s.append("-").append(kOnes[n % 10]);
        return s;
    }
    if (n < 1000) {
        std::string s = std::string(kOnes[n / 100]) + " hundred";
        if (n % 100 != 0) s += " " + magnitudeWords(n % 100);
        return s;
    }
    std::string s;
    std::uint64_t remaining = n;
    const auto addGroup = [&s](const std::string& group) {
        if (!s.empty()) s += ", ";
        s += group;
    };
    // 1234567 gives "one million, two hundred thirty-four thousand, five hundred sixty-seven". The
    // count of trillions can itself exceed 999, and the recursive call then splits it by the same
    // scales.
    for (const auto& [scale, word] : kScales) {
        if (remaining < scale) continue;
        addGroup(magnitudeWords(remaining / scale) + " " + std::string(word));
        remaining %= scale;
    }
    if (remaining > 0) addGroup(magnitudeWords(remaining));
    return s;
}

std::string replacingAll(std::string text, std::string_view target, std::string_view replacement) {
    // The search resumes after the inserted text, so a replacement containing the target is not
    // replaced again. The target must not be empty, since it would be found at each step without
    // end.
    for (std::size_t at = text.find(target); at != std::string::npos;
         at = text.find(target, at + replacement.size()))
        text.replace(at, target.size(), replacement);
    return text;
}

using Transform = std::function<std::string(const std::vector<std::string>&)>;

// Replaces every match, from the last to the first, by what the transform
// makes of its groups (index 0 the whole match; a group that took no part is
// empty). Going backwards keeps the offsets of the earlier matches valid.
// `required` is a literal every match contains: without it the text cannot
// match and is returned as it is, unscanned.
std::string replace(const Regex& re, std::string text, const Transform& transform, std::string_view required = {}) {
    if (!required.empty() && text.find(required) == std::string::npos) return text;
    const std::vector<unicode::RegexMatch> matches = re.allMatches(text);
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        std::vector<std::string> groups;
        groups.reserve(it->groups.size() + 1);
        groups.push_back(it->text);
        for (std::size_t g = 1; g <= it->groups.size(); ++g) groups.push_back(it->group(g, text).value_or(""));
        text.replace(it->begin, it->end - it->begin, transform(groups));
    }
    return text;
}

std::string words(std::int64_t n) { return LuxTtsEnglishNormalizer::cardinalWords(n); }

// Numbers between 1000 and 3000 are read like years: 1905 becomes "nineteen oh five", 1999
// "nineteen ninety-nine" and 1900 "nineteen hundred". 2000 to 2009 keep "two thousand", and 1000
// itself is read plainly. The surrounding spaces keep the words apart from letters that touched
// the digits.
std::string expandNumber(std::int64_t n) {
    if (n == 2000) return " two thousand ";
    if (n > 2000 && n < 2010) return " two thousand " + words(n % 100) + " ";
    if (n > 1000 && n < 3000) {
        const std::int64_t h = n / 100, r = n % 100;
        if (r == 0) return " " + words(h) + " hundred ";
        if (r < 10) return " " + words(h) + " oh " + words(r) + " ";
        return " " + words(h) + " " + words(r) + " ";
    }
    return " " + words(n) + " ";
}

std::string expandFraction(std::int64_t numerator, std::int64_t denominator) {
    if (numerator == 1 && denominator == 2) return " one half ";
    if (numerator == 1 && denominator == 4) return " one quarter ";
    if (denominator == 4) return " " + words(numerator) + " quarters ";
    if (denominator == 2) return " " + words(numerator) + " halves ";
    // Other denominators are read as ordinals, so 1/3 becomes "one third".
    return " " + words(numerator) + " " + LuxTtsEnglishNormalizer::ordinalize(words(denominator)) + " ";
}

std::string expandDollars(const std::string& amount) {
    std::vector<std::string_view> pieces;
    std::string_view rest(amount);
    for (std::size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
        pieces.push_back(rest.substr(0, dot));
        rest.remove_prefix(dot + 1);
    }
    pieces.push_back(rest);
    // More than one dot is not an amount with cents, so the text is kept and just the unit is
    // added.
    if (pieces.size() > 2) return " " + amount + " dollars ";
    // An empty part counts as 0: ".50" splits into "" and "50" and gives "50 cents".
    const std::int64_t dollars = parseInt64(pieces[0]).value_or(0);
    const std::int64_t cents = pieces.size() > 1 ? parseInt64(pieces[1]).value_or(0) : 0;
    const std::string dollarUnit = dollars == 1 ? "dollar" : "dollars";
    const std::string centUnit = cents == 1 ? "cent" : "cents";
    if (dollars == 0 && cents == 0) return " zero dollars ";
    if (cents == 0) return " " + std::to_string(dollars) + " " + dollarUnit + " ";
    if (dollars == 0) return " " + std::to_string(cents) + " " + centUnit + " ";
    // The amounts stay as digits here; the final number pass of normalizeNumbers turns them into
    // words.
    return " " + std::to_string(dollars) + " " + dollarUnit + ", " + std::to_string(cents) + " " + centUnit + " ";
}

bool isAsciiWordCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the rule for `abbreviation` can match: in ASCII text word
// boundaries and case folding are those of ASCII, so this is exact there and
// saves a regular-expression pass over most texts; other text always goes
// to the rule.
bool abbreviationMayMatch(std::string_view text, std::string_view abbreviation, bool ascii) {
    // Outside ASCII this check cannot rule a match out, so the regular expression must decide.
    if (!ascii) return true;
    const std::size_t n = abbreviation.size();
    for (std::size_t at = 0; at + n <= text.size(); ++at) {
        if (at > 0 && isAsciiWordCharacter(text[at - 1])) continue;
        if (at + n < text.size() && isAsciiWordCharacter(text[at + n])) continue;
        std::size_t k = 0;
        while (k < n && asciiLower(text[at + k]) == abbreviation[k]) ++k;
        if (k == n) return true;
    }
    return false;
}

bool isAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string normalizeNumbers(std::string text) {
    // Every number pattern needs an ASCII digit.
    if (text.find_first_of("0123456789") == std::string::npos) return text;
    const Patterns& p = patterns();
    // Grouping commas go first, so that the later patterns see 1,000 as the single number 1000.
    text = replace(p.commaNumber, std::move(text),
                   [](const auto& g) { return replacingAll(g[1], ",", ""); }, ",");
    text = replace(p.pounds, std::move(text), [](const auto& g) { return g[1] + " pounds"; }, "£");
    // Money must come before decimals, or the dot in $5.50 would already have become "point" and
    // the cents would be lost.
    text = replace(p.dollars, std::move(text), [](const auto& g) { return expandDollars(g[1]); }, "$");
    text = replace(p.fraction, std::move(text), [](const auto& g) {
        return expandFraction(parseInt64(g[1]).value_or(0), parseInt64(g[2]).value_or(1));
    }, "/");
    // Decimals leave digits and any percent sign in place: "2.5%" becomes "2 point 5%", the next
    // pass makes it "2 point 5 percent", and the last pass spells both digits.
    text = replace(p.decimal, std::move(text), [](const auto& g) { return replacingAll(g[1], ".", " point "); }, ".");
    text = replace(p.percent, std::move(text), [](const auto& g) { return replacingAll(g[1], "%", " percent"); }, "%");
    // Ordinals must precede plain numbers, which would otherwise take the 22 out of "22nd" and
    // strand the suffix. With four possible suffixes there is no single literal to test for
    // beforehand.
    text = replace(p.ordinal, std::move(text),
                   [](const auto& g) { return " " + LuxTtsEnglishNormalizer::ordinalWords(g[0]) + " "; });
    // Last, because it consumes all remaining ASCII digits. A number too large for 64 bits does
    // not parse and is read as zero.
    text = replace(p.number, std::move(text),
                   [](const auto& g) { return expandNumber(parseInt64(g[0]).value_or(0)); });
    return text;
}

}  // namespace

std::string LuxTtsEnglishNormalizer::normalize(std::string_view text) {
    std::string out = mapPunctuations(text);
    const auto& rules = patterns().abbreviations;
    // Checked after the punctuation pass, which can change the answer both ways: curly quotes
    // become ASCII, while three dots become an ellipsis, which is not ASCII and sends the text
    // through all the abbreviation rules.
    bool ascii = isAscii(out);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!abbreviationMayMatch(out, kAbbreviations[i].first, ascii)) continue;
        out = rules[i].first.replaceAll(out, rules[i].second);
        ascii = isAscii(out);
    }
    return normalizeNumbers(std::move(out));
}

std::string LuxTtsEnglishNormalizer::mapPunctuations(std::string_view text) {
    std::string out(text);
    for (const auto& [from, to] : kPunctuation) out = replacingAll(std::move(out), from, to);
    return out;
}

std::string LuxTtsEnglishNormalizer::cardinalWords(std::int64_t n) {
    // The magnitude is taken unsigned: negating the smallest value would
    // overflow.
    if (n < 0) return "minus " + magnitudeWords(0 - static_cast<std::uint64_t>(n));
    return magnitudeWords(static_cast<std::uint64_t>(n));
}

std::string LuxTtsEnglishNormalizer::ordinalWords(std::string_view s) {
    std::size_t runEnd = 0;
    // Measures the leading number in bytes while stepping by whole characters, so the cut never
    // falls inside one. Should the run hold number characters other than ASCII digits, parseInt64
    // refuses it and the input is returned unchanged.
    for (const std::string& character : unicode::graphemes(s)) {
        const std::vector<char32_t> scalars = unicode::scalars(character);
        if (scalars.empty() || !unicode::isNumber(scalars.front())) break;
        runEnd += character.size();
    }
    const std::optional<std::int64_t> value = runEnd == 0 ? std::nullopt : parseInt64(s.substr(0, runEnd));
    if (!value) return std::string(s);
    return ordinalize(cardinalWords(*value));
}

std::string LuxTtsEnglishNormalizer::ordinalize(std::string_view words) {
    // Compound numbers join with a hyphen or a space, and the separator found is put back:
    // "twenty-two" splits into "twenty" and "two" and returns as "twenty-second".
    const std::size_t separator = words.find_last_of(" -");
    const std::string_view last = separator == std::string_view::npos ? words : words.substr(separator + 1);
    const std::string_view head = separator == std::string_view::npos ? std::string_view() : words.substr(0, separator);
    std::string ordinal;
    for (const auto& [cardinal, irregular] : kIrregularOrdinals)
        if (cardinal == last) ordinal = irregular;
    if (ordinal.empty()) {
        // A final y turns into "ieth", as in "twenty" to "twentieth"; the rest take "th", as in
        // "one hundred" to "one hundredth".
        if (!last.empty() && last.back() == 'y')
            ordinal = std::string(last.substr(0, last.size() - 1)) + "ieth";
        else
            ordinal = std::string(last) + "th";
    }
    if (head.empty()) return ordinal;
    return std::string(head) + words[separator] + ordinal;
}

}  // namespace zuruduve
