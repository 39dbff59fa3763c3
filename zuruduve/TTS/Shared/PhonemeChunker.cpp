/*
 * Splits text by first recording where each counting unit starts, a scalar or a grapheme cluster,
 * and then doing all window arithmetic in unit indexes. Byte offsets are used only to cut the
 * pieces out, so a cut cannot fall inside a unit. Each round looks backwards from the limit for a
 * break, emits a trimmed piece and skips the white space that follows.
 */
#include "zuruduve/TTS/Shared/PhonemeChunker.hpp"

#include <stdexcept>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/Shared/TtsText.hpp"

namespace zuruduve {

namespace {

namespace unicode = platform::system::unicode;

// Byte offsets of the unit starts, plus the end of the text.
std::vector<std::size_t> unitOffsets(const std::string& text, bool scalars) {
    std::vector<std::size_t> offsets;
    offsets.reserve(text.size() + 1);
    if (scalars) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so any other byte starts a scalar.
        for (std::size_t i = 0; i < text.size(); ++i)
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
    } else {
        std::size_t at = 0;
        for (const std::string& g : unicode::graphemes(text)) {
            offsets.push_back(at);
            at += g.size();
        }
    }
    // The closing offset gives the last unit an end as well, so n units need n + 1 entries.
    offsets.push_back(text.size());
    return offsets;
}

}  // namespace

const std::set<std::string>& PhonemeChunker::defaultBoundaryPunctuation() {
    static const std::set<std::string> set{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
    return set;
}

std::vector<std::string> PhonemeChunker::chunk(std::string_view input, int maxLength,
                                               const std::set<std::string>& boundaryPunctuation,
                                               bool countsUnicodeScalars) {
    if (maxLength < 1) throw std::invalid_argument("PhonemeChunker: maxLength must be at least 1");
    const std::string text = ttstext::validUtf8(input);
    const auto offsets = unitOffsets(text, countsUnicodeScalars);
    const std::size_t n = offsets.size() - 1;
    const auto limit = static_cast<std::size_t>(maxLength);
    std::vector<std::string> chunks;
    if (n == 0) return chunks;

    auto unit = [&](std::size_t k) { return std::string_view(text).substr(offsets[k], offsets[k + 1] - offsets[k]); };
    auto isSpace = [&](std::size_t k) { return unicode::isWhitespaceOrNewline(ttstext::firstScalar(unit(k))); };
    auto isBreak = [&](std::size_t k) {
        if (isSpace(k)) return true;
        if (boundaryPunctuation.empty()) return false;
        // The whole unit is compared, so when counting grapheme clusters a comma carrying a
        // combining mark is not a boundary.
        return boundaryPunctuation.count(std::string(unit(k))) != 0;
    };
    auto emit = [&](std::size_t from, std::size_t to) {
        std::string piece = unicode::trimWhitespaceAndNewlines(
            std::string_view(text).substr(offsets[from], offsets[to] - offsets[from]));
        if (!piece.empty()) chunks.push_back(std::move(piece));
    };

    // Text that already fits is not cut at punctuation, only trimmed.
    if (n <= limit) {
        emit(0, n);
        return chunks;
    }
    std::size_t i = 0;
    while (i < n && isSpace(i)) ++i;
    while (n - i > limit) {
        std::size_t end = i + limit;  // hard cut unless a break is found
        // With a limit of 5, "ab, cdef" is searched from "c" back to the blank, giving "ab," and
        // then "cdef". The break unit stays inside the window, so a piece never exceeds the limit.
        // The unit at i is not tested; the hard cut still advances by at least one unit.
        for (std::size_t k = i + limit - 1; k > i; --k) {
            if (isBreak(k)) {
                end = k + 1;
                break;
            }
        }
        emit(i, end);
        i = end;
        while (i < n && isSpace(i)) ++i;
    }
    if (i < n) emit(i, n);
    return chunks;
}

}  // namespace zuruduve
