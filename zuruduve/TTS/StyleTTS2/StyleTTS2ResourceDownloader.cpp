/*
 * Checks for the model and lexicon files that synthesis needs and downloads them when the check
 * fails. The model methods work out a repository folder under a root, ask the cache which files
 * are incomplete, and return early when there are none. Otherwise the hub gets the root, not the
 * folder, because it adds the repository folder itself. The lexicon is a single file fetched by
 * the asset downloader instead. Download errors from both routes pass through one wrapper, so
 * callers see downloadFailed or a cancellation.
 */
#include "zuruduve/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"

#include <exception>
#include <string>

#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/AssetDownloader.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"
#include "zuruduve/TTS/Shared/TtsCacheDirectory.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

// Serves as the local file name, the remote file name and the prefix of the error text, so a
// change here affects all three.
constexpr const char* lexiconFile = "us_lexicon_cache.json";

// Runs a hub download; cancellation passes unchanged, anything else becomes
// downloadFailed with the prefix before the error's text.
template <class F>
void wrappedDownload(const std::string& prefix, F&& download) {
    try {
        download();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        throw StyleTTS2Error::downloadFailed(prefix + e.what());
    }
}

bool allPresent(const fs::path& folder, const ModelNames::NameSet& names) {
    return ModelCache::incompleteFiles(folder, names).empty();
}

}  // namespace

// Built on first use and shared by all the static methods, since the class has no instances to
// hold a logger.
const AppLogger& StyleTTS2ResourceDownloader::logger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

fs::path StyleTTS2ResourceDownloader::defaultCacheRoot() {
    return TtsCacheDirectory::ensureModelsRoot();
}

// Only the G2P model files are checked here; the lexicon file in the same repository folder has
// its own method. Errors carry a prefix that tells them from StyleTTS2 model errors.
void StyleTTS2ResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const DownloadProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const fs::path folder = root / Repo(Repo::kokoro).folderName();
    if (allPresent(folder, ModelNames::G2P::requiredModels())) return;
    logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
    wrappedDownload("kokoro G2P assets: ", [&] {
        ModelHub::download(Repo::kokoro, root, std::string("g2p-only"), {}, DownloadConfig::defaultConfig(),
                           progressHandler);
    });
}

// Takes no directory, so the file is under the default root even when the models were sent
// elsewhere.
fs::path StyleTTS2ResourceDownloader::ensureLexiconCache() {
    const fs::path folder = defaultCacheRoot() / Repo(Repo::kokoro).folderName();
    // This runs outside the wrapper, so a folder that cannot be created surfaces as a filesystem
    // error and not as downloadFailed.
    fs::create_directories(folder);
    const fs::path file = folder / lexiconFile;
    std::error_code ec;
    // The entry itself is tested without following it, so a symbolic link with this name counts as
    // present. If the status cannot be read, the test is false and the download is tried.
    if (fs::exists(fs::symlink_status(file, ec))) return folder;
    wrappedDownload(std::string(lexiconFile) + ": ", [&] {
        AssetDownloader::Descriptor descriptor;
        descriptor.description = lexiconFile;
        descriptor.remoteURL = ModelRegistry::resolveModel(Repo(Repo::kokoro).remotePath(), lexiconFile, "main");
        descriptor.destinationURL = file;
        descriptor.skipIfExists = true;
        descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter());
        AssetDownloader::ensure(descriptor, HFClient::session(), logger());
    });
    return folder;
}

// Returns the repository folder under the root, whether or not anything was fetched. That folder
// is of the kind ensureBucket expects as its modelDirectory.
fs::path StyleTTS2ResourceDownloader::ensureDefaultModels(const std::optional<fs::path>& directory,
                                                          const DownloadProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const fs::path folder = root / Repo(Repo::styletts2).folderName();
    if (allPresent(folder, ModelNames::StyleTTS2::requiredModels())) {
        logger().info("StyleTTS2 default models found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
    wrappedDownload("", [&] {
        ModelHub::download(Repo::styletts2, root, std::nullopt, {}, DownloadConfig::defaultConfig(), progressHandler);
    });
    return folder;
}

// Expects modelDirectory to end in the repository's folder name, because the root for the hub is
// found by walking up from it. An unknown T is recognised by its empty name set, before any file
// is checked.
void StyleTTS2ResourceDownloader::ensureBucket(int t, const fs::path& modelDirectory) {
    const ModelNames::NameSet names = ModelNames::StyleTTS2::bucketModels(t);
    if (names.empty()) throw StyleTTS2Error::noBucketAvailable(t);
    const std::vector<std::string> missing = ModelCache::incompleteFiles(modelDirectory, names);
    if (missing.empty()) return;
    logger().info("Fetching StyleTTS2 bucket T=" + std::to_string(t) + " (" + std::to_string(missing.size()) +
                  " bundles)");
    // The hub places the repository folder under the root: strip one
    // component per part of that folder's name.
    fs::path root = modelDirectory;
    while (!root.empty() && !root.has_filename()) root = root.parent_path();
    // A folder name may span several path components. With a name of "a/b" there are two parts, so
    // "/m/a/b" goes back to "/m". A trailing separator has been dropped above, as it would
    // otherwise use up one step.
    const std::string folderName = Repo(Repo::styletts2).folderName();
    std::size_t parts = 1;
    for (char c : folderName)
        if (c == '/') ++parts;
    for (std::size_t i = 0; i < parts; ++i) root = root.parent_path();
    // The variant passed to the hub is built from T, for example "t128", and limits the request to
    // that bucket. No progress is reported for it.
    wrappedDownload("bucket T=" + std::to_string(t) + " \u2014 ", [&] {
        ModelHub::download(Repo::styletts2, root, "t" + std::to_string(t), {}, DownloadConfig::defaultConfig(),
                           nullptr);
    });
}

}  // namespace zuruduve
