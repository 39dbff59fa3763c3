/*
 * Converts integers to compute-unit values and those values to their names, keeping no state.
 */
#include "platform/ml/MLComputeUnits.hpp"

namespace ml {

std::optional<MLComputeUnits> computeUnitsFromRawValue(int raw) noexcept {
    // The enumerators run from 0 to 3 without gaps, so this range check covers the cast.
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<MLComputeUnits>(raw);
}

std::string_view computeUnitsName(MLComputeUnits u) noexcept {
    switch (u) {
        case MLComputeUnits::cpuOnly: return "cpuOnly";
        case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case MLComputeUnits::all: return "all";
        case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

}  // namespace ml
