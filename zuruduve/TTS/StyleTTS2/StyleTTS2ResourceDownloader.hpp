#pragma once
// Makes the English front-end files (shared with Inflect) and the StyleTTS2
// models present in the synthesis cache, fetching only what is missing.
//
// Layout under the models root (the given directory, or the synthesis cache
// root followed by "Models"):
//   kokoro     "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json",
//              and "us_lexicon_cache.json" (always under the default root)
//   styletts2  the eight default models and the token-length bucket models
//
// A compiled model counts as present only when it is complete, so an
// interrupted download is finished on the next call.
#include <filesystem>
#include <optional>

#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class AppLogger;

class StyleTTS2ResourceDownloader {
public:
    StyleTTS2ResourceDownloader() = delete;

    static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                                const DownloadProgressHandler& progressHandler = {});
    // The folder that holds "us_lexicon_cache.json".
    static std::filesystem::path ensureLexiconCache();
    // The StyleTTS2 model folder.
    static std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                                     const DownloadProgressHandler& progressHandler = {});
    // T is 64, 128 or 256; any other throws StyleTTS2Error::noBucketAvailable.
    static void ensureBucket(int t, const std::filesystem::path& modelDirectory);

    static const AppLogger& logger();

private:
    static std::filesystem::path defaultCacheRoot();
};

}  // namespace zuruduve
