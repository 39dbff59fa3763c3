// Loading of Nemotron3Models: from a local folder, or from the model hub into
// a per-user cache versioned by a weights marker, with the two numeric assets
// beside the compiled model.
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "platform/system/Error.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/RetryPolicy.hpp"
#include "zuruduve/Shared/MLModelConfigurationUtils.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
namespace names = ModelNames::Nemotron3;

// Tells loadFromHuggingFace how far a failed load got, so that it deletes only the files of that
// part.
struct Nemotron3Models::LoadStage {
    enum class Part { model, assets } part = Part::model;
};

namespace {

constexpr std::uintmax_t kProjectionBytes = 2097152;  // 1024 x 512 float32

const AppLogger& logger() {
    static const AppLogger l("Nemotron3Models");
    return l;
}

// Raw little-endian float32 values, the byte count known beforehand.
std::optional<std::vector<float>> readFloats(const fs::path& file, std::uintmax_t bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<unsigned char> raw(static_cast<std::size_t>(bytes));
    // A file shorter than the expected byte count gives nothing instead of a partly filled vector.
    if (!in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()))) return std::nullopt;
    std::vector<float> out(raw.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char* b = raw.data() + 4 * i;
        // Building the value by shifts gives the same result on any host byte order: bytes 00 00
        // 80 3F become 0x3F800000, which is 1.0.
        const std::uint32_t bits = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                                   std::uint32_t(b[3]) << 24;
        std::memcpy(&out[i], &bits, 4);
    }
    return out;
}

// A missing file, a folder and a size that cannot be read all give nothing; no filesystem error is
// thrown.
std::optional<std::uintmax_t> regularFileSize(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    const auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    return size;
}

// Looks at the entry itself without following links, so a dangling link counts as present.
bool entryExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The model's folder name comes from a settable field: it must stay one
// plain entry inside the cache.
void requirePlainName(const std::string& name) {
    // The explicit length of 3 keeps the NUL in the search set; a plain C string would end before
    // it.
    const bool plain = !name.empty() && name != "." && name != ".." &&
                       name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
    if (!plain) throw Nemotron3Error::modelLoadFailed("Invalid model file name \"" + name + "\"");
}

// A failed load that a fresh copy of the files can mend. Cancellation,
// offline mode and operations the runtime lacks never are.
bool damagedFiles(const std::exception_ptr& error) {
    if (ModelHub::offlineMode() || RetryPolicy::isCancellation(error)) return false;
    try {
        std::rethrow_exception(error);
    } catch (const ml::MLModelError& e) {
        // Other kinds, such as a failed prediction, would recur with fresh files.
        return e.kind() == ml::MLModelError::Kind::malformedModel || e.kind() == ml::MLModelError::Kind::modelNotFound;
    } catch (const ModelCache::FileError&) {
        return true;
    } catch (const Nemotron3Error& e) {
        // load() uses this kind for missing or wrongly sized files; invalidState points to the
        // configuration, which no download changes.
        return e.kind() == Nemotron3Error::Kind::modelLoadFailed;
    } catch (...) {
        return false;
    }
}

// Must name the same files that load() insists on, or a fetch could succeed and the load after it
// still fail.
std::set<std::string> requiredAssets(const Nemotron3Config& config) {
    std::set<std::string> out{names::silenceEmbeddingFile};
    if (config.splitGraph) out.insert(names::preEncodeProjectionFile);
    return out;
}

}  // namespace

// Loads the model first and the assets second, noting each part in the stage before touching its
// files. A compiled model is preferred; a package beside it is compiled only when that entry does
// not exist.
Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& modelURL,
                                      const fs::path& assetsDirectory, ml::MLComputeUnits computeUnits,
                                      LoadStage* stage) {
    const auto start = std::chrono::steady_clock::now();
    if (stage) stage->part = LoadStage::Part::model;
    ml::MLModelConfiguration mc;
    mc.computeUnits = computeUnits;
    std::optional<ml::MLModel> model;
    if (entryExists(modelURL)) {
        model.emplace(ml::MLModel::load(modelURL, mc));
    } else {
        // Only the extension changes: model.mlmodelc is looked up as model.mlpackage in the same
        // folder.
        fs::path package = modelURL;
        package.replace_extension("mlpackage");
        if (!entryExists(package))
            throw Nemotron3Error::modelLoadFailed("Neither " + config.modelFileName + " nor its .mlpackage found at " +
                                                  modelURL.parent_path().string());
        model.emplace(ml::MLModel::load(ml::MLModel::compileModel(package), mc));
    }

    if (stage) stage->part = LoadStage::Part::assets;
    const fs::path silenceFile = assetsDirectory / names::silenceEmbeddingFile;
    const auto silenceBytes = regularFileSize(silenceFile);
    if (!silenceBytes)
        throw Nemotron3Error::modelLoadFailed(std::string("Missing ") + names::silenceEmbeddingFile + " in " +
                                              assetsDirectory.string());
    // Whole floats only: a file of 2050 bytes counts as 512 floats, and the read below then takes
    // 2048 bytes.
    const std::uintmax_t count = *silenceBytes / 4;
    if (count != static_cast<std::uintmax_t>(config.preEncoderDims))
        throw Nemotron3Error::modelLoadFailed(std::string(names::silenceEmbeddingFile) + " has " +
                                              std::to_string(count) + " floats, expected " +
                                              std::to_string(config.preEncoderDims));
    // The size was known a moment ago, so this fails only if the file has since become unreadable
    // or shorter.
    auto silence = readFloats(silenceFile, count * 4);
    if (!silence)
        throw Nemotron3Error::modelLoadFailed(std::string("Missing ") + names::silenceEmbeddingFile + " in " +
                                              assetsDirectory.string());

    std::optional<std::vector<float>> projection;
    if (config.splitGraph) {
        const fs::path file = assetsDirectory / names::preEncodeProjectionFile;
        // An absent file has no size and so compares unequal, which lets one test cover both a
        // missing and a wrongly sized file.
        if (regularFileSize(file) == kProjectionBytes) projection = readFloats(file, kProjectionBytes);
        if (!projection)
            throw Nemotron3Error::modelLoadFailed(std::string("Split-graph mode requires ") +
                                                  names::preEncodeProjectionFile + " ([1024,512] fp32) in " +
                                                  assetsDirectory.string());
    }
    // Covers the model load, any compilation and the reading of the assets, and is stored as the
    // compilation duration.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger().info("Loaded Nemotron 3 diarization model in " + platform::system::formatPrintf("%.2f", elapsed) + "s");
    return Nemotron3Models(config, std::move(*model), std::move(*silence), std::move(projection), elapsed);
}

Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      ml::MLComputeUnits computeUnits) {
    // Without a stage there is no repair: a failure reaches the caller and the local files stay
    // untouched.
    return load(config, directory / config.modelFileName, directory, computeUnits, nullptr);
}

void Nemotron3Models::discardStaleCache(const fs::path& folder) {
    if (!entryExists(folder)) return;
    // A marker that is not a readable file (a folder, a link to one) counts
    // as absent: the folder is from an earlier release.
    std::optional<std::string> marker;
    std::error_code ec;
    const fs::path markerFile = folder / names::weightsVersionFile;
    std::ifstream in;
    if (fs::is_regular_file(markerFile, ec)) in.open(markerFile, std::ios::binary);
    if (in.is_open()) {
        std::string text;
        try {
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            // Records the failed read as a stream state, so the check below leaves the marker
            // absent.
            in.setstate(std::ios::badbit);
        }
        if (!in.bad()) {
            const auto first = text.find_first_not_of(" \t\n\r\f\v");
            const auto last = text.find_last_not_of(" \t\n\r\f\v");
            // Trimming matters because the marker is written with a trailing newline. A file of
            // blanks gives an empty marker, not an absent one.
            marker = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        }
    }
    // An absent marker compares unequal to any version, so the folder is removed in that case too.
    if (marker == std::string(names::weightsVersion)) return;
    logger().info("Cached Nemotron 3 models are from " + marker.value_or("an earlier release") + "; replacing with " +
                  names::weightsVersion + ".");
    ModelCache::removeRepositoryFolder(folder);
}

// Clears a cache of another release, fetches what is lacking and loads. If the load fails on
// damaged files, it deletes that part, fetches again and loads a second time; that second failure
// goes to the caller, so there is no endless loop.
Nemotron3Models Nemotron3Models::loadFromHuggingFace(const Nemotron3Config& config,
                                                     const std::optional<fs::path>& cacheDirectory,
                                                     ml::MLComputeUnits computeUnits,
                                                     DownloadProgressHandler progressHandler) {
    // Has to come before the name is joined into paths, since modelURL may later be deleted.
    requirePlainName(config.modelFileName);
    const Repo repo = Repo::nemotron3Diarization;
    const fs::path root = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const fs::path repoDir = root / repo.folderName();
    const std::string subPath = config.hubSubdirectory() + "/" + config.modelFileName;
    const fs::path modelURL = repoDir / subPath;
    // Must run before the fetch, which would otherwise find the old files complete, keep them and
    // stamp them with the current marker.
    discardStaleCache(repoDir);

    const std::set<std::string> assets = requiredAssets(config);
    // Downloads only what is incomplete or missing, so on a full cache it just rewrites the
    // marker, and after a repair it replaces just the deleted part.
    auto fetch = [&] {
        // Judged like every cached model: an interrupted download is not a copy.
        if (!ModelCache::incompleteFiles(repoDir, {subPath}).empty()) {
            logger().info("Downloading " + subPath + " from " + repo.remotePath() + "...");
            ModelHub::downloadSubdirectory(repo, subPath, repoDir, DownloadConfig::defaultConfig(), progressHandler);
        }
        std::set<std::string> missing;
        for (const auto& name : assets)
            if (!regularFileSize(repoDir / name)) missing.insert(name);
        // The filter returns true for files that are not missing. No progress handler is passed,
        // so the caller's handler follows the model folder alone.
        if (!missing.empty())
            ModelHub::downloadRootFiles(repo, repoDir, DownloadConfig::defaultConfig(), nullptr,
                                        [missing](const std::string& path) { return !missing.count(path); });
        // Written last: a download that throws never reaches this point, so the folder is not
        // marked current by an unfinished fetch.
        try {
            ModelCache::writeFileAtomically(repoDir / names::weightsVersionFile,
                                            std::string(names::weightsVersion) + "\n");
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            // Without a marker the next load starts from a fresh download.
        }
    };

    fetch();
    LoadStage stage;
    try {
        return load(config, modelURL, repoDir, computeUnits, &stage);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Rethrows the original error when new files would not help, leaving the cache as it is.
        if (!damagedFiles(error)) throw;
        logger().warning("Nemotron 3 model files failed to load (" + describeError(error) +
                         "); downloading them once more");
        std::error_code ec;
        // A damaged model leaves the assets in place and the reverse, which spares a needless
        // download.
        if (stage.part == LoadStage::Part::model) {
            ModelCache::removeRepositoryFolder(modelURL);
        } else {
            // The stage does not say which asset was at fault, so all required ones go. Removal
            // errors are ignored here.
            for (const auto& name : assets) fs::remove(repoDir / name, ec);
        }
    }
    fetch();
    return load(config, modelURL, repoDir, computeUnits, nullptr);
}

}  // namespace zuruduve
