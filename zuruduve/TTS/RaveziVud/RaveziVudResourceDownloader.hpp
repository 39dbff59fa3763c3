#pragma once
// Makes the files Kokoro needs present on local disk, fetching from the
// model hub only what is missing; nothing here loads or parses a model.
//
// Layout under the cache root (the given directory, or the synthesis cache
// root followed by "Models"):
//   kokoro-82m-coreml/ANE, ANE-zh, ANE-ja  the variants' stage bundles,
//       "vocab.json", voice packs (Mandarin and Japanese in "voices/"),
//       "g2p/" (pinyin, jieba and Japanese dictionary files), "g2pw/"
//   kokoro  the shared English and multilingual G2P models and the lexicons
//
// Single files come from <hub>/<repository>/resolve/main/<path> in one GET
// each and are written atomically. Names that arrive from callers (voices,
// lexicon files) must be plain file names and stay inside their folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVariant.hpp"

namespace zuruduve {

class AppLogger;

class RaveziVudResourceDownloader {
public:
    RaveziVudResourceDownloader() = delete;

    static constexpr const char* modelsSubdirectory = "Models";

    // The cache root followed by the variant repository's folder name.
    // Creates nothing but the synthesis cache root (when no directory is given).
    static std::filesystem::path repositoryDirectory(RaveziVudVariant variant,
                                                     const std::optional<std::filesystem::path>& directory);

    // Repairs legacy bundles, then downloads the variant's stage-model set
    // unless every name of it is present; returns the repository folder.
    static std::filesystem::path ensureModels(RaveziVudVariant variant,
                                              const std::optional<std::filesystem::path>& directory,
                                              const DownloadProgressHandler& progressHandler = {});

    // ---- Voice packs -------------------------------------------------------

    // The voice name reduced to letters, numbers and "_"; empty when nothing is left.
    static std::string safeVoiceName(const std::string& voice);
    // The voice's local pack, fetched (raw, or converted from the published
    // JSON for the English folder) when missing. Throws
    // RaveziVudError::downloadFailed for an unusable name,
    // RaveziVudError::voiceNotFound when no source has it, and file-system errors.
    static std::filesystem::path ensureVoicePack(const std::string& voice, const std::filesystem::path& repoDirectory,
                                                 RaveziVudVariant variant);

    // ---- Shared G2P models and lexicons ------------------------------------

    static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                                const DownloadProgressHandler& progressHandler = {});
    static void ensureMultilingualG2PAssets(const std::optional<std::filesystem::path>& directory,
                                            const DownloadProgressHandler& progressHandler = {});
    // The shared folder once "us_lexicon_cache.json" is in it; nullopt (with
    // a warning) when it cannot be had. Only cancellation is thrown.
    static std::optional<std::filesystem::path> ensureEnglishLexicon(
        const std::optional<std::filesystem::path>& directory);
    // The lexicon file of that name in the shared folder, fetched when missing.
    static std::filesystem::path ensureLexiconCache(const std::string& fileName,
                                                    const std::optional<std::filesystem::path>& directory);

    // ---- Mandarin and Japanese front-end assets ----------------------------

    // The "g2p" folder once both pinyin tables are present. The callback is never called.
    static std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                                   const DownloadProgressHandler& progressHandler = {});
    // The "g2p" folder once the three jieba tables are present; nullopt
    // (with a warning) otherwise. Only cancellation is thrown.
    static std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory);
    // The "g2pw" folder once its two text files and the model bundle are
    // present; nullopt otherwise. Only cancellation is thrown.
    static std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory);
    // The "g2p" folder once the five Japanese files are present; cached ones
    // that fail their check are fetched again.
    static std::filesystem::path ensureJapaneseG2P(const std::filesystem::path& repoDirectory);

private:
    static const AppLogger& logger();
    // The cache root of an operation.
    static std::filesystem::path cacheRoot(const std::optional<std::filesystem::path>& directory);
    // The shared G2P folder under the cache root.
    static std::filesystem::path sharedDirectory(const std::optional<std::filesystem::path>& directory);
    // The single-file URL of a path in the Kokoro repository, at "main";
    // throws ModelRegistry::Error::invalidURL.
    static std::string directURL(const std::string& pathInRepository);
    // One GET; the body of a 2xx answer, in memory (JSON).
    static std::string fetch(const std::string& url, const std::string& description);
    // One GET of a file streamed into `destination` and renamed into place;
    // returns its size. With `exactBytes`, a body of any other size places
    // nothing and throws.
    static std::uint64_t fetchTo(const std::string& url, const std::string& description,
                                 const std::filesystem::path& destination,
                                 std::optional<std::uint64_t> exactBytes = std::nullopt);
};

}  // namespace zuruduve
