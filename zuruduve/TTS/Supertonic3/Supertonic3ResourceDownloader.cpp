/*
 * Finds the models and voice files in the local cache and fetches from HuggingFace what is absent.
 * ensureModels() and downloadVoiceStyle() resolve the root folder, check the disk first and return
 * a local path, so a complete cache needs no download. Failures of the hub calls surface as
 * Supertonic3Error::downloadFailed, while cancellation passes through unchanged.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"

#include <exception>
#include <system_error>

#include "platform/system/Error.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/TTS/Shared/TtsCacheDirectory.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Error.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

// Built on the first call and shared by later ones; the language runs the initialiser once even
// when threads arrive together.
const AppLogger& Supertonic3ResourceDownloader::logger() {
    static const AppLogger l("Supertonic3ResourceDownloader");
    return l;
}

// A directory given by the caller is returned as it is, without being created; only the default
// root under the TTS cache is made here.
fs::path Supertonic3ResourceDownloader::cacheRoot(const std::optional<fs::path>& directory) {
    if (directory) return *directory;
    const fs::path root = TtsCacheDirectory::ensure() / "Models";
    if (!fs::exists(root)) fs::create_directories(root);
    return root;
}

fs::path Supertonic3ResourceDownloader::ensureModels(const std::optional<fs::path>& directory,
                                                     const std::optional<std::string>& veVariant,
                                                     const DownloadProgressHandler& progressHandler) {
    const fs::path root = cacheRoot(directory);
    const fs::path folder = root / repoFolderName;
    const auto required = ModelNames::Supertonic3::requiredFiles(veVariant);
    const ModelCache::Names names(required.begin(), required.end());
    // An empty list means that nothing the variant requires is incomplete. The names depend on
    // veVariant, so a cache filled for one variant can still need a download for another.
    if (ModelCache::incompleteFiles(folder, names).empty()) {
        logger().info("Supertonic-3 assets found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
    try {
        // The hub is given the root here, not the repository folder, so the path returned below
        // relies on its writing into repoFolderName.
        ModelHub::download(Repo::supertonic3, root, veVariant, {}, DownloadConfig::defaultConfig(), progressHandler);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        throw Supertonic3Error::downloadFailed(describeError(std::current_exception()));
    }
    return folder;
}

fs::path Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice voice,
                                                           const std::optional<fs::path>& directory,
                                                           const DownloadProgressHandler& progressHandler) {
    const fs::path folder = cacheRoot(directory) / repoFolderName;
    const std::string relative = voice.fileName();
    const fs::path file = folder / relative;
    std::error_code ec;
    if (fs::exists(file, ec)) {
        logger().info("Supertonic-3 voice " + voice.rawValue() + " found in cache");
        return file;
    }
    logger().info("Downloading Supertonic-3 voice " + voice.rawValue() + " from HuggingFace\u2026");
    try {
        // Unlike the full download, this call takes the repository folder itself as its target.
        ModelHub::downloadSubdirectory(Repo::supertonic3, "voice_styles", folder, DownloadConfig::defaultConfig(),
                                       progressHandler, [relative](const std::string& path) {
                                           // Folders on the way are kept; every other file is skipped.
                                           return path != relative && path != "voice_styles";
                                       });
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        throw Supertonic3Error::downloadFailed("voice " + voice.rawValue() + ": " +
                                               describeError(std::current_exception()));
    }
    // A normal return does not prove that the filter let a file through, so the file is looked for
    // again before its path is handed out.
    if (!fs::exists(file, ec))
        throw Supertonic3Error::downloadFailed("voice " + voice.rawValue() + " missing after download");
    return file;
}

Supertonic3VoiceStyle Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice voice,
                                                                    const std::optional<fs::path>& directory,
                                                                    const DownloadProgressHandler& progressHandler) {
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progressHandler));
}

}  // namespace zuruduve
