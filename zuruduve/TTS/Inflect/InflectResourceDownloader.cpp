/*
 * Finds the folder of a variant's models and fills it from the model hub when the cache check
 * reports a file missing or incomplete. ensureModels() is the entry point: it picks the root,
 * derives the folder from the variant's repository, and returns early without any download when
 * the folder is whole.
 */
#include "zuruduve/TTS/Inflect/InflectResourceDownloader.hpp"

#include <exception>
#include <system_error>

#include "platform/system/Error.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/TTS/Inflect/InflectError.hpp"
#include "zuruduve/TTS/Shared/TtsCacheDirectory.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

const AppLogger& InflectResourceDownloader::logger() {
    // Built on the first call; C++ makes the initialisation of a local static thread-safe, so
    // concurrent first callers share one logger.
    static const AppLogger instance("InflectResourceDownloader");
    return instance;
}

fs::path InflectResourceDownloader::defaultCacheRoot() {
    return TtsCacheDirectory::ensureModelsRoot();
}

fs::path InflectResourceDownloader::ensureModels(InflectVariant variant, const std::optional<fs::path>& directory,
                                                 const DownloadProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const Repo repo = variant.repo();
    const fs::path folder = root / repo.folderName();
    // A compiled model counts only when whole, so an interrupted download is
    // completed here instead of failing to load forever.
    if (ModelCache::incompleteFiles(folder, ModelNames::Inflect::requiredModels()).empty()) {
        logger().info("Inflect " + variant.rawValue() + " models found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Inflect " + variant.rawValue() + " CoreML models from HuggingFace\u2026");
    try {
        // The download is given the root, not the variant folder, so its layout below the root
        // must agree with repo.folderName() above.
        ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig::defaultConfig(), progressHandler);
    } catch (const CancellationError&) {
        // Rethrown as it is, so callers can tell a cancellation from a failed download.
        throw;
    } catch (...) {
        throw InflectError::downloadFailed(describeError(std::current_exception()));
    }
    return folder;
}

}  // namespace zuruduve
