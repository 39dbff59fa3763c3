/*
 * Downloads remote files and puts them at a destination path. Apart from small bodies returned to
 * the caller and those meant for a caller's own writer, a transfer is streamed into a temporary
 * file beside the destination, checked, and only then moved into place, so a failed download does
 * not reach the final path. Size caps bound what a server can send, and offline mode is tested
 * before any request. Whoever receives the temporary file from the streaming step must move or
 * remove it.
 */
#include "zuruduve/Shared/Download/AssetDownloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "platform/net/UrlError.hpp"
#include "platform/system/SafeFile.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using platform::net::HttpResponse;

namespace {

// The error number is a parameter so that a caller can save errno before a later call overwrites
// it.
[[noreturn]] void throwErrno(const char* what, const fs::path& p, int error) {
    throw fs::filesystem_error(what, p, std::error_code(error, std::generic_category()));
}

// A new, empty temporary file beside `destination` (same file system, so
// the final rename is atomic).
fs::path makeTemporaryBeside(const fs::path& destination, int& fd) {
    std::string pattern = (destination.parent_path() / ("." + destination.filename().string() + ".XXXXXX")).string();
    // mkstemp replaces the X characters inside the string itself, so from here on pattern holds
    // the real file name. It creates the file readable by its owner only, hence the mode change
    // below.
    fd = ::mkstemp(pattern.data());
    if (fd < 0) throwErrno("Cannot create temporary file", pattern, errno);
    ::fchmod(fd, 0644);
    return pattern;
}

void writeAll(int fd, const char* data, std::size_t size, const fs::path& p) {
    // A write may accept only part of the data, so the loop advances by what was taken. An
    // interrupted call is repeated, and a result of 0 is reported as EIO rather than retried
    // forever.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throwErrno("Cannot write file", p, n < 0 ? errno : EIO);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Uses the non-throwing overload because it runs inside catch blocks, where a second exception
// would hide the first. A file that is already gone is not an error.
void removeQuietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// An error page must never be cached as an asset.
void refuseHtml(const HttpResponse& response, std::string_view head, const std::string& description) {
    if (auto type = response.header("Content-Type")) {
        std::string lowered = platform::system::unicode::toLower(*type);
        if (lowered.find("text/html") != std::string::npos)
            throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + lowered);
    }
    // The header can be absent or wrong, so the first bytes of the body are examined as well.
    if (HFClient::looksLikeHTML(head))
        throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
}

// Streams a successful body into an open file; drops any other body. A
// body longer than `cap` ends the transfer.
class FileSink final : public platform::net::HttpStreamDelegate {
public:
    // Borrows the descriptor and the task: the caller closes the file after the run, and the task
    // must outlive the sink.
    FileSink(int fd, fs::path path, platform::net::HttpTask& task, std::optional<std::uint64_t> cap)
        : fd_(fd), path_(std::move(path)), task_(task), cap_(cap) {}
    Disposition didReceiveResponse(const HttpResponse& response) override {
        // An unsuccessful response is still allowed to finish, with its body dropped, so that the
        // caller can report the status code.
        writing_ = response.isSuccess();
        // Refuses an oversized body before any of it arrives. Only a positive length is compared,
        // as a negative one would turn into a huge unsigned value; the count in didReceiveData
        // covers the remaining cases.
        if (writing_ && cap_ && response.expectedContentLength > 0 &&
            static_cast<std::uint64_t>(response.expectedContentLength) > *cap_) {
            tooLarge_ = true;
            return Disposition::cancel;
        }
        return Disposition::allow;
    }
    void didReceiveData(const char* data, std::size_t size) override {
        // Blocks may still arrive after a cancel; these flags keep them out of the file.
        if (!writing_ || error_ || tooLarge_) return;
        // written_ never exceeds the cap, so the subtraction cannot wrap, whereas adding size to
        // written_ could. With a cap of 100 and 90 written, a block of 10 is accepted and one of
        // 11 ends the transfer.
        if (cap_ && size > *cap_ - written_) {
            tooLarge_ = true;
            task_.cancel();
            return;
        }
        written_ += size;
        // Keeps at most the first 512 bytes, gathered over several blocks if need be, for the HTML
        // check after the transfer.
        if (head_.size() < 512) head_.append(data, std::min(size, 512 - head_.size()));
        try {
            writeAll(fd_, data, size, path_);
        } catch (...) {
            // The exception is stored rather than thrown through the transfer code;
            // streamToTemporary rethrows it once run() has returned.
            error_ = std::current_exception();
            task_.cancel();
        }
    }
    const std::string& head() const { return head_; }
    const std::exception_ptr& error() const { return error_; }
    bool tooLarge() const { return tooLarge_; }

private:
    int fd_;
    fs::path path_;
    platform::net::HttpTask& task_;
    std::optional<std::uint64_t> cap_;
    bool writing_ = false;
    bool tooLarge_ = false;
    std::uint64_t written_ = 0;
    std::string head_;
    std::exception_ptr error_;
};

// GETs `url` into a new temporary file beside `destination`, with the
// status and HTML checks; returns the file (removed on failure).
fs::path streamToTemporary(const std::string& url, const std::string& description, const fs::path& destination,
                           platform::net::HttpSession& session, std::optional<std::uint64_t> cap) {
    int fd = -1;
    const fs::path tmp = makeTemporaryBeside(destination, fd);
    try {
        auto task = session.makeTask(platform::net::HttpRequest(url));
        FileSink sink(fd, tmp, *task, cap);
        platform::net::HttpCompletion completion = task->run(sink);
        const int closed = ::close(fd);
        // Saved at once, since later calls may change errno.
        const int closeError = errno;
        // Marks the descriptor as closed so that the catch block does not close it again, by which
        // time the number could belong to another file.
        fd = -1;
        // The sink's own reasons come first: it cancels the task in these cases, and a resulting
        // cancellation error would hide the real cause. tooLarge() implies that a cap was given,
        // so reading it is valid.
        if (sink.tooLarge())
            throw platform::net::UrlError(platform::net::UrlError::Code::dataLengthExceedsMaximum,
                                          url + " sent more than " + std::to_string(*cap) + " bytes");
        if (sink.error()) std::rethrow_exception(sink.error());
        if (completion.error) std::rethrow_exception(completion.error);
        if (!completion.response) throw platform::net::UrlError(platform::net::UrlError::Code::badServerResponse);
        if (!completion.response->isSuccess())
            throw AssetDownloader::Error::invalidResponse(description, completion.response->statusCode);
        // A failed close can mean that data did not reach the file, so the download is not
        // accepted.
        if (closed != 0) throwErrno("Cannot write file", tmp, closeError);
        refuseHtml(*completion.response, sink.head(), description);
        return tmp;
    } catch (...) {
        if (fd >= 0) ::close(fd);
        removeQuietly(tmp);
        throw;
    }
}

void moveIntoPlace(const fs::path& tmp, const fs::path& destination) {
    std::error_code ec;
    // The rename replaces an existing file in one step; if it fails, the old destination stays and
    // only the temporary file is removed.
    fs::rename(tmp, destination, ec);
    if (ec) {
        removeQuietly(tmp);
        throw fs::filesystem_error("Cannot move file into place", tmp, destination, ec);
    }
}

// The default writer: to a temporary file beside the destination, renamed
// over it. A plain function, so ensure() can tell it from a caller's writer.
void writeAtomically(const std::string& data, const fs::path& destination) {
    platform::system::writeFileAtomically(destination, data);
}

bool isDefaultWriter(const AssetDownloader::DataWriter& writer) {
    if (!writer) return true;
    using Fn = void (*)(const std::string&, const fs::path&);
    // target() gives a pointer only if the function object holds exactly this plain function
    // pointer type. A lambda that merely calls writeAtomically therefore counts as a caller's
    // writer.
    const Fn* f = writer.target<Fn>();
    return f && *f == &writeAtomically;
}

}  // namespace

AssetDownloader::Error::Error(std::string description, int statusCode)
    : zuruduve::Error("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " +
                      description),
      description_(std::move(description)),
      statusCode_(statusCode) {}

AssetDownloader::Error AssetDownloader::Error::invalidResponse(std::string description, int statusCode) {
    return Error(std::move(description), statusCode);
}

AssetDownloader::DataWriter AssetDownloader::defaultDataWriter() { return &writeAtomically; }

AssetDownloader::FileMover AssetDownloader::defaultFileMover() {
    return [](const fs::path& temporary, const fs::path& destination) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is missing is also found
        // and removed. Clearing the path first lets a file take the place of a directory, which
        // rename alone would refuse.
        if (fs::exists(fs::symlink_status(destination, ec))) fs::remove_all(destination);
        fs::rename(temporary, destination);
    };
}

std::uint64_t AssetDownloader::withSlack(std::uint64_t size) {
    // A server may pad or re-encode a little; a quarter more, at least 1 MiB.
    constexpr std::uint64_t minimumSlack = std::uint64_t{1} << 20;
    // A size of 2 MiB gets the minimum and yields 3 MiB; 100 MiB gets a quarter and yields 125
    // MiB. If the sum would overflow, the size is returned without slack.
    const std::uint64_t slack = std::max(minimumSlack, size / 4);
    return size > std::numeric_limits<std::uint64_t>::max() - slack ? size : size + slack;
}

std::size_t AssetDownloader::bodyLimit(const Descriptor& descriptor) {
    if (!descriptor.expectedSize) return platform::net::HttpSession::smallFileBodyLimit;
    const std::uint64_t limit = withSlack(*descriptor.expectedSize);
    // Clamped before the cast, because size_t may be narrower than 64 bits.
    return static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, platform::net::HttpSession& session,
                                 const AppLogger& logger) {
    const fs::path& destination = descriptor.destinationURL;
    std::error_code ec;
    // Comes before the offline test, so an asset already present is usable without a network.
    // Whatever exists at the path counts; its size and content are not compared with the
    // descriptor.
    if (descriptor.skipIfExists && fs::exists(fs::symlink_status(destination, ec))) return destination;
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("ensure(" + descriptor.description + ")");

    // A bare file name has an empty parent path, for which there is no directory to create.
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    logger.info("Downloading " + descriptor.description + "\u2026");
    // Applies to the streamed branches only; the in-memory branch below passes bodyLimit() itself,
    // which is the small-file limit when no size is expected.
    const std::uint64_t cap = descriptor.expectedSize ? bodyLimit(descriptor) : descriptor.maximumUnsizedBytes;

    if (descriptor.transferMode.kind == TransferMode::Kind::data && !isDefaultWriter(descriptor.transferMode.writer)) {
        // A caller's writer wants the bytes: the body is kept in memory.
        platform::net::DataResponse reply = session.data(platform::net::HttpRequest(descriptor.remoteURL), bodyLimit(descriptor));
        if (!reply.response.isSuccess())
            throw Error::invalidResponse(descriptor.description, reply.response.statusCode);
        refuseHtml(reply.response, reply.body, descriptor.description);
        // Reached only after the status and HTML checks; placing the file is left entirely to the
        // writer.
        descriptor.transferMode.writer(reply.body, destination);
    } else if (descriptor.transferMode.kind == TransferMode::Kind::data) {
        // What the default writer would do, without holding the body: a file
        // on disk is limited by its expected size, or by the ceiling.
        moveIntoPlace(streamToTemporary(descriptor.remoteURL, descriptor.description, destination, session, cap),
                      destination);
    } else {
        // Bound as in data mode: a server that never stops must not fill the disk.
        const fs::path tmp = streamToTemporary(descriptor.remoteURL, descriptor.description, destination, session, cap);
        try {
            const FileMover mover = descriptor.transferMode.mover ? descriptor.transferMode.mover : defaultFileMover();
            mover(tmp, destination);
        } catch (...) {
            // The mover may fail before it has taken the file, so the temporary file is still ours
            // to remove.
            removeQuietly(tmp);
            throw;
        }
        removeQuietly(tmp);  // a mover that copied leaves it behind
    }
    logger.info("Cached " + descriptor.description + " at " + destination.string());
    return destination;
}

std::string AssetDownloader::fetchData(const std::string& url, const std::string& description,
                                       platform::net::HttpSession& session, const AppLogger& logger) {
    logger.debug("Fetching " + description + " from " + url);
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchData(" + description + ")");
    platform::net::DataResponse reply =
        session.data(platform::net::HttpRequest(url), platform::net::HttpSession::smallFileBodyLimit);
    if (!reply.response.isSuccess()) throw Error::invalidResponse(description, reply.response.statusCode);
    // The body is returned as received; only the status has been checked, and its meaning is left
    // to the caller.
    return std::move(reply.body);
}

std::uint64_t AssetDownloader::fetchToFile(const std::string& url, const std::string& description,
                                           const fs::path& destination, platform::net::HttpSession& session,
                                           const AppLogger& logger, const FileCheck& check,
                                           std::optional<std::uint64_t> maximumBytes) {
    logger.debug("Fetching " + description + " from " + url);
    // fetchData's operation name: callers that moved here keep their offline error.
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchData(" + description + ")");
    // Unlike ensure(), this does not create the parent directory, which must already exist for the
    // temporary file.
    const fs::path tmp = streamToTemporary(
        url, description, destination, session,
        maximumBytes.value_or(static_cast<std::uint64_t>(DownloadConfig::defaultMaximumUnlistedFileBytes)));
    std::uint64_t size = 0;
    try {
        size = fs::file_size(tmp);
        // Runs on the temporary file, so a check that throws leaves an existing destination
        // untouched. An empty check accepts the file as it is.
        if (check) check(tmp, size);
    } catch (...) {
        removeQuietly(tmp);
        throw;
    }
    moveIntoPlace(tmp, destination);
    return size;
}

}  // namespace zuruduve
