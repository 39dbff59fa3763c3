#pragma once
// The alignment monitor of one multilingual synthesis: it follows where the
// decoder's attention sits over the text and edits the guided logits, barring
// the end of speech while the text is unread and forcing it when the
// attention hangs at the end, wanders back, or the tokens repeat.
#include <cstdint>
#include <optional>
#include <vector>

namespace zuruduve {

struct ChatterboxAlignmentAnalyzer {
    ChatterboxAlignmentAnalyzer(int textStart, int textEnd, int eosIndex);

    int textStart;
    int textEnd;
    int eosIndex;
    std::vector<std::vector<float>> alignment;  // rows cut to the text positions
    int currFramePos = 0;
    int textPosition = 0;
    bool complete = false;
    std::optional<int> completedAt;
    std::vector<int> generatedTokens;  // the last 8 tokens handed in

    // Edits `logits` in place from this step's attention rows and the token
    // generated last (none for no token).
    void step(std::vector<float>& logits, const std::vector<std::vector<float>>& alignRows,
              std::optional<int> nextToken);

private:
    int textLength() const { return textEnd - textStart; }
    // Running sums over the rows counted since completion, in row order, so
    // each step adds only its new rows.
    std::size_t counted_ = 0;
    std::vector<float> tailSums_;
    float repetitionSum_ = 0.0f;
};

}  // namespace zuruduve
