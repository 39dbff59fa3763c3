/*
 * Locates, fetches and loads the two FSMN models. All built-in paths derive from one models root:
 * download() has the repository placed under it and returns the model folder, and load() opens
 * both models from the folder it is handed, so downloadAndLoad() just feeds one into the other.
 * Without `force`, a folder that already holds both models is used as it is.
 */
#include "zuruduve/VAD/FsmnVadModels.hpp"

#include "platform/system/Paths.hpp"
#include "zuruduve/ASR/Shared/WholeClipModelFiles.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"

namespace zuruduve {
namespace fs = std::filesystem;
namespace {

const AppLogger& logger() {
    // Built on the first call, which C++ makes thread-safe, so no other static's start-up order
    // matters.
    static const AppLogger log("FsmnVadModels");
    return log;
}

ml::MLModel loadModel(const fs::path& folder, const std::string& baseName, ml::MLComputeUnits units) {
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return WholeClipModelFiles::loadModel(folder, baseName, configuration, "FSMN-VAD model not found: ");
}

}  // namespace

fs::path FsmnVadModels::modelsRoot() { return platform::system::applicationSupportDirectory() / "Zuruduve" / "Models"; }

fs::path FsmnVadModels::modelDirectory() { return modelsRoot() / Repo(Repo::fsmnVad).folderName(); }

bool FsmnVadModels::modelsExist(const fs::path& folder) {
    // The error_code overloads report a folder that cannot be read as missing instead of throwing.
    std::error_code ec;
    return fs::exists(folder / ModelNames::FsmnVad::preprocessorFile, ec) &&
           fs::exists(folder / ModelNames::FsmnVad::scorerFile, ec);
}

fs::path FsmnVadModels::download(bool force, DownloadProgressHandler progressHandler) {
    const fs::path folder = modelDirectory();
    if (force) {
        std::error_code ignored;
        // A failed removal is not reported; the download then runs over whatever is left.
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder)) {
        logger().info("FSMN-VAD models already present at: " + folder.string());
        return folder;
    }
    logger().info("Downloading FSMN-VAD models from HuggingFace...");
    const DownloadConfig config{1800, 1048576, 120, 4};
    // The hub takes the models root, while callers get the repository's own subfolder of it.
    ModelHub::download(Repo::fsmnVad, modelsRoot(), std::nullopt, {}, config, std::move(progressHandler));
    return folder;
}

FsmnVadModels FsmnVadModels::load(const fs::path& folder) {
    auto preprocessor = loadModel(folder, ModelNames::FsmnVad::preprocessor, ml::MLComputeUnits::cpuOnly);
    auto scorer = loadModel(folder, ModelNames::FsmnVad::scorer, ml::MLComputeUnits::cpuAndNeuralEngine);
    logger().info("Loaded FSMN-VAD models");
    return FsmnVadModels(std::move(preprocessor), std::move(scorer));
}

FsmnVadModels FsmnVadModels::downloadAndLoad(DownloadProgressHandler progressHandler) {
    return load(download(false, std::move(progressHandler)));
}

}  // namespace zuruduve
