// The shared English and multilingual G2P models and the lexicon caches,
// all in the "kokoro" folder under the cache root.
#include "platform/system/PathConfinement.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/AssetDownloader.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudResourceDownloader.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

constexpr const char* englishLexiconFile = "us_lexicon_cache.json";

// Tested in this order; all five make a compiled bundle whole.
constexpr const char* bundleItems[] = {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin",
                                       "analytics/coremldata.bin"};

// Checks presence only, not content. A bundle folder that does not exist fails on the first item,
// so it needs no separate test.
bool bundleComplete(const fs::path& bundle) {
    for (const char* item : bundleItems)
        if (!RaveziVudFiles::itemExists(bundle / item)) return false;
    return true;
}

}  // namespace

// One missing file is enough to request the whole "g2p-only" set again. When everything is present
// it returns without a download and without calling the progress handler.
void RaveziVudResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const DownloadProgressHandler& progressHandler) {
    const fs::path root = cacheRoot(directory);
    const fs::path shared = root / Repo(Repo::kokoro).folderName();
    bool complete = true;
    for (const char* name : {ModelNames::G2P::encoderFile, ModelNames::G2P::decoderFile, ModelNames::G2P::vocabularyFile})
        if (!RaveziVudFiles::itemExists(shared / name)) complete = false;
    if (complete) return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    // Takes the cache root and not the shared folder, unlike the per-bundle download below, which
    // is given the shared folder itself.
    ModelHub::download(Repo::kokoro, root, std::string("g2p-only"), {}, DownloadConfig::defaultConfig(),
                       progressHandler);
}

void RaveziVudResourceDownloader::ensureMultilingualG2PAssets(const std::optional<fs::path>& directory,
                                                              const DownloadProgressHandler& progressHandler) {
    const fs::path shared = sharedDirectory(directory);
    // Ascending text order: the decoder first.
    for (const char* bundle : {ModelNames::MultilingualG2P::decoderFile, ModelNames::MultilingualG2P::encoderFile}) {
        // Bundles are judged one by one, so an interrupted download that left a folder without all
        // its items is requested again, while a whole one is left alone.
        if (bundleComplete(shared / bundle)) continue;
        logger().info(std::string("Downloading ") + bundle + " from HuggingFace...");
        ModelHub::downloadSubdirectory(Repo::kokoro, bundle, shared, DownloadConfig::defaultConfig(), progressHandler);
    }
}

// Returns the local path of one cache file, downloading it only when nothing is there. Errors from
// creating the folder, checking the name or fetching go to the caller.
fs::path RaveziVudResourceDownloader::ensureLexiconCache(const std::string& fileName,
                                                         const std::optional<fs::path>& directory) {
    const fs::path shared = sharedDirectory(directory);
    fs::create_directories(shared);
    // The name becomes a path: it must stay inside the shared folder.
    const fs::path local = platform::system::requireConfinedPath(shared, fileName);
    // Comes after the confinement check, so a name that points outside the folder is refused even
    // if a file exists there.
    if (RaveziVudFiles::itemExists(local)) return local;
    AssetDownloader::Descriptor descriptor;
    descriptor.description = fileName;
    descriptor.remoteURL = directURL(fileName);
    descriptor.destinationURL = local;
    descriptor.skipIfExists = true;
    descriptor.transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter());
    return AssetDownloader::ensure(descriptor, HFClient::session(), logger());
}

// Makes the lexicon optional: success gives the folder that holds the file, not the file itself,
// and an ordinary failure gives no value, so speech can go on without it.
std::optional<fs::path> RaveziVudResourceDownloader::ensureEnglishLexicon(const std::optional<fs::path>& directory) {
    try {
        const fs::path file = ensureLexiconCache(englishLexiconFile, directory);
        // The file name has no folder part, so its parent is the shared folder.
        return file.parent_path();
    } catch (const CancellationError&) {
        // This handler must stand before the general one; otherwise a cancelled call could be
        // taken for a missing lexicon and the work would carry on.
        throw;
    } catch (const std::exception& e) {
        logger().warning(std::string("English lexicon cache unavailable (") + e.what() +
                         ") \u2014 falling back to BART G2P only");
        return std::nullopt;
    }
}

}  // namespace zuruduve
