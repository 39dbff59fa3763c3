// The word-piece seam between a streamed window and the transcript committed
// before it: which committed tokens to take back and which leading window
// tokens repeat what is already there.
#include <algorithm>
#include <stdexcept>

#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

const std::string kMarker = "\u2581";

// Either the marker or a plain leading space opens a new word; a piece with neither continues the
// one before.
bool hasBoundary(const std::string& piece) {
    return piece.rfind(kMarker, 0) == 0 || (!piece.empty() && piece[0] == ' ');
}

// Characters that can sit inside a word, as in don't or well-known. The match is exact, so a piece
// that still has its marker does not count.
bool isJoiner(std::string_view text) { return text == "'" || text == "\u2019" || text == "-"; }

std::string removeAll(std::string text, const std::string& what) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
    return text;
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    // Continues behind the inserted text, so a replacement containing the searched string cannot
    // loop forever.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// Works on code points, not bytes, so multi-byte spaces and punctuation are recognised and no
// character is split. Text made up entirely of stripped characters becomes empty.
std::string trimScalars(const std::string& text, bool (*strip)(char32_t)) {
    const std::vector<char32_t> s = unicode::scalars(text);
    std::size_t b = 0, e = s.size();
    while (b < e && strip(s[b])) ++b;
    while (e > b && strip(s[e - 1])) --e;
    return unicode::fromScalars(std::vector<char32_t>(s.begin() + static_cast<std::ptrdiff_t>(b),
                                                      s.begin() + static_cast<std::ptrdiff_t>(e)));
}

bool isWhitespaceScalar(char32_t c) { return unicode::isWhitespace(c); }
bool isWhitespaceOrPunctuation(char32_t c) { return unicode::isWhitespace(c) || unicode::isPunctuation(c); }

std::int64_t distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

// Finds the last piece with a boundary: for "▁hel", "lo", "▁wor", "ld" it is 2. Index 0 counts as
// no result, because the seam needs at least one committed token before the trailing word.
std::optional<std::size_t> AsrManager::trailingWordStartIndex(const std::vector<std::string>& pieces) {
    for (std::size_t i = pieces.size(); i-- > 0;) {
        if (hasBoundary(pieces[i])) {
            if (i > 0) return i;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool AsrManager::isPunctuationPiece(const std::string& piece) {
    std::string text = piece.rfind(kMarker, 0) == 0 ? piece.substr(kMarker.size()) : piece;
    text = trimScalars(text, isWhitespaceScalar);
    // A bare marker has nothing left to judge and is not punctuation.
    if (text.empty()) return false;
    for (char32_t c : unicode::scalars(text))
        if (!unicode::isPunctuation(c)) return false;
    return true;
}

// Decides whether a word begins at this piece. A boundary is necessary but not sufficient: "▁the"
// starts a word, "▁," does not. The index must be within the pieces.
bool AsrManager::startsWordPiece(const std::vector<std::string>& pieces, std::size_t index) {
    if (index >= pieces.size()) throw std::out_of_range("piece index outside the pieces");
    const std::string& piece = pieces[index];
    if (!hasBoundary(piece)) return false;
    if (!isPunctuationPiece(piece)) return true;
    // A marked joiner starts a word when a letter piece continues it (▁' s).
    const std::string bare = trimScalars(removeAll(piece, kMarker), isWhitespaceScalar);
    if (!isJoiner(bare) || index + 1 >= pieces.size()) return false;
    const std::string& next = pieces[index + 1];
    return !hasBoundary(next) && !isPunctuationPiece(next);
}

// Returns the index just past the word that begins at start, without checking start itself. For
// "▁don", "'", "t", "," it returns 3: the joiner is taken along with the letters after it, and the
// comma ends the word. A joiner with no letter piece behind it ends the word as well.
std::size_t AsrManager::wordExtent(const std::vector<std::string>& pieces, std::size_t start) {
    std::size_t end = start + 1;
    while (end < pieces.size()) {
        const std::string& p = pieces[end];
        if (hasBoundary(p)) break;
        if (!isPunctuationPiece(p)) {
            ++end;
            continue;
        }
        if (isJoiner(p) && end + 1 < pieces.size() && !hasBoundary(pieces[end + 1]) &&
            !isPunctuationPiece(pieces[end + 1])) {
            end += 2;
            continue;
        }
        break;
    }
    return end;
}

// Lists the words that start before upTo, each with its comparable core and the frame of its first
// piece. Pieces outside a word are passed over.
std::vector<AsrManager::SeamWord> AsrManager::words(const std::vector<std::string>& pieces,
                                                     std::span<const std::int64_t> timestamps, std::size_t upTo) {
    const std::size_t limit = std::min({pieces.size(), timestamps.size(), upTo});
    std::vector<SeamWord> out;
    for (std::size_t i = 0; i < limit;) {
        if (startsWordPiece(pieces, i)) {
            // The extent is measured over all pieces, so it is cut back here to keep pieces from
            // upTo onwards out of the core.
            const std::size_t e = std::min(wordExtent(pieces, i), limit);
            out.push_back({wordCore(std::span<const std::string>(pieces).subspan(i, e - i)), timestamps[i]});
            i = e;
        } else {
            ++i;
        }
    }
    return out;
}

// Skips anything ahead of the first word start. Without one the result is empty, and so is the
// core made from it.
std::vector<std::string> AsrManager::firstWordPieces(const std::vector<std::string>& pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (startsWordPiece(pieces, i))
            return std::vector<std::string>(pieces.begin() + static_cast<std::ptrdiff_t>(i),
                                            pieces.begin() + static_cast<std::ptrdiff_t>(wordExtent(pieces, i)));
    return {};
}

// Reduces a word to a form that compares equal across windows: "▁Don’t" with "," becomes "don't".
// Only the ends are trimmed, so an inner apostrophe survives; pure punctuation gives an empty
// core.
std::string AsrManager::wordCore(std::span<const std::string> pieces) {
    std::string joined;
    for (const auto& p : pieces) joined += p;
    joined = replaceAll(replaceAll(joined, kMarker, " "), "\u2019", "'");
    return trimScalars(unicode::toLower(joined), isWhitespaceOrPunctuation);
}

// Returns how many committed tokens to take back and an index into the window's tokens. That
// index, f, only moves forward: past leftover pieces, past repeats of earlier words, past a
// repeated trailing word, and last past single repeated tokens. Frames are compared with two
// slacks: J for whether something lies beyond a point, T for whether two tokens are the same
// occurrence.
AsrManager::SeamReconciliation AsrManager::reconcileFinalWindowSeam(
    std::span<const std::int64_t> P, std::span<const std::int64_t> PT, std::int64_t trailingWordStart,
    std::span<const std::int64_t> C, std::span<const std::int64_t> CT, const std::vector<std::string>& CP,
    const std::vector<std::string>& PP, const std::vector<std::string>& SP, std::span<const std::int64_t> ST,
    std::int64_t J, std::int64_t T) {
    const std::size_t n = P.size(), m = C.size();
    // Mismatched lengths, an empty window or no token before the trailing word end here, before
    // anything is indexed. The later maximum over CT relies on m being above zero.
    if (trailingWordStart < 1 || static_cast<std::int64_t>(n) <= trailingWordStart || PT.size() != n ||
        CT.size() != m || CP.size() != CT.size() || m == 0 || PP.size() != n)
        return {};
    const auto t = static_cast<std::size_t>(trailingWordStart);
    const std::int64_t trailStart = PT[t];
    const std::int64_t lastPrev = PT[n - 1];

    // Pieces that finish the word the previous window was cut in.
    std::size_t c = 0;
    // If the commit ended in "▁trans" and the window opens with "cription", "▁is", c becomes 1.
    while (c < m) {
        const std::string& p = CP[c];
        if (!hasBoundary(p) && !isPunctuationPiece(p)) {
            ++c;
        } else if (!hasBoundary(p) && isJoiner(p) && c + 1 < m && !hasBoundary(CP[c + 1]) &&
                   !isPunctuationPiece(CP[c + 1])) {
            c += 2;
        } else {
            break;
        }
    }

    // Words before the trailing one that the window hears again.
    const std::vector<SeamWord> previousWords = words(PP, PT, t);
    std::size_t f = c;
    while (f < m) {
        // Unmarked punctuation up to the trailing word's start belongs to text already covered and
        // is passed over between repeated words.
        if (isPunctuationPiece(CP[f]) && !startsWordPiece(CP, f) && CT[f] <= trailStart) {
            ++f;
            continue;
        }
        if (!startsWordPiece(CP, f)) break;
        const std::size_t e = wordExtent(CP, f);
        const std::string core = wordCore(std::span<const std::string>(CP).subspan(f, e - f));
        // A word starting later than this cannot be one from before the trailing word, and an
        // empty core gives nothing to compare.
        if (CT[f] > trailStart + J || core.empty()) break;
        // The same word must also lie close in time, so a word really said twice is kept. With T =
        // 3, a word at frame 40 matches a committed one from frame 37 to 43.
        const bool repeated = std::any_of(previousWords.begin(), previousWords.end(), [&](const SeamWord& w) {
            return w.core == core && distance(w.frame, CT[f]) <= T;
        });
        if (!repeated) break;
        f = e;
    }

    const std::string trailingCore = wordCore(std::span<const std::string>(PP).subspan(t));
    const std::vector<std::string> rest(CP.begin() + static_cast<std::ptrdiff_t>(f), CP.end());
    const std::string firstCore = wordCore(firstWordPieces(rest));

    // Uses the largest frame rather than the last one, so it does not depend on the order of the
    // frames.
    const bool extends = *std::max_element(CT.begin(), CT.end()) > lastPrev + J;
    std::optional<std::size_t> g;
    for (std::size_t i = f; i < m; ++i) {
        if (startsWordPiece(CP, i)) {
            g = i;
            break;
        }
    }
    // True when the first remaining word begins before the committed tokens end, give or take J,
    // and so competes with the trailing word.
    const bool inside = g && CT[*g] <= lastPrev + J;
    bool takeBack = false;
    // The trailing word is taken back only if the window reaches past the commit and hears a
    // different word there. Equal words are a repeat, handled further down.
    if (extends && !firstCore.empty() && !trailingCore.empty() && firstCore != trailingCore) {
        // A longer word with the same beginning, "transcription" after "trans", shows that the
        // committed one was cut off. Failing that, leftover pieces at or after the trailing word's
        // start speak for keeping it; otherwise the overlap in time decides.
        if (firstCore.rfind(trailingCore, 0) == 0 && inside) takeBack = true;
        else if (c > 0 && CT[0] >= trailStart) takeBack = false;
        else takeBack = inside;
    }
    // With n = 10 and t = 8, taking back drops 2 tokens and leaves 8 to compare against.
    const std::int64_t droppedPrevious = takeBack ? static_cast<std::int64_t>(n - t) : 0;
    const std::size_t kept = takeBack ? t : n;
    const std::int64_t lastKept = kept > 0 ? PT[kept - 1] : -1;

    // The trailing word decoded again before the emission start.
    bool found = false;
    if (SP.size() == ST.size()) {
        // A match here keeps the next step from skipping the window's own copy of the word.
        for (const SeamWord& w : words(SP, ST, SP.size()))
            if (w.core == trailingCore && distance(w.frame, trailStart) <= T) found = true;
    }

    // The window starts with the trailing word again.
    if (!takeBack && g && !found && firstCore == trailingCore && distance(CT[*g], trailStart) <= T) {
        f = wordExtent(CP, *g);
        // The punctuation after the repeated word is skipped only if the commit already ends in
        // punctuation; otherwise the window's comma or full stop is new and stays.
        if (isPunctuationPiece(PP[n - 1]))
            while (f < m && isPunctuationPiece(CP[f]) && !startsWordPiece(CP, f)) ++f;
    }

    // Tokens that repeat kept ones: every token of a unit must have some
    // kept pair of its id within the tolerance, wherever that pair is.
    while (f < m) {
        if (isPunctuationPiece(CP[f]) && !startsWordPiece(CP, f) && CT[f] <= trailStart) {
            ++f;
            continue;
        }
        // Tokens starting this far behind the last kept one are new speech, so the search for
        // repeats ends.
        if (CT[f] > lastKept + J) break;
        // A word is checked and skipped as a whole, so the cut cannot fall inside one; any other
        // token stands alone.
        const std::size_t e = startsWordPiece(CP, f) ? wordExtent(CP, f) : f + 1;
        if (kept == 0) break;
        bool all = true;
        for (std::size_t i = f; i < e && all; ++i) {
            bool some = false;
            for (std::size_t j = 0; j < kept && !some; ++j) some = P[j] == C[i] && distance(PT[j], CT[i]) <= T;
            all = some;
        }
        if (!all) break;
        f = e;
    }
    // f counts from the start of the window, so the leftover pieces passed over in the first step
    // are included.
    return {droppedPrevious, static_cast<std::int64_t>(f)};
}

}  // namespace zuruduve
