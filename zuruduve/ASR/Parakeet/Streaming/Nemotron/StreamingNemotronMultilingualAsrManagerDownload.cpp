// Fetching a multilingual variant by language group and chunk length into
// the model cache, repairing a cached tokenizer.json with a stray "<blank>"
// entry, and the download-and-preload of a shared set.
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/system/Error.hpp"
#include "platform/system/JsonReader.hpp"
#include "platform/system/SafeFile.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/SharedNemotronMultilingualModels.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/ProgressDelivery.hpp"
#include "zuruduve/Shared/Download/RepositoryLock.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

// Written once a variant's download has finished: a folder with only some
// of its files (metadata.json among them) is not yet cached.
constexpr const char* completionMarker = ".zuruduve-complete";
// Far above any real token table; a bigger file is not one.
constexpr std::uintmax_t maxTokenizerBytes = std::uintmax_t{64} << 20;

std::optional<std::int64_t> decimalKey(std::string_view key) {
    // One optional sign: "+5" and "-5" are keys, "+-5" is not.
    const bool plus = !key.empty() && key.front() == '+';
    if (plus) key.remove_prefix(1);
    const std::size_t digits = !plus && !key.empty() && key.front() == '-' ? 1 : 0;
    if (key.size() <= digits || key[digits] < '0' || key[digits] > '9') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return value;
}

// Never written through a link planted at its name, which it replaces. Not
// fatal: the files are all there, and without the marker the next call
// fetches again.
void writeCompletionMarker(const fs::path& variant) {
    try {
        platform::system::writeFileAtomically(variant / completionMarker, "");
    } catch (const fs::filesystem_error& e) {
        AppLogger("NemotronMultilingualStreaming").warning(std::string("Could not mark the variant complete: ") + e.what());
    }
}

// The variant at `variant` complete (fetched, or its tokenizer repaired), under
// its lock; `subpath` names it in the repository.
void ensureVariant(const fs::path& repository, const std::string& subpath, const fs::path& variant,
                   const DownloadProgressHandler& progressHandler) {
    const AppLogger logger("NemotronMultilingualStreaming");
    const auto skipPackages = [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; };
    const auto fetch = [&] {
        ModelHub::downloadSubdirectory(Repo::nemotronMultilingual, subpath, repository, DownloadConfig::defaultConfig(),
                                       progressHandler, skipPackages);
        writeCompletionMarker(variant);
    };

    // Two calls on one folder take turns, so a repair's moves never interleave.
    RepositoryLock lock(variant);
    std::error_code ec;
    const fs::path metadata = variant / "metadata.json";
    // Only a plain file of its own marks the variant complete: a link, to
    // whatever file, does not.
    if (fs::exists(metadata, ec) && platform::system::isPlainFile(variant / completionMarker)) {
        const fs::path tokenizer = variant / "tokenizer.json";
        if (!StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(tokenizer, metadata)) {
            logger.info("Using cached multilingual variant at " + variant.string());
            return;
        }
        logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                       " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file");
        const fs::path corrupt = variant / "tokenizer.json.corrupt";
        fs::remove(corrupt, ec);
        fs::rename(tokenizer, corrupt);
        try {
            fetch();
        } catch (const CancellationError&) {
            fs::rename(corrupt, tokenizer, ec);
            throw;
        } catch (const std::exception& e) {
            fs::rename(corrupt, tokenizer, ec);
            logger.warning(std::string("Could not re-download tokenizer.json (") + e.what() +
                           "); keeping the cached copy");
            return;
        }
        fs::remove(corrupt, ec);
        logger.info("Repaired tokenizer.json for " + subpath);
        return;
    }
    if (ModelHub::offlineMode() && fs::exists(metadata, ec)) {
        // Unfinished, or fetched before the marker existed: without the
        // network the files present are all there is.
        logger.warning("Using unverified multilingual variant at " + variant.string() + " (offline mode)");
        return;
    }
    logger.info("Downloading multilingual variant " + subpath + " (.mlmodelc only)...");
    fetch();
}

}  // namespace

std::string StreamingNemotronMultilingualAsrManager::languageDirectory(const std::string& languageCode) {
    const std::string code = platform::system::unicode::toLower(languageCode);
    static constexpr std::array<std::string_view, 6> latin{"en", "es", "fr", "it", "pt", "de"};
    for (const std::string_view prefix : latin)
        if (code.rfind(prefix, 0) == 0) return "latin";
    return "multilingual";
}

bool StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath,
                                                                            const fs::path& metadataPath) noexcept {
    try {
        const NemotronMultilingualStreamingConfig config = NemotronMultilingualStreamingConfig::fromFile(metadataPath);
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(tokenizerPath, ec);
        if (ec || size > maxTokenizerBytes) return false;
        std::ifstream in(tokenizerPath, std::ios::binary);
        if (!in) return false;
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const nlohmann::json table = platform::system::JsonReader::parse(bytes, false);
        if (table.is_discarded() || !table.is_object()) return false;
        for (const auto& [key, value] : table.items())
            if (!value.is_string()) return false;
        for (const auto& [key, value] : table.items()) {
            if (value.get_ref<const std::string&>() != "<blank>") continue;
            const auto id = decimalKey(key);
            if (id && *id != config.blankIdx) return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(const std::string& languageCode, std::int64_t chunkMs,
                                                                  const std::optional<fs::path>& to,
                                                                  DownloadProgressHandler progressHandler) {
    const std::string group = languageDirectory(languageCode);
    const std::string leaf = std::to_string(chunkMs) + "ms";
    const fs::path base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    const fs::path repository = base / "nemotron-multilingual";
    const fs::path variant = repository / group / leaf;
    // The fetch holds the variant's lock on a thread of its own; this thread
    // hands its progress to the handler without that lock, so a handler that
    // waits for another fetch of the variant only waits for this one to end.
    ProgressDelivery::runDelivering(std::move(progressHandler), [&](const DownloadProgressHandler& post) {
        ensureVariant(repository, group + "/" + leaf, variant, post);
    });
    return variant;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    const std::string& languageCode, std::int64_t chunkMs, const std::optional<fs::path>& to,
    const std::optional<ml::MLModelConfiguration>& configuration, DownloadProgressHandler progressHandler) {
    return preloadShared(downloadVariant(languageCode, chunkMs, to, std::move(progressHandler)), configuration);
}

}  // namespace zuruduve
