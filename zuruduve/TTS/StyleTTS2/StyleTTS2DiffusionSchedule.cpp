/*
 * Builds the noise levels by interpolating evenly between the rho-th roots of the two sigmas and
 * raising each point back to rho.
 */
#include "zuruduve/TTS/StyleTTS2/StyleTTS2DiffusionSchedule.hpp"

#include <cmath>
#include <stdexcept>

namespace zuruduve {

std::vector<double> StyleTTS2DiffusionSchedule::karrasSigmas(int numSteps, double sigmaMin, double sigmaMax,
                                                             double rho) {
    if (numSteps < 2) throw std::invalid_argument("karrasSigmas needs at least 2 steps");
    const double a = std::pow(sigmaMax, 1.0 / rho);
    const double b = std::pow(sigmaMin, 1.0 / rho);
    std::vector<double> sigmas;
    sigmas.reserve(static_cast<std::size_t>(numSteps) + 1);
    // With 5 steps the fraction is i / 4, from 0 (sigmaMax) to 1 (sigmaMin); a single step would
    // divide by zero.
    for (int i = 0; i < numSteps; ++i)
        sigmas.push_back(std::pow(a + static_cast<double>(i) / (numSteps - 1) * (b - a), rho));
    sigmas.push_back(0.0);
    return sigmas;
}

}  // namespace zuruduve
