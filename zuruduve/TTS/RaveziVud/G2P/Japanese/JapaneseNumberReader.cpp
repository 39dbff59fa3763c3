/*
 * Turns a digit string into kana by splitting it into groups of four. hiragana() drops the commas
 * and cuts at the first point, integerReading() picks cardinal or digit-by-digit reading, and
 * convert() dispatches on length. The group helpers hand ever shorter tails down to one(), which
 * looks a digit up in table(). They index without checking lengths, so callers must pass exactly
 * the size each expects.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseNumberReader.hpp"

#include <algorithm>
#include <vector>

namespace zuruduve {

namespace {

// Parts are joined with single spaces, which hiragana() removes at the end.
std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + " " + b;
}

std::string one(char d) {
    const auto& t = JapaneseNumberReader::table();
    const auto it = t.find(std::string(1, d));
    return it == t.end() ? std::string() : it->second;
}

std::string two(std::string_view ab) {
    const char a = ab[0], b = ab[1];
    if (a == '0') return one(b);
    if (ab == "10") return "じゅう";
    if (a == '1') return join("じゅう", one(b));
    if (b == '0') return join(one(a), "じゅう");
    return join(join(one(a), "じゅう"), one(b));
}

// Callers strip or test for a leading zero first, so a zero never gets a hundreds word here.
std::string three(std::string_view abc) {
    const char a = abc[0];
    std::string hundreds;
    switch (a) {
        case '1': hundreds = "ひゃく"; break;
        case '3': hundreds = "さんびゃく"; break;
        case '6': hundreds = "ろっぴゃく"; break;
        case '8': hundreds = "はっぴゃく"; break;
        default: hundreds = join(one(a), "ひゃく");
    }
    if (abc[1] == '0' && abc[2] == '0') return hundreds;
    if (abc[1] == '0') return join(hundreds, one(abc[2]));
    return join(hundreds, two(abc.substr(1)));
}

// `standalone` is true for a whole number of four digits: "1000" reads せん, but the tail of "11000"
// reads いっせん. Leading zeros shrink the group, so "0045" goes to two().
std::string four(std::string_view group, bool standalone) {
    if (group.size() == 4 && group == "0000") return {};
    while (!group.empty() && group.front() == '0') group.remove_prefix(1);
    if (group.size() == 3) return three(group);
    if (group.size() == 2) return two(group);
    if (group.size() == 1) return one(group[0]);
    if (group.size() != 4) return {};
    std::string thousands;
    switch (group[0]) {
        case '1': thousands = standalone ? "せん" : "いっせん"; break;
        case '3': thousands = "さんぜん"; break;
        case '8': thousands = "はっせん"; break;
        default: thousands = join(one(group[0]), "せん");
    }
    if (group.substr(1) == "000") return thousands;
    if (group[1] == '0') return join(thousands, two(group.substr(2)));
    return join(thousands, three(group.substr(1)));
}

// Needs five to nine digits. "12345" splits into head "1" and tail "2345", giving いちまん and then
// にせんさんびゃくよんじゅうご.
std::string longNumber(std::string_view digits) {
    const std::string_view head = digits.substr(0, digits.size() - 4);
    const std::string_view tail = digits.substr(digits.size() - 4);
    std::string out;
    switch (head.size()) {
        case 1: out = join(one(head[0]), "まん"); break;
        case 2: out = join(two(head), "まん"); break;
        case 3: out = join(three(head), "まん"); break;
        case 4: out = join(four(head, false), "まん"); break;
        default: {
            // Nine digits leave a head of five: one oku digit and four man digits. With
            // "100000000" the man digits are "0000", so まん is left out and the result is いちおく.
            const std::string_view rest = head.substr(1);
            out = join(join(one(head[0]), "おく"), four(rest, false));
            if (rest != "0000") out = join(out, "まん");
        }
    }
    return join(out, four(tail, false));
}

std::string convert(std::string_view digits) {
    switch (digits.size()) {
        case 1: return one(digits[0]);
        case 2: return two(digits);
        case 3: return three(digits);
        case 4: return four(digits, true);
        default: return longNumber(digits);
    }
}

std::string integerReading(std::string digits) {
    if (digits.empty()) return {};
    // The length is tested before zeros are stripped, so ten digits with leading zeros are still
    // read one by one.
    if (digits.size() > 9) {
        std::string out;
        for (char c : digits) out += one(c);
        return out;
    }
    // Stops before the last digit: "007" becomes "7", while "000" keeps one "0" and reads ゼロ.
    std::size_t zeros = 0;
    while (zeros + 1 < digits.size() && digits[zeros] == '0') ++zeros;
    std::string out = convert(std::string_view(digits).substr(zeros));
    std::erase(out, ' ');
    return out;
}

}  // namespace

// two(), three() and four() spell their unit words as literals, so a changed reading must be
// edited there too.
const std::map<std::string, std::string>& JapaneseNumberReader::table() {
    static const std::map<std::string, std::string> t = {
        {".", "てん"},      {"0", "ゼロ"},        {"1", "いち"},        {"2", "に"},
        {"3", "さん"},      {"4", "よん"},        {"5", "ご"},          {"6", "ろく"},
        {"7", "なな"},      {"8", "はち"},        {"9", "きゅう"},      {"10", "じゅう"},
        {"100", "ひゃく"},  {"1000", "せん"},     {"10000", "まん"},    {"100000000", "おく"},
        {"300", "さんびゃく"}, {"600", "ろっぴゃく"}, {"800", "はっぴゃく"}, {"3000", "さんぜん"},
        {"8000", "はっせん"}, {"01000", "いっせん"},
    };
    return t;
}

std::string JapaneseNumberReader::hiragana(std::string_view digits) {
    std::string s(digits);
    std::erase(s, ',');
    // A decimal part reads てん and then each digit on its own.
    const std::size_t point = s.find('.');
    if (point == std::string::npos) return integerReading(std::move(s));
    // An empty integer part adds nothing, so ".5" reads てんご. A second point is found in the table
    // like a digit and reads てん again.
    std::string out = integerReading(s.substr(0, point)) + table().at(".");
    for (char c : s.substr(point + 1)) out += one(c);
    return out;
}

}  // namespace zuruduve
