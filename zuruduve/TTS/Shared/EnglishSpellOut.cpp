/*
 * Turns a signed integer into words by cutting its magnitude into groups of three digits, lowest
 * first, then reading the groups back from the highest. Each non-zero group is spelled by one
 * helper and followed by the scale name at the same index.
 */
#include "zuruduve/TTS/Shared/EnglishSpellOut.hpp"

namespace zuruduve {

namespace {

constexpr const char* kBelowTwenty[] = {
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen",
};
// The first two entries are blank because a remainder below twenty is looked up in the other
// table.
constexpr const char* kTens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
// Group names by power of one thousand; 2^64 stays below one sextillion.
constexpr const char* kScales[] = {"", "thousand", "million", "billion", "trillion", "quadrillion", "quintillion"};

// Expects 1 to 999: 342 gives "three hundred forty-two", while 0 would append "zero", so the
// caller skips empty groups.
void appendBelowThousand(std::string& out, unsigned value) {
    unsigned hundreds = value / 100, rest = value % 100;
    if (hundreds != 0) {
        out += kBelowTwenty[hundreds];
        out += " hundred";
        if (rest == 0) return;
        out += ' ';
    }
    if (rest < 20) {
        out += kBelowTwenty[rest];
    } else {
        out += kTens[rest / 10];
        if (rest % 10 != 0) {
            out += '-';
            out += kBelowTwenty[rest % 10];
        }
    }
}

}  // namespace

std::string EnglishSpellOut::cardinal(std::int64_t value) {
    if (value == 0) return "zero";
    std::string out;
    // The magnitude as unsigned, so that the most negative value works too.
    std::uint64_t magnitude = static_cast<std::uint64_t>(value);
    if (value < 0) {
        out = "minus ";
        // Two's-complement negation without signed overflow: -5 arrives as 2^64 - 5, its
        // complement is 4, and adding one gives 5.
        magnitude = ~magnitude + 1;
    }
    unsigned groups[7] = {};
    int top = 0;
    for (int g = 0; magnitude != 0; ++g, magnitude /= 1000) {
        groups[g] = static_cast<unsigned>(magnitude % 1000);
        top = g;
    }
    bool first = true;
    for (int g = top; g >= 0; --g) {
        // 1000005 splits into 5, 0 and 1; the empty middle group is passed over, scale name
        // included, giving "one million five".
        if (groups[g] == 0) continue;
        if (!first) out += ' ';
        first = false;
        appendBelowThousand(out, groups[g]);
        if (g != 0) {
            out += ' ';
            out += kScales[g];
        }
    }
    return out;
}

}  // namespace zuruduve
