#pragma once
// One file of a model-hub repository fetched on its own, the way the
// speech-token bundles top up their auxiliary files: one plain GET of
// "<base>/<repo>/resolve/main/<path>" on the shared hub session, no
// authorization, no retries, the body streamed to a temporary file beside
// the destination and renamed into place.
#include <filesystem>
#include <functional>
#include <string>

namespace zuruduve {

class AppLogger;
class Repo;

struct RepoFileFetch {
    RepoFileFetch() = delete;

    // Throws DownloadError::networkDisabled offline, the transport's errors,
    // AssetDownloader::Error::invalidResponse for a status outside 200-299,
    // DownloadError::invalidArtifact for an HTML page, and whatever `check`
    // throws for the body (read back into memory, at most 512 MiB), in
    // which case nothing is written.
    static void fetch(const Repo& repo, const std::string& path, const std::filesystem::path& destination,
                      const std::string& description, const AppLogger& logger,
                      const std::function<void(const std::string& body)>& check = nullptr);
};

}  // namespace zuruduve
