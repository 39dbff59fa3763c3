#pragma once
// Fetches one file (a lexicon, a table, a dictionary) from a URL and places
// it at a fixed path, once: a later call finds it there. No listing, resume,
// retries or size check; an HTML page where an asset was expected is refused
// rather than cached, and the offline switch is obeyed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/net/HttpSession.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/Shared/Download/DownloadConfig.hpp"

namespace zuruduve {

class AppLogger;

class AssetDownloader {
public:
    class Error : public zuruduve::Error {
    public:
        enum class Kind { invalidResponse };
        // `statusCode` -1: the answer was no HTTP response.
        static Error invalidResponse(std::string description, int statusCode);
        Kind kind() const noexcept { return Kind::invalidResponse; }
        const std::string& description() const noexcept { return description_; }
        int statusCode() const noexcept { return statusCode_; }

    private:
        Error(std::string description, int statusCode);
        std::string description_;
        int statusCode_;
    };

    // Writes downloaded bytes to the destination.
    using DataWriter = std::function<void(const std::string& data, const std::filesystem::path& destination)>;
    // Moves the downloaded temporary file to the destination.
    using FileMover = std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

    // How the body reaches the destination: in memory, or through a
    // temporary file beside the destination.
    struct TransferMode {
        enum class Kind { data, file };
        Kind kind = Kind::data;
        DataWriter writer;
        FileMover mover;
        static TransferMode data(DataWriter writer) { return {Kind::data, std::move(writer), nullptr}; }
        static TransferMode file(FileMover mover) { return {Kind::file, nullptr, std::move(mover)}; }
    };

    struct Descriptor {
        std::string description;  // for log lines and errors
        std::string remoteURL;
        std::filesystem::path destinationURL;
        bool skipIfExists = true;
        TransferMode transferMode;
        // The asset's size when known: the body may exceed it only by a
        // little slack, in either mode. Unknown: a body bound for disk (file mode, or data
        // mode with the default writer, which streams to a temporary file
        // beside the destination) stops at `maximumUnsizedBytes`; a caller's
        // own writer gets the body in memory, within the small-file cap.
        std::optional<std::uint64_t> expectedSize = std::nullopt;
        std::uint64_t maximumUnsizedBytes = DownloadConfig::defaultMaximumUnlistedFileBytes;
    };

    // How much of a body the descriptor allows in memory (and, with an
    // expected size, on disk).
    static std::size_t bodyLimit(const Descriptor& descriptor);
    // An expected size plus the slack a server may add (a quarter, at least
    // 1 MiB): the most of a body worth receiving for it.
    static std::uint64_t withSlack(std::uint64_t expectedSize);

    // To a temporary file in the same folder, renamed over the destination,
    // so a reader never sees a partial file.
    static DataWriter defaultDataWriter();
    // Removes what is at the destination (a failure fails the call), then moves.
    static FileMover defaultFileMover();

    // Returns the destination; logs through the caller's logger. Throws
    // DownloadError::networkDisabled when offline (unless the asset is
    // already there and may be kept), the session's transport errors,
    // Error::invalidResponse for a status outside 200-299,
    // DownloadError::invalidArtifact for an HTML body, the file system's
    // and the callbacks' errors.
    static std::filesystem::path ensure(const Descriptor& descriptor, platform::net::HttpSession& session,
                                        const AppLogger& logger);

    // The body of one GET, in memory within the small-file cap (listings,
    // JSON metadata); places nothing on disk.
    static std::string fetchData(const std::string& url, const std::string& description,
                                 platform::net::HttpSession& session, const AppLogger& logger);

    // Looks at a fetched file before it takes the destination's place: the
    // temporary file beside the destination and its size. A throw places
    // nothing.
    using FileCheck = std::function<void(const std::filesystem::path& temporary, std::uint64_t size)>;

    // One GET of a file bound for disk, never held in memory: streamed into
    // a temporary file beside `destination` with ensure()'s status and HTML
    // checks, given to `check`, then renamed over the destination. The body
    // stops at `maximumBytes`, or without it at the ceiling of a model file
    // listed without a size (UrlError dataLengthExceedsMaximum). Returns the file's size. Throws what
    // fetchData and ensure() throw, and whatever `check` throws.
    static std::uint64_t fetchToFile(const std::string& url, const std::string& description,
                                     const std::filesystem::path& destination, platform::net::HttpSession& session,
                                     const AppLogger& logger, const FileCheck& check = nullptr,
                                     std::optional<std::uint64_t> maximumBytes = std::nullopt);
};

}  // namespace zuruduve
