#pragma once
// One custom-vocabulary term: the canonical spelling written into
// transcripts, optional other spellings, and optional token ids.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zuruduve {

class CustomVocabularyTerm {
public:
    // A given minSimilarity is clamped to [0, 1] (not-a-number becomes 0);
    // weight is kept as given.
    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<int>> tokenIds = std::nullopt,
                                  std::optional<std::vector<int>> ctcTokenIds = std::nullopt,
                                  std::optional<float> minSimilarity = std::nullopt);

    const std::string& text() const { return text_; }
    const std::optional<float>& weight() const { return weight_; }
    const std::optional<std::vector<std::string>>& aliases() const { return aliases_; }
    const std::optional<std::vector<int>>& tokenIds() const { return tokenIds_; }
    const std::optional<std::vector<int>>& ctcTokenIds() const { return ctcTokenIds_; }
    // The ids the CTC spotter looks for: the CTC ones, else the others; none
    // when neither is set or the chosen list is empty.
    const std::vector<int>* spottingTokenIds() const;
    const std::optional<float>& minSimilarity() const { return minSimilarity_; }
    // `text` under full Unicode lower-casing; never stored in files.
    const std::string& textLowercased() const { return textLowercased_; }

    bool operator==(const CustomVocabularyTerm&) const = default;

    // JSON coding: "text" is required; a missing or null optional key leaves
    // the field absent; unknown keys are ignored. Throws zuruduve::Error on a
    // value of the wrong type. `path` names the value in error messages.
    static CustomVocabularyTerm fromJson(const nlohmann::json& value, const std::string& path = "term");
    // Writes "text" and then the present optional fields, in field order.
    nlohmann::ordered_json toJson() const;
    static CustomVocabularyTerm fromJsonString(std::string_view json);
    std::string toJsonString() const;

private:
    std::string text_;
    std::optional<float> weight_;
    std::optional<std::vector<std::string>> aliases_;
    std::optional<std::vector<int>> tokenIds_;
    std::optional<std::vector<int>> ctcTokenIds_;
    std::optional<float> minSimilarity_;
    std::string textLowercased_;
};

}  // namespace zuruduve
