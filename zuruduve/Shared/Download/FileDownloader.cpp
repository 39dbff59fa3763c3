/*
 * Brings one model file from the registry to its destination, resuming an interrupted transfer
 * where it can. ensure() settles what needs no network, then download() streams into a ".partial"
 * file beside the destination and moveIntoPlace() renames it once it has passed its checks.
 * Between attempts the state lives on disk: the partial bytes and an ".etag" sidecar with the
 * server's validator, and one is of no use without the other. Rejected bytes are deleted so that
 * the next attempt does not build on them. fetchData() is the separate path for small bodies kept
 * in memory.
 */
#include "zuruduve/Shared/Download/FileDownloader.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "platform/net/HttpSession.hpp"
#include "platform/net/HttpStatusError.hpp"
#include "platform/net/Sha256.hpp"
#include "platform/net/Url.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/Paths.hpp"
#include "platform/system/SafeFile.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"
#include "zuruduve/Shared/Download/RetryPolicy.hpp"
#include "zuruduve/Shared/Download/StreamingDownloadDelegate.hpp"

namespace zuruduve {

namespace fs = std::filesystem;
using platform::net::HttpRequest;
using platform::net::HttpResponse;
using platform::net::SessionConfiguration;

namespace {

// Changes A to Z alone and ignores the locale, which is enough for hex digits: "AB12" becomes
// "ab12".
std::string lowerAscii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Gives a partial file a name of its own when the caller of download() supplies none, so transfers
// running side by side do not share one.
std::string newUuid() {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    std::uint64_t a = gen(), b = gen();
    // The masks clear the version and variant bits before setting them: the third group starts
    // with 4, the fourth with 8, 9, A or B.
    a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 1
    char buf[37];
    // The first number fills the groups of 8, 4 and 4 digits, the second those of 4 and 12; with
    // four hyphens that is 36 characters, and the terminator fills the buffer.
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                  static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return buf;
}

// A small sidecar, read without following a link; nothing for anything
// else, text that is not UTF-8 or one longer than any validator.
std::optional<std::string> readUtf8File(const fs::path& file) {
    auto text = platform::system::readPlainFile(file, 64 * 1024);
    if (!text || !platform::system::unicode::isValidUtf8(*text)) return std::nullopt;
    return text;
}

// An entry at `p` that is not a plain file (a planted link above all) is
// removed itself, never what it leads to; true when one was there.
bool removeIfNotAPlainFile(const fs::path& p) {
    struct stat st {};
    // lstat looks at the entry itself; stat would report a link to a plain file as plain.
    if (::lstat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return false;
    std::error_code ec;
    fs::remove_all(p, ec);
    return true;
}

void createEmptyFile(const fs::path& file) {
    // O_NOFOLLOW makes the open fail on a link at this name instead of truncating the file it
    // points to.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        throw fs::filesystem_error("Cannot create empty file", file, std::error_code(errno, std::generic_category()));
    ::close(fd);
}

// Validation plus, when the listing gave one, the content checksum.
void acceptArtifact(const fs::path& file, const HttpResponse* response, const std::string& path,
                    std::int64_t expectedSize, const std::optional<std::string>& expectedSha256) {
    // The cheap checks come first, so a file of the wrong size or an HTML page is refused before
    // the whole content is read for its hash.
    FileDownloader::validateDownloadedArtifact(file, response, path, expectedSize);
    if (!expectedSha256) return;
    std::string got;
    try {
        got = platform::net::sha256FileHex(file);
    } catch (const fs::filesystem_error&) {
        // Reported as an invalid artifact so that download() handles it like a mismatch and
        // discards the partial file.
        throw DownloadError::invalidArtifact(path, "file cannot be read for its checksum");
    }
    // The comparison is exact, so the listed digest is folded to lower case first.
    std::string want = lowerAscii(*expectedSha256);
    if (got != want) throw DownloadError::invalidArtifact(path, "sha256 mismatch (expected " + want + ", got " + got + ")");
}

bool isInvalidArtifact(const DownloadError& e) { return e.kind() == DownloadError::Kind::invalidArtifact; }

}  // namespace

const AppLogger& FileDownloader::logger() {
    static const AppLogger l("DownloadUtils");
    return l;
}

// Appends to the full name: "model.bin" gives "model.bin.partial". Staying in the destination's
// folder lets the final rename work within one file system.
fs::path FileDownloader::partialFileFor(const fs::path& destination) {
    fs::path p = destination;
    p += ".partial";
    return p;
}

// For "model.bin.partial" this is "model.bin.partial.etag"; it may hold an ETag or a Last-Modified
// date.
fs::path FileDownloader::validatorFileFor(const fs::path& partialFile) {
    fs::path p = partialFile;
    p += ".etag";
    return p;
}

// A missing entry, a link or a directory counts as 0, which download() reads as nothing to resume.
std::int64_t FileDownloader::fileSize(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::int64_t>(st.st_size);
}

// Both files go together, since bytes without their validator cannot be resumed. A file that is
// not there is no error.
void FileDownloader::clearPartialDownload(const fs::path& partialFile) {
    std::error_code ec;
    fs::remove(partialFile, ec);
    fs::remove(validatorFileFor(partialFile), ec);
}

void FileDownloader::clearPartialState(const fs::path& destination) { clearPartialDownload(partialFileFor(destination)); }

// True tells ensure() to fetch the file, as the link no longer counts as a present model.
bool FileDownloader::removeLinkAtDestination(const fs::path& destination) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(destination, ec))) return false;
    logger().warning("Removing the symbolic link at " + destination.string() + "; the file is fetched again");
    fs::remove(destination, ec);
    return true;
}

void FileDownloader::moveIntoPlace(const fs::path& finished, const fs::path& destination) {
    std::error_code ec;
    // A rename replaces a file but fails on a directory, so whatever is there is removed first.
    // Removal errors are ignored here; a rename that then fails throws.
    if (fs::exists(fs::symlink_status(destination, ec))) fs::remove_all(destination, ec);
    fs::rename(finished, destination);
    // The partial file has just been renamed away; this takes care of a sidecar left beside it.
    clearPartialState(destination);
}

std::optional<std::string> FileDownloader::resumeValidator(const HttpResponse& response) {
    // A weak ETag such as W/"abc" does not promise identical bytes, and If-Range needs that
    // promise, so the date is tried instead. Without either, the transfer cannot be resumed later.
    if (auto etag = response.header("ETag"); etag && etag->rfind("W/", 0) != 0) return etag;
    if (auto modified = response.header("Last-Modified")) return modified;
    return std::nullopt;
}

// Decides in order: an existing entry, an empty file, a download. The first two return before a
// request is built, so they work offline too.
FileDownloader::Outcome FileDownloader::ensure(const RemoteFile& file, const std::string& repo,
                                               const fs::path& destination, const std::string& revision,
                                               const fs::path& blockedPathsRoot, const DownloadConfig& config,
                                               const std::optional<SessionConfiguration>& configuration,
                                               ByteProgress onBytes) {
    std::error_code ec;
    // The link check must run first: symlink_status does not follow links, so a link left in place
    // would count as present. Leftover partial state is dropped because the file is already there.
    if (!removeLinkAtDestination(destination) && fs::exists(fs::symlink_status(destination, ec))) {
        clearPartialState(destination);
        return Outcome::alreadyPresent;
    }

    const fs::path parent = destination.parent_path();
    if (!parent.empty()) {
        if (!blockedPathsRoot.empty()) {
            ModelCache::createDirectoryRobustly(parent, blockedPathsRoot);
        } else {
            fs::create_directories(parent);
        }
    }

    // The download path refuses empty files as invalid, so one listed with size 0 has to be made
    // locally.
    if (file.size == 0) {
        createEmptyFile(destination);
        return Outcome::createdEmpty;
    }

    const std::string text = ModelRegistry::baseURL() + "/" + ModelRegistry::mapRepoPath(repo) + "/resolve/" +
                             revision + "/" + platform::net::percentEncodePath(file.path);
    if (!platform::net::Url::parse(text)) throw ModelRegistry::Error::invalidURL(text);

    HttpRequest request(text, config.timeout);
    HFClient::applyAuthorization(request);

    const fs::path partial = download(request, file.path, file.size, partialFileFor(destination), std::move(onBytes),
                                      ensureMaxAttempts, ensureMinBackoff, config, configuration, file.sha256);
    moveIntoPlace(partial, destination);
    return Outcome::downloaded;
}

// Returns the path of a checked partial file, which the caller has to move. Retries share no state
// in memory; what is left to fetch is worked out afresh from the disk on each attempt.
fs::path FileDownloader::download(const HttpRequest& request, const std::string& path, std::int64_t expectedSize,
                                  const std::optional<fs::path>& partialFile, ByteProgress onProgress,
                                  int maxAttempts, double minBackoff, const DownloadConfig& config,
                                  const std::optional<SessionConfiguration>& configuration,
                                  const std::optional<std::string>& expectedSha256) {
    const fs::path partial =
        partialFile ? *partialFile : platform::system::temporaryDirectory() / (newUuid() + ".partial");
    const fs::path validator = validatorFileFor(partial);

    auto onResponse = [validator](const HttpResponse& response) {
        // A 206 continues the bytes already stored, so their validator stays. An error status
        // brings no new file content and leaves it alone as well.
        if (response.statusCode == 206 || !response.isSuccess()) return;
        std::error_code ec;
        if (auto v = resumeValidator(response)) {
            try {
                ModelCache::writeFileAtomically(validator, *v);
            } catch (const fs::filesystem_error&) {
                fs::remove(validator, ec);  // without it the transfer simply cannot resume
            }
        } else {
            // The body now starts afresh, and an older validator beside it would vouch for bytes
            // it does not describe.
            fs::remove(validator, ec);
        }
    };

    // A file listed without a size is bounded all the same, far above any real one.
    const bool listed = expectedSize >= 1;
    // A listed size is also the maximum, so a file listed at 500 bytes may bring 500; an unlisted
    // one gets the configured ceiling.
    const std::int64_t maximumSize = listed ? expectedSize : config.maximumUnlistedFileBytes;
    const auto limit = listed ? StreamingDownloadDelegate::SizeLimit::listed : StreamingDownloadDelegate::SizeLimit::ceiling;

    return RetryPolicy::withRetry(path, maxAttempts, minBackoff, logger(), [&](int attempt) -> fs::path {
        // Asked on each attempt, so switching to offline mode during the retries stops the next
        // request.
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
        // Works on a copy, or the Range headers of one attempt would still be set on a later one
        // that starts from byte 0.
        HttpRequest req = request;

        // Partial state is never followed through a planted link: such an
        // entry goes, and the file comes from its first byte.
        const bool foreignPartial = removeIfNotAPlainFile(partial);
        const bool foreignValidator = removeIfNotAPlainFile(validator);
        if (foreignPartial || foreignValidator) {
            logger().warning("Removed a foreign entry in the partial download of " + path + "; starting it again");
            clearPartialDownload(partial);
        }

        std::int64_t offset = 0;
        const std::int64_t have = fileSize(partial);
        auto stored = readUtf8File(validator);
        if (!stored) {
            // Nothing shows which version of the remote file these bytes came from, so they cannot
            // be continued.
            if (have > 0) clearPartialDownload(partial);
        } else {
            const std::string v = platform::system::unicode::trimWhitespaceAndNewlines(*stored);
            if (have <= 0) {
                // nothing to resume
            } else if (v.empty()) {
                clearPartialDownload(partial);
            } else if (expectedSize < 1 || have < expectedSize) {
                // With 400 of 1000 bytes on disk this asks for "bytes=400-". If-Range makes the
                // server send the rest only while the validator still matches; otherwise it
                // answers 200 with the whole file.
                req.setHeader("Range", "bytes=" + std::to_string(have) + "-");
                req.setHeader("If-Range", v);
                logger().info("Resuming " + path + " from byte " + std::to_string(have) + " (attempt " +
                              std::to_string(attempt) + ")");
                offset = have;
            } else {
                // The listed number of bytes or more is already here, as when a run ended between
                // the transfer and the move. If the file passes, no request is made. If it is
                // refused, it is cleared, and this same attempt goes on with offset 0.
                try {
                    acceptArtifact(partial, nullptr, path, expectedSize, expectedSha256);
                    std::error_code ec;
                    fs::remove(validator, ec);
                    return partial;
                } catch (const DownloadError& e) {
                    if (!isInvalidArtifact(e)) throw;
                    clearPartialDownload(partial);
                }
            }
        }

        HttpResponse response;
        try {
            // The callbacks are passed as copies, not moved, because a further attempt needs them
            // again.
            response = streamDownload(req, partial, offset, path, config.minStallBytes, config.stallWindow,
                                      configuration, onProgress, onResponse, maximumSize, limit);
        } catch (const DownloadError& e) {
            // A 206 that does not continue the file: start again from byte 0.
            if (isInvalidArtifact(e)) clearPartialDownload(partial);
            // Other failures, such as a stall, leave the partial file and its validator in place
            // for the next attempt to resume.
            throw;
        }

        const int status = response.statusCode;
        if (status == 429 || status == 503) {
            auto error = DownloadError::rateLimited(
                status, "Rate limited while downloading " + path + " (HTTP " + std::to_string(status) + ")");
            // A wait named by the server travels with the error to the retry loop; without one the
            // plain error is thrown.
            if (auto delay = HFClient::retryAfter(response))
                throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *delay);
            throw error;
        }
        if (status == 416) {
            // The server has nothing from that offset on, so the stored bytes do not fit its file.
            // Keeping them would repeat the same refused range.
            clearPartialDownload(partial);
            throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
        }
        if (!response.isSuccess())
            throw DownloadError::downloadFailed(path, std::make_exception_ptr(platform::net::HttpStatusError(status)));
        try {
            acceptArtifact(partial, &response, path, expectedSize, expectedSha256);
        } catch (const DownloadError&) {
            // A complete but wrong body must go, or the next attempt would take it for a transfer
            // to resume.
            clearPartialDownload(partial);
            throw;
        }
        std::error_code ec;
        // The finished file needs no validator. The partial file itself stays for the caller to
        // move.
        fs::remove(validator, ec);
        return partial;
    });
}

// Checks the header, then emptiness, the first bytes and the size, and throws invalidArtifact at
// the first that fails. The response is null for a file completed earlier, whose headers are gone;
// the checks on the file still apply.
void FileDownloader::validateDownloadedArtifact(const fs::path& file, const HttpResponse* response,
                                                const std::string& path, std::int64_t expectedSize) {
    if (response) {
        if (auto type = response->header("Content-Type")) {
            std::string lowered = platform::system::unicode::toLower(*type);
            if (lowered.find("text/html") != std::string::npos)
                throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + lowered);
        }
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || st.st_size == 0) throw DownloadError::invalidArtifact(path, "empty file");
    const auto size = static_cast<std::int64_t>(st.st_size);

    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        char head[512];
        std::size_t got = 0;
        // One read may return fewer bytes than asked or be interrupted by a signal, so it repeats
        // until the buffer is full or the file ends.
        while (got < sizeof head) {
            ssize_t n = ::read(fd, head + got, sizeof head - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (HFClient::looksLikeHTML(std::string_view(head, got)))
            throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    }
    // An expected size below 1 means the listing gave none, and then a file of whatever non-zero
    // size passes.
    if (expectedSize >= 1 && size != expectedSize)
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
}

// Runs one transfer and blocks until it ends. The status is left to the caller to judge.
HttpResponse FileDownloader::streamDownload(const HttpRequest& request, const fs::path& destination,
                                            std::int64_t resumeOffset, const std::string& path,
                                            std::int64_t minStallBytes, double stallWindow,
                                            const std::optional<SessionConfiguration>& configuration,
                                            ByteProgress onProgress, ResponseCallback onResponse,
                                            std::int64_t maximumSize, StreamingDownloadDelegate::SizeLimit limit) {
    auto delegate = StreamingDownloadDelegate::make(destination, resumeOffset, path, minStallBytes, stallWindow,
                                                    std::move(onProgress), std::move(onResponse), maximumSize, limit);
    // A transfer with its own configuration gets its own session, ended with
    // the transfer; otherwise the shared one (and its connections) is used.
    std::optional<platform::net::HttpSession> own;
    if (configuration) own.emplace(*configuration);
    platform::net::HttpSession& session = own ? *own : HFClient::session();

    const auto token = platform::system::CancellationToken::current();
    auto task = session.makeTask(request);
    // A cancellation that came before the start is passed on before the delegate receives the
    // task.
    if (token.isCancelled()) delegate->cancelWaitingTask();
    delegate->attach(task);
    // run() returns when the transfer is over; its result has to reach the delegate before
    // answer() is asked for the response.
    delegate->didComplete(task->run(*delegate, token));
    return delegate->answer();
}

// Holds the whole body in memory, capped at the small-file limit, and has no partial state: a
// retry starts from the beginning.
std::string FileDownloader::fetchData(const std::string& url, const std::string& description, int maxAttempts,
                                      double minBackoff, const std::optional<SessionConfiguration>& configuration) {
    const std::string operation = "fetchFile(" + description + ")";
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled(operation);
    // Built once for all attempts, since no header changes between them.
    HttpRequest request(url, fetchTimeout);
    HFClient::applyAuthorization(request);

    std::optional<platform::net::HttpSession> own;
    if (configuration) own.emplace(*configuration);
    platform::net::HttpSession& session = own ? *own : HFClient::session();

    return RetryPolicy::withRetry(description, maxAttempts, minBackoff, logger(), [&](int) -> std::string {
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled(operation);
        platform::net::DataResponse reply = session.data(request, platform::net::HttpSession::smallFileBodyLimit);
        const int status = reply.response.statusCode;
        if (status == 429 || status == 503) {
            auto error = DownloadError::rateLimited(
                status, "Rate limited while fetching " + description + " (HTTP " + std::to_string(status) + ")");
            if (auto delay = HFClient::retryAfter(reply.response))
                throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *delay);
            throw error;
        }
        if (!reply.response.isSuccess())
            throw DownloadError::downloadFailed(description,
                                                std::make_exception_ptr(platform::net::HttpStatusError(status)));
        // The same refusals as in validateDownloadedArtifact(), made on the body in memory; there
        // is no listed size to compare with.
        if (auto type = reply.response.header("Content-Type")) {
            std::string lowered = platform::system::unicode::toLower(*type);
            if (lowered.find("text/html") != std::string::npos)
                throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + lowered);
        }
        if (reply.body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
        if (HFClient::looksLikeHTML(reply.body))
            throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
        // The body is a member of a local, which a plain return would copy; the explicit move
        // avoids that.
        return std::move(reply.body);
    });
}

}  // namespace zuruduve
