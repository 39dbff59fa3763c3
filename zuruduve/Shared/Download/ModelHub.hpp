#pragma once
// The model hub's public services: downloading a repository (or its variant
// folder) for a family's required files, downloading one named subfolder
// with several files at once, single-file fetches that carry the access
// token, clearing caches, the process-wide offline switch, and loading a
// family's models with one purge-and-re-download recovery.
//
// Every path the hub hands back is confined to the folder it lands in, and
// every network path obeys the offline switch. Work on one repository folder
// is serialised across processes by its lock file (RepositoryLock).
//
// A download's progress handler runs on the calling thread, one report at a
// time and in order, with none of the download's locks held (the transfers
// run beside it): it may call back into the library or wait for a thread
// that does. Only a caller that already holds a repository lock gets its
// reports under that lock.
#include <filesystem>
#include <functional>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/ml/MLComputeUnits.hpp"

#include "platform/net/HttpSession.hpp"
#include "platform/net/SessionConfiguration.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace ml {
class MLModel;
}

namespace zuruduve {

class AppLogger;

class ModelHub {
public:
    using Names = std::set<std::string>;
    // (entry path from the repository root, true for a folder) -> keep it.
    using IncludeRule = std::function<bool(const std::string& path, bool isDirectory)>;
    // (entry path from the repository root) -> drop it.
    using SkipRule = std::function<bool(const std::string& path)>;

    // ---- Offline switch and shared connection ----------------------------

    // Read afresh at every decision point; stored in HFClient.
    static bool offlineMode();
    static void setOfflineMode(bool on);
    static platform::net::HttpSession& session();

    // ---- Repository download -----------------------------------------------

    // Makes <directory>/<repo.folderName()> complete for the required names of
    // the repository (and variant) plus `additionalModelNames`: lists the hub
    // folder (the variant folder when the repository has one, with a
    // fallback to root files for missing plain names), prepares the folder for
    // the revision, fetches every listed file not yet on disk, one at a time,
    // and verifies that every required name is present. Progress fills 0 to
    // 0.5 and never goes down. With `configuration` the listing and every
    // transfer use connections made from it.
    static void download(Repo repo, const std::filesystem::path& directory,
                         const std::optional<std::string>& variant = std::nullopt,
                         const Names& additionalModelNames = {},
                         const DownloadConfig& config = DownloadConfig::defaultConfig(),
                         DownloadProgressHandler progressHandler = nullptr,
                         const std::optional<platform::net::SessionConfiguration>& configuration = std::nullopt);

    // The listing filter of a repository download, for the optional variant
    // folder and the patterns (one per required name: "<sub>/<name>/" or "<name>/").
    static IncludeRule repoIncludeRule(const std::optional<std::string>& subPath, std::vector<std::string> patterns);

    // ---- Subfolder download ------------------------------------------------

    // Fetches every file below `subdirectory` of the repository (a plain
    // relative path from the repository root; the repository's own variant
    // folder is not used) to <directory>/<path from the repository root>, at
    // most max(1, config.maxConcurrentFiles) at once. The first failure
    // cancels the other transfers and is thrown once they have ended.
    // Progress fills 0 to 1 and never goes down. `shouldSkip` drops files and
    // whole folders by path.
    static void downloadSubdirectory(Repo repo, const std::string& subdirectory,
                                     const std::filesystem::path& directory,
                                     const DownloadConfig& config = DownloadConfig::defaultConfig(),
                                     DownloadProgressHandler progressHandler = nullptr, SkipRule shouldSkip = nullptr,
                                     const std::optional<platform::net::SessionConfiguration>& configuration =
                                         std::nullopt);

    // The same for files at the repository root, chosen by `shouldSkip`
    // (which should drop the folders too), into `directory` itself. The root
    // is never emptied for a revision: it holds other downloads as well.
    static void downloadRootFiles(Repo repo, const std::filesystem::path& directory,
                                  const DownloadConfig& config = DownloadConfig::defaultConfig(),
                                  DownloadProgressHandler progressHandler = nullptr, SkipRule shouldSkip = nullptr,
                                  const std::optional<platform::net::SessionConfiguration>& configuration =
                                      std::nullopt);

    // ---- Single-file fetches -----------------------------------------------

    // The body of a small file, retried and validated (rate limits, failed
    // statuses, HTML, empty bodies are refused).
    static std::string fetchFile(const std::string& url, const std::string& description, int maxAttempts = 4,
                                 double minBackoff = 1);
    // One GET with the token where it may go; the answer as received, any status.
    static platform::net::DataResponse fetchWithAuth(const std::string& url);

    // ---- Cache clearing ----------------------------------------------------

    // Removes <directory>/<repo.folderName()> (waiting for another process
    // working on it). True when nothing is left; a failure is logged and
    // reported as false.
    static bool clearCache(Repo repo, const std::filesystem::path& directory);
    // Removes the library's models folder (Zuruduve/Models under the
    // application-support folder) and the synthesis cache (zuruduve under
    // the caches folder). True when both are gone; each failure is logged.
    static bool clearAllCaches();

    // ---- Loading with recovery ---------------------------------------------

    // Makes the required files present (downloading what is missing,
    // incomplete or of another revision) and runs `load`, which reads the
    // repository folder itself. When the first load fails on damaged or
    // incomplete files, the folder is deleted, downloaded again and loaded
    // once more; a failure that another download cannot mend (cancellation,
    // offline, a transient or permanent network error, a file-system error,
    // an operation the runtime lacks) is thrown with the cache kept.
    // Progress never goes down, across the recovery too.
    template <class Load>
    static auto loadWithRecovery(Repo repo, const std::filesystem::path& directory, const Names& requiredFiles,
                                 const std::optional<std::string>& variant, const DownloadConfig& config,
                                 DownloadProgressHandler progressHandler, Load&& load) -> std::invoke_result_t<Load&>;
    template <class Load>
    static auto loadWithRecovery(Repo repo, const std::filesystem::path& directory, const Names& requiredFiles,
                                 Load&& load) -> std::invoke_result_t<Load&> {
        return loadWithRecovery(repo, directory, requiredFiles, std::nullopt, DownloadConfig::defaultConfig(),
                                nullptr, std::forward<Load>(load));
    }

    // For loaders that judge and fetch their own folder: sorts a failed load
    // of `requiredFiles` under `folder` as loadWithRecovery does. True when
    // the files look damaged and the folder was purged, so one more download
    // may mend them; false (cache kept) for cancellation, offline mode,
    // transient network errors and failures a download cannot fix, an
    // operation the runtime lacks among them.
    static bool purgeAfterFailedLoad(Repo repo, const std::filesystem::path& folder, const Names& requiredFiles,
                                     const std::exception_ptr& error);

    // Loads compiled models (".mlmodelc" folders) by name, with the same
    // recovery. Progress: the download fills 0 to 0.5, loading 0.5 to 1.0
    // (phase compiling, the last report with an empty name).
    static std::map<std::string, ml::MLModel> loadModels(
        Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
        ml::MLComputeUnits computeUnits = ml::MLComputeUnits::all,
        const std::optional<std::string>& variant = std::nullopt,
        const DownloadConfig& config = DownloadConfig::defaultConfig(), DownloadProgressHandler progressHandler = nullptr);

    // Logs whether the local files are smaller than the hub publishes (a
    // truncated cache) or all match (the model cannot run here). Never
    // throws except on cancellation; does nothing offline.
    static void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                            const Names& requiredFiles);

    static const AppLogger& logger();

private:
    static void downloadFolder(Repo repo, const std::string& subdirectory, bool root,
                               const std::filesystem::path& directory, const DownloadConfig& config,
                               DownloadProgressHandler progressHandler, SkipRule shouldSkip,
                               const std::optional<platform::net::SessionConfiguration>& configuration);
    static void runLoadWithRecovery(Repo repo, const std::filesystem::path& directory, const Names& requiredFiles,
                                    const std::optional<std::string>& variant, const DownloadConfig& config,
                                    DownloadProgressHandler progressHandler, const std::function<void()>& load);
    static std::map<std::string, ml::MLModel> loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                                             const std::filesystem::path& directory,
                                                             ml::MLComputeUnits computeUnits,
                                                             const std::optional<std::string>& variant,
                                                             const DownloadConfig& config,
                                                             const DownloadProgressHandler& progressHandler,
                                                             bool& downloadFailed);
};

template <class Load>
auto ModelHub::loadWithRecovery(Repo repo, const std::filesystem::path& directory, const Names& requiredFiles,
                                const std::optional<std::string>& variant, const DownloadConfig& config,
                                DownloadProgressHandler progressHandler, Load&& load) -> std::invoke_result_t<Load&> {
    using T = std::invoke_result_t<Load&>;
    if constexpr (std::is_void_v<T>) {
        runLoadWithRecovery(repo, directory, requiredFiles, variant, config, std::move(progressHandler),
                            [&] { load(); });
    } else {
        std::optional<T> result;
        runLoadWithRecovery(repo, directory, requiredFiles, variant, config, std::move(progressHandler), [&] {
            result.reset();
            result.emplace(load());
        });
        return std::move(*result);
    }
}

}  // namespace zuruduve
