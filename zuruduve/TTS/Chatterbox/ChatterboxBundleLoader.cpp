/*
 * Turns a bundle description into loaded stage models, downloading first when the bundle folder is
 * not complete. Stages load before the auxiliary callback runs. If that callback fails, the
 * auxiliary files are deleted, fetched again and the callback runs a second time; a second failure
 * reaches the caller.
 */
#include "zuruduve/TTS/Chatterbox/ChatterboxBundleLoader.hpp"

#include <system_error>

#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/RetryPolicy.hpp"
#include "zuruduve/TTS/Shared/RepoFileFetch.hpp"
#include "zuruduve/TTS/Shared/TtsCacheDirectory.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

ml::MLModelConfiguration cpuAndGPU() {
    ml::MLModelConfiguration c;
    c.computeUnits = ml::MLComputeUnits::cpuAndGPU;
    return c;
}

}  // namespace

fs::path ChatterboxBundleLoader::defaultCacheRoot() {
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    if (!fs::exists(root)) fs::create_directories(root);
    return root;
}

bool ChatterboxBundleLoader::isComplete(const Spec& spec, const fs::path& repoDir) {
    // Stage folders are checked for completeness, not mere existence, so an
    // interrupted download takes the download step again.
    const ModelCache::Names stages(spec.stages.begin(), spec.stages.end());
    // An empty list of incomplete files means that the stages are ready; the auxiliary files are
    // then tested for existence only, so a damaged one is noticed later, when loadAux reads it.
    if (!ModelCache::incompleteFiles(repoDir, stages).empty()) return false;
    for (const auto& aux : spec.auxFiles) {
        std::error_code ec;
        if (!fs::exists(repoDir / aux, ec)) return false;
    }
    return true;
}

void ChatterboxBundleLoader::ensureAuxAssets(const Spec& spec, const fs::path& repoDir) {
    for (const auto& path : spec.auxFiles) {
        const fs::path destination = repoDir / path;
        std::error_code ec;
        // Existing files are kept whatever they contain, which is why the repair in load has to
        // delete them first.
        if (fs::exists(destination, ec)) continue;
        // An auxiliary path may contain subfolders, so the parent is created before the fetch
        // writes there.
        fs::create_directories(destination.parent_path());
        RepoFileFetch::fetch(spec.repo, path, destination, spec.describePrefix + path, *spec.logger);
    }
}

ChatterboxBundleLoader::Loaded ChatterboxBundleLoader::load(const Spec& spec, const std::optional<fs::path>& directory,
                                                            DownloadProgressHandler progressHandler,
                                                            const std::function<void(const fs::path&)>& loadAux) {
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const fs::path repoDir = root / spec.repo.folderName();
    if (isComplete(spec, repoDir)) {
        spec.logger->info(spec.foundLine + repoDir.string());
    } else {
        spec.logger->info(spec.downloadLine);
        ModelHub::download(spec.repo, root, spec.variant, {}, DownloadConfig::defaultConfig(), std::move(progressHandler));
        // Fills in the auxiliary files still absent after the hub download.
        ensureAuxAssets(spec, repoDir);
    }

    Loaded loaded;
    loaded.repoDir = repoDir;
    // Callers pick stages by index, so the order of Spec::stages must be kept.
    for (const auto& stage : spec.stages) loaded.stages.push_back(ml::MLModel::load(repoDir / stage, cpuAndGPU()));

    try {
        loadAux(repoDir);
    } catch (const std::exception& e) {
        const std::exception_ptr error = std::current_exception();
        // Tested before anything is deleted: offline, the files could not be replaced, so they
        // stay on disk and the original error goes on.
        if (ModelHub::offlineMode()) {
            spec.logger->warning(std::string("Offline mode: aux assets failed to load and re-fetch blocked. ") + e.what());
            throw;
        }
        // A cancelled load says nothing about the files, so they are kept and no fetch starts.
        if (RetryPolicy::isCancellation(error)) throw;
        spec.logger->warning(std::string("Aux assets failed to load (") + e.what() + "); re-fetching");
        for (const auto& path : spec.auxFiles) {
            std::error_code ec;
            fs::remove(repoDir / path, ec);
        }
        ensureAuxAssets(spec, repoDir);
        // Outside the try block's reach, so there is no third attempt. The callback must therefore
        // tolerate being run twice.
        loadAux(repoDir);
    }
    return loaded;
}

}  // namespace zuruduve
