/*
 * Finds, downloads and loads the pair of CAM++ models, and repairs a damaged local copy once.
 * downloadAndLoad first accepts whatever folder is present, then tries to load it; if the failure
 * means damage, it forces a fresh download and loads again. Presence is judged by file existence
 * alone, so damage inside a bundle shows up only at load time.
 */
#include "zuruduve/Speaker/CampPlusModels.hpp"

#include <exception>
#include <system_error>

#include "platform/ml/MLModelError.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/Paths.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/RetryPolicy.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger l("CampPlusModels");
    return l;
}

bool present(const fs::path& p) {
    std::error_code ec;
    // The error_code overload doesn't throw on a file system error; a path that can't be examined
    // counts as absent.
    return fs::exists(p, ec);
}

// A load failure that another download mends: the bundle is malformed or
// parts of it are missing.
bool isDamage(const std::exception& e) {
    // An exception of any other type gives a null pointer here and so doesn't count as damage.
    const auto* m = dynamic_cast<const ml::MLModelError*>(&e);
    return m && (m->kind() == ml::MLModelError::Kind::malformedModel || m->kind() == ml::MLModelError::Kind::modelNotFound);
}

}  // namespace

fs::path CampPlusModels::modelsRootDirectory() {
    // Without an application support directory the models go under the temporary directory.
    if (platform::system::applicationSupportDirectory().empty())
        return platform::system::temporaryDirectory() / "Zuruduve" / "Models";
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

bool CampPlusModels::modelsExist(const fs::path& folder) {
    return present(folder / ModelNames::CampPlus::preprocessorFile) && present(folder / ModelNames::CampPlus::modelFile);
}

fs::path CampPlusModels::download(bool force, DownloadProgressHandler progressHandler) {
    const fs::path root = modelsRootDirectory();
    const fs::path folder = root / Repo(Repo::campPlus).folderName();
    if (force) {
        std::error_code ignored;
        // A failed deletion is ignored and the download goes ahead regardless.
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder)) {
        logger().info("CAM++ models already present at: " + folder.string());
        return folder;
    }
    logger().info("Downloading CAM++ models from HuggingFace...");
    // The hub is given the root, not the repository folder; the folder returned below is the root
    // plus the repository's folder name.
    ModelHub::download(Repo::campPlus, root, std::nullopt, {}, DownloadConfig::defaultConfig(),
                       std::move(progressHandler));
    return folder;
}

ml::MLModel CampPlusModels::loadModel(const std::string& name, const fs::path& folder,
                                      const ml::MLModelConfiguration& configuration) {
    const fs::path compiled = folder / (name + ".mlmodelc");
    // The compiled bundle wins when both forms exist, which avoids compiling the package again.
    if (present(compiled)) return ml::MLModel::load(compiled, configuration);
    const fs::path package = folder / (name + ".mlpackage");
    if (present(package)) return ml::MLModel::load(ml::MLModel::compileModel(package), configuration);
    throw ASRError::processingFailed("CAM++ model not found: " + name);
}

CampPlusModels CampPlusModels::load(const fs::path& folder) {
    ml::MLModelConfiguration cpu;
    cpu.computeUnits = ml::MLComputeUnits::cpuOnly;
    ml::MLModelConfiguration cpuAndGPU;
    cpuAndGPU.computeUnits = ml::MLComputeUnits::cpuAndGPU;
    ml::MLModel preprocessor = loadModel(ModelNames::CampPlus::preprocessor, folder, cpu);
    ml::MLModel model = loadModel(ModelNames::CampPlus::model, folder, cpuAndGPU);
    logger().info("Loaded CAM++ speaker-embedding models");
    return CampPlusModels(std::move(preprocessor), std::move(model));
}

CampPlusModels CampPlusModels::downloadAndLoad(DownloadProgressHandler progressHandler) {
    // The handler is copied here, not moved, because a second download may still need it.
    const fs::path folder = download(false, progressHandler);
    try {
        return load(folder);
    } catch (const std::exception& e) {
        // Rethrows the original exception unchanged. Offline mode is tested before anything is
        // deleted, since the folder could not be fetched again.
        if (RetryPolicy::isCancellation(e) || ModelHub::offlineMode() || !isDamage(e)) throw;
        logger().warning(std::string("CAM++ models failed to load (") + e.what() + "); deleting " + folder.string() +
                         " and downloading again");
    }
    // Force is needed because the damaged folder would still pass modelsExist. This runs outside
    // the try block, so a second failure reaches the caller instead of starting another round.
    return load(download(true, std::move(progressHandler)));
}

}  // namespace zuruduve
