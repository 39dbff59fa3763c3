/*
 * Classifies code points through ICU properties, and parses or repairs small pieces of UTF-8 text.
 * The scalar tests take one code point, while the text-level ones decode first: isNumberCharacter
 * looks at the leading scalar alone. The functions keep no state and can be called in any order.
 */
#include "zuruduve/TTS/Shared/TtsText.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "platform/system/Unicode.hpp"

namespace zuruduve::ttstext {

namespace unicode = platform::system::unicode;

bool hasNumericType(char32_t scalar) {
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isAlphabetic(char32_t scalar) { return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC) != 0; }

bool isEmoji(char32_t scalar) {
    auto c = static_cast<UChar32>(scalar);
    return u_hasBinaryProperty(c, UCHAR_EMOJI) != 0 || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION) != 0;
}

char32_t firstScalar(std::string_view text) {
    if (text.empty()) return U'\uFFFD';
    auto b = static_cast<unsigned char>(text[0]);
    if (b < 0x80) return b;
    // The lead byte gives the sequence length, so one character is decoded however long the text
    // is, and the min keeps a cut-off ending inside the view. For "é9" the lead byte 0xC3 gives 2,
    // which leaves the digit out.
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    auto sc = unicode::scalars(text.substr(0, std::min(len, text.size())));
    return sc.empty() ? U'\uFFFD' : sc.front();
}

bool isNumberCharacter(std::string_view character) {
    return !character.empty() && hasNumericType(firstScalar(character));
}

bool isAscii(std::string_view text) {
    for (unsigned char b : text)
        if (b >= 0x80) return false;
    return true;
}

bool containsNumeric(std::string_view text) {
    // Among ASCII characters only 0 to 9 have a numeric type, so a byte scan replaces decoding and
    // property lookups.
    if (isAscii(text)) {
        for (unsigned char b : text)
            if (b >= '0' && b <= '9') return true;
        return false;
    }
    for (char32_t c : unicode::scalars(text))
        if (hasNumericType(c)) return true;
    return false;
}

std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    std::size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate the magnitude as unsigned; the negative range is one larger.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        char ch = text[i];
        if (ch < '0' || ch > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(ch - '0');
        // Tested before multiplying, so value never passes limit. For a positive number,
        // 922337203685477580 accepts a next digit 7 and refuses 8, because (limit - 8) / 10 is
        // 922337203685477579.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // Negated in unsigned arithmetic, since the magnitude 2^63 has no positive signed form; it
    // maps to itself and converts to the smallest value.
    if (negative) return static_cast<std::int64_t>(~value + 1);
    return static_cast<std::int64_t>(value);
}

std::string validUtf8(std::string_view text) {
    if (unicode::isValidUtf8(text)) return std::string(text);
    return unicode::fromScalars(unicode::scalars(text));
}

}  // namespace zuruduve::ttstext
