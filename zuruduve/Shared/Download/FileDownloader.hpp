#pragma once
// Makes one file of a hub repository present on disk. The body streams into
// a partial file beside the destination (D + ".partial"), whose validator
// (ETag or Last-Modified, in D + ".partial.etag") lets an interrupted transfer
// resume with Range/If-Range; transient failures are retried; HTML bodies,
// wrong sizes and checksum mismatches are refused; the file is moved onto D
// only when complete, and its partial state goes with it. Symbolic links
// planted at D or at the partial state are removed, never followed. Small files can be fetched into memory with the same
// checks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/net/HttpRequest.hpp"
#include "platform/net/HttpResponse.hpp"
#include "platform/net/SessionConfiguration.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"
#include "zuruduve/Shared/Download/RemoteFile.hpp"
#include "zuruduve/Shared/Download/StreamingDownloadDelegate.hpp"

namespace zuruduve {

class AppLogger;

class FileDownloader {
public:
    enum class Outcome { alreadyPresent, createdEmpty, downloaded };
    // (bytes of the file written so far, expected total or -1); called on the
    // transfer's thread after every chunk.
    using ByteProgress = std::function<void(std::int64_t written, std::int64_t expected)>;
    using ResponseCallback = std::function<void(const platform::net::HttpResponse&)>;

    static constexpr int ensureMaxAttempts = 4;
    static constexpr double ensureMinBackoff = 1;
    static constexpr double fetchTimeout = 1800;  // seconds

    // D present at `destination`: returns alreadyPresent when anything is
    // there (nothing is tested), creates an empty file for a listed size of 0
    // (no request, also offline), else downloads `file.path` of `repo` at
    // `revision`. With a non-empty `blockedPathsRoot` a file that blocks a
    // folder on the way to D is replaced by the folder, but only strictly
    // inside that root. When `file.sha256` is given the
    // finished file must match it.
    static Outcome ensure(const RemoteFile& file, const std::string& repo, const std::filesystem::path& destination,
                          const std::string& revision, const std::filesystem::path& blockedPathsRoot,
                          const DownloadConfig& config = DownloadConfig::defaultConfig(),
                          const std::optional<platform::net::SessionConfiguration>& configuration = std::nullopt,
                          ByteProgress onBytes = nullptr);

    // Fetches `request` into the partial file (a fresh temporary one when none
    // is given) with up to `maxAttempts` attempts and returns the complete
    // partial file. `expectedSize` below 1 means no size is expected, and no
    // attempt writes a byte beyond `config.maximumUnlistedFileBytes`; else no
    // attempt writes a byte beyond `expectedSize`.
    static std::filesystem::path download(const platform::net::HttpRequest& request, const std::string& path,
                                          std::int64_t expectedSize,
                                          const std::optional<std::filesystem::path>& partialFile,
                                          ByteProgress onProgress, int maxAttempts, double minBackoff,
                                          const DownloadConfig& config,
                                          const std::optional<platform::net::SessionConfiguration>& configuration,
                                          const std::optional<std::string>& expectedSha256 = std::nullopt);

    // A small file into memory (GET, 1800 s, the token when allowed), retried;
    // refuses rate limits, unsuccessful statuses, HTML and empty bodies.
    static std::string fetchData(const std::string& url, const std::string& description, int maxAttempts,
                                 double minBackoff,
                                 const std::optional<platform::net::SessionConfiguration>& configuration = std::nullopt);

    // Throws DownloadError::invalidArtifact for an HTML content type, an empty
    // file, a body that starts with markup, or (expectedSize >= 1) a size mismatch.
    static void validateDownloadedArtifact(const std::filesystem::path& file,
                                           const platform::net::HttpResponse* response, const std::string& path,
                                           std::int64_t expectedSize);

    // One transfer of `request` into `destination` (see StreamingDownloadDelegate);
    // returns the response of a transfer that ended without error. A body
    // that would make the file longer than `maximumSize` (when 1 or more)
    // ends the transfer with DownloadError::invalidArtifact, worded by `limit`.
    static platform::net::HttpResponse streamDownload(
        const platform::net::HttpRequest& request, const std::filesystem::path& destination,
        std::int64_t resumeOffset, const std::string& path, std::int64_t minStallBytes, double stallWindow,
        const std::optional<platform::net::SessionConfiguration>& configuration, ByteProgress onProgress,
        ResponseCallback onResponse, std::int64_t maximumSize = -1,
        StreamingDownloadDelegate::SizeLimit limit = StreamingDownloadDelegate::SizeLimit::listed);

    // D + ".partial", and the partial file + ".etag".
    static std::filesystem::path partialFileFor(const std::filesystem::path& destination);
    static std::filesystem::path validatorFileFor(const std::filesystem::path& partialFile);
    // Removes the partial file and validator of `destination`: a file that is
    // complete takes its own partial state with it.
    static void clearPartialState(const std::filesystem::path& destination);
    // A symbolic link at `destination` is never taken for the file nor
    // written through: it is removed (with a warning), and true returned.
    static bool removeLinkAtDestination(const std::filesystem::path& destination);
    // Renames a finished partial file onto `destination` (replacing what is
    // there, a link itself rather than its target) and clears the
    // destination's partial state.
    static void moveIntoPlace(const std::filesystem::path& finished, const std::filesystem::path& destination);

    static const AppLogger& logger();

private:
    static std::int64_t fileSize(const std::filesystem::path& file);
    static void clearPartialDownload(const std::filesystem::path& partialFile);
    static std::optional<std::string> resumeValidator(const platform::net::HttpResponse& response);
};

}  // namespace zuruduve
