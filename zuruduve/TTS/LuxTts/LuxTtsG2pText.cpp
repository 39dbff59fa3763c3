// Character and case helpers of the LuxTTS G2P rules.
#include <algorithm>
#include <array>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsG2pData.hpp"

namespace zuruduve::luxttsg2p {

namespace unicode = platform::system::unicode;

namespace {

// Scalars that never join a neighbour into one grapheme cluster (Latin,
// IPA, spacing modifiers, Greek, basic Cyrillic, phonetic extensions): text
// made only of them splits into one character per scalar without ICU.
bool standsAlone(char32_t c) {
    return c < 0x300 || (c >= 0x370 && c < 0x483) || (c >= 0x1D00 && c < 0x1DC0);
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    if (isAscii(text) && text.find("\r\n") == std::string_view::npos) {
        out.reserve(text.size());
        for (char c : text) out.emplace_back(1, c);
        return out;
    }
    const auto spans = unicode::scalarSpans(text);
    // Ill-formed UTF-8 (never from the loaded data) is cut per scalar span so
    // that the pieces still add up to the input bytes.
    const bool simple =
        !unicode::isValidUtf8(text) ||
        (text.find("\r\n") == std::string_view::npos &&
         std::all_of(spans.begin(), spans.end(), [](const auto& s) { return standsAlone(s.scalar); }));
    if (!simple) return unicode::graphemes(text);
    out.reserve(spans.size());
    for (const auto& s : spans) out.emplace_back(text.substr(s.offset, s.length));
    return out;
}

std::string lastCharacter(std::string_view text) {
    if (text.empty()) return {};
    // Two ASCII bytes at the end (other than CR LF) are two characters: nothing
    // before an ASCII scalar joins it except a prepended mark, never ASCII.
    const auto ascii = [&](std::size_t fromEnd) {
        return static_cast<unsigned char>(text[text.size() - fromEnd]) < 0x80;
    };
    if (ascii(1) && (text.size() == 1 || (ascii(2) && text.substr(text.size() - 2) != "\r\n")))
        return std::string(1, text.back());
    auto chars = characters(text);
    return chars.empty() ? std::string() : std::move(chars.back());
}

std::string_view dropLastCharacter(std::string_view text) {
    const std::string last = lastCharacter(text);
    return text.substr(0, text.size() - last.size());
}

std::size_t characterCount(std::string_view text) {
    if (isAscii(text) && text.find("\r\n") == std::string_view::npos) return text.size();
    return characters(text).size();
}

std::string lower(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return unicode::toLower(text);
}

std::string upper(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    return unicode::toUpper(text);
}

// A character of one scalar has the Unicode case properties of that scalar;
// one of several counts as upper case when upper-casing leaves it unchanged
// and lower-casing does not (it is cased), and the other way round.
bool isUpperCharacter(std::string_view character) {
    const auto s = unicode::scalars(character);
    if (s.size() == 1) return unicode::isUppercase(s[0]);
    return !s.empty() && upper(character) == character && lower(character) != character;
}

bool isLowerCharacter(std::string_view character) {
    const auto s = unicode::scalars(character);
    if (s.size() == 1) return unicode::isLowercase(s[0]);
    return !s.empty() && lower(character) == character && upper(character) != character;
}

bool isLetterCharacter(std::string_view character) {
    if (character.empty()) return false;
    const unsigned char b = static_cast<unsigned char>(character[0]);
    if (b < 0x80) return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    const auto s = unicode::scalars(character);
    return !s.empty() && unicode::isLetter(s[0]);
}

bool isVowel(std::string_view character) {
    static const std::array<std::string_view, 19> vowels = {
        "a", "e", "i", "o", "u", "\u00E6", "\u0251", "\u0250", "\u0254", "\u0259",
        "\u025B", "\u025C", "\u026A", "\u028A", "\u028C", "\u0289", "\u0252", "\u025A", "\u1D7B"};
    return std::find(vowels.begin(), vowels.end(), character) != vowels.end();
}

bool isStressMark(std::string_view character) { return character == primaryStress || character == secondaryStress; }

std::string straightApostrophes(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    for (std::size_t i = 0; i < word.size();) {
        if (word.compare(i, 3, "\u2019") == 0) {
            out += '\'';
            i += 3;
        } else {
            out += word[i++];
        }
    }
    return out;
}

std::string foldedWord(std::string_view word) { return straightApostrophes(lower(word)); }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace zuruduve::luxttsg2p
