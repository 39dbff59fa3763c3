#pragma once
// The prediction call engines use; any thread may call it on one model.
#include <optional>
#include <string>

#include "platform/ml/MLModel.hpp"

namespace zuruduve {

// The model's prediction for `input`; the runtime's error passes unchanged.
ml::MLDictionaryFeatureProvider compatPrediction(const ml::MLModel& model, const ml::MLFeatureProvider& input,
                                                 const ml::MLPredictionOptions& options = {});

// The element type `model` declares for its multi-array output `name`; none
// when it declares no such output. An output backing is worth offering only
// in that type: the runtime refuses a backing of another.
std::optional<ml::MLMultiArrayDataType> declaredOutputType(const ml::MLModel& model, const std::string& name);

}  // namespace zuruduve
