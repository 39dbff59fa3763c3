#pragma once
// Reads a run of digits as a Japanese number in kana: up to nine digits as a
// cardinal (tens, hundreds, thousands, man and oku), longer runs digit by
// digit. Grouping commas are dropped; a decimal point reads てん followed by
// the decimal digits one by one. Pure functions over one fixed table.
#include <map>
#include <string>
#include <string_view>

namespace zuruduve {

class JapaneseNumberReader {
public:
    // The reading without separators; a character that is not a digit reads as nothing.
    static std::string hiragana(std::string_view digits);

    // The 22 readings: the digits, ".", 10, 100, 1000, 10000, 100000000, the
    // sound-changed hundreds and thousands, and 01000 (one thousand inside a
    // larger number).
    static const std::map<std::string, std::string>& table();
};

}  // namespace zuruduve
