#include "zuruduve/TTS/Shared/RepoFileFetch.hpp"

#include "platform/net/Url.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/AssetDownloader.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"

namespace zuruduve {

namespace {

// Tables of real bundles run to tens of megabytes; this bounds a hostile body.
constexpr std::size_t kBodyLimit = std::size_t{512} << 20;

}  // namespace

void RepoFileFetch::fetch(const Repo& repo, const std::string& path, const std::filesystem::path& destination,
                          const std::string& description, const AppLogger& logger,
                          const std::function<void(const std::string&)>& check) {
    const std::string url =
        ModelRegistry::resolveModel(repo.remotePath(), platform::net::percentEncodePath(path), "main");
    logger.debug("Fetching " + description + " from " + url);
    if (ModelHub::offlineMode()) throw DownloadError::networkDisabled("fetchData(" + description + ")");
    platform::net::DataResponse reply = ModelHub::session().data(platform::net::HttpRequest(url), kBodyLimit);
    if (!reply.response.isSuccess()) throw AssetDownloader::Error::invalidResponse(description, reply.response.statusCode);
    if (check) check(reply.body);
    AssetDownloader::defaultDataWriter()(reply.body, destination);
}

}  // namespace zuruduve
