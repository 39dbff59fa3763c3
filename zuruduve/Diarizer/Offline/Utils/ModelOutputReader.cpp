/*
 * Fetches a named model output as floats and reports an unusable one as no value instead of
 * throwing.
 */
#include "zuruduve/Diarizer/Offline/Utils/ModelOutputReader.hpp"

namespace zuruduve {

std::optional<std::vector<float>> readModelOutput(const ml::MLFeatureProvider& result, const std::string& name,
                                                  std::size_t minimumCount) {
    const auto value = result.featureValue(name);
    if (!value) return std::nullopt;
    const ml::MLMultiArray* array = value->multiArrayPointer();
    // The sign is tested before the cast, which would turn a negative count into a huge one.
    if (!array || array->count() < 0 || static_cast<std::uint64_t>(array->count()) < minimumCount) return std::nullopt;
    return array->toFloats();
}

}  // namespace zuruduve
