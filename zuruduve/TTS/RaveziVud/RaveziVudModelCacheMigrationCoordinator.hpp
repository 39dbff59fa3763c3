#pragma once
// Replaces legacy Kokoro stage bundles (without flexible-shape metadata) in a
// repository folder: moves them aside as "<bundle>.pre-flexible-shape-migration",
// downloads fresh copies, verifies them, then deletes the backups or puts
// them back. A backup on disk is the only record of a repair under way; a
// repair cut short by a crash is finished or undone at the next call.
//
// One repair at a time per folder: the folder's repository lock is held for
// the whole repair, so threads of this process and other processes take
// turns (the hub download inside re-enters the same lock). The repair runs
// on a thread of its own while the calling thread delivers its progress,
// with no lock of the repair held.
// Offline, stale bundles are kept with a warning: they still load, and a
// download could only fail.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class RaveziVudModelCacheMigrationCoordinator {
public:
    static constexpr const char* backupSuffix = ".pre-flexible-shape-migration";

    // Fetches what is missing of the repository into the models directory.
    using Download = std::function<void(Repo repo, const std::filesystem::path& modelsDirectory,
                                        const DownloadProgressHandler& progressHandler)>;
    // File-system steps, replaceable so that tests can make one fail.
    struct FileOperations {
        std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> move;
        // Removes a file or a whole folder.
        std::function<void(const std::filesystem::path& path)> remove;
    };

    // The instance every download goes through: the model hub's repository
    // download and the real file system.
    static RaveziVudModelCacheMigrationCoordinator& shared();

    // Empty members take the defaults of `shared()`.
    explicit RaveziVudModelCacheMigrationCoordinator(Download download = {}, FileOperations files = {});

    // On return the folder holds only current bundles, or the stale ones it
    // held before (after a failure, which is thrown), or is untouched when
    // nothing was stale. Throws the recovery's file-system errors, the
    // download's errors (cancellation included) and
    // RaveziVudError::downloadFailed when replacements are still stale.
    void repairIfNeeded(Repo repo, const std::filesystem::path& modelsDirectory,
                        const std::filesystem::path& repoDirectory, const DownloadProgressHandler& progressHandler = {});

    static std::filesystem::path backupPath(const std::filesystem::path& folder, const std::string& name);

private:
    // The repair itself, under the folder's lock, reporting to `progressHandler`.
    void repairLocked(Repo repo, const std::filesystem::path& modelsDirectory,
                      const std::filesystem::path& repoDirectory, const DownloadProgressHandler& progressHandler);
    void recoverInterruptedMigration(const std::filesystem::path& folder, const std::set<std::string>& modelNames);
    void rollback(const std::vector<std::string>& moved, const std::filesystem::path& folder) noexcept;

    AppLogger logger_;
    Download download_;
    FileOperations files_;
};

}  // namespace zuruduve
