#pragma once
// Corrects a finished transcript toward a custom vocabulary with acoustic
// evidence: a small CTC model spots where the terms are heard, and each
// heard term missing from the text is written over the run of words that
// resembles it most or, when none resembles it enough and insertion is on,
// inserted at the word position matching the time it was heard. Immutable;
// `boost` may be called any number of times, from any thread.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

namespace zuruduve {

class CanaryKeywordBooster {
public:
    struct Result {
        std::string text;
        // Every heard term, in ascending string order.
        std::vector<std::string> detected;
        // Every term written into the text, in the order written.
        std::vector<std::string> applied;
        bool operator==(const Result&) const = default;
    };

    // Blank class of the 110M CTC model.
    static constexpr int defaultBlankId = 1024;
    static constexpr float defaultMaxSimilarity = 0.97f;

    // Fetches (when missing) and loads the 110M CTC model and its tokenizer
    // from their default folder.
    static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor);

    CanaryKeywordBooster(CtcKeywordSpotter spotter, std::shared_ptr<const CtcTokenizer> tokenizer, float minScore,
                         float minSimilarity, float maxSimilarity, bool insertOnMiss, float insertScoreFloor);

    // `audioSamples` are the transcript's 16 kHz mono samples. Throws what
    // the spotter throws.
    Result boost(const std::string& transcript, const std::vector<float>& audioSamples,
                 const CustomVocabularyContext& vocabulary) const;

    // The context with the CTC token ids of every term that has none
    // (its text encoded as a word start).
    CustomVocabularyContext tokenized(const CustomVocabularyContext& vocabulary) const;
    // Lower-cased, without punctuation characters.
    static std::string normalize(std::string_view text);

    const CtcKeywordSpotter& spotter() const noexcept { return spotter_; }
    const CtcTokenizer& tokenizer() const noexcept { return *tokenizer_; }
    float minScore() const noexcept { return minScore_; }
    float minSimilarity() const noexcept { return minSimilarity_; }
    float maxSimilarity() const noexcept { return maxSimilarity_; }
    bool insertOnMiss() const noexcept { return insertOnMiss_; }
    float insertScoreFloor() const noexcept { return insertScoreFloor_; }

private:
    CtcKeywordSpotter spotter_;
    std::shared_ptr<const CtcTokenizer> tokenizer_;
    float minScore_;
    float minSimilarity_;
    float maxSimilarity_;
    bool insertOnMiss_;
    float insertScoreFloor_;
};

}  // namespace zuruduve
