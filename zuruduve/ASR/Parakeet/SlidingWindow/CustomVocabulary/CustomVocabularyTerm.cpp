/*
 * Builds vocabulary terms from code or JSON and writes them back. Both JSON readers end in the one
 * constructor, which clamps minSimilarity and derives the lower-cased text, so these hold however
 * a term was made. With no setters, the derived text stays in step with the spelling.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

#include <cmath>

#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyJson.hpp"

namespace zuruduve {

namespace {

// Not-a-number fails both range comparisons, so without its own test it would pass through
// unchanged. For example 1.4 becomes 1 and -0.2 becomes 0, while an absent value stays absent.
std::optional<float> clampUnit(std::optional<float> v) {
    if (!v) return std::nullopt;
    float x = *v;
    if (std::isnan(x) || x < 0.0f) return 0.0f;
    if (x > 1.0f) return 1.0f;
    return x;
}

}  // namespace

// Members are initialised in declaration order, so `text_` is already filled when
// `textLowercased_` reads it; the parameter `text` has been moved from by then.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text_(std::move(text)),
      weight_(weight),
      aliases_(std::move(aliases)),
      tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)),
      minSimilarity_(clampUnit(minSimilarity)),
      textLowercased_(platform::system::unicode::toLower(text_)) {}

CustomVocabularyTerm CustomVocabularyTerm::fromJson(const nlohmann::json& value, const std::string& path) {
    namespace vj = vocabulary_json;
    if (!value.is_object()) vj::fail(path, std::string("expected an object but found ") + value.type_name());
    std::string text = vj::requiredString(value, "text", path);
    return CustomVocabularyTerm(std::move(text), vj::optionalFloat(value, "weight", path),
                                vj::optionalStringArray(value, "aliases", path),
                                vj::optionalIntArray(value, "tokenIds", path),
                                vj::optionalIntArray(value, "ctcTokenIds", path),
                                vj::optionalFloat(value, "minSimilarity", path));
}

nlohmann::ordered_json CustomVocabularyTerm::toJson() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["text"] = text_;
    if (weight_) out["weight"] = vocabulary_json::floatValue(*weight_);
    if (aliases_) out["aliases"] = *aliases_;
    if (tokenIds_) out["tokenIds"] = *tokenIds_;
    if (ctcTokenIds_) out["ctcTokenIds"] = *ctcTokenIds_;
    if (minSimilarity_) out["minSimilarity"] = vocabulary_json::floatValue(*minSimilarity_);
    return out;
}

CustomVocabularyTerm CustomVocabularyTerm::fromJsonString(std::string_view json) {
    return fromJson(vocabulary_json::parse(json));
}

std::string CustomVocabularyTerm::toJsonString() const {
    // Invalid UTF-8 is written as the replacement character, where the default handler would
    // throw.
    return toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

const std::vector<int>* CustomVocabularyTerm::spottingTokenIds() const {
    // A present but empty CTC list still wins over `tokenIds_`: CTC ids [] with token ids [5]
    // yield null. The pointer refers into this term and must not outlive it.
    const std::vector<int>* tokens = ctcTokenIds_ ? &*ctcTokenIds_ : tokenIds_ ? &*tokenIds_ : nullptr;
    return tokens == nullptr || tokens->empty() ? nullptr : tokens;
}

}  // namespace zuruduve
