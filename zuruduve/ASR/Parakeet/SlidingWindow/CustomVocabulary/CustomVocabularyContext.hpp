#pragma once
// A loaded term list as the rest of the system uses it, and the loaders that
// read one from a JSON document or from the line format:
//
//   # comment
//   Kubernetes
//   Zuruduve: zuru duve, zurudoove
//
// Every term is cleaned on the way in; terms that clean to nothing are
// dropped.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

namespace zuruduve {

struct CtcModels;
class CtcModelVariant;

struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha;
    float minCtcScore;
    float minSimilarity;
    float minCombinedConfidence;
    int minTermLength;

    CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha, float minCtcScore,
                            float minSimilarity, float minCombinedConfidence, int minTermLength)
        : terms(std::move(terms)),
          alpha(alpha),
          minCtcScore(minCtcScore),
          minSimilarity(minSimilarity),
          minCombinedConfidence(minCombinedConfidence),
          minTermLength(minTermLength) {}

    bool operator==(const CustomVocabularyContext&) const = default;

    static constexpr int defaultMinTermLength = 3;

    // Chooses the format by the first byte after a byte-order mark and
    // blanks: "{" means JSON, anything else the line format.
    static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& file);
    static CustomVocabularyContext load(const std::filesystem::path& file);
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);

    // Read and decoding failures throw zuruduve::Error; nothing partial is
    // returned.

    // Downloads and loads the CTC model set of `ctcVariant` (default cache
    // folder), loads the term list at `path` and gives every term the CTC
    // token ids of its canonical text; terms that encode to nothing are
    // dropped. Include WordSpotting/CtcModels.hpp to call it.
    static std::pair<CustomVocabularyContext, CtcModels> loadWithCtcTokens(const std::string& path,
                                                                          CtcModelVariant ctcVariant);

private:
    struct Sanitized {
        std::string sanitized;
        std::vector<std::string> warnings;
    };
    static Sanitized sanitizeVocabularyTerm(const std::string& term);
};

}  // namespace zuruduve
