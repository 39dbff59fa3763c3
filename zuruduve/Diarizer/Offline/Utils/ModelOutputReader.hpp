#pragma once
// Model outputs read through their element type and strides, never as raw
// memory of an assumed layout.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureProvider.hpp"

namespace zuruduve {

// The values of the multi-array output `name` in row-major order, converted
// to float; none when the output is missing, not a multi-array, or holds
// fewer than `minimumCount` values.
std::optional<std::vector<float>> readModelOutput(const ml::MLFeatureProvider& result, const std::string& name,
                                                  std::size_t minimumCount);

}  // namespace zuruduve
