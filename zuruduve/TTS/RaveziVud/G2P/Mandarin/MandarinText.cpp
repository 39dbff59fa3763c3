/*
 * Supplies canonical keys and character counts through a cheap pass over the UTF-8 bytes, turning
 * to the Unicode library when that pass cannot decide. nextScalar does the decoding for the
 * others, and in mayNeedNfc and characterCount a malformed sequence counts as undecided.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinText.hpp"

#include "platform/system/Unicode.hpp"

namespace zuruduve::mandarintext {

namespace {

// Decodes one UTF-8 scalar at `i` (advancing it); false on a malformed one.
bool nextScalar(std::string_view s, std::size_t& i, char32_t& out) {
    // Needs `i` inside the text. On failure `i` does not move, so a caller has to stop rather than
    // loop. For E4 B8 AD the pieces 4, 38 and 2D (hex) combine to U+4E2D.
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t c = 0;
    if (b < 0x80) { out = b; ++i; return true; }
    if ((b & 0xE0) == 0xC0) { len = 2; c = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { len = 3; c = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { len = 4; c = b & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) return false;
        c = (c << 6) | (cb & 0x3F);
    }
    i += len;
    out = c;
    return true;
}

}  // namespace

bool isNfcStable(char32_t c) {
    // U+3099 and U+309A are left out of the kana range because they combine with the kana before
    // them: か and U+3099 compose to が.
    return c < 0x300 || (c >= 0x3000 && c <= 0x30FF && c != 0x3099 && c != 0x309A) ||
           (c >= 0x3100 && c <= 0x312F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0x20000 && c <= 0x2A6DF);
}

bool mayNeedNfc(std::string_view text) {
    std::size_t i = 0;
    char32_t c = 0;
    while (i < text.size())
        if (!nextScalar(text, i, c) || !isNfcStable(c)) return true;
    return false;
}

std::string nfcKey(std::string_view text) {
    return mayNeedNfc(text) ? platform::system::unicode::nfc(text) : std::string(text);
}

std::size_t characterCount(std::string_view text) {
    std::size_t i = 0, count = 0;
    char32_t c = 0;
    while (i < text.size()) {
        // Each of these is a character of its own unless a mark or joiner
        // follows, and those take the slow path.
        const bool simple = nextScalar(text, i, c) && ((c >= 0x20 && c < 0x7F) || (c >= 0x3400 && c <= 0x4DBF) ||
                                                      (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x2A6DF));
        // The whole text is counted again, since a mark may belong to a character already counted:
        // e followed by U+0301 is one character, not two.
        if (!simple) return platform::system::unicode::graphemeCount(text);
        ++count;
    }
    return count;
}

char32_t firstScalar(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t i = 0;
    char32_t c = 0;
    return nextScalar(text, i, c) ? c : 0xFFFD;
}

}  // namespace zuruduve::mandarintext
