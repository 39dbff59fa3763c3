/*
 * Thin, stateless wrappers over the model: one forwards a prediction, the other reads an output's
 * declared element type.
 */
#include "zuruduve/Shared/MLModelExtensions.hpp"

namespace zuruduve {

ml::MLDictionaryFeatureProvider compatPrediction(const ml::MLModel& model, const ml::MLFeatureProvider& input,
                                                 const ml::MLPredictionOptions& options) {
    return model.prediction(input, options);
}

std::optional<ml::MLMultiArrayDataType> declaredOutputType(const ml::MLModel& model, const std::string& name) {
    const auto* d = model.modelDescription().output(name);
    // A null description means an unknown name; an absent constraint means the output is not a
    // multi-array.
    if (d == nullptr || !d->multiArrayConstraint) return std::nullopt;
    return d->multiArrayConstraint->dataType;
}

}  // namespace zuruduve
