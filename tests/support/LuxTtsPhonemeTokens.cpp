/*
 * Generates the token table as one "symbol, tab, id" line per symbol, numbering the symbols by
 * their position in a fixed string.
 */
#include "tests/support/LuxTtsPhonemeTokens.hpp"

#include <string_view>

#include "platform/system/Unicode.hpp"

namespace testsupport {

std::string luxTtsPhonemeTokensTxt() {
    static constexpr std::u32string_view kSymbols =
        U" !\"(),-.:;?"
        U"abcdefghijklmnopqrstuvwxyz"
        U"\u00E6\u00E7\u00F0\u00F8\u014B\u0153\u0250\u0251\u0252\u0254\u0255\u0259\u025A\u025B\u025C\u0261\u0263"
        U"\u0268\u026A\u026C\u0272\u0279\u027E\u0283\u0289\u028A\u028C\u0292\u0294\u02C8\u02CC\u02D0\u03B8\u1D7B";
    std::string out = "_\t0\n";
    // Id 0 is the pad, so the blank gets 1 and "a" gets 12; reordering the string renumbers the
    // symbols.
    int id = 1;
    for (char32_t c : kSymbols) out += platform::system::unicode::fromScalar(c) + "\t" + std::to_string(id++) + "\n";
    return out;
}

}  // namespace testsupport
