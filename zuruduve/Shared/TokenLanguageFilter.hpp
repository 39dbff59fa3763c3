#pragma once
// Replaces a decoded token whose text is in the wrong script by the best
// top-K alternative in the preferred script.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zuruduve/Shared/Language.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace zuruduve::TokenLanguageFilter {

struct Choice {
    int tokenId = 0;
    float probability = 0;  // the kept candidate's softmax share among all K, in [0, 1]
    bool operator==(const Choice&) const = default;
};

// Candidates beyond the shorter of the two lists are ignored.
std::optional<Choice> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                 const TokenVocabulary& vocabulary, Script preferredScript);

// Whether a piece's text (word-start markers aside) is written in `script`.
bool matches(std::string_view piece, Script script);

}  // namespace zuruduve::TokenLanguageFilter
