#pragma once
// The JSON document of a term list: the terms and optional list-wide
// thresholds.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

namespace zuruduve {

struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<int> minTermLength;

    bool operator==(const CustomVocabularyConfig&) const = default;

    // Only "terms" is required. Throws zuruduve::Error naming the bad key.
    static CustomVocabularyConfig fromJson(const nlohmann::json& value);
    static CustomVocabularyConfig fromJsonString(std::string_view json);
    // Keys in the order alpha, terms, minCtcScore, minSimilarity,
    // minCombinedConfidence, minTermLength; absent ones are left out.
    nlohmann::ordered_json toJson() const;
    std::string toJsonString() const;
};

}  // namespace zuruduve
