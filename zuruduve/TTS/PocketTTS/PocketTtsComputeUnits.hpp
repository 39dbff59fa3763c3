#pragma once
// Where each PocketTTS stage runs: one optional compute-unit choice per
// stage, unset stages filled by the placement.
#include <cstddef>
#include <optional>
#include <string>

#include "platform/ml/MLComputeUnits.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsModelPlacement.hpp"

namespace zuruduve {

struct PocketTtsComputeUnits {
    std::optional<ml::MLComputeUnits> conditioner;
    // The flow-LM step model; on aneState the stateful model.
    std::optional<ml::MLComputeUnits> flowLM;
    std::optional<ml::MLComputeUnits> flowDecoder;
    std::optional<ml::MLComputeUnits> mimiDecoder;
    std::optional<ml::MLComputeUnits> mimiEncoder;

    struct Resolved {
        ml::MLComputeUnits conditioner;
        ml::MLComputeUnits flowLM;
        ml::MLComputeUnits flowDecoder;
        ml::MLComputeUnits mimiDecoder;
        bool operator==(const Resolved&) const = default;
    };

    // All five unset (the original's `default`).
    static PocketTtsComputeUnits defaultUnits() { return {}; }
    static PocketTtsComputeUnits uniform(ml::MLComputeUnits units) { return {units, units, units, units, units}; }
    static PocketTtsComputeUnits avoidNeuralEngine();

    // The four synthesis stages, unset ones by the placement's defaults.
    Resolved resolved(PocketTtsModelPlacement placement) const;

    bool operator==(const PocketTtsComputeUnits&) const = default;
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", else "unknown(<raw>)".
std::string pocketTtsLabel(ml::MLComputeUnits units);

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::PocketTtsComputeUnits> {
    std::size_t operator()(const zuruduve::PocketTtsComputeUnits& u) const noexcept {
        std::size_t h = 0;
        for (const auto& v : {u.conditioner, u.flowLM, u.flowDecoder, u.mimiDecoder, u.mimiEncoder})
            h = h * 31 + (v ? static_cast<std::size_t>(ml::rawValue(*v)) + 1 : 0);
        return h;
    }
};
