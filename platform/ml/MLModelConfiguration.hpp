#pragma once
// Options for loading a model.
#include <optional>
#include <string>

#include "platform/ml/MLComputeUnits.hpp"

namespace ml {

struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // Function of a multifunction program; none selects the default ("main").
    std::optional<std::string> functionName;
};

}  // namespace ml
