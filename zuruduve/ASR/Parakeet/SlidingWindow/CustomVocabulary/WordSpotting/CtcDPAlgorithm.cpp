/*
 * Scores how well a keyword's tokens fit a run of frames and reports where the good fits lie. The
 * keyword is stretched into alternating blank and symbol states; one pass over the frames carries
 * a score, a start frame and a last matched frame per state, and each symbol is then folded with
 * the blank after it into one table column. Spotting reads the last column row by row, picks the
 * peaks and merges those that overlap if asked. Nothing is kept between calls: results travel only
 * through the returned tables and detections.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <algorithm>
#include <cstdint>

#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

namespace zuruduve {

namespace {

enum class SymbolKind : std::uint8_t { token, blank, wildcard };

struct ExpandedSymbol {
    SymbolKind kind;
    int id;
};

// blank, s1, blank, s2, ..., blank, sN, blank
std::vector<ExpandedSymbol> buildExpandedSequence(const std::vector<int>& tokens) {
    std::vector<ExpandedSymbol> out;
    out.reserve(tokens.size() * 2 + 1);
    // The id 0 on blank states is filler, as their emission is looked up through the caller's
    // blankId. Tokens {5, -1} become blank, 5, blank, wildcard, blank.
    out.push_back({SymbolKind::blank, 0});
    for (int t : tokens) {
        if (t == ContextBiasingConstants::wildcardTokenId) out.push_back({SymbolKind::wildcard, t});
        else out.push_back({SymbolKind::token, t});
        out.push_back({SymbolKind::blank, 0});
    }
    return out;
}

// Decides whether a path may jump over the blank between two neighbouring symbols. Equal tokens
// may not, since CTC reads an unbroken run as one token: {5, 5} needs a blank frame in between, so
// at least three frames. Two wildcards are held apart the same way. A blank is never a jump
// target, because the jump would drop the symbol before it.
bool skipAllowed(const ExpandedSymbol& into, const ExpandedSymbol& from) {
    switch (into.kind) {
        case SymbolKind::token: return !(from.kind == SymbolKind::token && from.id == into.id);
        case SymbolKind::wildcard: return from.kind != SymbolKind::wildcard;
        case SymbolKind::blank: return false;
    }
    return false;
}

}  // namespace

int CtcDPAlgorithm::nonWildcardCount(const std::vector<int>& tokens) {
    return static_cast<int>(std::count_if(tokens.begin(), tokens.end(),
                                          [](int t) { return t != ContextBiasingConstants::wildcardTokenId; }));
}

CtcDPAlgorithm::Tables CtcDPAlgorithm::fillDPTable(const CtcLogProbMatrix& logProbs,
                                                   const std::vector<int>& keywordTokens, int blankId) {
    return fillDPTable(logProbs, 0, logProbs.size(), keywordTokens, blankId);
}

CtcDPAlgorithm::Tables CtcDPAlgorithm::fillDPTable(const CtcLogProbMatrix& logProbs, std::size_t first,
                                                   std::size_t last, const std::vector<int>& keywordTokens,
                                                   int blankId) {
    // Clamping in this order turns a reversed or out-of-bounds range into zero frames, which
    // leaves a table with row 0 alone.
    last = std::min(last, logProbs.size());
    first = std::min(first, last);
    const int T = static_cast<int>(last - first);
    const int N = static_cast<int>(keywordTokens.size());
    Tables tables;
    tables.rows = T + 1;
    tables.columns = N + 1;
    const std::size_t cells = static_cast<std::size_t>(T + 1) * static_cast<std::size_t>(N + 1);
    tables.dp.assign(cells, NEG);
    tables.backtrack.assign(cells, 0);
    tables.lastMatch.assign(cells, 0);
    for (int k = 0; k <= T; ++k) tables.dp[tables.index(k, 0)] = 0;
    if (N == 0) return tables;

    const auto symbols = buildExpandedSequence(keywordTokens);
    const int S = 2 * N + 1;
    std::vector<char> skipInto(static_cast<std::size_t>(S), 0);
    for (int s = 2; s < S; ++s) skipInto[s] = skipAllowed(symbols[s], symbols[s - 2]) ? 1 : 0;

    // Only the previous row of the expanded tables is needed to fill the next.
    std::vector<float> prevE(S, NEG), curE(S, NEG);
    std::vector<int> prevB(S, 0), curB(S, 0), prevL(S, 0), curL(S, 0);

    // A keyword prefix may end on its symbol or on the blank after it, and a tie goes to the
    // symbol. Score, start and last match are copied from the same winning state so that the three
    // tables describe one path.
    auto collapse = [&](int k, const std::vector<float>& E, const std::vector<int>& B, const std::vector<int>& L) {
        for (int j = 1; j <= N; ++j) {
            const int sym = 2 * j - 1;
            const int src = E[sym] >= E[sym + 1] ? sym : sym + 1;
            const std::size_t at = tables.index(k, j);
            tables.dp[at] = E[src];
            tables.backtrack[at] = B[src];
            tables.lastMatch[at] = L[src];
        }
    };

    // Before any frame only the leading blank is alive; NEG elsewhere keeps a path from starting
    // in the middle of the keyword.
    prevE[0] = 0;
    prevB[0] = 0;
    collapse(0, prevE, prevB, prevL);

    for (int k = 1; k <= T; ++k) {
        const std::vector<float>& frame = logProbs[first + static_cast<std::size_t>(k - 1)];
        const int V = static_cast<int>(frame.size());
        // A blank id outside the frame makes blanks free, whereas a token id outside it makes that
        // symbol impossible.
        const float blankEmission = (blankId >= 0 && blankId < V) ? frame[static_cast<std::size_t>(blankId)] : 0.0f;
        // The leading blank is reset to 0 instead of adding its emission, so frames before the
        // keyword cost nothing and it can begin at any frame.
        curE[0] = 0;
        curB[0] = k;
        curL[0] = 0;
        for (int s = 1; s < S; ++s) {
            const ExpandedSymbol& sym = symbols[static_cast<std::size_t>(s)];
            float e;
            switch (sym.kind) {
                case SymbolKind::token: e = (sym.id >= 0 && sym.id < V) ? frame[static_cast<std::size_t>(sym.id)] : NEG; break;
                case SymbolKind::blank: e = blankEmission; break;
                default: e = 0; break;
            }
            // A path stays in its state, advances by one, or jumps a blank where allowed. The
            // strict comparisons settle ties in that order.
            float best = prevE[s];
            int from = s;
            if (best < prevE[s - 1]) {
                best = prevE[s - 1];
                from = s - 1;
            }
            if (s >= 2 && skipInto[s] && best < prevE[s - 2]) {
                best = prevE[s - 2];
                from = s - 2;
            }
            // Testing against DEAD rather than NEG also catches sums built on NEG, even one that
            // reached minus infinity. The cells are still written, because after the swaps these
            // buffers hold values of an older frame.
            if (best <= DEAD) {
                curE[s] = NEG;
                curB[s] = 0;
                curL[s] = 0;
                continue;
            }
            // Say the keyword is {7}, scoring -3 in frame 0 and -0.2 in frame 1. Row 1 gets -3
            // with start 0; in row 2 a fresh start from 0 beats continuing from -3, which gives
            // -0.2, start 1 and last match 2.
            curE[s] = e + best;
            curB[s] = (from == 0 && s == 1) ? k - 1 : prevB[from];
            curL[s] = sym.kind == SymbolKind::blank ? prevL[from] : k;
        }
        collapse(k, curE, curB, curL);
        std::swap(prevE, curE);
        std::swap(prevB, curB);
        std::swap(prevL, curL);
    }
    return tables;
}

std::vector<CtcDPAlgorithm::Detection> CtcDPAlgorithm::ctcWordSpotMultiple(const CtcLogProbMatrix& logProbs,
                                                                           const std::vector<int>& keywordTokens,
                                                                           float minScore, bool mergeOverlap,
                                                                           int blankId) {
    const int T = static_cast<int>(logProbs.size());
    const int N = static_cast<int>(keywordTokens.size());
    if (N == 0 || T == 0 || T < N) return {};
    const Tables tables = fillDPTable(logProbs, keywordTokens, blankId);
    const int count = nonWildcardCount(keywordTokens);
    // A keyword made of wildcards alone has no scoring tokens, so its score is divided by 1.
    const float c = count == 0 ? 1.0f : static_cast<float>(count);

    auto sc = [&](int i) { return tables.dpAt(i, N) / c; };
    std::vector<Detection> detections;
    for (int i = N; i <= T; ++i) {
        const float here = sc(i);
        const float prev = i > N ? sc(i - 1) : NEG;
        const float next = i < T ? sc(i + 1) : NEG;
        // On a plateau only the last row passes: for -2, -1, -1, -3 the second -1 is taken. Rows
        // beyond either end count as NEG, so the first and last rows can be peaks too.
        if (prev <= here && next < here && minScore <= here)
            detections.push_back({here, tables.backtrackAt(i, N), tables.lastMatchAt(i, N)});
    }
    if (detections.empty()) {
        float best = NEG;
        int row = 0;
        for (int i = N; i <= T; ++i) {
            if (sc(i) > best) {
                best = sc(i);
                row = i;
            }
        }
        if (minScore <= best) detections.push_back({best, tables.backtrackAt(row, N), tables.lastMatchAt(row, N)});
    }
    if (!mergeOverlap) return detections;
    return mergeOverlapping(std::move(detections));
}

std::vector<CtcDPAlgorithm::Detection> CtcDPAlgorithm::mergeOverlapping(std::vector<Detection> detections) {
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.startFrame < b.startFrame; });
    std::vector<Detection> merged;
    for (const Detection& d : detections) {
        // The end is exclusive, yet touching ranges are merged as well. For example, 5-10 scoring
        // -2 and 10-14 scoring -1 become 10-14 scoring -1: the start follows the better score and
        // may move later, while equal scores keep the earlier start.
        if (!merged.empty() && merged.back().endFrame >= d.startFrame) {
            Detection& L = merged.back();
            const int start = L.score < d.score ? d.startFrame : L.startFrame;
            L = {std::max(L.score, d.score), start, std::max(L.endFrame, d.endFrame)};
        } else {
            merged.push_back(d);
        }
    }
    return merged;
}

}  // namespace zuruduve
