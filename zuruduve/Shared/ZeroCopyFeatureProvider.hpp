#pragma once
// Hands a fixed set of feature values to a model without copying them; the
// arrays inside stay shared with whoever made them. Immutable once made.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/ml/MLFeatureProvider.hpp"

namespace zuruduve {

class ZeroCopyFeatureProvider : public ml::MLFeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(std::map<std::string, ml::MLFeatureValue> features)
        : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::optional<ml::MLFeatureValue> featureValue(const std::string& name) const override;
    const std::map<std::string, ml::MLFeatureValue>& features() const noexcept { return features_; }

    // The output `outputName` of `from` as the only input `inputName` of the
    // next model; nothing when `from` lacks it.
    static std::optional<ZeroCopyFeatureProvider> chain(const ml::MLFeatureProvider& from,
                                                        const std::string& outputName, const std::string& inputName);

private:
    std::map<std::string, ml::MLFeatureValue> features_;
};

}  // namespace zuruduve
