/*
 * Derives normal deviates from the uniform stream, two draws per call.
 */
#include "zuruduve/TTS/Chatterbox/Pipeline/SplitMix64.hpp"

#include <algorithm>
#include <cmath>

namespace zuruduve {

double SplitMix64::nextGaussian() noexcept {
    const double u1 = nextUniform();
    const double u2 = nextUniform();
    // The floor keeps the logarithm finite when u1 is 0.
    return std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(6.283185307179586 * u2);
}

}  // namespace zuruduve
