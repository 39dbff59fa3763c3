#pragma once
// The default model configuration and the folder downloaded models live in.
#include <filesystem>
#include <optional>

#include "platform/ml/MLModelConfiguration.hpp"
#include "zuruduve/Repo.hpp"

namespace zuruduve {

class MLModelConfigurationUtils {
public:
    // The runtime's defaults with the given compute units and low-precision
    // accumulation allowed.
    static ml::MLModelConfiguration defaultConfiguration(ml::MLComputeUnits computeUnits);
    // <application support>/Zuruduve/Models, and the repository's folder below
    // it when one is given. Creates nothing.
    static std::filesystem::path defaultModelsDirectory(const std::optional<Repo>& repo = std::nullopt);
};

}  // namespace zuruduve
