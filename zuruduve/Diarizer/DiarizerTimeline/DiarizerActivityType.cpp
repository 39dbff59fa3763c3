/*
 * Selects how predictions become activity; every type except logits gets the identity.
 */
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerActivityType.hpp"

#include <cmath>

namespace zuruduve {
namespace {

float identity(float x) { return x; }

float logit(float x) {
    // Clamping keeps the logarithm finite at 0 and 1.
    if (x <= 1e-6f) x = 1e-6f;
    else if (x > 0.999999f) x = 0.999999f;
    return std::log(x / (1.0f - x));
}

}  // namespace

DiarizerActivityFunction evaluationFunction(DiarizerActivityType type) noexcept {
    return type == DiarizerActivityType::logits ? &logit : &identity;
}

}  // namespace zuruduve
