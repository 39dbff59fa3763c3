/*
 * Answers lookups by name from the dictionary, giving nullopt for an unknown name.
 */
#include "platform/ml/MLDictionaryFeatureProvider.hpp"

namespace ml {

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> out;
    for (const auto& [k, v] : dictionary_) out.insert(k);
    return out;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
    auto it = dictionary_.find(name);
    if (it == dictionary_.end()) return std::nullopt;
    return it->second;
}

std::optional<MLMultiArray> MLDictionaryFeatureProvider::multiArray(const std::string& name) const {
    auto it = dictionary_.find(name);
    if (it == dictionary_.end()) return std::nullopt;
    // A value of another kind gives nullopt as well, so callers cannot tell it from a missing
    // name.
    return it->second.multiArrayValue();
}

}  // namespace ml
