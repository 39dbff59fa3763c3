#include "zuruduve/Shared/StringUtils.hpp"

#include <string>

#include "platform/system/Unicode.hpp"

namespace zuruduve::StringUtils {

namespace {

// ASCII without CR: every byte is a character of its own and its own normal
// form (CR LF would be one character).
bool isPlainAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80 || c == '\r') return false;
    return true;
}

std::vector<std::string> normalisedCharacters(std::string_view s) {
    std::vector<std::string> chars = platform::system::unicode::graphemes(s);
    for (auto& c : chars) c = platform::system::unicode::nfc(c);
    return chars;
}

}  // namespace

int levenshteinDistance(std::string_view a, std::string_view b) {
    if (isPlainAscii(a) && isPlainAscii(b))
        return detail::editDistance(a, b);
    return levenshteinDistance(normalisedCharacters(a), normalisedCharacters(b));
}

}  // namespace zuruduve::StringUtils
