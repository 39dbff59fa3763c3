// Joining chunk token lists at their seams, and the vocabulary tables the
// joining uses.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "zuruduve/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

using Token = ChunkProcessor::Token;
using TokenList = ChunkProcessor::TokenList;
using TokenIdSet = ChunkProcessor::TokenIdSet;
using CaseVariantMap = ChunkProcessor::CaseVariantMap;

// One encoder frame, 1280 samples at 16 kHz. Frame timestamps are multiplied by it so that they
// can be compared with overlapSeconds.
constexpr double kFrameSeconds = 0.08;
const std::string kWordMarker = "\u2581";

// One token of an overlap region.
struct IndexedToken {
    // Needed because the matching works on the overlap lists, while the joining copies ranges of
    // the full chunk lists.
    std::size_t index;  // position in its chunk's list
    Token token;
    double start;
    double end;
};

// Searching backwards from position 0 can only match there, so this is a prefix test that does not
// scan the whole piece. A plain leading space counts like the marker.
bool startsWord(const std::string& piece) {
    return piece.rfind(kWordMarker, 0) == 0 || (!piece.empty() && piece[0] == ' ');
}

bool isSafe(const TokenIdSet& safe, const Token& t) { return safe.count(t.token) > 0; }

void append(TokenList& out, const TokenList& from, std::size_t begin, std::size_t end) {
    // An empty or reversed range adds nothing, so callers need not check for gaps of length zero.
    if (begin < end) out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(begin),
                                from.begin() + static_cast<std::ptrdiff_t>(end));
}

// Walks backwards from endingAt, which is itself included, to the nearest token where a cut is
// allowed. The index is signed so that the loop can end below 0.
std::optional<std::size_t> wordInitialIndex(const TokenList& tokens, std::int64_t endingAt, const TokenIdSet& safe) {
    for (std::int64_t i = endingAt; i >= 0; --i)
        if (isSafe(safe, tokens[static_cast<std::size_t>(i)])) return static_cast<std::size_t>(i);
    return std::nullopt;
}

// Removes the trailing word (from its last splice-safe token on).
bool popSeamWord(TokenList& tokens, const TokenIdSet& safe) {
    for (std::size_t i = tokens.size(); i-- > 0;) {
        if (isSafe(safe, tokens[i])) {
            tokens.resize(i);
            return true;
        }
    }
    return false;
}

// Keeps left tokens that start before the middle of the overlap and right tokens from there on. If
// left ends at 8.48 s and right starts at 7.60 s, the middle is 8.04 s: left is kept up to frame
// 100, right from frame 101.
TokenList mergeByMidpoint(const TokenList& left, const TokenList& right, double leftEndTime, double rightStartTime,
                          double frameDuration, const TokenIdSet* safe) {
    const double mid = (leftEndTime + rightStartTime) * 0.5;
    auto firstAtOrAfter = [&](const TokenList& list) {
        std::size_t i = 0;
        while (i < list.size() && static_cast<double>(list[i].timestamp) * frameDuration < mid) ++i;
        return i;
    };
    std::size_t i = firstAtOrAfter(left);
    std::size_t d = firstAtOrAfter(right);
    if (safe) {
        // The left cut moves forward to finish the word it falls into. With no left token before
        // the middle it stays at 0, so a stray word ending is not picked up.
        if (i > 0 && i < left.size()) {
            while (i < left.size() && !isSafe(*safe, left[i])) ++i;
        }
        // The right cut skips the rest of a word already begun. If no later word start exists the
        // cut stays where it was, so the remaining tokens are not lost.
        if (d < right.size()) {
            std::size_t e = d;
            while (e < right.size() && !isSafe(*safe, right[e])) ++e;
            if (e < right.size()) d = e;
        }
    }
    TokenList out;
    out.reserve(i + (right.size() - d));
    append(out, left, 0, i);
    append(out, right, d, right.size());
    return out;
}

// Needs at least one pair, with indices rising strictly on both sides; otherwise front() has
// nothing to return and the unsigned gap lengths below would wrap around.
TokenList mergeUsingMatches(const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                            const std::vector<IndexedToken>& overlapLeft, const std::vector<IndexedToken>& overlapRight,
                            const TokenList& left, const TokenList& right, const TokenIdSet* safe) {
    TokenList out;
    out.reserve(left.size() + right.size());
    const std::size_t firstLeft = overlapLeft[matches.front().first].index;
    // Everything before the first match comes from the left chunk, and right tokens before their
    // first match are dropped.
    append(out, left, 0, firstLeft);
    for (std::size_t k = 0; k < matches.size(); ++k) {
        const std::size_t lk = overlapLeft[matches[k].first].index;
        const std::size_t rk = overlapRight[matches[k].second].index;
        // A matched token is emitted once, with the left chunk's spelling, timestamp and
        // confidence.
        out.push_back(left[lk]);
        if (k + 1 < matches.size()) {
            const std::size_t lNext = overlapLeft[matches[k + 1].first].index;
            const std::size_t rNext = overlapRight[matches[k + 1].second].index;
            const std::size_t leftGap = lNext - lk - 1;
            const std::size_t rightGap = rNext - rk - 1;
            // Between two matches the side that heard more tokens wins, and a tie goes to the
            // left. With one token on the left and two on the right, the right's two are taken.
            if (rightGap > leftGap) append(out, right, rk + 1, rNext);
            else append(out, left, lk + 1, lNext);
        }
    }
    const std::size_t lastLeft = overlapLeft[matches.back().first].index;
    const std::size_t lastRight = overlapRight[matches.back().second].index;
    const std::size_t a = lastRight + 1;
    // The right chunk ends on the match, so the join ends there as well, and left tokens after the
    // last match are not added.
    if (a >= right.size()) return out;
    if (!safe || isSafe(*safe, right[a])) {
        append(out, right, a, right.size());
        return out;
    }
    // The right chunk continues a word through its last matched token: take
    // that word whole from the later chunk.
    if (const auto d = wordInitialIndex(right, static_cast<std::int64_t>(lastRight), *safe);
        d && popSeamWord(out, *safe)) {
        append(out, right, *d, right.size());
        return out;
    }
    // With no word to replace, the left chunk finishes its own word and the right chunk resumes at
    // its next word start, or directly after the match if it has none.
    std::size_t i = lastLeft + 1;
    while (i < left.size() && !isSafe(*safe, left[i])) out.push_back(left[i++]);
    std::size_t p = a;
    while (p < right.size() && !isSafe(*safe, right[p])) ++p;
    append(out, right, p < right.size() ? p : a, right.size());
    return out;
}

bool isPunctuationOrSymbolOnly(const std::string& piece) {
    // Without this check an empty piece would pass the loop and count as punctuation.
    if (piece.empty()) return false;
    for (char32_t c : unicode::scalars(piece))
        if (!unicode::isPunctuation(c) && !unicode::isSymbol(c)) return false;
    return true;
}

// Trims punctuation and white space (Zs and tab) from both ends.
std::string trimmedCore(const std::string& text) {
    // Working on scalars rather than bytes removes multi-byte marks whole. Text made only of marks
    // gives an empty core.
    const std::vector<char32_t> s = unicode::scalars(text);
    auto strip = [](char32_t c) { return unicode::isPunctuation(c) || unicode::isWhitespace(c); };
    std::size_t b = 0, e = s.size();
    while (b < e && strip(s[b])) ++b;
    while (e > b && strip(s[e - 1])) --e;
    return unicode::fromScalars(std::vector<char32_t>(s.begin() + static_cast<std::ptrdiff_t>(b),
                                                      s.begin() + static_cast<std::ptrdiff_t>(e)));
}

}  // namespace

bool ChunkProcessor::isSpliceSafePiece(const std::string& piece) {
    if (piece.empty()) return false;
    return startsWord(piece) || isPunctuationOrSymbolOnly(piece);
}

std::optional<ChunkProcessor::TokenIdSet> ChunkProcessor::spliceSafeTokenIds(const Vocabulary& vocabulary) {
    // No value differs from an empty set: mergeChunks cuts at any token when it gets no set, while
    // with an empty set it finds no place where a word starts.
    if (vocabulary.empty()) return std::nullopt;
    TokenIdSet ids;
    for (const auto& [id, piece] : vocabulary)
        if (isSpliceSafePiece(piece)) ids.insert(id);
    return ids;
}

// With 10 "The", 25 "the" and 40 "THE", all three ids map to 25; without "the" they map to 10. The
// groups keep pointers to the vocabulary's strings, which stay valid because it is not changed
// here.
std::optional<ChunkProcessor::CaseVariantMap> ChunkProcessor::caseVariantCanonicalIds(const Vocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    // Ids in ascending order, so the choice among equal lower-case pieces is stable.
    std::map<std::string, std::vector<std::pair<int, const std::string*>>> groups;
    std::vector<int> ids;
    ids.reserve(vocabulary.size());
    for (const auto& entry : vocabulary) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    for (int id : ids) {
        const std::string& piece = vocabulary.at(id);
        groups[unicode::toLower(piece)].emplace_back(id, &piece);
    }
    CaseVariantMap map;
    for (const auto& [key, members] : groups) {
        // Pieces without a variant stay out of the map, and mergeChunks then matches them by equal
        // id alone.
        if (members.size() < 2) continue;
        int canonical = members.front().first;
        for (const auto& [id, piece] : members) {
            if (*piece == key) {
                canonical = id;
                break;
            }
        }
        for (const auto& member : members) map[member.first] = canonical;
    }
    if (map.empty()) return std::nullopt;
    return map;
}

// Each token is compared with the already corrected one before it, so a raised value carries on:
// 10, 8, 9, 12 becomes 10, 10, 10, 12.
ChunkProcessor::TokenList ChunkProcessor::enforceMonotonicTimestamps(TokenList tokens) {
    for (std::size_t i = 1; i < tokens.size(); ++i)
        if (tokens[i].timestamp < tokens[i - 1].timestamp) tokens[i].timestamp = tokens[i - 1].timestamp;
    return tokens;
}

// Both lists must be in timestamp order, since the last left token and the first right token are
// taken as the limits of the overlap.
ChunkProcessor::TokenList ChunkProcessor::mergeChunks(const TokenList& left, const TokenList& right,
                                                      const TokenIdSet* spliceSafe,
                                                      const CaseVariantMap* caseVariants) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    // The last token is taken to last one frame, whatever its duration says.
    const double leftEndTime = static_cast<double>(left.back().timestamp) * kFrameSeconds + kFrameSeconds;
    const double rightStartTime = static_cast<double>(right.front().timestamp) * kFrameSeconds;
    // Lists that do not overlap in time are simply placed one after the other.
    if (leftEndTime <= rightStartTime) {
        TokenList out = left;
        out.insert(out.end(), right.begin(), right.end());
        return out;
    }

    std::vector<IndexedToken> overlapLeft, overlapRight;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double start = static_cast<double>(left[i].timestamp) * kFrameSeconds;
        // The region reaches overlapSeconds beyond the measured overlap on both sides, because the
        // two chunks may time the same word differently.
        if (start + kFrameSeconds > rightStartTime - overlapSeconds_)
            overlapLeft.push_back({i, left[i], start, start + kFrameSeconds});
    }
    for (std::size_t i = 0; i < right.size(); ++i) {
        const double start = static_cast<double>(right[i].timestamp) * kFrameSeconds;
        if (start < leftEndTime + overlapSeconds_) overlapRight.push_back({i, right[i], start, start + kFrameSeconds});
    }
    // One token on either side is too little evidence for an alignment, so the cut is made by
    // time.
    if (overlapLeft.size() < 2 || overlapRight.size() < 2)
        return mergeByMidpoint(left, right, leftEndTime, rightStartTime, kFrameSeconds, spliceSafe);

    const bool useVariants = caseVariants && !caseVariants->empty();
    const double tolerance = overlapSeconds_ * 0.5;
    auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
        bool same = a.token.token == b.token.token;
        if (!same && useVariants) {
            const auto x = caseVariants->find(a.token.token);
            const auto y = caseVariants->find(b.token.token);
            // Two ids are variants when they share a canonical id. Both must be present in the
            // map, or two unknown ids would look alike.
            same = x != caseVariants->end() && y != caseVariants->end() && x->second == y->second;
        }
        // The time limit stops a repeated word from matching another occurrence. With 2 s of
        // overlap, starts must differ by less than 1 s.
        return same && std::fabs(a.start - b.start) < tolerance;
    };

    const std::size_t nL = overlapLeft.size(), nR = overlapRight.size();
    std::size_t bestG = 0, bestJ = 0, bestLength = 0;
    for (std::size_t g = 0; g < nL; ++g) {
        for (std::size_t j = 0; j < nR; ++j) {
            if (!matches(overlapLeft[g], overlapRight[j])) continue;
            std::size_t length = 0;
            while (g + length < nL && j + length < nR && matches(overlapLeft[g + length], overlapRight[j + length]))
                ++length;
            // Only a longer run replaces the best one, so among equal lengths the earliest in the
            // left chunk is kept.
            if (length > bestLength) {
                bestG = g;
                bestJ = j;
                bestLength = length;
            }
        }
    }
    // The run must cover about half of the left region: 10 or 11 tokens need 5, and 2 or 3 need 1.
    // A shorter run could be chance, so the subsequence search, which tolerates gaps, gets its
    // turn.
    const std::size_t minimumRun = std::max<std::size_t>(nL, 3) / 2;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    if (bestLength > 0 && bestLength >= minimumRun) {
        for (std::size_t k = 0; k < bestLength; ++k) pairs.emplace_back(bestG + k, bestJ + k);
        return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, spliceSafe);
    }
    for (const SequenceMatch& m : SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matches))
        pairs.emplace_back(static_cast<std::size_t>(m.leftStartIndex), static_cast<std::size_t>(m.rightStartIndex));
    if (!pairs.empty()) return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right, spliceSafe);
    return mergeByMidpoint(left, right, leftEndTime, rightStartTime, kFrameSeconds, spliceSafe);
}

ChunkProcessor::TokenList ChunkProcessor::collapseSeamWordDuplicates(const TokenList& tokens,
                                                                     const Vocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() < 2) return tokens;
    // The time window in frames: 2 s / 0.08 s gives 25.
    const auto window = static_cast<std::int64_t>(std::llround(overlapSeconds_ / kFrameSeconds));

    struct Word {
        std::size_t begin, end;  // token positions
        std::string core;
        std::int64_t startTimestamp;
        bool endsSentence;
    };
    std::vector<Word> words;
    std::string text;
    auto pieceOf = [&](std::int64_t id) -> const std::string* {
        // Vocabulary keys are int, so the range is checked before narrowing; a large id could
        // otherwise turn into that of another piece.
        if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) return nullptr;
        const auto it = vocabulary.find(static_cast<int>(id));
        return it == vocabulary.end() ? nullptr : &it->second;
    };
    // Closes the word being collected. It has to run before the next word is pushed and the text
    // cleared, and it reads the sentence mark from the raw text because trimming removes it.
    auto finish = [&](std::size_t end) {
        Word& w = words.back();
        w.end = end;
        w.endsSentence = !text.empty() && std::string_view(".?!:").find(text.back()) != std::string_view::npos;
        w.core = trimmedCore(text);
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string* p = pieceOf(tokens[i].token);
        const std::string piece = p ? *p : std::string();
        const bool boundary = startsWord(piece);
        // The first token opens a word even when its piece does not start one, so every token
        // belongs to exactly one word. Ids without a piece add no text and stay with the current
        // word.
        if (i == 0 || boundary) {
            if (i > 0) finish(i);
            words.push_back({i, i, {}, tokens[i].timestamp, false});
            text.clear();
        }
        if (piece.rfind(kWordMarker, 0) == 0) text += piece.substr(kWordMarker.size());
        else if (!piece.empty() && piece[0] == ' ') text += piece.substr(1);
        else text += piece;
    }
    finish(tokens.size());

    std::vector<bool> kept(words.size(), true);
    // The last word still kept, not simply the one before: after a drop, the next word is compared
    // with the survivor.
    std::optional<std::size_t> prev;
    for (std::size_t c = 0; c < words.size(); ++c) {
        if (!prev) {
            prev = c;
            continue;
        }
        const Word& p = words[*prev];
        const Word& w = words[c];
        // Identical spellings are left alone, so a spoken repeat such as "very very" survives;
        // only words that differ in case are candidates.
        bool duplicate = !p.core.empty() && !w.core.empty() && p.core != w.core;
        std::string lowerCur, lowerPrev;
        if (duplicate) {
            lowerCur = unicode::toLower(w.core);
            lowerPrev = unicode::toLower(p.core);
            duplicate = lowerCur == lowerPrev;
        }
        if (duplicate) {
            const std::vector<char32_t> first = unicode::scalars(w.core);
            // A capital after a sentence mark is a real new word, so "go. Go" stays as it is.
            duplicate = !first.empty() && unicode::isLetter(first.front()) && !p.endsSentence &&
                        w.startTimestamp - p.startTimestamp <= window;
        }
        if (!duplicate) {
            prev = c;
            continue;
        }
        // "hello Hello" keeps the first word and "Hello hello" the second. If neither is all lower
        // case, as in "HELLO Hello", the earlier one stays.
        if (w.core != lowerCur) {
            kept[c] = false;
        } else if (p.core != lowerPrev) {
            kept[*prev] = false;
            prev = c;
        } else {
            kept[c] = false;
        }
    }

    TokenList out;
    out.reserve(tokens.size());
    for (std::size_t k = 0; k < words.size(); ++k)
        if (kept[k]) append(out, tokens, words[k].begin, words[k].end);
    return out;
}

}  // namespace zuruduve
