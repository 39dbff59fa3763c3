/*
 * Supplies a preset that keeps stages off the neural engine, fills unset choices with defaults,
 * and names units for display.
 */
#include "zuruduve/TTS/PocketTTS/PocketTtsComputeUnits.hpp"

namespace zuruduve {

using ml::MLComputeUnits;

// Values follow the member order; the fourth, mimiDecoder, stays on the CPU as it does by default.
PocketTtsComputeUnits PocketTtsComputeUnits::avoidNeuralEngine() {
    return {MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuOnly,
            MLComputeUnits::cpuAndGPU};
}

// An explicit choice wins over the placement, which affects only flowLM. With nothing set, ane
// gives flowLM cpuAndNeuralEngine and any other placement gives it all.
PocketTtsComputeUnits::Resolved PocketTtsComputeUnits::resolved(PocketTtsModelPlacement placement) const {
    const MLComputeUnits flowDefault =
        placement == PocketTtsModelPlacement::ane ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
    return {conditioner.value_or(MLComputeUnits::all), flowLM.value_or(flowDefault),
            flowDecoder.value_or(MLComputeUnits::all), mimiDecoder.value_or(MLComputeUnits::cpuOnly)};
}

std::string pocketTtsLabel(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly:
        case MLComputeUnits::cpuAndGPU:
        case MLComputeUnits::all:
        case MLComputeUnits::cpuAndNeuralEngine: return std::string(ml::computeUnitsName(units));
    }
    // Reached when the enum holds a value outside the four named cases.
    return "unknown(" + std::to_string(ml::rawValue(units)) + ")";
}

}  // namespace zuruduve
