/*
 * Answers a model's requests for inputs from a map fixed at construction, and lets one model's
 * output become the sole input of the next under a new name. Looking up an unknown name gives no
 * value.
 */
#include "zuruduve/Shared/ZeroCopyFeatureProvider.hpp"

namespace zuruduve {

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : features_) names.insert(name);
    return names;
}

std::optional<ml::MLFeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

std::optional<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const ml::MLFeatureProvider& from,
                                                                      const std::string& outputName,
                                                                      const std::string& inputName) {
    // Checked before a provider is built, so a chained provider always holds its one input.
    auto value = from.featureValue(outputName);
    if (!value) return std::nullopt;
    return ZeroCopyFeatureProvider({{inputName, std::move(*value)}});
}

}  // namespace zuruduve
