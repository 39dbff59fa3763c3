// The store side of AsrModels: download of a generation into a folder,
// loading with recovery through ModelHub, the local loader without network,
// presence and validity checks, the direct vocabulary fetch and the presets.
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/net/Url.hpp"
#include "platform/system/Environment.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/FileDownloader.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"
#include "zuruduve/Shared/Download/ProgressReporter.hpp"
#include "zuruduve/Shared/Download/RetryPolicy.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using ml::MLComputeUnits;
using ml::MLModel;
using ml::MLModelConfiguration;

namespace {

const AppLogger& logger() {
    static const AppLogger l("AsrModels");
    return l;
}

// "…/name/" and "…/name" are the same folder; std::filesystem would take the
// first for a folder named "" inside "name".
fs::path withoutTrailingSlash(const fs::path& directory) {
    // The size check keeps the root "/" from shrinking to an empty path; "/m/a//" becomes "/m/a",
    // whose parent is then "/m".
    std::string text = directory.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

// The models root a folder's repository lives in: the folder's parent.
fs::path modelsRoot(const fs::path& directory) { return withoutTrailingSlash(directory).parent_path(); }

// Only v3 hands its encoder precision to the hub as a variant. For the other generations the
// precision has no effect on this value, and the hub is called without one.
std::optional<std::string> variantFor(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (version == AsrModelVersion::v3) return precision.rawValue();
    return std::nullopt;
}

// The raw value is converted back first, so that a value the library has no name for is logged by
// its number instead of being passed to the name lookup.
std::string unitsName(MLComputeUnits units) {
    if (ml::computeUnitsFromRawValue(ml::rawValue(units))) return std::string(ml::computeUnitsName(units));
    return "unknown(" + std::to_string(ml::rawValue(units)) + ")";
}

// Does not follow links, so a symbolic link counts as present even when its target is gone. The
// error code overload keeps a failed lookup from throwing.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Each ModelHub::loadModels call reports a run of its own: the repository
// download to 0.5, loading to 1. An operation here makes one call per model
// file, so the download half is passed on as it comes and the loading
// halves share 0.5 to 1, one slice per file; a restarted download (after a
// purge) is held where the fraction stood.
class SetProgress {
public:
    // At least one file is assumed, because the count is a divisor in forFile. The monotone
    // wrapper is shared by the handlers of all slices, which is what holds the fraction across
    // files.
    SetProgress(DownloadProgressHandler handler, int files)
        : handler_(ProgressReporter::monotone(std::move(handler))), files_(files > 0 ? files : 1) {}

    DownloadProgressHandler forFile(int index) const {
        if (!handler_) return nullptr;
        // Everything is captured by value, and the flag through its shared pointer, so the
        // returned handler does not depend on this object staying alive.
        return [handler = handler_, ended = ended_, index, n = files_](const DownloadProgress& p) {
            DownloadProgress q = p;
            if (p.fractionCompleted > 0.5) {
                // The loading half is stretched to 0 to 1 and put into the slice of this file. For
                // index 1 of 4 a report of 0.75 gives within 0.5 and a total of 0.5 + 0.5 * 1.5 /
                // 4 = 0.6875.
                const double within = (p.fractionCompleted - 0.5) * 2;
                q.fractionCompleted = 0.5 + 0.5 * (static_cast<double>(index) + within) / static_cast<double>(n);
            }
            // Among the slices only the last one can reach 1: with 4 files, index 0 ends at 0.625
            // and index 3 at 1. The flag tells finish() that the closing report has been made.
            if (q.fractionCompleted >= 1.0) ended->store(true);
            handler(q);
        };
    }

    // The final report, when the last slice did not bring it (a file that was
    // taken from elsewhere or skipped).
    void finish() const {
        if (handler_ && !ended_->load()) handler_(DownloadProgress{1.0, DownloadPhase::compiling("")});
    }

private:
    DownloadProgressHandler handler_;
    // Shared with the handlers given out by forFile, which set it while finish() reads it; atomic,
    // so a report may come from another thread.
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
    int files_;
};

// One model file through the hub: present (or downloaded) under the revision
// marker, loaded with `units`, with the hub's recovery.
std::optional<MLModel> loadThroughHub(Repo repo, const std::string& file, const fs::path& root, MLComputeUnits units,
                                      const std::optional<std::string>& variant,
                                      const DownloadProgressHandler& progress) {
    // The hub gets the models root and the repository, not the folder of the generation. The
    // result is keyed by file name; a file that is not in it becomes nullopt, and the caller
    // decides whether that is an error.
    auto models = ModelHub::loadModels(repo, {file}, root, units, variant, DownloadConfig::defaultConfig(), progress);
    auto it = models.find(file);
    if (it == models.end()) return std::nullopt;
    return std::move(it->second);
}

MLModelConfiguration withUnits(MLComputeUnits units, bool allowLowPrecision) {
    MLModelConfiguration c;
    c.computeUnits = units;
    c.allowLowPrecisionAccumulationOnGPU = allowLowPrecision;
    return c;
}

// The vocabulary at `location`, read and checked against the model.
TokenVocabulary completeVocabulary(const fs::path& location, AsrModelVersion version) {
    auto vocabulary = AsrModels::parseVocabulary(location);
    AsrModels::requireCompleteVocabulary(vocabulary, version, location);
    return vocabulary;
}

// Fetches the vocabulary of `version` for `location`, checks it before it
// takes the file's place (written beside it and renamed) and returns it. A
// body that does not parse or does not cover the model is never kept; it is
// fetched again while `attempts` last, and then the error names the file.
TokenVocabulary fetchVocabulary(AsrModelVersion version, const std::string& name,
                                const fs::path& location, int attempts) {
    // The same revision the model files come from, so that the vocabulary
    // matches them.
    const Repo repo = version.repo();
    // Path and revision both go through the registry's mapping, so a registry that renames
    // repositories is honoured here too.
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    const std::string text = ModelRegistry::baseURL() + "/" + ModelRegistry::mapRepoPath(repo.remotePath()) +
                             "/resolve/" + revision + "/" + name;
    // Checked before the loop, so a malformed base URL fails at once and uses up no attempt.
    if (!platform::net::Url::parse(text)) throw ModelRegistry::Error::invalidURL(text);

    // Ends only by return or throw. With attempts = 1 the first damaged body is the error; with 2
    // the first is logged and fetched again, and the second is the error.
    for (int attempt = 1;; ++attempt) {
        // Stands outside the try block: a failed transfer leaves this function with its own error,
        // and only a body that arrived but is damaged counts against the attempts.
        const std::string bytes = ModelHub::fetchFile(text, name, 4, 1.0);
        TokenVocabulary vocabulary;
        try {
            // Parsed from memory, with the location passed along, so nothing on disk changes until
            // the body has passed both checks.
            vocabulary = AsrModels::parseVocabularyBytes(bytes, location);
            AsrModels::requireCompleteVocabulary(vocabulary, version, location);
        } catch (const AsrModelsError& e) {
            if (attempt >= attempts)
                throw AsrModelsError::loadingFailed("Vocabulary " + name + " from the hub is damaged: " + e.detail());
            logger().warning("Fetched vocabulary " + name + " is damaged (" + e.detail() + "); fetching it once more");
            continue;
        }
        fs::create_directories(location.parent_path());
        // The write comes before the clearing of partial state, so that state for this path is
        // dropped only once the whole file is in place.
        ModelCache::writeFileAtomically(location, bytes);
        FileDownloader::clearPartialState(location);
        logger().info("Downloaded vocabulary " + name + " (" + std::to_string(bytes.size() / 1024) + " KB)");
        return vocabulary;
    }
}

// The vocabulary at `location` when it is whole. One that does not parse,
// does not cover the model or is a symbolic link is damage for the recovery
// rule: removed and fetched once more (offline the damage is the error and
// stays). A missing one is fetched (twice at most) when `fetchWhenMissing`,
// else modelNotFound.
TokenVocabulary vocabularyWithRecovery(AsrModelVersion version, const std::string& name,
                                       const fs::path& location, bool fetchWhenMissing) {
    std::error_code ec;
    // Must come before the presence test, which counts a link as present and would let the
    // vocabulary be read through it.
    if (fs::is_symlink(fs::symlink_status(location, ec))) {
        if (ModelHub::offlineMode())
            throw AsrModelsError::loadingFailed("Vocabulary file " + location.string() + " is a symbolic link");
        logger().warning("Vocabulary " + name + " is a symbolic link; fetching it again");
        // Removes the link itself; the file it points to is left alone.
        fs::remove(location);
        return fetchVocabulary(version, name, location, 1);
    }
    if (!present(location)) {
        if (!fetchWhenMissing) return AsrModels::parseVocabulary(location);  // modelNotFound, as the reader says it
        logger().info("Vocabulary " + name + " missing after model download; fetching directly");
        return fetchVocabulary(version, name, location, 2);
    }
    try {
        return completeVocabulary(location, version);
    } catch (const AsrModelsError& e) {
        // Only loadingFailed means damage that a new copy can cure. Any other kind goes to the
        // caller unchanged, and offline the file is kept because it could not be replaced.
        if (e.kind() != AsrModelsError::Kind::loadingFailed || ModelHub::offlineMode()) throw;
        logger().warning("Vocabulary " + name + " is damaged (" + e.detail() + "); fetching it again");
    }
    // Reached only after the handler above has judged the file damaged; a whole vocabulary has
    // already been returned from the try block.
    fs::remove(location);
    return fetchVocabulary(version, name, location, 1);
}

}  // namespace

// ---- Presets ----------------------------------------------------------------

MLModelConfiguration AsrModels::defaultConfiguration() { return withUnits(MLComputeUnits::cpuAndNeuralEngine, true); }

MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    // With CI set the models are kept on the CPU; otherwise the Neural Engine may be used as well.
    // The enableFP16 argument only sets the low precision flag and does not influence the units.
    const bool ci = platform::system::environmentIsSet("CI");
    return withUnits(ci ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine, enableFP16);
}

ml::MLPredictionOptions AsrModels::optimizedPredictionOptions() { return ml::MLPredictionOptions{}; }

// ---- load -------------------------------------------------------------------

AsrModels AsrModels::load(const fs::path& directory, const std::optional<MLModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<MLComputeUnits> encoderComputeUnits, DownloadProgressHandler progressHandler) {
    // Loads the files one after another through the hub, then the vocabulary, and builds the
    // result only when every required part is there. The platform check runs before any of this,
    // so an unsupported generation costs no download.
    checkPlatformSupport(version);
    logger().info("Loading ASR models from: " + directory.string());
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    // The hub works from the parent folder: for "/m/x" the root is "/m". The last part of the
    // given path matters only where repoPath is used below, for the CTC head and the vocabulary.
    const fs::path root = modelsRoot(directory);
    const Repo repo = version.repo();
    const auto variant = variantFor(version, encoderPrecision);
    const ModelFileNames names = getModelFileNames(version, encoderPrecision);
    const bool split = !version.hasFusedEncoder();
    const bool withCtcHead = version == AsrModelVersion::tdtCtc110m;

    // Must equal the number of step calls below, or the slices do not add up to 1. A split
    // generation without a head has 4, a fused one with a head also 4, a fused one without a head
    // 3.
    const int files = (split ? 4 : 3) + (withCtcHead ? 1 : 0);
    const SetProgress progress(std::move(progressHandler), files);
    int fileIndex = 0;

    auto step = [&](Repo r, const std::string& file, MLComputeUnits units, const std::optional<std::string>& v,
                    bool logUnits) {
        // The index advances with each call, so the order of the calls is the order of the
        // progress slices.
        auto model = loadThroughHub(r, file, root, units, v, progress.forFile(fileIndex++));
        if (model && logUnits) logger().info("Loaded " + file + " with compute units: " + unitsName(units));
        return model;
    };

    // Front end.
    std::optional<MLModel> preprocessor, encoder;
    // A split front end has its preprocessor pinned to the CPU whatever the configuration says,
    // and the encoder takes the caller's override before the configured units. A fused one has no
    // encoder file, so the override is not used.
    if (split) {
        preprocessor = step(repo, ModelNames::ASR::preprocessorFile, MLComputeUnits::cpuOnly, variant, true);
        encoder = step(repo, names.encoder, encoderComputeUnits.value_or(config.computeUnits), variant, true);
    } else {
        preprocessor = step(repo, ModelNames::ASR::preprocessorFile, config.computeUnits, variant, true);
    }
    // Covers only the case where the hub returned normally without the model; errors thrown by the
    // hub pass through load unchanged.
    if (!preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    if (split && !encoder) throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");

    auto decoder = step(repo, names.decoder, config.computeUnits, variant, false);
    if (!decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");

    auto joint = step(repo, names.joint, config.computeUnits, variant, false);
    if (!joint) {
        std::string message = "Failed to load joint model " + names.joint;
        // The v3 family gets an extra hint in the message, since deleting the folder makes the
        // next load fetch the files again.
        if (version.isV3Family())
            message += " (required for v3; delete the models directory to force a fresh download)";
        throw AsrModelsError::loadingFailed(message);
    }
    logger().info("Loaded " + names.joint);

    // The optional CTC head: the generation's own folder first, then its
    // repository. Not having one is fine; being cancelled is not.
    std::optional<MLModel> ctcHead;
    if (withCtcHead) {
        // A local head is loaded directly, without the hub, so its progress slice stays unused and
        // finish() has to bring the last report.
        const fs::path local = repoPath(directory, version) / ModelNames::ASR::ctcHeadFile;
        if (present(local)) {
            try {
                ctcHead = MLModel::load(local, withUnits(config.computeUnits, false));
                logger().info("[Beta] Loaded CTC head model from local directory");
            } catch (const CancellationError&) {
                // Listed before the general handler, which would otherwise swallow a cancellation
                // and go on to the repository.
                throw;
            } catch (const std::exception&) {
                logger().warning("CTC head model found but failed to load: " + local.string());
            }
        }
        // Also reached when the local file exists but failed to load, so a damaged local head is
        // replaced by the one from the repository if that can be had.
        if (!ctcHead) {
            try {
                // A different repository with no variant, but under the same models root as the
                // other files.
                ctcHead = step(Repo::parakeetCtc110m, ModelNames::ASR::ctcHeadFile, config.computeUnits, std::nullopt,
                               false);
                if (ctcHead) logger().info("[Beta] Loaded CTC head model from HF repo");
            } catch (...) {
                // Catches everything, since the head is optional: a failure is logged and ctcHead
                // stays empty. Cancellation is recognised from the exception pointer and thrown
                // on.
                const std::exception_ptr error = std::current_exception();
                if (RetryPolicy::isCancellation(error)) throw;
                logger().warning("CTC head model not available: " + describeError(error));
            }
        }
    }

    // Read after the hub calls, because they may have downloaded the folder it lies in. With false
    // as the last argument a vocabulary that is still missing is modelNotFound here, while a
    // damaged one is repaired.
    auto vocabulary =
        vocabularyWithRecovery(version, names.vocabulary, repoPath(directory, version) / names.vocabulary, false);
    logger().info("Successfully loaded all ASR models with optimized compute units");
    progress.finish();
    // The three dereferenced models were checked above. The encoder and the CTC head are passed as
    // optionals because a fused generation has no encoder and most loads may go without a head.
    return AsrModels(std::move(encoder), std::move(*preprocessor), std::move(*decoder),
                     std::move(*joint), std::move(ctcHead), config, std::move(vocabulary), version);
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version,
                                     ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<MLComputeUnits> encoderComputeUnits,
                                     DownloadProgressHandler progressHandler) {
    // One run for both: the load that follows a download does not take the
    // fraction back.
    const DownloadProgressHandler progress = ProgressReporter::monotone(std::move(progressHandler));
    // Not forced, so a complete set is left as it is. After a real download the shared handler
    // already stands at 1, and the lower fractions that load reports are held there.
    const fs::path folder = download(directory, false, version, encoderPrecision, progress);
    return load(folder, configuration, version, encoderPrecision, encoderComputeUnits, progress);
}

AsrModels AsrModels::loadFromCache(const std::optional<MLModelConfiguration>& configuration, AsrModelVersion version,
                                   std::optional<MLComputeUnits> encoderComputeUnits,
                                   DownloadProgressHandler progressHandler) {
    // Despite the cache folder this goes through load, so files that are missing may be
    // downloaded. The precision is fixed to int8.
    return load(defaultCacheDirectory(version), configuration, version, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, std::move(progressHandler));
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& directory,
                                          const std::optional<MLModelConfiguration>& configuration,
                                          std::optional<MLComputeUnits> encoderComputeUnits,
                                          DownloadProgressHandler progressHandler) {
    // The recovery itself is the one built into load; this adds only the default folder and fixes
    // the generation to v3 with int8.
    const fs::path folder = directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3));
    return load(folder, configuration, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, encoderComputeUnits,
                std::move(progressHandler));
}

// ---- loadLocal --------------------------------------------------------------

AsrModels AsrModels::loadLocal(const fs::path& directory, AsrModelVersion version,
                               const std::optional<MLModelConfiguration>& configuration,
                               ParakeetEncoderPrecision encoderPrecision,
                               std::optional<MLComputeUnits> encoderComputeUnits) {
    // Reads the files straight from the given folder, without the hub, so nothing is downloaded or
    // repaired, and every problem is an error for the caller.
    checkPlatformSupport(version);
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const ModelFileNames names = getModelFileNames(version, encoderPrecision);

    // The vocabulary comes first because it is cheap to check: an incomplete one is refused before
    // any model is loaded.
    auto vocabulary = parseVocabulary(directory / names.vocabulary);
    if (missingTokensBeforeBlank(vocabulary, version) > 0)
        throw AsrModelsError::loadingFailed("Local vocabulary must contain every token before the blank ID");

    auto loadFile = [&](const std::string& file, MLComputeUnits units) {
        const fs::path location = directory / file;
        // Tested separately, so that a missing file is reported as modelNotFound with its exact
        // path rather than as an error of the model library.
        if (!present(location)) throw AsrModelsError::modelNotFound(file, location);
        // The units differ from file to file, while the low precision flag is taken from the
        // configuration for all of them.
        return MLModel::load(location, withUnits(units, config.allowLowPrecisionAccumulationOnGPU));
    };

    const bool split = !version.hasFusedEncoder();
    std::optional<MLModel> encoder;
    if (split) encoder = loadFile(names.encoder, encoderComputeUnits.value_or(config.computeUnits));
    std::optional<MLModel> ctcHead;
    // The file alone decides here, whatever the generation, and a head that is there but does not
    // load is an error; load() asks for the head only for tdtCtc110m and goes on without it.
    if (present(directory / ModelNames::ASR::ctcHeadFile))
        ctcHead = loadFile(ModelNames::ASR::ctcHeadFile, config.computeUnits);
    MLModel preprocessor =
        loadFile(ModelNames::ASR::preprocessorFile, split ? MLComputeUnits::cpuOnly : config.computeUnits);
    MLModel decoder = loadFile(names.decoder, config.computeUnits);
    MLModel joint = loadFile(names.joint, config.computeUnits);
    return AsrModels(std::move(encoder), std::move(preprocessor), std::move(decoder), std::move(joint),
                     std::move(ctcHead), config, std::move(vocabulary), version);
}

// ---- download ---------------------------------------------------------------

fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision, DownloadProgressHandler progressHandler) {
    checkPlatformSupport(version);
    const fs::path target = directory.value_or(defaultCacheDirectory(version));
    logger().info("Downloading ASR models to: " + target.string());
    const fs::path root = modelsRoot(target);
    const Repo repo = version.repo();
    const auto variant = variantFor(version, encoderPrecision);

    // Forcing removes the whole target folder with everything in it. Otherwise a set whose files
    // are all present ends the call here, before any progress is reported and without looking into
    // the files.
    if (force) {
        if (present(target)) fs::remove_all(target);
    } else if (modelsExist(target, version, encoderPrecision)) {
        logger().info("ASR models already present at: " + target.string());
        return target;
    }

    const ModelFileNames names = getModelFileNames(version, encoderPrecision);
    struct FileToFetch {
        std::string fileName;
        MLComputeUnits computeUnits;
    };
    std::vector<FileToFetch> files;
    // The files and units follow the split or fused front end just as in load; the CTC head is not
    // part of this list.
    if (!version.hasFusedEncoder()) {
        files = {{ModelNames::ASR::preprocessorFile, MLComputeUnits::cpuOnly},
                 {names.encoder, MLComputeUnits::cpuAndNeuralEngine},
                 {names.decoder, MLComputeUnits::cpuAndNeuralEngine},
                 {names.joint, MLComputeUnits::cpuAndNeuralEngine}};
    } else {
        files = {{ModelNames::ASR::preprocessorFile, MLComputeUnits::cpuAndNeuralEngine},
                 {names.decoder, MLComputeUnits::cpuAndNeuralEngine},
                 {names.joint, MLComputeUnits::cpuAndNeuralEngine}};
    }
    const SetProgress progress(std::move(progressHandler), static_cast<int>(files.size()));
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The load only proves that the file compiles and loads.
        (void)loadThroughHub(repo, files[i].fileName, root, files[i].computeUnits, variant,
                             progress.forFile(static_cast<int>(i)));
    }

    // Run after the model files, so that it fetches the vocabulary directly only if it is still
    // missing or damaged then.
    ensureVocabularyDownloaded(version, encoderPrecision, target);
    logger().info("Successfully downloaded ASR models");
    progress.finish();
    return target;
}

void AsrModels::ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                           const fs::path& targetDir) {
    // The parsed vocabulary is dropped; what counts is the checked file left on disk, or the error
    // thrown when none could be had.
    const std::string name = getModelFileNames(version, encoderPrecision).vocabulary;
    (void)vocabularyWithRecovery(version, name, repoPath(targetDir, version) / name, true);
}

// ---- presence and validity --------------------------------------------------

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision) {
    // Tests names only: a truncated or damaged file still counts as present. The vocabulary is
    // tested apart from the required models, and the first missing file settles the answer.
    const fs::path folder = repoPath(directory, version);
    for (const auto& name : getRequiredModels(version, encoderPrecision))
        if (!present(folder / name)) return false;
    return present(folder / getModelFileNames(version, encoderPrecision).vocabulary);
}

AsrModelVersion AsrModels::inferVersion(const fs::path& directory) {
    // The folder's own name only: a parent folder that happens to mention
    // another generation says nothing about this one.
    const std::string name = platform::system::unicode::toLower(withoutTrailingSlash(directory).filename().string());
    // The fragments are in lower case to match the lowered name and may stand anywhere in it, so
    // "Parakeet-TDT-0.6b-v2-coreml" gives v2. The first match wins, so a fragment contained in
    // another would have to come after it.
    static const std::pair<const char*, AsrModelVersion::Case> table[] = {
        {"parakeet-tdt-ctc-110m", AsrModelVersion::tdtCtc110m}, {"parakeet-tdt-0.6b-v2", AsrModelVersion::v2},
        {"parakeet-tdt-0.6b-v3", AsrModelVersion::v3},          {"darovude-zudiz", AsrModelVersion::redux},
        {"ravavidu-devur", AsrModelVersion::ultra},             {"rodode-2", AsrModelVersion::rodode2},
        {"parakeet-ja", AsrModelVersion::tdtJa},
    };
    for (const auto& [fragment, version] : table)
        if (name.find(fragment) != std::string::npos) return version;
    // A name without a known fragment, such as "models", is taken for v3.
    return AsrModelVersion::v3;
}

bool AsrModels::modelsExist(const fs::path& directory) {
    // The folder name tells the generation but not the precision, so the int8 file names are the
    // ones looked for.
    return modelsExist(directory, inferVersion(directory), ParakeetEncoderPrecision::int8);
}

bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
    // Checks the default folder of the repository; models stored in a folder chosen by the caller
    // are not looked at.
    const fs::path directory = MLModelConfigurationUtils::defaultModelsDirectory(version.repo());
    if (!modelsExist(directory, version, encoderPrecision)) {
        logger().info("Model validation failed: model files not found");
        return false;
    }
    const fs::path folder = repoPath(directory, version);
    const ModelFileNames names = getModelFileNames(version, encoderPrecision);
    // Pairs the label for the log with the file to load. The encoder is added only for a split
    // front end, since a fused generation has no such file.
    std::vector<std::pair<std::string, std::string>> checks{{"Preprocessor", ModelNames::ASR::preprocessorFile}};
    if (!version.hasFusedEncoder()) checks.emplace_back("Encoder", names.encoder);
    checks.emplace_back("Decoder", names.decoder);
    checks.emplace_back("Joint", names.joint);
    // Each file is loaded on the CPU alone and released at once. The first failure makes the set
    // invalid, while a cancellation is thrown on, as it says nothing about the files.
    for (const auto& [label, file] : checks) {
        try {
            (void)MLModel::load(folder / file, withUnits(MLComputeUnits::cpuOnly, false));
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            logger().error("Model validation failed: " + label + " - " + e.what());
            return false;
        }
    }
    return true;
}

}  // namespace zuruduve
