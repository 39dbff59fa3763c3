// Compute-unit overrides from the environment and preallocated output
// backings, shared by every loader of multilingual Nemotron models.
#include <algorithm>
#include <array>
#include <utility>

#include "platform/system/Environment.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace zuruduve {

// Turns an environment variable into a model configuration, and a model's output descriptions into
// prediction options with arrays allocated ahead of time. An unset or unknown value falls back to
// the base configuration, and an output that cannot be preallocated is left out, so neither stops
// a load.
ml::MLModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(
    const std::string& name, const ml::MLModelConfiguration& base, const AppLogger& logger) {
    const std::optional<std::string> value = platform::system::environmentValue(name.c_str());
    if (!value) return base;
    static constexpr std::array<std::pair<std::string_view, ml::MLComputeUnits>, 5> accepted{{
        {"CPU", ml::MLComputeUnits::cpuOnly},
        {"CPU_ONLY", ml::MLComputeUnits::cpuOnly},
        {"CPU_AND_NE", ml::MLComputeUnits::cpuAndNeuralEngine},
        {"CPU_AND_GPU", ml::MLComputeUnits::cpuAndGPU},
        {"ALL", ml::MLComputeUnits::all},
    }};
    // The whole value must match once upper-cased: "cpu_and_ne" selects cpuAndNeuralEngine, while
    // "cpu_and" matches nothing and is ignored with a warning.
    const std::string upper = platform::system::unicode::toUpper(*value);
    const auto it = std::find_if(accepted.begin(), accepted.end(), [&](const auto& entry) { return entry.first == upper; });
    if (it == accepted.end()) {
        logger.warning("Unknown value for " + name + ": " + upper + "; ignoring");
        return base;
    }
    // Only the compute units: nothing else of the base configuration carries over.
    ml::MLModelConfiguration overridden;
    overridden.computeUnits = it->second;
    logger.info(name + "=" + upper + " \u2192 MLComputeUnits." + std::to_string(ml::rawValue(it->second)));
    return overridden;
}

// Outputs that become an input of a following step. With a fixed backing, the next prediction
// would write into the very array it is reading from.
const std::set<std::string>& StreamingNemotronMultilingualAsrManager::loopbackOutputNames() {
    static const std::set<std::string> names{"h_out",         "c_out",         "cache_channel_out",
                                             "cache_time_out", "cache_len_out", "mel_cache_out"};
    return names;
}

std::optional<ml::MLPredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const std::optional<ml::MLModel>& model) {
    if (!model) return std::nullopt;
    ml::MLPredictionOptions options;
    for (const ml::MLFeatureDescription& output : model->modelDescription().outputs) {
        if (loopbackOutputNames().count(output.name) != 0 || !output.multiArrayConstraint) continue;
        const auto& shape = output.multiArrayConstraint->shape;
        // A backing needs a concrete size: {1, 1, 640} gets one, while {1, 0, 640} or an empty
        // shape is skipped.
        if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 1; })) continue;
        try {
            // Cancellation is caught separately below, so it is not mistaken for a failed
            // allocation.
            options.outputBackings.emplace(output.name, ml::MLMultiArray(shape, output.multiArrayConstraint->dataType));
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // Left to the runtime, which allocates it at prediction time.
        }
    }
    // An empty result tells the caller that nothing was preallocated.
    if (options.outputBackings.empty()) return std::nullopt;
    return options;
}

}  // namespace zuruduve
