/*
 * Serves named feature values from a map fixed at construction, and builds such maps in two ways:
 * from another provider's output, or from paired waveform and mask arrays. A model asks for the
 * names and then for each value; an unknown name gives no value rather than an error.
 */
#include "zuruduve/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace zuruduve {

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : features_) names.insert(name);
    return names;
}

std::optional<ml::MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

std::optional<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const ml::MLFeatureProvider& from, const std::string& outputName, const std::string& inputName,
    const std::map<std::string, ml::MLFeatureValue>& additionalFeatures) {
    auto value = from.featureValue(outputName);
    if (!value) return std::nullopt;
    // Works on a copy, so the caller's map stays as it was.
    std::map<std::string, ml::MLFeatureValue> features = additionalFeatures;
    // A plain insert would keep an additional feature already stored under this name; the chained
    // output has to replace it.
    features.insert_or_assign(inputName, std::move(*value));
    return ZeroCopyDiarizerFeatureProvider(std::move(features));
}

std::vector<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<ml::MLMultiArray>& waveforms, const std::vector<ml::MLMultiArray>& masks) {
    // Surplus entries of the longer list are dropped silently: three waveforms and two masks give
    // two providers.
    const std::size_t n = std::min(waveforms.size(), masks.size());
    std::vector<ZeroCopyDiarizerFeatureProvider> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.emplace_back(std::map<std::string, ml::MLFeatureValue>{
            {"waveform", ml::MLFeatureValue::withMultiArray(waveforms[i])},
            {"mask", ml::MLFeatureValue::withMultiArray(masks[i])}});
    return out;
}

}  // namespace zuruduve
