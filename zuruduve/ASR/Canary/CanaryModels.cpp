/*
 * Finds, fetches and loads the files of one model set. Precision selects the required file names,
 * the download variant and the compute units, so one value must be carried through all the steps.
 * Downloading returns the folder that loading then reads, and loading itself never fetches, so a
 * missing file surfaces there as an error.
 */
#include "zuruduve/ASR/Canary/CanaryModels.hpp"

#include "zuruduve/ASR/Shared/WholeClipModelFiles.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

namespace zuruduve {
namespace fs = std::filesystem;
namespace {

const AppLogger& logger() {
    static const AppLogger log("CanaryModels");
    return log;
}

ml::MLModel loadModel(const std::string& name, const fs::path& folder, ml::MLComputeUnits units) {
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return WholeClipModelFiles::loadModel(folder, name, configuration, "Canary model not found: ");
}

}  // namespace

fs::path CanaryModels::repositoryDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo(Repo::canary1bV2));
}

ml::MLComputeUnits CanaryModels::encoderDecoderComputeUnits(CanaryPrecision precision) {
    return precision == CanaryPrecision::int8 ? ml::MLComputeUnits::cpuOnly : ml::MLComputeUnits::cpuAndNeuralEngine;
}

bool CanaryModels::modelsExist(const fs::path& folder, CanaryPrecision precision) {
    for (const auto& name : ModelNames::Canary::requiredModels(precision)) {
        // The error_code overload does not throw, so a path that cannot be examined counts as
        // missing and leads to a download.
        std::error_code ec;
        if (!fs::exists(folder / name, ec)) return false;
    }
    return true;
}

fs::path CanaryModels::download(CanaryPrecision precision, bool force, DownloadProgressHandler progressHandler) {
    const fs::path folder = repositoryDirectory();
    // Forcing removes the whole repository folder, including files of other precisions stored
    // there. Without it, files already present are left for the download to deal with.
    if (force) {
        std::error_code ignored;
        // A failed removal is ignored and the download goes ahead over whatever is left.
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder, precision)) {
        logger().info("Canary models already present at: " + folder.string());
        return folder;
    }
    logger().info("Downloading Canary models (" + precision.rawValue() + ") from HuggingFace...");
    // The hub is given the models root, not the repository folder, while this method returns the
    // folder; the two must agree on the subfolder name.
    ModelHub::download(Repo::canary1bV2, MLModelConfigurationUtils::defaultModelsDirectory(), precision.rawValue(), {},
                       DownloadConfig::defaultConfig(), std::move(progressHandler));
    logger().info("Successfully downloaded Canary models");
    return folder;
}

CanaryModels CanaryModels::load(const fs::path& folder, CanaryPrecision precision) {
    const auto units = encoderDecoderComputeUnits(precision);
    // The preprocessor stays on the CPU whatever the precision, and the projection below may
    // always use the Neural Engine; only the encoder and decoder follow units.
    auto preprocessor = loadModel(ModelNames::Canary::preprocessor, folder, ml::MLComputeUnits::cpuOnly);
    auto encoder = loadModel(ModelNames::Canary::encoderName(precision), folder, units);
    auto decoder = loadModel(ModelNames::Canary::decoderName(precision), folder, units);
    auto projection = loadModel(ModelNames::Canary::projection, folder, ml::MLComputeUnits::cpuAndNeuralEngine);
    Tokenizer tokenizer(folder / ModelNames::Canary::vocabularyFile);
    logger().info("Loaded Canary (encoder/decoder: " + precision.rawValue() + ")");
    return CanaryModels(std::move(preprocessor), std::move(encoder), std::move(decoder), std::move(projection),
                        std::move(tokenizer));
}

CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision, DownloadProgressHandler progressHandler) {
    return load(download(precision, false, std::move(progressHandler)), precision);
}

}  // namespace zuruduve
