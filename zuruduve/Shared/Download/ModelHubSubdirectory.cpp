#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/PathConfinement.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/ConcurrentProgress.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/FileDownloader.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/Shared/Download/HFTreeLister.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"
#include "zuruduve/Shared/Download/ProgressDelivery.hpp"
#include "zuruduve/Shared/Download/ProgressReporter.hpp"
#include "zuruduve/Shared/Download/RepositoryLock.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using platform::system::CancellationScope;
using platform::system::CancellationToken;

void ModelHub::downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& directory,
                                    const DownloadConfig& config, DownloadProgressHandler progressHandler,
                                    SkipRule shouldSkip,
                                    const std::optional<platform::net::SessionConfiguration>& configuration) {
    downloadFolder(repo, subdirectory, false, directory, config, std::move(progressHandler), std::move(shouldSkip),
                   configuration);
}

void ModelHub::downloadRootFiles(Repo repo, const fs::path& directory, const DownloadConfig& config,
                                 DownloadProgressHandler progressHandler, SkipRule shouldSkip,
                                 const std::optional<platform::net::SessionConfiguration>& configuration) {
    downloadFolder(repo, "", true, directory, config, std::move(progressHandler), std::move(shouldSkip), configuration);
}

namespace {

// The folder download itself, reporting to `handler` (from the transfer threads too).
void downloadFolderContents(Repo repo, const std::string& subdirectory, bool root, const fs::path& directory,
                            const DownloadConfig& config, const DownloadProgressHandler& handler,
                            const ModelHub::SkipRule& shouldSkip,
                            const std::optional<platform::net::SessionConfiguration>& configuration) {
    const std::string& folderName = repo.folderName();
    if (HFClient::offlineMode())
        throw DownloadError::networkDisabled("download(" + folderName + (root ? "" : "/" + subdirectory) + ")");
    // A subfolder is wiped for a new revision: it must name a folder strictly
    // inside the models directory. The root's files share their folder with
    // other downloads, so the root is never wiped.
    if (!root) platform::system::requireSafeRelativePath(subdirectory);

    std::optional<platform::net::HttpSession> own;
    if (configuration) own.emplace(*configuration);
    platform::net::HttpSession& session = own ? *own : HFClient::session();

    if (handler) handler(DownloadProgress{0, DownloadPhase::listing()});

    const std::string revision = ModelRegistry::mapRevision(repo.remotePath(), repo.revision());
    HFTreeLister::Include include = [&shouldSkip](const std::string& p, bool) { return !shouldSkip || !shouldSkip(p); };
    const std::vector<RemoteFile> files =
        HFTreeLister::listTree(repo.remotePath(), revision, subdirectory, include, HFTreeLister::fetch(session));

    const fs::path target = root ? directory : platform::system::requireConfinedPath(directory, subdirectory);
    // The listing keeps only entries below `subdirectory`, so each file lands
    // inside the target folder, mirroring the hub's folders. Every
    // destination is checked before anything on disk changes.
    std::vector<fs::path> destinations;
    destinations.reserve(files.size());
    const std::string prefix = root ? std::string() : subdirectory + "/";
    for (const auto& f : files) {
        if (f.path.compare(0, prefix.size(), prefix) != 0)
            throw HFTreeLister::InvalidListing(subdirectory, "the entry \"" + f.path + "\" lies outside the folder");
        destinations.push_back(platform::system::requireConfinedPath(target, f.path.substr(prefix.size())));
    }
    if (root)
        fs::create_directories(target);
    else
        ModelCache::createDirectoryRobustly(target, directory);
    RepositoryLock lock(target);
    if (!root) ModelCache::prepareForDownload(target, revision);

    const int count = static_cast<int>(files.size());
    const std::string label = root ? folderName : subdirectory;
    ModelHub::logger().info("Found " + std::to_string(count) + " files in " + label);

    std::int64_t totalBytes = 0;
    for (const auto& f : files) totalBytes = saturatingAdd(totalBytes, f.size);
    const ProgressReporter reporter{handler, 1.0};
    reporter.reportFileProgress(0, count, 0, totalBytes);
    const ConcurrentProgress progress(reporter, totalBytes, count);

    // Transfers block for as long as they take, so they run on threads of
    // their own rather than on the shared compute pool: exactly `width` at
    // once, each taking the next file in list order when its last one is done.
    const int width = std::min(count, std::max(1, config.maxConcurrentFiles));
    const CancellationToken token = CancellationToken::childOf(CancellationToken::current());
    std::atomic<int> nextIndex{0};
    std::mutex failureMutex;
    std::exception_ptr failure;

    auto worker = [&] {
        CancellationScope scope(token);
        for (;;) {
            if (token.isCancelled()) return;
            const int i = nextIndex.fetch_add(1);
            if (i >= count) return;
            const RemoteFile& file = files[static_cast<std::size_t>(i)];
            try {
                ByteProgressCallback onBytes = file.size > 0 ? progress.liveBytesCallback(i) : nullptr;
                const auto outcome = FileDownloader::ensure(file, repo.remotePath(), destinations[static_cast<std::size_t>(i)],
                                                            revision, {}, config, configuration, std::move(onBytes));
                // Logged under the counters' lock: the milestones come in order
                // however the transfers' threads are scheduled.
                progress.fileCompleted(i, file.size, [&](int completed) {
                    if (outcome != FileDownloader::Outcome::alreadyPresent && (completed % 5 == 0 || completed == count))
                        ModelHub::logger().info("Downloaded " + std::to_string(completed) + "/" + std::to_string(count) +
                                                " " + label + " files");
                });
            } catch (...) {
                {
                    std::lock_guard guard(failureMutex);
                    if (!failure) failure = std::current_exception();
                }
                token.cancel();
                return;
            }
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(width));
    try {
        for (int t = 0; t < width; ++t) threads.emplace_back(worker);
    } catch (...) {
        token.cancel();
        for (auto& t : threads) t.join();
        throw;
    }
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
    // A cancelled caller ends here too, even when no transfer noticed it.
    platform::system::checkCancellation();

    ModelHub::logger().info("Downloaded " + label + " from " + folderName);
}

}  // namespace

void ModelHub::downloadFolder(Repo repo, const std::string& subdirectory, bool root, const fs::path& directory,
                              const DownloadConfig& config, DownloadProgressHandler progressHandler,
                              SkipRule shouldSkip,
                              const std::optional<platform::net::SessionConfiguration>& configuration) {
    // The transfers post their reports; this thread hands them to the handler
    // in order, outside the progress counters' lock and the repository lock.
    ProgressDelivery::runDelivering(ProgressReporter::monotone(std::move(progressHandler)),
                                    [&](const DownloadProgressHandler& handler) {
                                        downloadFolderContents(repo, subdirectory, root, directory, config, handler,
                                                               shouldSkip, configuration);
                                    });
}

}  // namespace zuruduve
