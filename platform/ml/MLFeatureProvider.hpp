#pragma once
// A source of named feature values (model inputs or outputs).
#include <optional>
#include <set>
#include <string>

#include "platform/ml/MLFeatureValue.hpp"

namespace ml {

class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

}  // namespace ml
