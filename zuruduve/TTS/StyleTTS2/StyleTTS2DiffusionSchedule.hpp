#pragma once
// The Karras noise schedule of the diffusion sampler.
#include <vector>

namespace zuruduve {

struct StyleTTS2DiffusionSchedule {
    StyleTTS2DiffusionSchedule() = delete;

    // numSteps values descending from sigmaMax to sigmaMin, then 0. Fewer
    // than 2 steps throws std::invalid_argument.
    static std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);
};

}  // namespace zuruduve
