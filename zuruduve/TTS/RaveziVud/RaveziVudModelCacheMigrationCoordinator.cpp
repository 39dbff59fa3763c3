/*
 * Swaps stage bundles that lack the flexible-shape attribute for fresh downloads, and on a failed
 * move, download or check tries to put the old ones back. repairIfNeeded() hands the work to
 * repairLocked(), which settles leftovers of an earlier run, lists the stale bundles, renames them
 * aside, downloads, checks and then deletes the backups. The order matters: the backups on disk
 * are the only state carried from one call to the next, so recovery has to run before new ones are
 * made, and a repair deletes its backups only once all its replacements have passed the check.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudModelCacheMigrationCoordinator.hpp"

#include <system_error>

#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/ProgressDelivery.hpp"
#include "zuruduve/Shared/Download/RepositoryLock.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudModelCompatibility.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out;
}

std::string describe(const std::exception& e) { return e.what(); }

void hubDownload(Repo repo, const fs::path& modelsDirectory, const DownloadProgressHandler& progressHandler) {
    ModelHub::download(repo, modelsDirectory, std::nullopt, {}, DownloadConfig::defaultConfig(), progressHandler);
}

void moveItem(const fs::path& from, const fs::path& to) { fs::rename(from, to); }

// A path that does not exist is no error for remove_all, so callers may remove something already
// gone. Any other failure is thrown with the path in it.
void removeItem(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) throw fs::filesystem_error("Cannot remove", path, ec);
}

// A replacement left behind by an interrupted repair counts as finished
// only when it is current, whole (no ".partial" file, its compiled-model
// layout in place) and holds every file the old bundle held: the download
// writes "model.mil" before the weights, so the attribute alone proves
// nothing about the rest.
bool replacementFinished(const fs::path& folder, const std::string& name, const fs::path& backup) {
    const fs::path bundle = folder / name;
    // A missing bundle or an unreadable "model.mil" also ends here, since the attribute check
    // answers false for both.
    if (!RaveziVudModelCompatibility::hasFlexibleShapeInformation(bundle)) return false;
    if (!ModelCache::incompleteFiles(folder, {name}).empty()) return false;
    std::error_code ec;
    fs::recursive_directory_iterator it(backup, ec), end;
    if (ec) return true;  // nothing to compare with
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        if (it->is_directory(ec)) continue;
        // Maps a backed-up file to its place in the replacement: "<backup>/weights/w.bin" becomes
        // "weights/w.bin" and is looked up under the bundle. Folders are skipped above, so an
        // empty one in the backup demands nothing.
        const fs::path relative = it->path().lexically_relative(backup);
        if (!RaveziVudFiles::itemExists(bundle / relative)) return false;
    }
    return true;
}

}  // namespace

RaveziVudModelCacheMigrationCoordinator& RaveziVudModelCacheMigrationCoordinator::shared() {
    static RaveziVudModelCacheMigrationCoordinator instance;
    return instance;
}

RaveziVudModelCacheMigrationCoordinator::RaveziVudModelCacheMigrationCoordinator(Download download,
                                                                                 FileOperations files)
    : logger_("RaveziVudModelCacheMigration"), download_(std::move(download)), files_(std::move(files)) {
    // Each default is filled in separately, so a caller can replace just the move step and keep
    // the real download and removal.
    if (!download_) download_ = hubDownload;
    if (!files_.move) files_.move = moveItem;
    if (!files_.remove) files_.remove = removeItem;
}

fs::path RaveziVudModelCacheMigrationCoordinator::backupPath(const fs::path& folder, const std::string& name) {
    return folder / (name + backupSuffix);
}

void RaveziVudModelCacheMigrationCoordinator::repairIfNeeded(Repo repo, const fs::path& modelsDirectory,
                                                             const fs::path& repoDirectory,
                                                             const DownloadProgressHandler& progressHandler) {
    // A folder that does not exist holds nothing to recover or repair (and
    // the lock would create it).
    std::error_code ec;
    if (!fs::is_directory(repoDirectory, ec)) return;
    // The repair holds the folder's lock on a thread of its own; this thread
    // hands its progress to the handler without that lock, so a handler that
    // waits for another load of the folder only waits for the repair to end.
    ProgressDelivery::runDelivering(progressHandler, [&](const DownloadProgressHandler& post) {
        repairLocked(repo, modelsDirectory, repoDirectory, post);
    });
}

void RaveziVudModelCacheMigrationCoordinator::repairLocked(Repo repo, const fs::path& modelsDirectory,
                                                           const fs::path& repoDirectory,
                                                           const DownloadProgressHandler& progressHandler) {
    // Must be held before the recovery below: a backup made by a repair still running elsewhere
    // looks just like one left by a crash, and would be undone under that repair.
    RepositoryLock lock(repoDirectory);

    const std::set<std::string>& names = ModelNames::RaveziVud::requiredCoreMLModels();
    // Runs before the stale check, so that an old bundle put back here is found stale and repaired
    // in this same call. It also frees the backup names the moves below need.
    recoverInterruptedMigration(repoDirectory, names);

    const std::vector<std::string> stale =
        RaveziVudModelCompatibility::existingBundlesRequiringMigration(repoDirectory, names);
    if (stale.empty()) return;

    // Tested before the first move, so offline the bundles stay where they are and the call
    // returns normally instead of throwing.
    if (ModelHub::offlineMode()) {
        logger_.warning("Offline mode: keeping legacy Kokoro ANE bundles without OS 27 flexible-shape metadata "
                        "until a download is possible: " +
                        joined(stale));
        return;
    }
    logger_.warning("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " + joined(stale));

    std::vector<std::string> moved;
    for (const auto& name : stale) {
        try {
            files_.move(repoDirectory / name, backupPath(repoDirectory, name));
        } catch (...) {
            rollback(moved, repoDirectory);
            throw;
        }
        // Recorded only after the move succeeded. If the third move throws, the rollback handles
        // the first two names and leaves the third bundle, which is still in place, alone.
        moved.push_back(name);
    }

    try {
        // The moved bundles now count as missing, which is what makes the download fetch them
        // again. Whatever it throws, cancellation included, is passed on after the old bundles are
        // back.
        download_(repo, modelsDirectory, progressHandler);
    } catch (...) {
        rollback(moved, repoDirectory);
        throw;
    }

    std::vector<std::string> stillStale;
    for (const auto& name : moved)
        if (!RaveziVudModelCompatibility::hasFlexibleShapeInformation(repoDirectory / name)) stillStale.push_back(name);
    // The result is all or nothing: if one of two replacements is still stale, both are dropped
    // and both old bundles return.
    if (!stillStale.empty()) {
        rollback(moved, repoDirectory);
        throw RaveziVudError::downloadFailed("Replacement bundles still lack FlexibleShapeInformation: " +
                                             joined(stillStale));
    }

    // The replacements are accepted from here on, so a backup that cannot be deleted is only
    // logged. The next call's recovery finds it beside a finished replacement and tries the
    // removal again.
    for (const auto& name : moved) {
        const fs::path backup = backupPath(repoDirectory, name);
        try {
            files_.remove(backup);
        } catch (const std::exception& e) {
            logger_.warning("Could not remove Kokoro ANE migration backup at " + backup.string() + ": " + describe(e));
        }
    }
    logger_.info("Kokoro ANE flexible-shape cache migration completed");
}

void RaveziVudModelCacheMigrationCoordinator::rollback(const std::vector<std::string>& moved,
                                                       const fs::path& folder) noexcept {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const std::string& name = *it;
        const fs::path bundle = folder / name;
        const fs::path backup = backupPath(folder, name);
        try {
            // The download may have left a partial bundle under the final name, and a folder
            // cannot be renamed onto a non-empty one, so it goes first. If the removal throws, the
            // backup stays for the next call's recovery, and the loop moves on to the next name.
            if (RaveziVudFiles::itemExists(bundle)) files_.remove(bundle);
            if (RaveziVudFiles::itemExists(backup)) files_.move(backup, bundle);
        } catch (const std::exception& e) {
            // Building the message or logging can throw as well, and an exception leaving this
            // noexcept function would end the process.
            try {
                logger_.error("Failed to roll back Kokoro ANE cache migration for " + name + ": " + describe(e));
            } catch (...) {
            }
        } catch (...) {
        }
    }
}

void RaveziVudModelCacheMigrationCoordinator::recoverInterruptedMigration(const fs::path& folder,
                                                                          const std::set<std::string>& modelNames) {
    for (const auto& name : modelNames) {
        const fs::path backup = backupPath(folder, name);
        if (!RaveziVudFiles::itemExists(backup)) continue;
        if (replacementFinished(folder, name, backup)) {
            try {
                files_.remove(backup);
            } catch (const std::exception& e) {
                logger_.warning("Could not remove stale Kokoro ANE migration backup at " + backup.string() + ": " +
                                describe(e));
            }
            // Goes on even when the removal failed: the current bundle is in use either way.
            continue;
        }
        const fs::path bundle = folder / name;
        // Unlike the removal above, errors here are thrown and stop the repair, because the old
        // bundle is not yet back in place.
        if (RaveziVudFiles::itemExists(bundle)) files_.remove(bundle);
        files_.move(backup, bundle);
        logger_.info("Recovered interrupted Kokoro ANE cache migration for " + name);
    }
}

}  // namespace zuruduve
