/*
 * Looks features up by name over the description's vectors. The map forms build a fresh map of
 * copies on each call, while the single lookups scan a vector and hand out a pointer into it.
 */
#include "platform/ml/MLModelDescription.hpp"

namespace ml {

namespace {
std::map<std::string, MLFeatureDescription> byName(const std::vector<MLFeatureDescription>& v) {
    std::map<std::string, MLFeatureDescription> out;
    // emplace keeps an entry that is already there, so the first of two equal names wins, as in
    // find.
    for (const auto& f : v) out.emplace(f.name, f);
    return out;
}
const MLFeatureDescription* find(const std::vector<MLFeatureDescription>& v, const std::string& name) {
    // The reference matters: the returned address is that of the vector's own element, valid until
    // that vector changes.
    for (const auto& f : v)
        if (f.name == name) return &f;
    return nullptr;
}
}  // namespace

std::map<std::string, MLFeatureDescription> MLModelDescription::inputDescriptionsByName() const { return byName(inputs); }
std::map<std::string, MLFeatureDescription> MLModelDescription::outputDescriptionsByName() const { return byName(outputs); }
std::map<std::string, MLFeatureDescription> MLModelDescription::stateDescriptionsByName() const { return byName(states); }
const MLFeatureDescription* MLModelDescription::input(const std::string& name) const { return find(inputs, name); }
const MLFeatureDescription* MLModelDescription::output(const std::string& name) const { return find(outputs, name); }

}  // namespace ml
