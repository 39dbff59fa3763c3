// The LuxTTS phonemiser's entry: normalised text cut into tokens, words,
// hyphenated compounds and punctuation, then into clauses at punctuation,
// and the clause pronunciations joined with the punctuation that is kept.
#include "zuruduve/TTS/LuxTts/LuxTtsG2p.hpp"

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsEnglishNormalizer.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsG2pData.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

// Text is normalised, made valid UTF-8 and cut into tokens that carry scalar positions, and these
// become entries holding either something to pronounce or a punctuation string. One pass over the
// entries gathers items until punctuation flushes them through phonemizeClause, so a clause is
// pronounced only once its last item is known. Positions are kept because touching a neighbour
// changes how punctuation reads. The items and their break flags grow and empty together, one flag
// per item.
struct RawToken {
    std::string text;
    std::size_t start = 0, end = 0;  // scalar positions, end exclusive
    char32_t first = 0;
};

// Exactly one of item and punct is set: the clause loop tests item and then dereferences punct
// without a further check.
struct Entry {
    std::optional<LuxTtsG2p::Item> item;
    std::optional<std::string> punct;
    std::size_t start = 0, end = 0;
};

bool isSpace(char32_t c) { return unicode::isWhitespace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85; }
bool isLetterOrMark(char32_t c) { return unicode::isLetter(c) || unicode::isMark(c); }

// The text must be well-formed UTF-8, so that scalar spans cover its bytes exactly.
std::vector<RawToken> rawTokens(std::string_view text) {
    const auto spans = unicode::scalarSpans(text);
    const auto scalar = [&](std::size_t k) { return spans[k].scalar; };
    std::vector<RawToken> tokens;
    tokens.reserve(spans.size() / 2 + 1);
    for (std::size_t i = 0; i < spans.size();) {
        const char32_t c = scalar(i);
        std::size_t j = i + 1;
        if (isSpace(c)) {
            i = j;
            continue;
        }
        // An ASCII letter run takes in apostrophes, so "don't" stays one token, while an
        // apostrophe before the first letter is a token of its own. A letter outside ASCII starts
        // no run and stands alone.
        if (c <= 127 && isLetterOrMark(c)) {
            while (j < spans.size() && ((scalar(j) <= 127 && isLetterOrMark(scalar(j))) || scalar(j) == '\'')) ++j;
        } else if (unicode::isDecimalDigit(c)) {
            while (j < spans.size() && unicode::isDecimalDigit(scalar(j))) ++j;
        }
        const std::size_t from = spans[i].offset, to = spans[j - 1].offset + spans[j - 1].length;
        tokens.push_back({std::string(text.substr(from, to - from)), i, j, c});
        i = j;
    }
    return tokens;
}

bool isClausePunct(std::string_view p) {
    return p == "," || p == "." || p == "!" || p == "?" || p == ";" || p == ":";
}

bool isQuoteOrBracket(std::string_view p) {
    return p == "\"" || p == "'" || p == "(" || p == ")" || p == "[" || p == "]" || p == "\u00AB" || p == "\u00BB";
}

constexpr std::string_view ellipsis = "\u2026";

}  // namespace

std::string LuxTtsG2p::phonemize(std::string_view text) const {
    return phonemizeNormalized(LuxTtsEnglishNormalizer::normalize(text));
}

std::string LuxTtsG2p::phonemizeNormalized(std::string_view input) const {
    const std::string valid =
        unicode::isValidUtf8(input) ? std::string(input) : unicode::replacingInvalidUtf8(input);
    const auto tokens = rawTokens(valid);

    // Entries: words, compounds of touching hyphens, punctuation.
    std::vector<Entry> entries;
    entries.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size();) {
        const RawToken& t = tokens[i];
        // True when token k is a hyphen touching both neighbours with a letter after it. It reads
        // tokens[k - 1], so k must be at least 1, which both uses ensure by passing the index
        // after a token already taken.
        const auto joinsAt = [&](std::size_t k) {
            return k + 1 < tokens.size() && tokens[k].text == "-" && tokens[k].start == tokens[k - 1].end &&
                   tokens[k + 1].start == tokens[k].end && isLetterOrMark(tokens[k + 1].first);
        };
        if (isLetterOrMark(t.first) && joinsAt(i + 1)) {
            Hyph h{{t.text}};
            std::size_t last = i;
            // Each turn takes a hyphen and the part behind it: in "well-to-do" last goes from 0 to
            // 2 to 4, giving three parts in one entry.
            while (joinsAt(last + 1)) {
                last += 2;
                h.parts.push_back(tokens[last].text);
            }
            entries.push_back({Item(std::move(h)), std::nullopt, t.start, tokens[last].end});
            i = last + 1;
            continue;
        }
        if (isLetterOrMark(t.first) || unicode::isDecimalDigit(t.first))
            entries.push_back({Item(Word{t.text}), std::nullopt, t.start, t.end});
        else
            entries.push_back({std::nullopt, t.text, t.start, t.end});
        ++i;
    }

    // Clauses.
    std::vector<Item> items;
    std::vector<bool> flags;
    bool pendingBreak = false;
    std::string out;
    // Clearing both vectors here keeps one clause's flags from reaching the next. With no items it
    // writes nothing, so punctuation in a row gives no empty clause.
    const auto flush = [&] {
        if (!items.empty()) {
            std::string clause;
            for (const auto& r : phonemizeClause(items, true, flags)) {
                if (r.empty()) continue;
                if (!clause.empty()) clause += ' ';
                clause += r;
            }
            out += clause;
        }
        items.clear();
        flags.clear();
    };
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const Entry& entry = entries[e];
        if (entry.item) {
            items.push_back(*entry.item);
            // The break raised by a quote or bracket goes to the first item after it and is then
            // spent.
            flags.push_back(pendingBreak);
            pendingBreak = false;
            continue;
        }
        std::string p = *entry.punct;
        // Both dashes read as a semicolon, so they end a clause like one.
        if (p == "\u2014" || p == "\u2013") p = ";";
        if (!isClausePunct(p) && p != ellipsis) {
            // A quote that opens a clause raises no break, since nothing stands before it. Other
            // symbols, lone hyphens included, drop out without ending the clause.
            if (isQuoteOrBracket(p) && !items.empty()) pendingBreak = true;
            continue;
        }
        // In "example.com" the full stop touches both neighbours, so it is spoken as a word inside
        // the clause instead of ending it.
        const bool glued = e > 0 && entry.start == entries[e - 1].end && e + 1 < entries.size() &&
                           entries[e + 1].start == entry.end;
        if (glued && (p == "." || p == "!")) {
            items.push_back(Literal{p == "." ? "d\u02C8\u0251\u02D0t"
                                             : "\u02C8\u025Bkskl\u0259m\u02CCe\u026A\u0283\u0259n"});
            flags.push_back(false);
            continue;
        }
        if (glued && p == ",") continue;
        if (glued && p == "?") {
            flush();
            pendingBreak = false;
            continue;
        }
        // The clause is written before its punctuation, so the mark lands behind the phonemes it
        // closes.
        flush();
        if (p != ellipsis) {
            out += p;
            if (p == "," || p == ";" || p == ":") out += ' ';
        }
        pendingBreak = false;
    }
    // Text that does not end in punctuation still has its last clause waiting here.
    flush();

    // One space between pieces, white space (not line breaks) trimmed at both ends.
    std::string collapsed;
    collapsed.reserve(out.size());
    for (char c : out)
        if (!(c == ' ' && !collapsed.empty() && collapsed.back() == ' ')) collapsed += c;
    return unicode::trimWhitespace(collapsed);
}

}  // namespace zuruduve
