#pragma once
// The interface of a loaded model (of its selected function).
#include <map>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureDescription.hpp"

namespace ml {

struct MLModelDescription {
    // In declaration order (function parameters, return list).
    std::vector<MLFeatureDescription> inputs;
    std::vector<MLFeatureDescription> outputs;
    std::vector<MLFeatureDescription> states;
    // Author, license, version, short description and user-defined keys.
    std::map<std::string, std::string> metadata;
    std::vector<std::string> functionNames;
    std::string defaultFunctionName;
    std::string selectedFunctionName;
    int specificationVersion = 0;

    std::map<std::string, MLFeatureDescription> inputDescriptionsByName() const;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName() const;
    std::map<std::string, MLFeatureDescription> stateDescriptionsByName() const;
    const MLFeatureDescription* input(const std::string& name) const;
    const MLFeatureDescription* output(const std::string& name) const;
};

}  // namespace ml
