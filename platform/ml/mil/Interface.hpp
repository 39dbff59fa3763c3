#pragma once
// The model description of a function: features from its signature, flexible
// shapes from its FlexibleShapeInformation attribute, and names, optional
// flags, defaults and metadata from metadata.json. This is the one place that
// decides how the loosely pinned-down keys of both are read.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/ml/MLModelDescription.hpp"
#include "platform/ml/mil/Program.hpp"

namespace ml::mil {

// Maps a MIL element type to the multi-array type of a model feature.
MLMultiArrayDataType featureDataType(DType t) noexcept;

MLModelDescription describeFunction(const Program& program, const Function& function, const nlohmann::json* metadata);

}  // namespace ml::mil
