#include "zuruduve/Shared/MLModelExtensions.hpp"

namespace zuruduve {

ml::MLDictionaryFeatureProvider compatPrediction(const ml::MLModel& model, const ml::MLFeatureProvider& input,
                                                 const ml::MLPredictionOptions& options) {
    return model.prediction(input, options);
}

}  // namespace zuruduve
