#pragma once
// Character tests and small parsers shared by the synthesis text front end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve::ttstext {

// The code point has a Unicode numeric type (decimal, digit or numeric):
// digits of any script, vulgar fractions, Roman-numeral symbols and the like.
bool hasNumericType(char32_t scalar);
bool isAlphabetic(char32_t scalar);
// Emoji or Emoji_Presentation; the first includes the ASCII digits, "#" and "*".
bool isEmoji(char32_t scalar);
// The first code point of a UTF-8 text, or U+FFFD for an empty or broken one.
char32_t firstScalar(std::string_view text);
// A number character: a character whose first code point has a numeric type.
bool isNumberCharacter(std::string_view character);
// True when any code point of the text has a numeric type.
bool containsNumeric(std::string_view text);

bool isAscii(std::string_view text);

// An optional single "+" or "-" followed by ASCII digits, within the signed
// 64-bit range; anything else (the empty text too) is not a whole number.
std::optional<std::int64_t> parseWholeNumber(std::string_view text);

// The text itself when it is valid UTF-8, else a copy with every broken
// sequence replaced by U+FFFD, so that offsets from the regex and grapheme
// helpers always index the text that is edited.
std::string validUtf8(std::string_view text);

}  // namespace zuruduve::ttstext
