#pragma once
// Where the original platform would run a model. Kept as a value for
// configuration, log lines and environment variables; everything runs on the CPU.
#include <optional>
#include <string_view>

namespace ml {

enum class MLComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

constexpr int rawValue(MLComputeUnits u) noexcept { return static_cast<int>(u); }
std::optional<MLComputeUnits> computeUnitsFromRawValue(int raw) noexcept;
// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine".
std::string_view computeUnitsName(MLComputeUnits u) noexcept;

}  // namespace ml
