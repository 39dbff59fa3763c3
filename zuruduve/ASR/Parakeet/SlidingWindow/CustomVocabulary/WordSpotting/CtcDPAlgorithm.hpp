#pragma once
// Dynamic-programming alignment of one keyword's CTC tokens against a
// per-frame log-probability matrix: the keyword may start and end at any
// frame, blanks may sit between its tokens, and token id -1 is a wildcard
// that matches any frame for free.
#include <cstddef>
#include <vector>

namespace zuruduve {

// Frames in time order, each the natural-log probability of every CTC token.
using CtcLogProbMatrix = std::vector<std::vector<float>>;

struct CtcDPAlgorithm {
    CtcDPAlgorithm() = delete;

    static constexpr float NEG = -3.4028235e38f;   // impossible
    static constexpr float DEAD = -1.7014117e38f;  // a predecessor at or below this is impossible

    // Result tables of (T + 1) rows by (N + 1) columns, row-major. Row k is
    // the state after frames 0 ..< k; column j the first j keyword symbols.
    struct Tables {
        int rows = 0;
        int columns = 0;
        std::vector<float> dp;        // best score; column 0 is 0
        std::vector<int> backtrack;   // frame that emits keyword symbol 1
        std::vector<int> lastMatch;   // one past the frame of the last non-blank symbol

        float dpAt(int k, int j) const { return dp[index(k, j)]; }
        int backtrackAt(int k, int j) const { return backtrack[index(k, j)]; }
        int lastMatchAt(int k, int j) const { return lastMatch[index(k, j)]; }
        std::size_t index(int k, int j) const {
            return static_cast<std::size_t>(k) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(j);
        }
    };

    struct Detection {
        float score = 0;  // normalised by the number of non-wildcard tokens
        int startFrame = 0;
        int endFrame = 0;  // half-open
        bool operator==(const Detection&) const = default;
    };

    // Frames [first, last) of `logProbs` are aligned (the whole matrix by
    // default); frame indices in the tables are relative to `first`.
    static Tables fillDPTable(const CtcLogProbMatrix& logProbs, const std::vector<int>& keywordTokens, int blankId);
    static Tables fillDPTable(const CtcLogProbMatrix& logProbs, std::size_t first, std::size_t last,
                              const std::vector<int>& keywordTokens, int blankId);

    static int nonWildcardCount(const std::vector<int>& tokens);

    // Every local maximum of the end-row score reaching `minScore` (else the
    // best end row when it does), overlapping ones merged when asked.
    static std::vector<Detection> ctcWordSpotMultiple(const CtcLogProbMatrix& logProbs,
                                                      const std::vector<int>& keywordTokens, float minScore,
                                                      bool mergeOverlap, int blankId);

    // Sorted by start (stable); a detection that starts at or before the end
    // of the one before is folded into it (the higher score and its start,
    // the later end).
    static std::vector<Detection> mergeOverlapping(std::vector<Detection> detections);
};

}  // namespace zuruduve
