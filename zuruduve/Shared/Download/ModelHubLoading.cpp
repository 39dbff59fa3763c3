// The loading side of ModelHub: cache verdict, download of what is missing,
// the caller's load, and one purge-and-re-download when the load failed on
// damaged files.
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>

#include "platform/ml/MLModel.hpp"
#include "platform/net/HttpStatusError.hpp"
#include "platform/net/UrlError.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/NumberFormat.hpp"
#include "platform/system/PathConfinement.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/Shared/Download/HFTreeLister.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"
#include "zuruduve/Shared/Download/ProgressReporter.hpp"
#include "zuruduve/Shared/Download/RetryPolicy.hpp"
#include "zuruduve/Shared/SystemInfo.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// ["a", "b"]
std::string quotedList(const std::vector<std::string>& names) {
    // An empty list gives [], and quotes inside a name are not escaped, so the text is for log
    // lines only.
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + names[i] + "\"";
    }
    return out + "]";
}

// The separator goes between items only: a and b with ", " give "a, b", and an empty list gives an
// empty string.
std::string join(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// Set difference: names {A, B} with standard {B} leave {A}. The callers pass the rest to download
// as the additional names, next to the variant from which the standard set was derived.
ModelHub::Names withoutStandard(const ModelHub::Names& names, const ModelHub::Names& standard) {
    ModelHub::Names out;
    for (const auto& n : names)
        if (!standard.count(n)) out.insert(n);
    return out;
}

// What a failed load says about the files on disk.
enum class Damage {
    damaged,    // the files are broken or missing: another download mends them
    permanent,  // another download cannot help
    unknown,    // the error does not say; the cache itself is checked
};

// `p` is the folder itself or lies below it (lexically; the paths come from
// our own joins).
bool atOrBelow(const fs::path& folder, const fs::path& p) {
    // With folder /m/repo, /m/repo/x gives "x" and the folder itself gives ".", both accepted;
    // /m/other gives "../other" and is refused. The first component is compared whole, so a file
    // named "..x" still counts as inside. An empty result, as between an absolute and a relative
    // path, means no relation and yields false.
    const fs::path rel = p.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

// Judges one exception object without looking at what it wraps; the overload for exception_ptr
// walks the chain. Unknown is the answer that lets that walk go on, so permanent should be
// returned only where the type or code settles the matter.
Damage damageOf(const std::exception& e, const fs::path& folder) {
    if (auto* m = dynamic_cast<const ml::MLModelError*>(&e)) {
        using K = ml::MLModelError::Kind;
        // A malformed or absent model can be replaced by a download; the other kinds would come
        // back with the same files.
        return m->kind() == K::malformedModel || m->kind() == K::modelNotFound ? Damage::damaged : Damage::permanent;
    }
    if (dynamic_cast<const ModelCache::FileError*>(&e)) return Damage::damaged;
    if (auto* d = dynamic_cast<const DownloadError*>(&e))
        return d->kind() == DownloadError::Kind::modelNotFound ? Damage::damaged : Damage::permanent;
    if (auto* s = dynamic_cast<const std::system_error*>(&e)) {
        const auto& cat = s->code().category();
        // The errno constants below fit only these two categories. The number 2 in a library's own
        // category need not mean a missing file, so such codes stay unknown.
        if (cat != std::generic_category() && cat != std::system_category()) return Damage::unknown;
        const int v = s->code().value();
        if (v != ENOENT && v != ENOTDIR) return Damage::permanent;  // permission, disk full, ...
        // A file missing from the repository folder is damage; one missing
        // elsewhere (a caller's own file) is not ours to mend.
        if (auto* f = dynamic_cast<const fs::filesystem_error*>(&e); f && !f->path1().empty())
            return atOrBelow(folder, f->path1()) ? Damage::damaged : Damage::permanent;
        // The error says something is missing but names no path, so it cannot be placed inside or
        // outside the folder.
        return Damage::unknown;
    }
    // Failures of the network, the registry, a path check or the listing say nothing against the
    // files on disk, so they must not lead to a purge.
    if (dynamic_cast<const platform::net::UrlError*>(&e) || dynamic_cast<const platform::net::HttpStatusError*>(&e) ||
        dynamic_cast<const ModelRegistry::Error*>(&e) || dynamic_cast<const platform::system::UnsafePathError*>(&e) ||
        dynamic_cast<const HFTreeLister::InvalidListing*>(&e))
        return Damage::permanent;
    return Damage::unknown;
}

// The first error along the nested chain that tells; bounded so that no
// chain can keep us here.
Damage damageOf(const std::exception_ptr& error, const fs::path& folder) {
    // The outermost error is asked first and its cause only if the answer is unknown. A plain
    // runtime_error wrapped around a malformedModel error is therefore damaged, while a wrapper
    // that is itself permanent ends the walk before its cause is seen.
    std::exception_ptr current = error;
    for (int depth = 0; current && depth < 16; ++depth) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            const Damage d = damageOf(e, folder);
            if (d != Damage::unknown) return d;
            auto* nested = dynamic_cast<const std::nested_exception*>(&e);
            // An error that wraps nothing sets current to null, which ends the loop with unknown.
            current = nested ? nested->nested_ptr() : nullptr;
        } catch (...) {
            // Something thrown that is not a std::exception offers neither a type to test nor a
            // cause to follow.
            return Damage::unknown;
        }
    }
    return Damage::unknown;
}

// Asks RetryPolicy about each level of the chain, so a network timeout inside a load error still
// counts as transient. The walk has the same bound of 16 levels as damageOf.
bool isTransient(const std::exception_ptr& error) {
    std::exception_ptr current = error;
    for (int depth = 0; current && depth < 16; ++depth) {
        if (RetryPolicy::isRetryable(current)) return true;
        try {
            std::rethrow_exception(current);
        } catch (const std::nested_exception& n) {
            // Errors thrown with std::throw_with_nested can be caught by this base. One without it
            // lands in the catch-all below, which means the chain has ended with nothing
            // retryable.
            current = n.nested_ptr();
        } catch (...) {
            return false;
        }
    }
    return false;
}

// Looks at the outermost error only. The result chooses the wording of a log line, not whether the
// cache is kept.
bool isUnsupportedOperation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ml::MLModelError& m) {
        return m.kind() == ml::MLModelError::Kind::unsupportedOperation;
    } catch (...) {
        return false;
    }
}

// Files the hub publishes for the required names, listed from the variant
// folder (or the root).
std::vector<RemoteFile> listPublished(Repo repo, const ModelHub::Names& requiredFiles) {
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    const std::optional<std::string>& subPath = repo.subPath();
    std::vector<std::string> wanted;
    // Repository paths include the variant folder, while the required names do not: with sub path
    // "v2", "A.mlmodelc" becomes "v2/A.mlmodelc".
    for (const auto& name : requiredFiles) wanted.push_back(subPath ? *subPath + "/" + name : name);
    // A path is kept if it is a wanted entry or lies below one. A directory is also kept if it
    // leads to a wanted entry, for otherwise the walk would stop above it: "v2" has to be accepted
    // to reach "v2/A.mlmodelc". The slash added before each prefix test stops "v2/A.mlmodelc" from
    // matching "v2/A.mlmodelc2". The list is captured by value, so the filter does not depend on
    // this function's locals.
    auto include = [wanted](const std::string& p, bool isDirectory) {
        for (const auto& w : wanted) {
            if (p == w || startsWith(p, w + "/")) return true;
            if (isDirectory && startsWith(w, p + "/")) return true;
        }
        return false;
    };
    return HFTreeLister::listTree(repo.remotePath(), revision, subPath.value_or(""), include,
                                  HFTreeLister::fetch(HFClient::session()));
}

// For an error that does not say: are required files missing, incomplete,
// or smaller than published? Without the network only the local test runs.
bool cacheLooksDamaged(Repo repo, const fs::path& folder, const ModelHub::Names& requiredFiles) {
    // The local test comes first because it needs no request and can settle the question alone.
    if (!ModelCache::incompleteFiles(folder, requiredFiles).empty()) return true;
    if (ModelHub::offlineMode()) return false;
    try {
        // A file may be present and still be cut short; comparing it with the published sizes
        // shows that.
        return !ModelCache::undersizedFiles(listPublished(repo, requiredFiles), folder, repo.subPath()).empty();
    } catch (const CancellationError&) {
        // Without this handler the catch-all below would turn a cancellation into "not damaged"
        // and the caller would carry on.
        throw;
    } catch (...) {
        return false;  // cannot tell: keep the cache
    }
}

// On purge the folder has already been cleared and the caller runs its load again; on keep nothing
// was deleted and the caller passes the first error on.
enum class FirstFailure { purge, keep };

// Sorts the first failure: offline, cancellation and transient errors keep
// the cache (in this order); damaged files are purged for one more try;
// everything else keeps the cache too.
FirstFailure classifyFirstFailure(Repo repo, const fs::path& folder, const ModelHub::Names& requiredFiles,
                                  const std::exception_ptr& error, bool failedInDownload) {
    const AppLogger& log = ModelHub::logger();
    const std::string description = describeError(error);
    // Offline comes before every other test because a purged cache could not be filled again.
    if (ModelHub::offlineMode()) {
        log.warning("Offline mode: load failed and re-download blocked. " + description);
        return FirstFailure::keep;
    }
    if (RetryPolicy::isCancellation(error)) {
        log.info("Load cancelled; preserving model cache. " + description);
        return FirstFailure::keep;
    }
    // Tested before damage, since a purge would throw away the partial files a later run can
    // resume from.
    if (isTransient(error)) {
        log.warning("Load failed with transient network error; preserving model cache for resume. " + description);
        return FirstFailure::keep;
    }
    bool damaged = false;
    // A failed download is no evidence about the files already there. Without this guard a
    // DownloadError of kind modelNotFound, raised by the download itself, would be read as damage
    // and purge the cache.
    if (!failedInDownload) {
        switch (damageOf(error, folder)) {
            case Damage::damaged: damaged = true; break;
            case Damage::permanent: damaged = false; break;
            // The only case that may go to the network, and it can throw a cancellation out of
            // this function.
            case Damage::unknown: damaged = cacheLooksDamaged(repo, folder, requiredFiles); break;
        }
    }
    if (!damaged) {
        if (isUnsupportedOperation(error))
            log.warning("Load failed: the model needs an operation this runtime does not support; preserving model "
                        "cache. " + description);
        else
            log.warning("Load failed with an error a new download cannot fix; preserving model cache. " + description);
        return FirstFailure::keep;
    }
    log.warning("First load failed: " + description);
    log.info("Deleting cache and re-downloading\u2026");
    // The purge happens here and not in the callers, so the returned value reports a deletion
    // already made.
    ModelCache::purgeCorruptedCache(folder);
    return FirstFailure::purge;
}

// The names under test that count as missing: all of them when the folder
// belongs to another revision, else what `perFile` finds.
template <class PerFile>
std::vector<std::string> cacheVerdict(const fs::path& folder, const std::string& revision, const ModelHub::Names& names,
                                      PerFile&& perFile) {
    // Complete files of another revision must not be mixed with the wanted one. If the folder
    // holds A and B from a different revision, both are returned and perFile is not asked.
    if (!ModelCache::revisionMatches(folder, revision)) return {names.begin(), names.end()};
    return perFile(folder, names);
}

// A run ended in the middle of a transfer leaves partial files that no
// presence check of the required names sees (a configuration file beside the
// models, say). The next run that reaches the hub finishes them, so that the
// folder ends as a clean run leaves it; one that cannot goes on with the
// complete files it has. True when the download ran through.
bool finishInterruptedDownloads(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                                const ModelHub::Names& additional, const DownloadConfig& config,
                                const DownloadProgressHandler& handler) {
    const fs::path folder = directory / repo.folderName();
    // False covers offline mode, nothing partial and a failed attempt alike; the callers then
    // treat the folder as found locally. They call this only after the required names have passed
    // the verdict, which is why failing here is tolerable.
    if (ModelHub::offlineMode() || !ModelCache::hasPartialDownloads(folder)) return false;
    ModelHub::logger().info("Finishing interrupted downloads in " + folder.string());
    try {
        ModelHub::download(repo, directory, variant, additional, config, handler);
        return true;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Cancellation is the one failure passed on. Others are logged and swallowed, because the
        // required files are present and the load can still succeed.
        if (RetryPolicy::isCancellation(error)) throw;
        ModelHub::logger().warning("Could not finish interrupted downloads in " + folder.string() +
                                   "; going on with the complete files present. " + describeError(error));
        return false;
    }
}

// The first report of a caller that gets several passes goes through this,
// so that a second download does not take the fraction back.
DownloadProgressHandler monotoneHandler(DownloadProgressHandler handler) {
    return ProgressReporter::monotone(std::move(handler));
}

}  // namespace

bool ModelHub::purgeAfterFailedLoad(Repo repo, const fs::path& folder, const Names& requiredFiles,
                                    const std::exception_ptr& error) {
    // True means the cache is already gone, so the caller has to obtain the files again before its
    // next load. Passing false for failedInDownload declares that the error came from a load,
    // which opens the damage test.
    return classifyFirstFailure(repo, folder, requiredFiles, error, false) == FirstFailure::purge;
}

// Ensures the files, runs load, and after a purge does both once more. load may therefore be
// called twice and must cope with its own half-finished first run. The first check stands outside
// the try block, so a download error there goes straight to the caller without a purge.
void ModelHub::runLoadWithRecovery(Repo repo, const fs::path& directory, const Names& requiredFiles,
                                   const std::optional<std::string>& variant, const DownloadConfig& config,
                                   DownloadProgressHandler progressHandler, const std::function<void()>& load) {
    SystemInfo::logOnce(logger());
    const fs::path folder = directory / repo.folderName();
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    const Names standard = ModelNames::getRequiredModelNames(repo, variant);
    // The verdict below tests requiredFiles alone; standard names the caller left out are not
    // checked. A download is still asked for by variant plus these extra names.
    const Names additional = withoutStandard(requiredFiles, standard);
    // One handler serves both passes. With a separate one for each, the second download could
    // start the fraction over.
    const DownloadProgressHandler handler = monotoneHandler(std::move(progressHandler));

    auto ensurePresent = [&] {
        // Uses incompleteFiles, where loadModelsOnce uses missingModels. Both run behind the same
        // revision check.
        const auto missing = cacheVerdict(folder, revision, requiredFiles, ModelCache::incompleteFiles);
        if (!missing.empty()) {
            if (offlineMode()) {
                logger().error("Offline mode: required models missing or incomplete at " + folder.string() + ": " +
                               quotedList(missing));
                throw DownloadError::modelMissing(repo.folderName(), missing);
            }
            logger().info("Models missing or incomplete in cache at " + folder.string() + ": " + quotedList(missing));
            download(repo, directory, variant, additional, config, handler);
        } else if (!finishInterruptedDownloads(repo, directory, variant, additional, config, handler)) {
            logger().info("Found " + repo.folderName() + " locally, no download needed");
        }
    };

    ensurePresent();
    std::exception_ptr first;
    try {
        // Inside the try block on purpose: a cancellation is then sorted like a load failure,
        // which keeps the cache and rethrows it.
        platform::system::checkCancellation();
        load();
        return;
    } catch (...) {
        first = std::current_exception();
    }
    // The catch block has ended by now, so the saved pointer is needed to rethrow; a bare throw
    // would have no current exception and would terminate the program.
    if (classifyFirstFailure(repo, folder, requiredFiles, first, false) == FirstFailure::keep)
        std::rethrow_exception(first);

    // The purge changed the folder, so the verdict is taken afresh and whatever is now missing is
    // downloaded. An error from here is not classified again, which limits recovery to one round.
    ensurePresent();
    try {
        platform::system::checkCancellation();
        load();
        return;
    } catch (...) {
        std::exception_ptr second = std::current_exception();
        // The size diagnosis may ask the hub for a listing, which a cancelled caller should not
        // wait for.
        if (RetryPolicy::isCancellation(second)) throw;
        logLoadFailureSizeDiagnosis(repo, directory, requiredFiles);
        throw;
    }
}

// The same two-pass recovery as runLoadWithRecovery, but each pass covers download and load
// together in loadModelsOnce. A flag has to tell which half failed, since both errors arrive at
// one catch block.
std::map<std::string, ml::MLModel> ModelHub::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                        const fs::path& directory, ml::MLComputeUnits computeUnits,
                                                        const std::optional<std::string>& variant,
                                                        const DownloadConfig& config,
                                                        DownloadProgressHandler progressHandler) {
    SystemInfo::logOnce(logger());
    const DownloadProgressHandler handler = monotoneHandler(std::move(progressHandler));
    const fs::path folder = directory / repo.folderName();
    Names all = ModelNames::getRequiredModelNames(repo, variant);
    // The set merges names that are both standard and requested, so the damage check and the
    // diagnosis see each name once.
    all.insert(modelNames.begin(), modelNames.end());

    bool downloadFailed = false;
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, handler, downloadFailed);
    } catch (...) {
        std::exception_ptr first = std::current_exception();
        // The bare throw still refers to the first error: exceptions caught inside
        // classifyFirstFailure have been finished with by the time it returns.
        if (classifyFirstFailure(repo, folder, all, first, downloadFailed) == FirstFailure::keep) throw;
    }
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, handler, downloadFailed);
    } catch (...) {
        if (RetryPolicy::isCancellation(std::current_exception())) throw;
        // Runs while the second error is being handled. A cancellation during the listing leaves
        // from here in place of that error.
        logLoadFailureSizeDiagnosis(repo, directory, all);
        throw;
    }
}

std::map<std::string, ml::MLModel> ModelHub::loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                                            const fs::path& directory, ml::MLComputeUnits computeUnits,
                                                            const std::optional<std::string>& variant,
                                                            const DownloadConfig& config,
                                                            const DownloadProgressHandler& progressHandler,
                                                            bool& downloadFailed) {
    // Reset on entry so that the flag describes this pass and not an earlier one.
    downloadFailed = false;
    SystemInfo::logOnce(logger());
    fs::create_directories(directory);
    const fs::path folder = directory / repo.folderName();
    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    const Names standard = ModelNames::getRequiredModelNames(repo, variant);
    const Names additional = withoutStandard(Names(modelNames.begin(), modelNames.end()), standard);
    Names all = standard;
    // Standard names take part in the presence check even when the caller did not request them;
    // the loop further down loads only modelNames.
    all.insert(additional.begin(), additional.end());

    const auto missing = cacheVerdict(folder, revision, all, ModelCache::missingModels);
    if (!missing.empty()) {
        if (offlineMode()) {
            logger().error("Offline mode: required models missing at " + folder.string() + ": " + quotedList(missing));
            // Leaves the flag false although nothing was loaded. That is harmless to the cache,
            // because classifyFirstFailure tests offline mode before it reads the flag.
            throw DownloadError::modelMissing(repo.folderName(), missing);
        }
        logger().info("Models not found in cache at " + folder.string());
        try {
            download(repo, directory, variant, additional, config, progressHandler);
        } catch (...) {
            // Set for a failed download of missing models only. finishInterruptedDownloads needs
            // no flag: it lets nothing but cancellation through, and that keeps the cache anyway.
            downloadFailed = true;
            throw;
        }
    } else if (!finishInterruptedDownloads(repo, directory, variant, additional, config, progressHandler)) {
        logger().info("Found " + repo.folderName() + " locally, no download needed");
        // With no download to report progress, the fraction goes straight to 0.5, where the
        // loading half begins.
        if (progressHandler) progressHandler(DownloadProgress{0.5, DownloadPhase::downloading(0, 0)});
    }

    ml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    std::map<std::string, ml::MLModel> models;
    const std::size_t n = modelNames.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& name = modelNames[i];
        // Checked before each model, so a cancelled caller does not start on the next one. Models
        // loaded so far are released with the local map.
        platform::system::checkCancellation();
        const fs::path path = folder / name;
        // Checks the folder layout before the runtime is given the path; if this throws, the model
        // is not loaded and the error goes to the caller's classification.
        ModelCache::validateCompiledModelLayout(path, name);
        // The loading half is divided evenly and reported before each model: four models give 0.5,
        // 0.625, 0.75 and 0.875, and the line after the loop gives 1.0. With no names the loop
        // does not run, so n is never a zero divisor.
        if (progressHandler)
            progressHandler(DownloadProgress{0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n),
                                             DownloadPhase::compiling(name)});
        // steady_clock is not moved by changes to the system time, so the difference cannot come
        // out negative.
        const auto start = std::chrono::steady_clock::now();
        ml::MLModel model = ml::MLModel::load(path, configuration);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        logger().info("Compiled model " + name + " in " + platform::system::formatPrintf("%.2f", ms) +
                      " ms :: " + SystemInfo::summary());
        // A name listed twice is loaded twice and the later model replaces the earlier, so the map
        // can hold fewer entries than modelNames.
        models.insert_or_assign(name, std::move(model));
    }
    if (progressHandler) progressHandler(DownloadProgress{1.0, DownloadPhase::compiling("")});
    return models;
}

// Explains a second failure in the log by comparing local sizes with published ones. It neither
// changes the cache nor replaces the load error, except when the listing is cancelled.
void ModelHub::logLoadFailureSizeDiagnosis(Repo repo, const fs::path& directory, const Names& requiredFiles) {
    // Published sizes come from the hub, so offline there is nothing to compare with.
    if (offlineMode()) return;
    const fs::path folder = directory / repo.folderName();
    std::vector<RemoteFile> listed;
    try {
        listed = listPublished(repo, requiredFiles);
    } catch (const CancellationError&) {
        // Must stand before the catch-all, which would log a cancellation as a missing diagnosis
        // and return normally.
        throw;
    } catch (...) {
        // A failed listing is only a warning, so the caller can still rethrow the load error that
        // matters.
        logger().warning("Load-failure size diagnosis unavailable: " + describeError(std::current_exception()));
        return;
    }
    // The sub path goes along because listed paths start at the repository root, variant folder
    // included.
    const auto undersized = ModelCache::undersizedFiles(listed, folder, repo.subPath());
    if (!undersized.empty()) {
        logger().error("Load still failing and " + std::to_string(undersized.size()) + " " + repo.folderName() +
                       " file(s) are smaller than their published HuggingFace size \u2014 the cache is truncated; "
                       "clear it (ModelHub.clearCache) and re-download: " +
                       join(undersized, ", "));
    } else {
        logger().error("Load still failing but all " + std::to_string(listed.size()) + " required " +
                       repo.folderName() +
                       " files match their published HuggingFace sizes \u2014 the download is intact and "
                       "re-downloading cannot fix this. The model likely cannot run on this hardware/OS (see issue "
                       "#828); try a different precision or variant.");
    }
}

}  // namespace zuruduve
