/*
 * Resolves where the LuxTTS files live and downloads them when the cache lacks any required one.
 * The required names are worked out first, then the root folder, then the completeness check, and
 * the network is used only if that check finds gaps. Failures surface as LuxTtsError, except
 * cancellation, which keeps its own type.
 */
#include "zuruduve/TTS/LuxTts/LuxTtsResourceDownloader.hpp"

#include <exception>

#include "platform/system/Error.hpp"
#include "platform/system/PathConfinement.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"
#include "zuruduve/TTS/Shared/TtsCacheDirectory.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

const AppLogger& LuxTtsResourceDownloader::logger() {
    static const AppLogger l("LuxTtsResourceDownloader");
    return l;
}

fs::path LuxTtsResourceDownloader::ensureModels(const std::optional<fs::path>& directory, const std::string& variant,
                                                const DownloadProgressHandler& progressHandler) {
    // A variant that would leave the repository folder is refused before any disk access.
    ModelNames::NameSet required;
    try {
        required = ModelNames::LuxTts::requiredFiles(variant);
    } catch (const platform::system::UnsafePathError& e) {
        throw LuxTtsError::modelFileNotFound(e.path());
    }
    fs::path root;
    // A caller's directory is used as given and not created here; the default cache root is
    // created when absent.
    if (directory) {
        root = *directory;
    } else {
        root = TtsCacheDirectory::ensure() / "Models";
        if (!fs::exists(root)) fs::create_directories(root);
    }
    const fs::path folder = root / repoFolderName;
    const ModelCache::Names names(required.begin(), required.end());
    if (ModelCache::incompleteFiles(folder, names).empty()) {
        logger().info("LuxTTS assets found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading LuxTTS CoreML assets (" + variant + "/) from HuggingFace\u2026");
    try {
        // Receives root, not folder, so the returned path relies on the hub placing the files
        // under repoFolderName.
        ModelHub::download(Repo::luxtts, root, variant, {}, DownloadConfig::defaultConfig(), progressHandler);
    } catch (const CancellationError&) {
        // Rethrown as it is, so callers can tell a cancelled download from a failed one.
        throw;
    } catch (...) {
        throw LuxTtsError::downloadFailed(describeError(std::current_exception()));
    }
    return folder;
}

}  // namespace zuruduve
