/*
 * Breaks text into speakable pieces by descending through ever finer separators, and goes down a
 * level only where a piece is still too long. Entry is through chunk, which handles each paragraph
 * on its own, so no chunk spans two paragraphs. The sentence, comma and word levels share one
 * greedy packer and append to the same output vector, which keeps the chunks in reading order.
 * Lengths are counted in grapheme clusters, while the cutting itself works on byte offsets.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3TextChunker.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Regex.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {


const char* const kParagraphBreak = "\\n\\s*\\n";
const char* const kSentenceBreak = "([.!?])\\s+";

// Compared case-sensitively against the text up to and including the punctuation. The inner dots
// of "Ph.D." have no whitespace after them, so only its last dot matches kSentenceBreak and the
// whole form is compared there.
constexpr std::array<const char*, 21> kAbbreviations{"Dr.",  "Mr.",  "Mrs.", "Ms.",  "Prof.", "Sr.",  "Jr.",
                                                     "St.",  "Ave.", "Rd.",  "Blvd.", "Dept.", "Inc.", "Ltd.",
                                                     "Co.",  "Corp.", "etc.", "vs.",  "i.e.",  "e.g.", "Ph.D."};

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::size_t length(const std::string& s) { return unicode::graphemeCount(s); }

// The shared packing rule; `tooLong` handles an over-long piece (none: the piece is kept whole).
void pack(const std::vector<std::string>& pieces, const std::string& joiner, int maxLen,
          std::vector<std::string>& chunks,
          const std::function<void(const std::string&)>& tooLong) {
    // A negative maxLen must become 0 before the cast, or it would wrap to a huge limit. With 0,
    // every non-empty piece is over-long and the text ends up as one word per chunk.
    const auto limit = static_cast<std::size_t>(maxLen < 0 ? 0 : maxLen);
    const std::size_t joinLength = length(joiner);
    // Greedy filling with limit 10 and joiner " ": "one" and "two" give 3+1+3=7 and stay together;
    // "three" would make 7+1+5=13, so "one two" is closed and "three" starts the next chunk.
    std::string current;
    std::size_t currentLength = 0;
    auto close = [&] {
        const std::string trimmed = unicode::trimWhitespaceAndNewlines(current);
        if (!trimmed.empty()) chunks.push_back(trimmed);
        current.clear();
        currentLength = 0;
    };
    for (const auto& piece : pieces) {
        if (piece.empty()) continue;
        const std::size_t pieceLength = length(piece);
        if (tooLong && pieceLength > limit) {
            // Flush first: tooLong appends to the same chunks vector, so text gathered earlier has
            // to be there before the parts of this piece.
            close();
            tooLong(piece);
            continue;
        }
        if (current.empty()) {
            current = piece;
            currentLength = pieceLength;
        } else if (currentLength + joinLength + pieceLength > limit) {
            close();
            current = piece;
            currentLength = pieceLength;
        } else {
            current += joiner;
            current += piece;
            currentLength += joinLength + pieceLength;
        }
    }
    close();
}

// The matches of `pattern` in `text`; none when it cannot be compiled.
std::vector<unicode::RegexMatch> matchesOf(const char* pattern, const std::string& text) {
    const auto* re = supertonic3regex::compiled(pattern);
    return re ? re->allMatches(text) : std::vector<unicode::RegexMatch>{};
}

}  // namespace

// The separator itself is dropped. A run such as "\n\n\n" is one break, because the whitespace
// between the outer newlines is part of the match.
std::vector<std::string> Supertonic3TextChunker::splitParagraphs(const std::string& text) {
    const auto matches = matchesOf(kParagraphBreak, text);
    if (matches.empty()) return {text};
    std::vector<std::string> out;
    std::size_t start = 0;
    for (const auto& m : matches) {
        out.push_back(text.substr(start, m.begin - start));
        start = m.end;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Each piece keeps its punctuation and the whitespace after it. "Dr. Smith left. He ran." gives
// "Dr. Smith left. " and "He ran."; the last dot has no whitespace behind it and so makes no
// match.
std::vector<std::string> Supertonic3TextChunker::splitSentences(const std::string& text) {
    const auto matches = matchesOf(kSentenceBreak, text);
    if (matches.empty()) return {text};
    std::vector<std::string> out;
    std::size_t start = 0;
    for (const auto& m : matches) {
        if (m.begin < start) continue;
        const std::string punctuation = text.substr(m.begin, 1);
        const std::string candidate = unicode::trimWhitespace(text.substr(start, m.begin - start)) + punctuation;
        bool abbreviation = false;
        for (const char* a : kAbbreviations)
            if (endsWith(candidate, a)) {
                abbreviation = true;
                break;
            }
        // Leaving start where it is joins the abbreviation to the text that follows, up to the
        // next real break.
        if (abbreviation) continue;
        out.push_back(text.substr(start, m.end - start));
        start = m.end;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Last level: with no tooLong handler, a single word above the limit becomes a chunk of its own.
void Supertonic3TextChunker::packWords(const std::string& text, int maxLen, std::vector<std::string>& chunks) {
    pack(unicode::splitOnWhitespace(text), " ", maxLen, chunks, nullptr);
}

// Commas are removed by the split and put back by the joiner, so only pieces packed into the same
// chunk have one between them. Text without a comma yields a single piece, which goes on to
// packWords if it is too long.
void Supertonic3TextChunker::packCommas(const std::string& text, int maxLen, std::vector<std::string>& chunks) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        pieces.push_back(unicode::trimWhitespaceAndNewlines(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    pack(pieces, ", ", maxLen, chunks, [&](const std::string& piece) { packWords(piece, maxLen, chunks); });
}

void Supertonic3TextChunker::packSentences(const std::string& text, int maxLen, std::vector<std::string>& chunks) {
    std::vector<std::string> pieces;
    for (const auto& s : splitSentences(text)) pieces.push_back(unicode::trimWhitespaceAndNewlines(s));
    pack(pieces, " ", maxLen, chunks, [&](const std::string& piece) { packCommas(piece, maxLen, chunks); });
}

std::vector<std::string> Supertonic3TextChunker::chunk(const std::string& text, int maxLen) {
    const std::string trimmed = unicode::trimWhitespaceAndNewlines(text);
    std::vector<std::string> chunks;
    if (trimmed.empty()) return chunks;
    for (const auto& paragraph : splitParagraphs(trimmed)) {
        const std::string p = unicode::trimWhitespaceAndNewlines(paragraph);
        if (p.empty()) continue;
        // A paragraph that fits is emitted unchanged, with its inner line breaks, and is not
        // merged with a short neighbour.
        if (length(p) > static_cast<std::size_t>(maxLen < 0 ? 0 : maxLen)) packSentences(p, maxLen, chunks);
        else chunks.push_back(p);
    }
    return chunks;
}

}  // namespace zuruduve
