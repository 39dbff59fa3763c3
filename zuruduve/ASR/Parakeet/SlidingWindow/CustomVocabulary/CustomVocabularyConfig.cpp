/*
 * Converts a term list between its JSON document and the config struct. Reading checks the shape
 * of the document and hands each array element to the term's own parser, together with a path for
 * error messages. Writing mirrors this, so absent optional values stay absent. The string variants
 * only add parsing or dumping around the object variants.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.hpp"

#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyJson.hpp"

namespace zuruduve {

CustomVocabularyConfig CustomVocabularyConfig::fromJson(const nlohmann::json& value) {
    namespace vj = vocabulary_json;
    const std::string path = "document";
    if (!value.is_object()) vj::fail(path, std::string("expected an object but found ") + value.type_name());
    CustomVocabularyConfig config;
    config.alpha = vj::optionalFloat(value, "alpha", path);
    auto terms = value.find("terms");
    // The code below dereferences the iterator, so it relies on fail throwing. An empty array is
    // accepted; only a missing key or another type is an error.
    if (terms == value.end()) vj::fail(path, "missing required key \"terms\"");
    if (!terms->is_array()) vj::fail("terms", std::string("expected an array but found ") + terms->type_name());
    config.terms.reserve(terms->size());
    // The index goes into the path, so an error in the third entry is reported under "terms[2]".
    for (std::size_t i = 0; i < terms->size(); ++i)
        config.terms.push_back(CustomVocabularyTerm::fromJson((*terms)[i], "terms[" + std::to_string(i) + "]"));
    config.minCtcScore = vj::optionalFloat(value, "minCtcScore", path);
    config.minSimilarity = vj::optionalFloat(value, "minSimilarity", path);
    config.minCombinedConfidence = vj::optionalFloat(value, "minCombinedConfidence", path);
    config.minTermLength = vj::optionalInt(value, "minTermLength", path);
    return config;
}

CustomVocabularyConfig CustomVocabularyConfig::fromJsonString(std::string_view json) {
    return fromJson(vocabulary_json::parse(json));
}

nlohmann::ordered_json CustomVocabularyConfig::toJson() const {
    namespace vj = vocabulary_json;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (alpha) out["alpha"] = vj::floatValue(*alpha);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& t : terms) list.push_back(t.toJson());
    // Written even when the list is empty, since fromJson requires the key.
    out["terms"] = std::move(list);
    if (minCtcScore) out["minCtcScore"] = vj::floatValue(*minCtcScore);
    if (minSimilarity) out["minSimilarity"] = vj::floatValue(*minSimilarity);
    if (minCombinedConfidence) out["minCombinedConfidence"] = vj::floatValue(*minCombinedConfidence);
    if (minTermLength) out["minTermLength"] = *minTermLength;
    return out;
}

std::string CustomVocabularyConfig::toJsonString() const {
    // Indent -1 puts everything on one line, and non-ASCII text is written unescaped. The replace
    // handler substitutes U+FFFD for invalid UTF-8, where the default handler would throw.
    return toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zuruduve
