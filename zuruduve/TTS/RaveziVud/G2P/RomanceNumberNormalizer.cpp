/*
 * Replaces numerals in Spanish or French text with words. normalize scans with one pattern per
 * language, copies the text between matches unchanged and hands each match to read. That function
 * strips a percent sign, separates integer from decimals, and picks either the cardinal builders
 * or digit-by-digit reading. The builders split a number into quotient and remainder, recurse on
 * the larger parts and expect values of zero or more. Settings and compiled patterns are
 * per-language statics shared by all calls.
 */
#include "zuruduve/TTS/RaveziVud/G2P/RomanceNumberNormalizer.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/RomanceText.hpp"

namespace zuruduve {

namespace {

namespace uc = platform::system::unicode;
using Language = RomanceNumberNormalizer::Language;

// Integer parts from 10^12 upwards are read digit by digit. Below it the French count of milliards
// stays under 1000 and the Spanish count of millions under 1,000,000.
constexpr std::int64_t wordLimit = 1'000'000'000'000;

const std::array<const char*, 30> spanishUnits = {
    "cero",       "un",          "dos",        "tres",        "cuatro",     "cinco",
    "seis",       "siete",       "ocho",       "nueve",       "diez",       "once",
    "doce",       "trece",       "catorce",    "quince",      "dieciséis",  "diecisiete",
    "dieciocho",  "diecinueve",  "veinte",     "veintiún",    "veintidós",  "veintitrés",
    "veinticuatro", "veinticinco", "veintiséis", "veintisiete", "veintiocho", "veintinueve"};
// The first three entries are never used, as numbers up to 29 have their own word in spanishUnits.
const std::array<const char*, 10> spanishTens = {"",          "",         "",        "treinta", "cuarenta",
                                                 "cincuenta", "sesenta",  "setenta", "ochenta", "noventa"};
const std::array<const char*, 10> spanishHundreds = {"",           "ciento",     "doscientos",  "trescientos",
                                                     "cuatrocientos", "quinientos", "seiscientos", "setecientos",
                                                     "ochocientos",   "novecientos"};
const std::array<const char*, 20> frenchUnits = {"zéro",   "un",     "deux",    "trois",    "quatre",
                                                 "cinq",   "six",    "sept",    "huit",     "neuf",
                                                 "dix",    "onze",   "douze",   "treize",   "quatorze",
                                                 "quinze", "seize",  "dix-sept", "dix-huit", "dix-neuf"};
// Ends at soixante because 70 to 99 are built from soixante or quatre-vingt plus a unit word.
const std::array<const char*, 7> frenchTens = {"", "", "vingt", "trente", "quarante", "cinquante", "soixante"};

struct Settings {
    // Spliced into the patterns as it stands, so it must be a valid regular-expression class.
    const char* groupClass;
    const char* percentSuffix;
    const char* decimalWord;
    const char* zeroWord;
    const char* percentWords;
};

const Settings& settings(Language language) {
    static const Settings spanish{"[.]", "%?", "coma", "cero", " por ciento"};
    static const Settings french{"[.\\u00A0\\u202F ]", "(?:[\\u00A0\\u202F ]?%)?", "virgule", "zéro", " pour cent"};
    return language == Language::spanish ? spanish : french;
}

// The scanning pattern and the anchored grouped-integer pattern, compiled once.
struct Patterns {
    std::optional<uc::Regex> search;
    std::optional<uc::Regex> grouped;
};

Patterns compile(Language language) {
    const Settings& s = settings(language);
    Patterns p;
    try {
        // The grouped form comes first because alternatives are tried in order: 1.234.567 would
        // otherwise stop after 1.234. A text such as 3.14 lacks three digits after the period and
        // falls to the second form.
        p.search.emplace(std::string("\\d{1,3}(?:") + s.groupClass + "\\d{3})+(?:,\\d+)?" + s.percentSuffix +
                         "|\\d+(?:[,.]\\d+)?" + s.percentSuffix);
        p.grouped.emplace(std::string("^\\d{1,3}(") + s.groupClass + "\\d{3})+$");
    } catch (const std::exception&) {
        // An empty search pattern is the failure signal: normalize then returns its text unchanged
        // and never reaches read.
        p.search.reset();
    }
    return p;
}

const Patterns& patterns(Language language) {
    static const Patterns spanish = compile(Language::spanish);
    static const Patterns french = compile(Language::french);
    return language == Language::spanish ? spanish : french;
}

const char* unitWord(Language language, int digit) {
    return language == Language::spanish ? spanishUnits[static_cast<std::size_t>(digit)]
                                         : frenchUnits[static_cast<std::size_t>(digit)];
}

// ASCII digits only, within int64.
std::optional<std::int64_t> parseInt64(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Tests before multiplying, as signed overflow is undefined. With 922337203685477580 read
        // so far, a next digit 7 still fits and 8 is refused.
        if (value > (INT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Each character of `text` as its own piece, digits (of any script) read
// with the unit words; pieces joined with single spaces.
std::string digitByDigit(std::string_view text, Language language) {
    std::string out;
    for (const std::string& g : uc::graphemes(text)) {
        const auto scalars = uc::scalars(g);
        // A character of several scalars is never taken as a digit; like any other non-digit it is
        // copied unchanged.
        const int value = scalars.size() == 1 ? uc::decimalDigitValue(scalars[0]) : -1;
        if (!out.empty()) out += ' ';
        out += value >= 0 ? std::string(unitWord(language, value)) : g;
    }
    return out;
}

std::string spanishBelowThousand(std::int64_t n) {
    if (n == 100) return "cien";
    std::vector<std::string> parts;
    if (n >= 100) parts.emplace_back(spanishHundreds[static_cast<std::size_t>(n / 100)]);
    const std::int64_t r = n % 100;
    // The remainder is spoken when it is not zero, or when the whole number is: 200 gives only
    // doscientos, while 0 gives cero.
    if (n == 0 || r > 0) {
        if (r <= 29) {
            parts.emplace_back(spanishUnits[static_cast<std::size_t>(r)]);
        } else {
            std::string part = spanishTens[static_cast<std::size_t>(r / 10)];
            if (r % 10 > 0) part += std::string(" y ") + spanishUnits[static_cast<std::size_t>(r % 10)];
            parts.push_back(std::move(part));
        }
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

std::string spanish(std::int64_t n) {
    if (n < 1000) return spanishBelowThousand(n);
    if (n < 1'000'000) {
        // One thousand is a bare mil without a unit; 2500 gives dos mil quinientos.
        std::string out = n < 2000 ? std::string("mil") : spanishBelowThousand(n / 1000) + " mil";
        if (n % 1000 > 0) out += " " + spanishBelowThousand(n % 1000);
        return out;
    }
    // The quotient may itself exceed 999, hence the recursion: 5,000,000,000 gives cinco mil
    // millones.
    std::string out = n < 2'000'000 ? std::string("un millón") : spanish(n / 1'000'000) + " millones";
    if (n % 1'000'000 > 0) out += " " + spanish(n % 1'000'000);
    return out;
}

std::string frenchBelowHundred(std::int64_t n) {
    const auto u = static_cast<std::size_t>(n % 10);
    if (n < 20) return frenchUnits[static_cast<std::size_t>(n)];
    if (n < 70) {
        const std::string tens = frenchTens[static_cast<std::size_t>(n / 10)];
        if (u == 0) return tens;
        // 21 gives vingt et un, while 22 gives vingt-deux.
        if (u == 1) return tens + " et un";
        return tens + "-" + frenchUnits[u];
    }
    // Seventies count on from sixty with the words for 10 to 19: 75 has u = 5 and takes entry 15,
    // soixante-quinze. Only 71 is joined with et.
    if (n < 80) return n == 71 ? std::string("soixante et onze") : std::string("soixante-") + frenchUnits[10 + u];
    if (n == 80) return "quatre-vingts";
    if (n < 90) return std::string("quatre-vingt-") + frenchUnits[u];
    // The same shift by ten serves the nineties: 95 gives quatre-vingt-quinze.
    return std::string("quatre-vingt-") + frenchUnits[10 + u];
}

std::string frenchBelowThousand(std::int64_t n) {
    std::vector<std::string> parts;
    // No un before cent in 100 to 199. From 200 on, cents takes its s only when nothing follows:
    // 200 is deux cents, 201 is deux cent un.
    if (n >= 100 && n < 200) parts.emplace_back("cent");
    else if (n >= 200) parts.push_back(std::string(frenchUnits[static_cast<std::size_t>(n / 100)]) + (n % 100 > 0 ? " cent" : " cents"));
    if (n == 0 || n % 100 > 0) parts.push_back(frenchBelowHundred(n % 100));
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

std::string french(std::int64_t n) {
    if (n < 1000) return frenchBelowThousand(n);
    if (n < 1'000'000) {
        std::string out = n < 2000 ? std::string("mille") : frenchBelowThousand(n / 1000) + " mille";
        const std::int64_t r = n % 1000;
        if (r == 0) return out;
        // Only 1001 takes et here, giving mille et un; 2001 gives deux mille un.
        if (n < 2000 && r == 1) return out + " et un";
        return out + " " + frenchBelowThousand(r);
    }
    if (n < 1'000'000'000) {
        std::string out = n < 2'000'000 ? std::string("un million") : french(n / 1'000'000) + " millions";
        if (n % 1'000'000 > 0) out += " " + french(n % 1'000'000);
        return out;
    }
    std::string out = n < 2'000'000'000 ? std::string("un milliard") : french(n / 1'000'000'000) + " milliards";
    if (n % 1'000'000'000 > 0) out += " " + french(n % 1'000'000'000);
    return out;
}

std::string cardinal(std::int64_t n, Language language) { return language == Language::spanish ? spanish(n) : french(n); }

using romancetext::endsWith;

std::string read(std::string_view match, Language language) {
    const Settings& s = settings(language);
    std::string number(match);
    bool percent = false;
    if (endsWith(number, "%")) {
        percent = true;
        number.pop_back();
        // Removes the space before the percent sign scalar by scalar, since a no-break space takes
        // more than one byte in UTF-8.
        while (!number.empty()) {
            auto scalars = uc::scalars(number);
            if (!uc::isWhitespaceOrNewline(scalars.back())) break;
            scalars.pop_back();
            number = uc::fromScalars(scalars);
        }
    }
    std::string integerPart = number;
    std::optional<std::string> decimalPart;
    // The comma is tested first because it marks decimals in both languages: 1.234,5 splits into
    // 1.234 and 5.
    if (const auto comma = number.find(','); comma != std::string::npos) {
        integerPart = number.substr(0, comma);
        // Must precede the period test, or 1.234 would be read as one point something instead of
        // 1234.
        decimalPart = number.substr(comma + 1);
    } else if (patterns(language).grouped && patterns(language).grouped->contains(number)) {
        // grouped integer, no decimal part
    } else if (const auto stop = number.find('.'); stop != std::string::npos) {
        integerPart = number.substr(0, stop);
        decimalPart = number.substr(stop + 1);
    }
    std::string digits;
    bool asciiOnly = true;
    // Drops the group separators, so 1.234 becomes 1234. A digit of another script rules out the
    // cardinal and leads to digit-by-digit reading.
    for (char32_t c : uc::scalars(integerPart)) {
        if (!uc::isNumber(c)) continue;
        if (c < '0' || c > '9') asciiOnly = false;
        digits += uc::fromScalar(c);
    }
    const auto value = asciiOnly ? parseInt64(digits) : std::nullopt;
    // Numbers are never lost: what cannot be read as a whole is read digit by digit.
    if (!value || *value >= wordLimit) return digitByDigit(match, language);

    std::string words = cardinal(*value, language);
    if (decimalPart && !decimalPart->empty()) {
        std::size_t zeros = 0;
        while (zeros < decimalPart->size() && (*decimalPart)[zeros] == '0') ++zeros;
        // Leading zeros are spoken one by one because the cardinal of the rest would lose them:
        // 3,05 gives tres coma cero cinco, and 2,00 gives dos coma cero cero.
        std::vector<std::string> list(zeros, s.zeroWord);
        const std::string rest = decimalPart->substr(zeros);
        if (!rest.empty()) {
            // The remaining decimals are read as one number, so 3,14 gives tres coma catorce;
            // digits too many for int64 are read singly.
            if (const auto decimals = parseInt64(rest)) list.push_back(cardinal(*decimals, language));
            else list.push_back(digitByDigit(rest, language));
        }
        words += std::string(" ") + s.decimalWord + " ";
        for (std::size_t i = 0; i < list.size(); ++i) words += (i ? " " : "") + list[i];
    }
    if (percent) words += s.percentWords;
    return words;
}

}  // namespace

std::string RomanceNumberNormalizer::normalize(std::string_view text, Language language) {
    const Patterns& p = patterns(language);
    if (!p.search) return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    std::size_t cursor = 0;
    for (const auto& m : p.search->allMatches(text)) {
        // Skipping a match that starts before the cursor keeps the length below from wrapping
        // around, and the end check keeps the cursor within the text for the final substr.
        if (m.begin < cursor || m.end > text.size()) continue;
        out.append(text.substr(cursor, m.begin - cursor));
        out += read(text.substr(m.begin, m.end - m.begin), language);
        cursor = m.end;
    }
    out.append(text.substr(cursor));
    return out;
}

}  // namespace zuruduve
