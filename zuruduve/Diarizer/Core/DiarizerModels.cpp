/*
 * Obtains the two Core ML models of the chunked diarizer and bundles them with the time that took.
 * The folder-based calls all end in download, which asks the model hub for the required names and
 * picks the two models out of its result. The overload taking two model paths bypasses the hub and
 * loads each bundle directly. Both routes fall back to defaultConfiguration when the caller passes
 * none.
 */
#include "zuruduve/Diarizer/Core/DiarizerModels.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

#include "zuruduve/Diarizer/Core/DiarizerError.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger l("DiarizerModels");
    return l;
}

// The steady clock never jumps when the wall clock is adjusted, so the duration cannot come out
// negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const std::set<std::string>& DiarizerModels::requiredModelNames() {
    static const std::set<std::string> names = ModelNames::Diarizer::requiredModels();
    return names;
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& folder,
                                        const std::optional<ml::MLModelConfiguration>& configuration,
                                        DownloadProgressHandler progressHandler) {
    logger().info("Checking for diarizer models...");
    const auto start = std::chrono::steady_clock::now();
    // The hub is given the parent of this folder, so the last path component only marks a level:
    // with "/data/models/x" the hub works under "/data/models".
    const fs::path repoFolder = folder.value_or(defaultModelsDirectory());
    const ml::MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const auto& required = requiredModelNames();
    const std::vector<std::string> names(required.begin(), required.end());
    // Of config, only computeUnits travels to the hub; a caller's other settings, such as
    // low-precision accumulation, have no effect on this route.
    auto loaded = ModelHub::loadModels(Repo::diarizer, names, repoFolder.parent_path(), config.computeUnits,
                                       std::nullopt, DownloadConfig::defaultConfig(), std::move(progressHandler));
    const auto segmentation = loaded.find(ModelNames::Diarizer::segmentationFile);
    const auto embedding = loaded.find(ModelNames::Diarizer::embeddingFile);
    // Both lookups are checked before either iterator is dereferenced below.
    if (segmentation == loaded.end() || embedding == loaded.end()) throw DiarizerError::modelDownloadFailed();
    return DiarizerModels{segmentation->second, embedding->second, secondsSince(start)};
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& folder,
                                                const std::optional<ml::MLModelConfiguration>& configuration,
                                                DownloadProgressHandler progressHandler) {
    return download(folder, configuration, std::move(progressHandler));
}

// Filling in the default folder here gives the same result as download would for an absent one.
DiarizerModels DiarizerModels::load(const std::optional<fs::path>& folder,
                                    const std::optional<ml::MLModelConfiguration>& configuration,
                                    DownloadProgressHandler progressHandler) {
    return download(folder.value_or(defaultModelsDirectory()), configuration, std::move(progressHandler));
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<ml::MLModelConfiguration>& configuration) {
    logger().info("Loading predownloaded models");
    const ml::MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    // Timing starts after the configuration is settled, so it covers just the two loads that
    // follow.
    const auto start = std::chrono::steady_clock::now();
    ml::MLModel segmentation = ml::MLModel::load(localSegmentationModel, config);
    ml::MLModel embedding = ml::MLModel::load(localEmbeddingModel, config);
    return DiarizerModels{std::move(segmentation), std::move(embedding), secondsSince(start)};
}

fs::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::diarizer));
}

ml::MLModelConfiguration DiarizerModels::defaultConfiguration() {
    ml::MLModelConfiguration config;
    config.allowLowPrecisionAccumulationOnGPU = true;
    // The variable is tested for presence, not content, so CI=0 also selects CPU and Neural
    // Engine.
    config.computeUnits =
        std::getenv("CI") != nullptr ? ml::MLComputeUnits::cpuAndNeuralEngine : ml::MLComputeUnits::all;
    return config;
}

}  // namespace zuruduve
