#pragma once
// Audio for the Sortformer diarizers: samples at another rate are resampled
// to the model's rate; an absent or equal rate keeps them as given.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zuruduve {

std::vector<float> normalizeSortformerSamples(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                              std::int64_t sampleRate);

}  // namespace zuruduve
