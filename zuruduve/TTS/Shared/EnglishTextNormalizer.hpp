#pragma once
// Spells out the numerals of English text before lexicon lookup and G2P:
// roman-numeral list markers ("(iv)", "ii."), clock times, negative numbers,
// decades, numbers with thousands separators, decimals, ordinals, digit
// strings with a leading zero, years and plain integers. Every other
// character stays where it was.
#include <string>
#include <string_view>

namespace zuruduve {

struct EnglishTextNormalizer {
    // Never fails; text without numerals or list markers comes back unchanged.
    static std::string normalize(std::string_view text);

    // Compiles a fresh copy of every expression the normaliser uses and
    // returns how many there are. The shared copy is built once, on first use;
    // this lets a benchmark price that first use.
    static int compileExpressions();
};

}  // namespace zuruduve
