#pragma once
// Turns the per-frame output of a CTC acoustic model into text: greedy
// decoding, a prefix beam search that can fuse a word bigram language model
// at word boundaries, and token ids to text for vocabularies whose pieces
// mark a word start with "▁". All scores are natural logarithms.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve {

class ARPALanguageModel;

// One hypothesis of the beam search.
struct CtcBeam {
    std::vector<int> prefix;   // collapsed ids emitted so far
    float pBlank;              // alignments ending in a blank
    float pNonBlank;           // alignments ending in the last token
    float lmScore;             // weighted language-model contribution
    std::vector<std::string> wordPieces;  // pieces of the word being spelled
    std::optional<std::string> prevWord;  // last completed word

    CtcBeam(std::vector<int> prefix, float pBlank, float pNonBlank, float lmScore,
            std::vector<std::string> wordPieces, std::optional<std::string> prevWord = std::nullopt)
        : prefix(std::move(prefix)), pBlank(pBlank), pNonBlank(pNonBlank), lmScore(lmScore),
          wordPieces(std::move(wordPieces)), prevWord(std::move(prevWord)) {}

    float totalAcoustic() const;
    float total() const { return totalAcoustic() + lmScore; }
    std::optional<int> lastToken() const {
        return prefix.empty() ? std::nullopt : std::optional<int>(prefix.back());
    }
};

// ln(e^a + e^b), in single precision.
float logAddExp(float a, float b);

// Pieces concatenated, "▁" turned into spaces, horizontal white space
// trimmed at both ends; ids without a piece are skipped.
std::string decodeCtcTokenIds(const std::vector<int>& ids, const std::map<int, std::string>& vocabulary);

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs,
                            const std::map<int, std::string>& vocabulary, int blankId);
// [batch, T, V] Float32 (first batch entry); any other array gives "".
std::string ctcGreedyDecode(const ml::MLMultiArray& logProbs, const std::map<int, std::string>& vocabulary,
                            int blankId);

// Every frame must be at least as long as the first (shorter ones give "");
// negative beamWidth or tokenCandidates count as 0.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const std::map<int, std::string>& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);
std::string ctcBeamSearch(const ml::MLMultiArray& logProbs, const std::map<int, std::string>& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);

}  // namespace zuruduve
