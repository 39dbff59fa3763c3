/*
 * Single network fetches for small data, and removal of downloaded model folders. Both fetches
 * test offline mode first and throw networkDisabled, so no request is built in that mode; after
 * that, one hands the work to FileDownloader and the other sends an authorized request itself. The
 * clearing functions report filesystem failures through a log line and a false result, so a caller
 * must look at the return value.
 */
#include <system_error>

#include "platform/system/Paths.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/FileDownloader.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"

namespace zuruduve {

namespace fs = std::filesystem;

std::string ModelHub::fetchFile(const std::string& url, const std::string& description, int maxAttempts,
                                double minBackoff) {
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff);
}

platform::net::DataResponse ModelHub::fetchWithAuth(const std::string& url) {
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
    platform::net::HttpRequest request(url, FileDownloader::fetchTimeout);
    HFClient::applyAuthorization(request);
    // The request is sent once, without a retry loop here, and smallFileBodyLimit is passed along
    // as the bound on the body.
    return HFClient::session().data(request, platform::net::HttpSession::smallFileBodyLimit);
}

bool ModelHub::clearCache(Repo repo, const fs::path& directory) {
    const fs::path folder = directory / repo.folderName();
    try {
        // Only filesystem_error becomes false; another exception type passes to the caller.
        ModelCache::removeRepositoryFolder(folder);
        return true;
    } catch (const fs::filesystem_error& e) {
        logger().warning("Failed to clear cache at " + folder.string() + ": " + e.what());
        return false;
    }
}

bool ModelHub::clearAllCaches() {
    const fs::path folders[] = {
        platform::system::applicationSupportDirectory() / "Zuruduve" / "Models",
        platform::system::cachesDirectory() / "zuruduve",
    };
    bool cleared = true;
    for (const auto& folder : folders) {
        // A fresh code per folder keeps one failure from marking the next. A folder that does not
        // exist sets no error and counts as cleared.
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (ec) {
            logger().warning("Failed to clear cache at " + folder.string() + ": " + ec.message());
            cleared = false;
        }
    }
    if (cleared) logger().info("All model caches cleared");
    return cleared;
}

}  // namespace zuruduve
