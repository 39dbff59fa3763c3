#pragma once
// The prediction call engines use; any thread may call it on one model.
#include "platform/ml/MLModel.hpp"

namespace zuruduve {

// The model's prediction for `input`; the runtime's error passes unchanged.
ml::MLDictionaryFeatureProvider compatPrediction(const ml::MLModel& model, const ml::MLFeatureProvider& input,
                                                 const ml::MLPredictionOptions& options = {});

}  // namespace zuruduve
