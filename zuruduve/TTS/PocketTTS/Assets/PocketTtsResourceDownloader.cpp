/*
 * Resolves PocketTTS files to local paths, fetching from the model hub what the disk lacks.
 * ensureModels comes first: it returns the language root that ensureVoice then takes as an
 * argument, while the two encoder methods work from the repository folder. Whole packs and encoder
 * bundles go through ModelHub, single files through AssetDownloader. Optional files are fetched on
 * a best-effort basis, where a failure is logged and the call goes on, but cancellation is passed
 * on to the caller. The only state between calls is what lies on disk.
 */
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"

#include <system_error>
#include <vector>

#include "platform/system/CancellationToken.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/AssetDownloader.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"
#include "zuruduve/Shared/Download/RetryPolicy.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "zuruduve/TTS/Shared/TtsCacheDirectory.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
namespace PT = ModelNames::PocketTTS;

namespace {

const AppLogger& logger() {
    static const AppLogger log("PocketTtsResourceDownloader");
    return log;
}

const char* precisionName(PocketTtsPrecision p) { return p == PocketTtsPrecision::fp16 ? "fp16" : "int8"; }

// The error_code overload doesn't throw: a path that can't be examined counts as absent, so
// callers go on to the fetch path.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// An exception_ptr can't be read directly, so it is rethrown here and caught by type. Callers use
// the text in log lines inside their own catch blocks. A null pointer must not be passed, as
// rethrowing one is undefined.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string fileURL(const std::string& repoPath) {
    return ModelRegistry::resolveModel(Repo(Repo::pocketTts).remotePath(), repoPath, "main");
}

// One GET streamed to the destination, of `low` to `high` bytes: a body of
// another size is refused before it is placed, and one that goes on past the
// asset slack is cut off there.
std::uint64_t fetchTo(const fs::path& destination, const std::string& repoPath, const std::string& description,
                      std::string name, std::uint64_t low, std::uint64_t high) {
    // The name is moved into the closure, which therefore owns its text and doesn't depend on the
    // parameter. With low and high both 131072 the message names one number; with 4096 and 4099 it
    // reads "expected 4096-4099".
    const AssetDownloader::FileCheck checkSize = [name = std::move(name), low, high](const fs::path&,
                                                                                    std::uint64_t size) {
        if (size >= low && size <= high) return;
        throw PocketTTSError::downloadFailed(name + " has " + std::to_string(size) + " bytes, expected " +
                                             (low == high ? std::to_string(low)
                                                          : std::to_string(low) + "-" + std::to_string(high)));
    };
    return AssetDownloader::fetchToFile(fileURL(repoPath), description, destination, HFClient::session(), logger(),
                                        checkSize, AssetDownloader::withSlack(high));
}

void removeUnusedFlowlmVariant(const fs::path& languageRoot, PocketTtsPrecision keeping) {
    // Picks the file to delete, not the one to keep: keeping fp16 selects flowlmStepV2File,
    // keeping int8 selects flowlmStepFile(). Asking for the other precision later therefore means
    // that its file has to be fetched again.
    const std::string name = keeping == PocketTtsPrecision::fp16 ? PT::flowlmStepV2File : PT::flowlmStepFile();
    const fs::path target = languageRoot / name;
    if (!present(target)) return;
    // Removal only frees disk space, so a failure is logged and ensureModels carries on.
    // remove_all is used because the target may be a directory.
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec)
        logger().warning("Failed to remove unused PocketTTS variant " + name + ": " + ec.message());
    else
        logger().info("Removed unused PocketTTS variant on disk: " + name);
}

// Lets every failure out, from creating the folder to a refused size; ensureModels decides that
// only cancellation ends the call. An existing file is accepted by presence alone, so the size
// range applies to new downloads.
void ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& languageRoot) {
    const fs::path folder = languageRoot / PT::constantsBinDir;
    const fs::path destination = folder / "bos_before_voice.bin";
    if (present(destination)) return;
    fs::create_directories(folder);
    // The hub path is built with forward slashes as a string, since it becomes part of a URL; the
    // local path is built separately with fs::path.
    const std::string path = language.repoSubdirectory() + "/constants_bin/bos_before_voice.bin";
    logger().info("Backfilling bos_before_voice.bin for cached " + language.rawValue() + " pack...");
    const std::uint64_t bytes =
        fetchTo(destination, path, "bos_before_voice.bin (" + language.rawValue() + ")", "bos_before_voice.bin",
                PocketTtsResourceDownloader::bosBeforeVoiceMinBytes, PocketTtsResourceDownloader::bosBeforeVoiceMaxBytes);
    logger().info("Wrote bos_before_voice.bin (" + std::to_string(bytes) + " bytes)");
}

// A pack may have no such file on the hub, so a failed fetch is logged at debug level and not
// reported to the caller. Folder creation sits inside the try as well, so a filesystem error is
// treated the same way.
void ensureSpeakerProjWeight(PocketTtsLanguage language, const fs::path& languageRoot) {
    const fs::path folder = languageRoot / PT::constantsBinDir;
    const fs::path destination = folder / PT::speakerProjWeightFile;
    if (present(destination)) return;
    try {
        fs::create_directories(folder);
        const std::uint64_t bytes = fetchTo(
            destination, language.repoSubdirectory() + "/constants_bin/" + PT::speakerProjWeightFile,
            std::string(PT::speakerProjWeightFile) + " (" + language.rawValue() + ")", PT::speakerProjWeightFile,
            PocketTtsResourceDownloader::projectionFileBytes, PocketTtsResourceDownloader::projectionFileBytes);
        logger().info("Backfilled speaker_proj_weight.bin for " + language.rawValue() + " (" + std::to_string(bytes) +
                      " bytes)");
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        logger().debug("No speaker_proj_weight.bin for " + language.rawValue() + " (" +
                       describe(std::current_exception()) + "); voice cloning there is unaffected or unsupported.");
    }
}

// The file is stored in the repository folder and not under a language root, so one copy serves
// all language packs. Its hub path is the bare file name for the same reason. Both projection
// files must have exactly projectionFileBytes bytes.
void ensureEncoderRecoverPinv(const fs::path& repoDir) {
    const fs::path destination = repoDir / PT::encoderRecoverPinvFile;
    if (present(destination)) return;
    fs::create_directories(repoDir);
    logger().info("Fetching encoder_recover_pinv.bin (voice-clone reprojection)...");
    const std::uint64_t bytes =
        fetchTo(destination, PT::encoderRecoverPinvFile, PT::encoderRecoverPinvFile, PT::encoderRecoverPinvFile,
                PocketTtsResourceDownloader::projectionFileBytes, PocketTtsResourceDownloader::projectionFileBytes);
    logger().info("Wrote encoder_recover_pinv.bin (" + std::to_string(bytes) + " bytes)");
}

// Makes the fetch above optional: a failure leaves the language pack usable, so it ends as a
// warning. Cancellation still gets through, as in ensureSpeakerProjWeight.
void tryEnsureEncoderRecoverPinv(const fs::path& repoDir) {
    try {
        ensureEncoderRecoverPinv(repoDir);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        logger().warning("Failed to fetch encoder_recover_pinv.bin: " + describe(std::current_exception()) +
                         ". Non-English live voice cloning will not re-project correctly until it is available; "
                         "other paths are unaffected.");
    }
}

// The cache root is asked for only when the caller gives no directory, so an explicit directory
// never touches the default location.
fs::path baseFolder(const std::optional<fs::path>& directory) {
    return directory ? *directory : TtsCacheDirectory::ensure();
}

}  // namespace

fs::path PocketTtsResourceDownloader::repositoryFolder(const std::optional<fs::path>& directory) {
    return baseFolder(directory) / PocketTtsConstants::defaultModelsSubdirectory /
           Repo(Repo::pocketTts).folderName();
}

// Judges a path by its parts. Example with "a.mlmodelc" not in `required`:
// "pack/a.mlmodelc/weights/w.bin" is skipped because its second part names an unwanted model,
// while "pack/constants_bin/x.bin" is kept, as "constants" has to match a whole part.
bool PocketTtsResourceDownloader::shouldSkipAsset(const std::string& path, const std::set<std::string>& required) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        // Empty parts are dropped: "a//b/" gives "a" and "b". After its last slash start equals
        // path.size(), where find returns npos and the loop ends.
        if (end > start) parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    const std::string last = parts.empty() ? std::string() : parts.back();
    auto endsWith = [](const std::string& s, const std::string& suffix) {
        return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (last == ".DS_Store" || last == "verify.wav") return true;
    if (endsWith(last, ".mlpackage")) return true;
    // The test above sees only an entry that is itself a package; this one catches the files
    // inside it.
    if (path.find(".mlpackage/") != std::string::npos) return true;
    for (const auto& part : parts)
        if (endsWith(part, ".mlmodelc")) {
            // `required` is matched against a single path part, so it must hold bare bundle names
            // without folders. The outermost .mlmodelc decides for everything below it, and the
            // search stops there.
            if (!required.count(part)) return true;
            break;
        }
    for (const auto& part : parts)
        if (part == "constants") return true;
    return false;
}

// Takes one of two routes. With complete models on disk it tidies up and backfills the extra
// files; otherwise it downloads the pack and then checks what the hub may not supply. On the
// cached route a failed backfill doesn't cost the caller a working pack, whereas errors from the
// pack download itself propagate.
fs::path PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                                   DownloadProgressHandler progressHandler) {
    const fs::path repoDir = repositoryFolder(directory);
    const std::string subdirectory = language.repoSubdirectory();
    const fs::path languageRoot = repoDir / subdirectory;
    const std::set<std::string> required = PT::requiredModels(precision, placement);
    const bool twentyFourLayers = language.transformerLayers() == 24;

    // Compiled models are judged by completeness, so an interrupted
    // download takes the download path again instead of failing to load.
    if (ModelCache::incompleteFiles(languageRoot, required).empty()) {
        logger().info("PocketTTS " + language.rawValue() + " (" + precisionName(precision) +
                      ") models found in cache");
        removeUnusedFlowlmVariant(languageRoot, precision);
        // The completeness test covers only the names in `required`, so this file is looked for
        // separately. An older cached pack can thus gain it without a full download.
        try {
            ensureBosBeforeVoice(language, languageRoot);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            logger().warning("Failed to backfill bos_before_voice.bin for " + language.rawValue() + ": " +
                             describe(std::current_exception()) +
                             ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot "
                             "voices are unaffected.");
        }
        if (twentyFourLayers) {
            ensureSpeakerProjWeight(language, languageRoot);
            tryEnsureEncoderRecoverPinv(repoDir);
        }
        return languageRoot;
    }

    logger().info("Downloading PocketTTS " + language.rawValue() + " (" + precisionName(precision) +
                  ") language pack from HuggingFace (" + subdirectory + ")...");
    // The target is repoDir, as the subdirectory is already part of each file's path; passing
    // languageRoot would nest it twice. The filter holds its own copy of `required`.
    ModelHub::downloadSubdirectory(Repo::pocketTts, subdirectory, repoDir, DownloadConfig::defaultConfig(),
                                   std::move(progressHandler),
                                   [required](const std::string& path) { return shouldSkipAsset(path, required); });
    removeUnusedFlowlmVariant(languageRoot, precision);
    // Checked after the download because a file the user has installed by hand also satisfies it.
    // The throw leaves the downloaded pack in place.
    if (placement == PocketTtsModelPlacement::aneState && !present(languageRoot / PT::pocketStateFile))
        throw PocketTTSError::modelNotFound(
            std::string(PT::pocketStateFile) +
            " is required for the `.aneState` placement but is not published upstream. Install the Trial 23 "
            "multifunction artifact (tessarine bench_pipeline_mlstate, pocket_flowlm_mf_state.mlmodelc) at " +
            (languageRoot / PT::pocketStateFile).string() + ".");
    // This file lies at the repository root, outside the subdirectory just fetched, and so needs
    // its own request. Files under constants_bin pass the filter and come with the pack.
    if (twentyFourLayers) tryEnsureEncoderRecoverPinv(repoDir);
    return languageRoot;
}

PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(const std::string& voice, PocketTtsLanguage language,
                                                            const fs::path& languageRoot) {
    // The cleaned name forms both the local path and the URL, and an empty result is refused
    // before either is built. loadVoice receives the raw name, so it has to arrive at this same
    // file name.
    const std::string name = PocketTtsConstantsLoader::sanitizedVoiceName(voice);
    if (name.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voice);
    const std::string fileName = name + ".safetensors";
    const fs::path file = languageRoot / PT::constantsBinDir / fileName;
    if (present(file)) return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);
    const std::string path = language.repoSubdirectory() + "/constants_bin/" + fileName;
    const std::string url = fileURL(path);
    logger().info("Downloading voice '" + name + "' for " + language.rawValue() + " from HuggingFace (" + fileName +
                  ")...");
    const std::uint64_t bytes = AssetDownloader::fetchToFile(
        url, name + " voice prompt (" + language.rawValue() + ")", file, HFClient::session(), logger());
    // Integer division rounds down: 2047 bytes are logged as 1 KB.
    logger().info("Downloaded voice '" + name + "' (" + std::to_string(bytes / 1024) + " KB)");
    try {
        return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);
    } catch (...) {
        // A file that does not load would otherwise be found, and fail, for ever.
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing, so the caller gets the
        // load error that brought control here.
        fs::remove(file, ec);
        throw;
    }
}

// Goes by the presence of the bundle, both before and after the download, and throws if it is
// still absent. ensurePackMimiEncoder is stricter and asks for completeness.
fs::path PocketTtsResourceDownloader::ensureMimiEncoder(const std::optional<fs::path>& directory) {
    const fs::path repoDir = repositoryFolder(directory);
    const fs::path encoder = repoDir / PT::mimiEncoderFile;
    if (present(encoder)) {
        logger().info("Mimi encoder found in cache");
        return encoder;
    }
    fs::create_directories(repoDir);
    logger().info("Downloading Mimi encoder for voice cloning...");
    // The encoder bundle is a directory, so its name serves as the subdirectory to fetch.
    ModelHub::downloadSubdirectory(Repo::pocketTts, PT::mimiEncoderFile, repoDir);
    if (present(encoder)) return encoder;
    throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
}

std::optional<fs::path> PocketTtsResourceDownloader::ensurePackMimiEncoder(PocketTtsLanguage language,
                                                                           const std::optional<fs::path>& directory) {
    // Bound outside the try so that the handler below can still name the language.
    const std::string& raw = language.rawValue();
    try {
        const fs::path repoDir = repositoryFolder(directory);
        const std::string subfolder = language.repoSubdirectory() + "/" + PT::mimiEncoderV3File;
        const fs::path encoder = repoDir / subfolder;
        // Evaluated afresh at each call, up to three times: before any download, after the first
        // and after the retry. The bundle is named by its path relative to repoDir, the same
        // string the download uses.
        auto complete = [&] { return ModelCache::incompleteFiles(repoDir, {subfolder}).empty(); };
        if (complete()) return encoder;
        fs::create_directories(repoDir);
        logger().info("Downloading per-language Mimi encoder for " + raw + " voice cloning...");
        ModelHub::downloadSubdirectory(Repo::pocketTts, subfolder, repoDir);
        if (complete()) return encoder;
        logger().warning("Per-language Mimi encoder bundle for " + raw +
                         " is corrupt after resume; clearing and re-downloading once...");
        std::error_code ec;
        // The bundle is cleared so that the second attempt starts from nothing; files left by the
        // first could otherwise be taken up again. There is one retry only, which bounds the work.
        fs::remove_all(encoder, ec);
        ModelHub::downloadSubdirectory(Repo::pocketTts, subfolder, repoDir);
        if (complete()) return encoder;
        logger().warning("Per-language Mimi encoder unavailable or incomplete for " + raw +
                         "; falling back to the shared encoder + reprojection (#793).");
        return std::nullopt;
    } catch (...) {
        const auto error = std::current_exception();
        // The bare throw rethrows the exception still being handled. Everything else, filesystem
        // errors included, becomes nullopt, which tells the caller to use the shared encoder.
        if (RetryPolicy::isCancellation(error)) throw;
        logger().warning("Failed to fetch per-language Mimi encoder for " + raw + ": " + describe(error) +
                         ". Falling back to the shared encoder + reprojection (#793).");
        return std::nullopt;
    }
}

}  // namespace zuruduve
