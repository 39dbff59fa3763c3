#pragma once
// Name, kind and constraints of one model input, output or state.
#include <optional>
#include <string>

#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/MLMultiArrayConstraint.hpp"

namespace ml {

struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::multiArray;
    bool isOptional = false;
    std::string shortDescription;
    std::optional<MLMultiArrayConstraint> multiArrayConstraint;
    // Fill value of an optional input that the caller omits.
    double defaultValue = 0.0;
};

}  // namespace ml
