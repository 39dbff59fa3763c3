/*
 * Two stateless helpers: one changes two fields of a default-constructed configuration, the other
 * joins path parts. Each call returns a fresh value, so callers may alter the result without
 * affecting others.
 */
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

#include "platform/system/Paths.hpp"

namespace zuruduve {

ml::MLModelConfiguration MLModelConfigurationUtils::defaultConfiguration(ml::MLComputeUnits computeUnits) {
    ml::MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = computeUnits;
    return configuration;
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(const std::optional<Repo>& repo) {
    std::filesystem::path folder = platform::system::applicationSupportDirectory() / "Zuruduve" / "Models";
    if (repo) folder /= repo->folderName();
    return folder;
}

}  // namespace zuruduve
