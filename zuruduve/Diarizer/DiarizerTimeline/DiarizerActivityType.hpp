#pragma once
// How a frame's prediction becomes the activity that a segment averages.
// Thresholds always compare the raw predictions.
#include <cstdint>

namespace zuruduve {

enum class DiarizerActivityType : std::uint8_t { sigmoids, logits };

using DiarizerActivityFunction = float (*)(float);

// sigmoids: the value itself; logits: ln(x / (1 - x)) with x clamped to [1e-6, 0.999999].
DiarizerActivityFunction evaluationFunction(DiarizerActivityType type) noexcept;

}  // namespace zuruduve
