/*
 * Each call to step turns attention rows into a position in the text, then edits the logits the
 * caller is about to sample from. Cut rows pile up in alignment, the peak of the newest one moves
 * textPosition, and reaching the last three positions sets complete for good. From then on running
 * sums over later rows look for a hanging or returning attention. State carries over from call to
 * call, so one object serves one synthesis and is stepped once per token.
 */
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxAlignmentAnalyzer.hpp"

#include <algorithm>

namespace zuruduve {

ChatterboxAlignmentAnalyzer::ChatterboxAlignmentAnalyzer(int textStart_, int textEnd_, int eosIndex_)
    : textStart(textStart_), textEnd(textEnd_), eosIndex(eosIndex_) {}

void ChatterboxAlignmentAnalyzer::step(std::vector<float>& logits, const std::vector<std::vector<float>>& alignRows,
                                       std::optional<int> nextToken) {
    const int s = std::max(textLength(), 0);
    const auto su = static_cast<std::size_t>(s);
    for (const auto& row : alignRows) {
        std::vector<float> cut(su, 0.0f);
        const std::size_t from = static_cast<std::size_t>(std::max(textStart, 0));
        const std::size_t to = std::min(row.size(), static_cast<std::size_t>(std::max(textEnd, 0)));
        for (std::size_t k = from; k < to && k - from < su; ++k) cut[k - from] = row[k];
        // Text positions beyond currFramePos are blanked, so in the first call only column 0 can
        // be non-zero. The limit grows by one per call, however many rows the call brings.
        for (int k = currFramePos + 1; k < s; ++k) cut[static_cast<std::size_t>(k)] = 0.0f;
        alignment.push_back(std::move(cut));
    }

    int p = 0;
    if (!alignment.empty()) {
        const auto& last = alignment.back();
        for (std::size_t k = 1; k < last.size(); ++k)
            if (last[k] > last[static_cast<std::size_t>(p)]) p = static_cast<int>(k);
    }
    // From position 10 a peak at 7 to 16 is followed, while one at 17 is ignored as a stray jump.
    const int jump = p - textPosition;
    if (jump >= -3 && jump <= 6) textPosition = p;
    if (textPosition >= s - 3) complete = true;

    bool longTail = false, alignmentRepetition = false;
    if (complete) {
        const int t = static_cast<int>(alignment.size());
        if (!completedAt) {
            completedAt = t;
            // Rows present at completion, the completing one included, never enter the sums.
            counted_ = static_cast<std::size_t>(t);
        }
        const std::size_t tailFrom = s < 3 ? 0 : su - 3;
        tailSums_.resize(su - tailFrom, 0.0f);
        for (; counted_ < alignment.size(); ++counted_) {
            const auto& row = alignment[counted_];
            for (std::size_t k = tailFrom; k < su; ++k) tailSums_[k - tailFrom] += row[k];
            if (s > 5) {
                float m = 0.0f;
                for (std::size_t k = 0; k + 5 < su; ++k) m = std::max(m, row[k]);
                repetitionSum_ += m;
            }
        }
        for (float v : tailSums_) longTail |= v >= 5.0f;
        alignmentRepetition = s > 5 && repetitionSum_ > 5.0f;
    }

    if (nextToken) {
        generatedTokens.push_back(*nextToken);
        if (generatedTokens.size() > 8) generatedTokens.erase(generatedTokens.begin());
    }
    // Two equal tokens in a row are enough, but only once three are held.
    const std::size_t g = generatedTokens.size();
    const bool tokenRepetition = g >= 3 && generatedTokens[g - 1] == generatedTokens[g - 2];

    const bool eosInRange = eosIndex >= 0 && static_cast<std::size_t>(eosIndex) < logits.size();
    if (s > 5 && p < s - 3 && eosInRange) logits[static_cast<std::size_t>(eosIndex)] = -32768.0f;
    // This comes after the bar on the end token, so forcing the end wins when both apply.
    if (longTail || alignmentRepetition || tokenRepetition) {
        std::fill(logits.begin(), logits.end(), -32768.0f);
        if (eosInRange) logits[static_cast<std::size_t>(eosIndex)] = 32768.0f;
    }
    ++currFramePos;
}

}  // namespace zuruduve
